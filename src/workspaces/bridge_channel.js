// Runs first in every document of a view, in the program's own script world:
// the only world where the view's message handler exists. The page half of
// the bridge (or the sidebar page) hands it texts as DOM events on its own
// window; it passes them on only when its own document is one the program
// trusts. It reads that from its own frame through this world's objects,
// which no page script can reach or replace, never from what a page says.
(function () {
  'use strict';
  var rule = __LUMARET_CHANNEL_RULE__;
  var handler = null;
  try {
    if (window.__lumaretChannel) return;
    window.__lumaretChannel = true;
    handler = window.webkit.messageHandlers.lumaretIpc;
  } catch (e) {
    return;
  }
  if (!handler || !rule) return;

  function chatHost(host) {
    var domains = rule.domains || [];
    for (var i = 0; i < domains.length; i++) {
      var d = domains[i];
      if (typeof d === 'string' && d !== '' &&
          (host === d || (host.length > d.length &&
                          host.slice(host.length - d.length - 1) === '.' + d))) {
        return true;
      }
    }
    return false;
  }

  function chatAddress(scheme, host) {
    return (rule.schemes || []).indexOf(scheme) >= 0 &&
        chatHost(String(host || '').toLowerCase());
  }

  // "scheme://host[:port]"; an opaque origin ("null") is nobody's.
  function chatOrigin(origin) {
    try {
      if (typeof origin !== 'string' || origin === 'null') return false;
      var u = new URL(origin);
      return u.origin === origin && chatAddress(u.protocol, u.hostname);
    } catch (e) {
      return false;
    }
  }

  // The chat service's own document: its address and its origin are on the
  // chat service's web domains (so not about:blank, data:, blob:, a sandboxed
  // frame or the content-delivery host), in the top frame or in a frame of a
  // top document that is on them too.
  function chatDocument() {
    var loc = window.location;
    var own = String(window.origin);
    if (!chatAddress(loc.protocol, loc.hostname) || !chatOrigin(own) || loc.origin !== own) {
      return false;
    }
    if (window.top === window) return true;
    var around = loc.ancestorOrigins;
    return !!around && around.length > 0 && chatOrigin(around[around.length - 1]);
  }

  // The sidebar page, loaded from memory into the top frame (no base address,
  // so "about:blank"); nothing the page opens or frames qualifies.
  function sidebarDocument() {
    return window.top === window && window.location.href === 'about:blank';
  }

  var trusted = rule.kind === 'chat' ? chatDocument : rule.kind === 'sidebar' ? sidebarDocument : null;
  if (!trusted) return;

  try {
    window.addEventListener('lumaret:channel', function (e) {
      try {
        var text = e.detail;
        if (typeof text === 'string' && trusted()) handler.postMessage(text);
      } catch (err) {}
    }, true);
  } catch (e) {}
})();
