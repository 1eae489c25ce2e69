// Main window: the page's elements by id and the small show, hide and text helpers over them.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { textOf } = common;

  function install(ctx) {
    const { doc } = ctx;
    const $ = (id) => doc.getElementById(id);
    const ELEMENT_IDS = [
      "app", "status-pill", "status-label", "kavlud-id", "pairing-code", "connect-input", "connect-notice",
      "connect-notice-text", "btn-connect", "btn-copy-id", "btn-rotate-pairing", "session-panel", "active-sessions",
      "session-status", "session-meta", "session-host-view", "session-viewers", "session-viewers-list",
      "remote-panel", "remote-video", "remote-frame", "btn-end-session", "footer-version", "settings-overlay",
      "btn-recents", "recents-popover", "recents-grid", "recents-empty", "password-overlay", "password-input",
      "password-error", "btn-confirm-password", "connecting-overlay", "connecting-message", "connecting-sas",
      "connecting-sas-code", "session-sas", "session-sas-code", "btn-cancel-connect", "incoming-overlay",
      "btn-accept", "incoming-pairing-code", "settings-unattended-enabled", "settings-unattended-password",
      "settings-unattended-password-wrap", "settings-wake-on-lan-wrap", "settings-wake-on-lan-enabled",
      "settings-wake-on-lan-hint", "settings-debug-sharing-enabled", "settings-error", "permissions-section",
      "permission-list", "permissions-overlay", "startup-permission-list", "permissions-banner",
      "btn-permissions-show", "btn-permissions-dismiss",
    ];
    const els = {};
    for (const id of ELEMENT_IDS) els[id] = $(id);
    els.sessionPeer = doc.querySelector(".session-peer");

    function show(el, visible) {
      if (!el) return;
      el.classList.toggle("hidden", !visible);
    }

    function setText(el, text) {
      if (el) el.textContent = textOf(text);
    }

    function isHidden(el) {
      return !el || el.classList.contains("hidden");
    }

    function setOverlayVisible(el, visible) {
      if (!el) return;
      el.classList.toggle("hidden", !visible);
      el.setAttribute("aria-hidden", visible ? "false" : "true");
    }

    function pageVisible() {
      return doc.visibilityState !== "hidden";
    }

    function pageFocused() {
      try {
        return typeof doc.hasFocus === "function" ? doc.hasFocus() : true;
      } catch (_) {
        return false;
      }
    }

    Object.assign(ctx, { $, els, show, setText, isHidden, setOverlayVisible, pageVisible, pageFocused });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["elements"] = part;
  });
})();
