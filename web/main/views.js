// Main window: the page's elements and the views through which the parts write them.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { COPY_ID_LABEL, textOf } = common;
  const load = (file, name) => (typeof require === "function" ? require("./" + file + ".js") : window.KavludMain[name]);
  const RecentsView = load("recents-view", "recentsView");
  const UpdatesView = load("updates-view", "updatesView");
  const SessionViews = load("session-views", "sessionViews");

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

  const SVG_NS = "http://www.w3.org/2000/svg";

  function svgElementOf(doc, name, attributes) {
    const el = doc.createElementNS(SVG_NS, name);
    for (const key of Object.keys(attributes || {})) el.setAttribute(key, attributes[key]);
    return el;
  }

  // The card with this computer's ID and pairing code, and the connect field.
  function deviceCardView(win, els, dispatchInputEvent) {
    const pairing = () => {
      const el = els["pairing-code"];
      return { el, value: el ? el.querySelector(".pairing-value") || el : null, rotate: els["btn-rotate-pairing"] };
    };
    return {
      setPairingLoading() {
        const { el, value, rotate } = pairing();
        if (el) el.classList.add("is-loading");
        setText(value, "");
        if (rotate) rotate.disabled = true;
      },
      setPairingCode(code, rotatable) {
        const { el, value, rotate } = pairing();
        if (el) el.classList.remove("is-loading");
        setText(value, code);
        if (rotate) rotate.disabled = !rotatable;
      },
      setRotateEnabled(enabled) {
        if (els["btn-rotate-pairing"]) els["btn-rotate-pairing"].disabled = !enabled;
      },
      setVersion(text) {
        setText(els["footer-version"], text);
      },
      setDeviceId(text, copyable) {
        setText(els["kavlud-id"], text);
        if (els["btn-copy-id"]) els["btn-copy-id"].disabled = !copyable;
      },
      deviceIdText() {
        return els["kavlud-id"] ? els["kavlud-id"].textContent : "";
      },
      // False when there is no button to show it on.
      showCopied(copied) {
        const button = els["btn-copy-id"];
        if (!button) return false;
        button.classList.toggle("is-copied", copied);
        button.setAttribute("aria-label", copied ? "Copied!" : COPY_ID_LABEL);
        return true;
      },
      hasConnectInput() {
        return Boolean(els["connect-input"]);
      },
      connectInputValue() {
        return els["connect-input"] ? els["connect-input"].value : "";
      },
      // A programmatic change, announced as an input event.
      setConnectInputValue(value) {
        const input = els["connect-input"];
        if (!input) return;
        input.value = value;
        dispatchInputEvent(input);
      },
      // Rewrites the typed text in its display form, silently.
      formatConnectInput(format) {
        const input = els["connect-input"];
        if (!input) return;
        const formatted = format(input.value);
        if (input.value !== formatted) input.value = formatted;
      },
      setConnectEnabled(enabled) {
        if (els["btn-connect"]) els["btn-connect"].disabled = !enabled;
      },
    };
  }

  // The session panel's status line, its diagnostics and the peer line.
  function sessionStatusView(els) {
    return {
      setStatus(text) {
        setText(els["session-status"], text);
      },
      diagnosticsOpen() {
        const panel = els["session-panel"];
        return Boolean(panel && panel.classList.contains("session-diagnostics-open"));
      },
      setDiagnosticsOpen(open) {
        if (els["session-panel"]) els["session-panel"].classList.toggle("session-diagnostics-open", open);
        if (els["session-status"]) els["session-status"].setAttribute("aria-expanded", open ? "true" : "false");
      },
      // null hides the line.
      setPeerMessage(text) {
        setText(els["session-meta"], text === null ? "" : text);
        show(els.sessionPeer, text !== null);
      },
    };
  }

  // The notice under the connect field.
  function connectNoticeView(els) {
    return {
      show(text) {
        setText(els["connect-notice-text"], text);
        show(els["connect-notice"], true);
      },
      clear() {
        setText(els["connect-notice-text"], "");
        show(els["connect-notice"], false);
      },
    };
  }

  // The settings overlay and its fields.
  function settingsView(doc, els, dispatchInputEvent) {
    const checked = (id) => Boolean(els[id] && els[id].checked);
    const setChecked = (id, value) => {
      if (els[id]) els[id].checked = value;
    };
    const hint = () => {
      const overlay = els["settings-overlay"];
      const wrap = els["settings-unattended-password-wrap"];
      return overlay ? overlay.querySelector(".settings-hint") || (wrap ? wrap.querySelector(".hint") : null) : null;
    };
    return {
      isOpen() {
        return !isHidden(els["settings-overlay"]);
      },
      setOpen(open) {
        setOverlayVisible(els["settings-overlay"], open);
      },
      permissionsShown() {
        return !isHidden(els["permissions-overlay"]);
      },
      // null hides the error.
      setError(message) {
        setText(els["settings-error"], message === null ? "" : message);
        show(els["settings-error"], message !== null);
      },
      setUnattended(on) {
        setChecked("settings-unattended-enabled", on);
      },
      setDebugSharing(on) {
        setChecked("settings-debug-sharing-enabled", on);
      },
      setWakeOnLan(on, capable) {
        const wake = els["settings-wake-on-lan-enabled"];
        if (wake) {
          wake.checked = on;
          wake.disabled = !capable;
        }
        if (els["settings-wake-on-lan-wrap"]) els["settings-wake-on-lan-wrap"].classList.toggle("is-unavailable", !capable);
      },
      setWakeOnLanHint(text) {
        setText(els["settings-wake-on-lan-hint"], text);
      },
      clearPassword() {
        const password = els["settings-unattended-password"];
        if (!password) return;
        password.value = "";
        dispatchInputEvent(password);
      },
      showPasswordField(visible) {
        const password = els["settings-unattended-password"];
        show(password ? password.closest(".input-wrap") || password : null, visible);
        const wrap = els["settings-unattended-password-wrap"];
        show(wrap ? wrap.querySelector(".field-label") : null, visible);
      },
      setUnattendedHint(text) {
        setText(hint(), text);
      },
      focusPassword() {
        const password = els["settings-unattended-password"];
        if (password && typeof password.focus === "function") password.focus();
      },
      values() {
        const password = els["settings-unattended-password"];
        return {
          unattendedEnabled: checked("settings-unattended-enabled"),
          password: password ? password.value.trim() : "",
          debugReportSharingEnabled: checked("settings-debug-sharing-enabled"),
          wakeOnLanEnabled: checked("settings-wake-on-lan-enabled"),
        };
      },
      setSaving(saving) {
        const save = doc.getElementById("btn-save-settings");
        if (save) save.disabled = saving;
      },
    };
  }

  // The password prompt of an outgoing request.
  function passwordPromptView(doc, els, dispatchInputEvent) {
    const input = () => els["password-input"];
    return {
      setOpen(open) {
        setOverlayVisible(els["password-overlay"], open);
      },
      setTexts(title, hint) {
        setText(doc.getElementById("password-title"), title);
        setText(doc.getElementById("password-hint"), hint);
      },
      // null hides the error.
      setError(message) {
        setText(els["password-error"], message === null ? "" : message);
        show(els["password-error"], message !== null);
      },
      password() {
        return input() ? input().value : "";
      },
      setPassword(value) {
        const field = input();
        if (!field) return;
        field.value = value;
        dispatchInputEvent(field);
      },
      // An empty, masked field of up to 128 characters.
      resetPasswordField() {
        const field = input();
        if (!field) return;
        field.value = "";
        dispatchInputEvent(field);
        field.maxLength = 128;
        field.inputMode = "text";
        field.type = "password";
      },
      focusPassword() {
        const field = input();
        if (field && typeof field.focus === "function") field.focus();
      },
      setConfirmEnabled(enabled) {
        if (els["btn-confirm-password"]) els["btn-confirm-password"].disabled = !enabled;
      },
      setConfirmEnabledFromInput(acceptable) {
        const confirm = els["btn-confirm-password"];
        if (confirm && input()) confirm.disabled = !acceptable(input().value);
      },
    };
  }

  // The overlay shown while an outgoing request waits.
  function connectingView(doc, els) {
    return {
      setOpen(open) {
        setOverlayVisible(els["connecting-overlay"], open);
      },
      // A null message hides the message line.
      setTexts(title, message) {
        setText(doc.getElementById("connecting-title"), title);
        setText(els["connecting-message"], message === null ? "" : message);
        show(els["connecting-message"], message !== null);
      },
      setMessage(text) {
        setText(els["connecting-message"], text);
      },
      showCode(visible) {
        show(els["connecting-sas"], visible);
      },
    };
  }

  // The prompt of an incoming request.
  function incomingView(doc, els) {
    const overlay = () => els["incoming-overlay"];
    // The error line, made on first use before the sheet's buttons.
    const acceptError = (create) => {
      let el = doc.getElementById("incoming-accept-error");
      if (el || !create) return el;
      const body = overlay() ? overlay().querySelector(".incoming-body") || overlay().querySelector(".sheet") : null;
      if (!body) return null;
      el = doc.createElement("p");
      el.id = "incoming-accept-error";
      el.className = "error-text hidden";
      const actions = body.querySelector(":scope > .sheet-actions");
      if (actions) body.insertBefore(el, actions);
      else body.appendChild(el);
      return el;
    };
    // The label and the hint around the code: in its box, or as its neighbours.
    const pairingParts = (code) => {
      const box = code.closest(".incoming-pairing");
      if (box) return { label: box.querySelector(".incoming-pairing-label"), hint: box.querySelector(".incoming-pairing-hint") };
      const before = code.previousElementSibling;
      const after = code.nextElementSibling;
      return {
        label: before && before.classList.contains("field-label") ? before : null,
        hint: after && after.classList.contains("hint") ? after : null,
      };
    };
    return {
      isOpen() {
        return !isHidden(overlay());
      },
      setOpen(open) {
        setOverlayVisible(overlay(), open);
      },
      setTitle(text) {
        setText(overlay() ? overlay().querySelector(".incoming-sheet h2, .sheet-incoming h2, .incoming-title") : null, text);
      },
      // null hides the error.
      setAcceptError(message) {
        const el = acceptError(message !== null);
        if (!el) return;
        el.textContent = message === null ? "" : message;
        el.classList.toggle("hidden", message === null);
      },
      setAcceptEnabled(enabled) {
        if (els["btn-accept"]) els["btn-accept"].disabled = !enabled;
      },
      setPairingCode(code, empty, label, hint) {
        const el = els["incoming-pairing-code"];
        if (!el) return;
        el.textContent = code;
        el.classList.toggle("is-empty", empty);
        const parts = pairingParts(el);
        setText(parts.label, label);
        setText(parts.hint, hint);
      },
    };
  }

  // The permission lists of the settings and of the start-up sheet, and the banner.
  function permissionsView(doc, els) {
    const mark = (el, granted) => {
      el.classList.toggle("is-granted", granted);
      el.classList.toggle("is-denied", !granted);
    };
    return {
      setStatus(kind, granted, text) {
        for (const id of ["perm-status-" + kind, "startup-perm-status-" + kind]) {
          const el = doc.getElementById(id);
          if (!el) continue;
          el.textContent = text;
          mark(el, granted);
        }
        for (const row of doc.querySelectorAll(".permission-row")) {
          if (row.getAttribute("data-permission") === kind) mark(row, granted);
        }
      },
      // The surfaces named are shown or hidden; the others stay.
      setShown(which) {
        if (which.section !== undefined) show(els["permissions-section"], which.section);
        if (which.overlay !== undefined) setOverlayVisible(els["permissions-overlay"], which.overlay);
        if (which.banner !== undefined) show(els["permissions-banner"], which.banner);
      },
      // A click on a row's button names the permission to open.
      onOpenSettings(handler) {
        for (const list of [els["permission-list"], els["startup-permission-list"]]) {
          if (!list) continue;
          list.addEventListener("click", (event) => {
            const target = event.target && event.target.closest ? event.target.closest("[data-open-permission]") : null;
            if (target) handler(target.getAttribute("data-open-permission"));
          });
        }
      },
    };
  }

  // The security code, on the session panel and in the connecting overlay.
  function securityCodeView(win, doc, els) {
    const blocks = () => [
      [els["session-sas"], els["session-sas-code"]],
      [els["connecting-sas"], els["connecting-sas-code"]],
    ];
    return {
      show(code) {
        for (const [block, codeEl] of blocks()) {
          setText(codeEl, code);
          show(block, true);
        }
      },
      hide() {
        for (const [block] of blocks()) show(block, false);
      },
      // The on-screen box of the first code that is shown and not covered,
      // or null.
      visibleRect() {
        const width = win.innerWidth || 0;
        const height = win.innerHeight || 0;
        for (const [block, codeEl] of blocks().reverse()) {
          if (!block || !codeEl || isHidden(block)) continue;
          const overlay = block.closest(".overlay");
          if (overlay && isHidden(overlay)) continue;
          const rect = codeEl.getBoundingClientRect();
          if (!rect || rect.width <= 0 || rect.height <= 0) continue;
          const cx = Math.min(Math.max(rect.left + rect.width / 2, 0), Math.max(0, width - 1));
          const cy = Math.min(Math.max(rect.top + rect.height / 2, 0), Math.max(0, height - 1));
          if (typeof doc.elementFromPoint === "function") {
            const top = doc.elementFromPoint(cx, cy);
            if (!top || !(codeEl === top || codeEl.contains(top) || block === top)) continue;
          }
          return rect;
        }
        return null;
      },
    };
  }

  // Every overlay of the page at once.
  function overlaysView(els) {
    return {
      hideAll() {
        for (const id of ["password-overlay", "connecting-overlay", "incoming-overlay", "permissions-overlay", "settings-overlay"]) {
          setOverlayVisible(els[id], false);
        }
      },
    };
  }

  // The page's elements, the helpers over them and the parts' views.
  function create(win, doc) {
    const $ = (id) => doc.getElementById(id);
    const els = {};
    for (const id of ELEMENT_IDS) els[id] = $(id);
    els.sessionPeer = doc.querySelector(".session-peer");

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

    function dispatchInputEvent(input) {
      if (!input) return;
      input.dispatchEvent(new win.Event("input", { bubbles: true }));
    }

    // The clear button beside a text field, wired once.
    function wireInputClear(input) {
      if (!input || input.dataset.clearWired === "1") return;
      const wrap = input.closest(".input-wrap");
      const button = wrap ? wrap.querySelector(".input-clear") : null;
      if (!button) return;
      input.dataset.clearWired = "1";
      const sync = () => button.classList.toggle("hidden", input.value === "");
      input.addEventListener("input", sync);
      button.addEventListener("click", (event) => {
        event.preventDefault();
        input.value = "";
        if (typeof input.focus === "function") input.focus();
        dispatchInputEvent(input);
      });
      sync();
    }

    // The clear buttons of the page's text fields.
    function wireInputClears() {
      wireInputClear(els["connect-input"]);
      wireInputClear(els["password-input"]);
      wireInputClear(els["settings-unattended-password"]);
    }

    // What the views in files of their own draw with.
    const page = {
      win, doc, els, show, setText, isHidden, setOverlayVisible, dispatchInputEvent,
      svgElement: (name, attributes) => svgElementOf(doc, name, attributes),
    };
    const sessionViews = SessionViews.create(page);
    const views = {
      deviceCard: deviceCardView(win, els, dispatchInputEvent),
      sessionStatus: sessionStatusView(els),
      connectNotice: connectNoticeView(els),
      settings: settingsView(doc, els, dispatchInputEvent),
      passwordPrompt: passwordPromptView(doc, els, dispatchInputEvent),
      connecting: connectingView(doc, els),
      overlays: overlaysView(els),
      incoming: incomingView(doc, els),
      permissions: permissionsView(doc, els),
      updates: UpdatesView.create(page),
      viewers: sessionViews.viewers,
      sessionLayout: sessionViews.sessionLayout,
      securityCode: securityCodeView(win, doc, els),
      recents: RecentsView.create(page),
    };
    return { $, els, pageVisible, pageFocused, wireInputClear, wireInputClears, views };
  }

  const exported = { create };
  Module.publish(typeof module === "object" ? module : null, exported, (win) => {
    win.KavludMain.views = exported;
  });
})();
