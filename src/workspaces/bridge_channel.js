// Runs first in every document of a view, in the program's own script world:
// the only world where the view's message handler exists. The page half of
// the bridge (or the sidebar page) hands it texts as DOM events on its own
// window; it passes them on only when its own document is one the program
// trusts. It reads that from its own frame through this world's objects,
// which no page script can reach or replace, never from what a page says.
// In a chat page it also tells the program of the user's own key presses
// that may be shortcuts.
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

  // The bounds hold here, in the page's own process, before WebKit carries
  // a message to the program: WebKit copies and keeps every one it carries,
  // read or not. A text longer than `message` bytes in UTF-8, or anything
  // that is no text, is dropped; so is what goes past `count` messages
  // handed over or `bytes` (in UTF-16 units) passed on a second. That
  // allowance refills evenly and holds a twentieth of a second's worth, so
  // the program never gets a second's worth at once, which would hold up its
  // window while it reads them. The program is told what was dropped, at most once a second, in a notice no page can
  // send (an object: only texts pass from pages).
  var limits = rule.limits || {};
  var MAX_MESSAGE = limits.message || 65536;
  var MAX_COUNT = limits.count || 1000;
  var MAX_UNITS = limits.bytes || 4194304;

  // The time the bounds are measured in. A test build's rule may name an
  // attribute of the page's root element to read it from instead, so that
  // what passes does not depend on how fast the page runs; an attribute
  // that is no number reads as 0.
  var clockAttribute = typeof rule.clock === 'string' && rule.clock !== '' ? rule.clock : null;
  var doc = document;
  function readClock() {
    if (!clockAttribute) return Date.now();
    var root = doc.documentElement;
    var t = Number(root && root.getAttribute(clockAttribute));
    return isFinite(t) ? t : 0;
  }
  // One budget for every frame of the page that this world can reach from
  // here: the outermost frame whose channel it may touch (the browser refuses
  // a frame of another origin). The page can hand texts only to frames it
  // can reach, so all of its own frames share the top's budget.
  var BURST = 1 / 20;
  // The budget reads the clock of the document it belongs to.
  function newBudget() {
    return {at: null, count: 0, units: 0, noticeAt: -Infinity,
            dropped: {flood: 0, long: 0, other: 0}, now: readClock};
  }
  var own = newBudget();
  var shared = null;
  function budget() {
    if (shared) return shared;
    shared = own;
    var w = window;
    while (w !== w.top) {
      var up;
      try {
        up = w.parent;
        var theirs = up.__lumaretChannelBudget;
        if (!theirs || typeof theirs !== 'object') break;
        shared = theirs;
      } catch (e) {
        break;
      }
      w = up;
    }
    return shared;
  }
  try {
    Object.defineProperty(window, '__lumaretChannelBudget', {value: own});
  } catch (e) {}

  // UTF-8 bytes, past `max` counted only as far as needed. Below a third of
  // the bound no text can be over it (three bytes a unit at most).
  function overBound(text) {
    if (text.length > MAX_MESSAGE) return true;
    if (text.length * 3 <= MAX_MESSAGE) return false;
    var bytes = 0;
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c < 0x80) bytes += 1;
      else if (c < 0x800) bytes += 2;
      else if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.length) {
        var d = text.charCodeAt(i + 1);
        if (d >= 0xDC00 && d < 0xE000) { bytes += 4; i++; } else bytes += 3;
      } else bytes += 3;
      if (bytes > MAX_MESSAGE) return true;
    }
    return false;
  }

  function notice(b, now) {
    var d = b.dropped;
    if (!(d.flood || d.long || d.other) || now - b.noticeAt < 1000 && now >= b.noticeAt) return;
    b.noticeAt = now;
    handler.postMessage({lumaretChannel: 'dropped', flood: d.flood, long: d.long, other: d.other});
    d.flood = 0;
    d.long = 0;
    d.other = 0;
  }

  function take(text) {
    var b = budget();
    var now = b.now();
    if (b.at === null || now < b.at) {
      b.count = MAX_COUNT * BURST;
      b.units = MAX_UNITS * BURST;
    } else {
      var seconds = (now - b.at) / 1000;
      b.count = Math.min(MAX_COUNT * BURST, b.count + seconds * MAX_COUNT);
      b.units = Math.min(MAX_UNITS * BURST, b.units + seconds * MAX_UNITS);
    }
    b.at = now;
    // Every message handed over counts, whether it passes or not.
    if (b.count < 1) {
      b.dropped.flood++;
    } else {
      b.count -= 1;
      if (typeof text !== 'string') {
        b.dropped.other++;
      } else if (overBound(text)) {
        b.dropped.long++;
      } else if (text.length > b.units) {
        b.dropped.flood++;
      } else {
        b.units -= text.length;
        handler.postMessage(text);
      }
    }
    notice(b, now);
  }

  try {
    window.addEventListener('lumaret:channel', function (e) {
      try {
        if (trusted()) take(e.detail);
      } catch (err) {}
    }, true);
  } catch (e) {}

  // The program's shortcuts in a chat page come from here alone, told
  // straight to the program and never as a text: only the browser's own key
  // events (isTrusted, read through this world's objects) count, so a page
  // script that dispatches a key event or hands over a text is pressing
  // nothing. Only keys that may be shortcuts are told; the program decides.
  function maybeShortcut(e) {
    var k = e.key;
    if (typeof k !== 'string') return false;
    if (k === 'F1') return true;
    if (k.length !== 1) return false;
    if (e.altKey) return k >= '1' && k <= '9';
    return e.ctrlKey && e.shiftKey && 'nsbhNSBH'.indexOf(k) >= 0;
  }

  if (rule.kind === 'chat') {
    try {
      window.addEventListener('keydown', function (e) {
        try {
          if (e.isTrusted === true && maybeShortcut(e) && trusted()) {
            handler.postMessage({lumaretChannel: 'key', key: e.key, ctrl: e.ctrlKey === true,
                                 shift: e.shiftKey === true, alt: e.altKey === true});
          }
        } catch (err) {}
      }, true);
    } catch (e) {}
  }
})();
