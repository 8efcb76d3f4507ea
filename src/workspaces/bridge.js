// Runs first in every document of a workspace view. Turns the chat page's
// notifications and its unread count into messages for the program, and
// keeps the program's shortcuts from the page. Nothing here may ever throw
// into the page.
(function () {
  'use strict';
  try {
    if (window.__lumaretInit) return;
    window.__lumaretInit = true;
    if (typeof window.__lumShortcutsEnabled !== 'boolean') window.__lumShortcutsEnabled = true;
  } catch (e) {
    return;
  }

  // Only the chat service's own pages may talk to the program; its
  // content-delivery host serves files uploaded by anyone.
  var trusted = false;
  try {
    var domains = __LUMARET_CHAT_DOMAINS__;
    var host = String(window.location.hostname || '').toLowerCase();
    for (var i = 0; i < domains.length && !trusted; i++) {
      var d = domains[i];
      trusted = typeof d === 'string' && d !== '' &&
          (host === d || (host.length > d.length &&
                          host.slice(host.length - d.length - 1) === '.' + d));
    }
  } catch (e) {
    trusted = false;
  }

  // Messages go to the channel script of this frame, in the program's own
  // script world, which alone can reach the program and checks this
  // document's address itself. Taken before any page script can replace them.
  var dispatch = null;
  var ChannelEvent = null;
  try {
    dispatch = EventTarget.prototype.dispatchEvent;
    ChannelEvent = window.CustomEvent;
  } catch (e) {}

  function send(payload) {
    try {
      if (trusted && dispatch && ChannelEvent) {
        dispatch.call(window, new ChannelEvent('lumaret:channel', {detail: JSON.stringify(payload)}));
      }
    } catch (e) {}
  }

  // Keep the sign-in when the browser runs short of space.
  try {
    if (navigator.storage && typeof navigator.storage.persist === 'function') {
      var asked = navigator.storage.persist();
      if (asked && typeof asked.then === 'function') asked.then(null, function () {});
    }
  } catch (e) {}

  // The program shows notifications itself: the page is told they are
  // allowed and never shows one of its own.
  try {
    var maxActions = 2;
    try {
      var Native = window.Notification;
      if (Native && typeof Native.maxActions === 'number') maxActions = Native.maxActions;
    } catch (e) {}
    var noop = function () {};
    var WorkspaceNotification = function (title, options) {
      var n = Object.create(WorkspaceNotification.prototype);
      try {
        var body = String((options && options.body) || '');
        send({kind: 'notify', title: String(title || 'Chat'), body: body});
        n.title = String(title || '');
        n.body = body;
      } catch (e) {}
      n.close = noop;
      n.addEventListener = noop;
      n.removeEventListener = noop;
      return n;
    };
    Object.defineProperty(WorkspaceNotification, 'permission', {
      get: function () { return 'granted'; },
      configurable: true
    });
    WorkspaceNotification.requestPermission = function (callback) {
      try {
        if (typeof callback === 'function') callback('granted');
      } catch (e) {}
      return Promise.resolve('granted');
    };
    WorkspaceNotification.maxActions = maxActions;
    try {
      window.Notification = WorkspaceNotification;
    } catch (e) {}
    if (window.Notification !== WorkspaceNotification) {
      Object.defineProperty(window, 'Notification',
                            {value: WorkspaceNotification, writable: true, configurable: true});
    }
  } catch (e) {}

  // Chat pages that have a service worker show their notifications through
  // its registration, which goes to the engine past the stand-in above. The
  // page's own calls come to the program instead; a call made inside the
  // worker itself is out of this script's reach.
  try {
    var Registration = window.ServiceWorkerRegistration;
    if (trusted && Registration && Registration.prototype &&
        typeof Registration.prototype.showNotification === 'function') {
      var showNotification = function (title, options) {
        try {
          send({kind: 'notify', title: String(title || 'Chat'),
                body: String((options && options.body) || '')});
        } catch (e) {}
        return Promise.resolve(undefined);
      };
      Object.defineProperty(Registration.prototype, 'showNotification',
                            {value: showNotification, writable: true, configurable: true});
    }
  } catch (e) {}

  // The keys the program takes as its shortcuts (the same table as the
  // window's own). Alt+1 to Alt+9 only while the setting gives them to it.
  function isShortcut(e) {
    var k = e.key;
    if (typeof k !== 'string') return false;
    if (k === 'F1') return !e.ctrlKey && !e.altKey;
    if (k.length !== 1) return false;
    if (e.altKey && !e.ctrlKey && !e.shiftKey) {
      return k >= '1' && k <= '9' && window.__lumShortcutsEnabled !== false;
    }
    return e.ctrlKey && e.shiftKey && !e.altKey && 'nsbhNSBH'.indexOf(k) >= 0;
  }

  // The program hears of the key press from the channel script, which alone
  // can tell the user's own key presses from a page script's; here a
  // shortcut is only kept from the page.
  try {
    window.addEventListener('keydown', function (e) {
      try {
        if (trusted && e.isTrusted === true && isShortcut(e)) {
          e.preventDefault();
          e.stopPropagation();
        }
      } catch (err) {}
    }, true);
  } catch (e) {}

  var lastTitle = '';
  var lastCount = -1;

  function titleCount(title) {
    try {
      var m = /^\s*\((\d+)\+?\)/.exec(title);
      return m ? parseInt(m[1], 10) : 0;
    } catch (e) {
      return 0;
    }
  }

  // The badge on the message tab, where the page draws one.
  function pageCount() {
    try {
      var tab = document.querySelector(
          '[data-id="div_Main_TabMsg"], [data-id="btn_Main_TabMsg"], #main-tab .leftbar-tab');
      if (!tab) return 0;
      var items = tab.querySelectorAll(
          '[class*="unread"], [class*="badge"], [class*="num"], [class*="dot"], span');
      for (var i = 0; i < items.length; i++) {
        var m = /^(\d+)\+?$/.exec(String(items[i].textContent || '').trim());
        if (m) return parseInt(m[1], 10);
      }
    } catch (e) {}
    return 0;
  }

  function report() {
    try {
      var t = String(document.title || '');
      var c = Math.max(titleCount(t), pageCount());
      if (t !== lastTitle || c !== lastCount) {
        lastTitle = t;
        lastCount = c;
        send({kind: 'unread_sync', count: c, title: t});
      }
    } catch (e) {}
  }

  // The count is the top page's: a frame's own title and markup would
  // otherwise overwrite it.
  var isTop = false;
  try {
    isTop = window.top === window;
  } catch (e) {}
  try {
    if (isTop) setInterval(report, 1000);
  } catch (e) {}
  try {
    var titleElement = document.querySelector('title');
    if (isTop && titleElement && typeof MutationObserver === 'function') {
      new MutationObserver(report).observe(
          titleElement, {childList: true, characterData: true, subtree: true});
    }
  } catch (e) {}
})();
