// Main window: the device card (ID, pairing code, copy and rotate) and the connection status.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { ID_EMPTY, PAIRING_EMPTY, digitsOf, formatConnectTargetInput, formatKavludId,
    formatPairingCode, isObject, normalizeView, pick, present, viewHasDevice, viewWithoutPairing } = common;

  function install(ctx) {
    const { win, L, clock, S } = ctx;
    const card = ctx.views.deviceCard;

    function pairingPending() {
      return win.__KAVLUD_PAIRING_PENDING__ === true;
    }

    function renderPairingCode(view) {
      if (pairingPending()) {
        card.setPairingLoading();
        return;
      }
      const code = isObject(view) && view.online === true ? formatPairingCode(view.pairing_code) : PAIRING_EMPTY;
      card.setPairingCode(code, code !== PAIRING_EMPTY);
    }

    function offlineView(view) {
      return isObject(view) ? Object.assign({}, view, { online: false }) : view;
    }

    function renderState(view, options) {
      const opts = options || {};
      S.state = view;
      const language = view && present(view.language) ? view.language : "en";
      const runtime = ctx.i18n();
      if (runtime && typeof runtime.apply === "function" && runtime.language !== language) {
        try {
          runtime.apply(language);
        } catch (_) {
          // The page keeps its language.
        }
      }
      card.setVersion(view ? view.agent_version : "");
      if (!opts.preserveSecuritySettings) ctx.resetUnattendedSettingsUi(view);
      if (view && isObject(view.device)) {
        card.setDeviceId(formatKavludId(view.device.kavlud_id), true);
        renderPairingCode(view);
      } else {
        card.setDeviceId(ID_EMPTY, false);
        renderPairingCode(null);
      }
      if (!opts.skipStatus && view && view.online) markConnectionOnline();
    }

    // The connect notice stays: it tells why the user's last request ended,
    // and a routine view (a heartbeat's, the periodic fetch's) would wipe it
    // before it could be read. Typing, the next connect and the teardown
    // clear it.
    function handleDeviceUpdated(view) {
      if (!isObject(view)) return;
      ctx.clearPasswordError();
      const settingsOpen = ctx.isSettingsOpen();
      renderState(view, { skipStatus: true, preserveSecuritySettings: settingsOpen });
      if (!settingsOpen) {
        if (view.permissions) ctx.applyPermissionsStartup(view.permissions);
        else if (ctx.isMacOsPlatform()) ctx.quietly(ctx.runStartupPermissionCheck());
      }
      followConnection(view);
    }

    // Moves the connection phase after a fresh view: online when the view is,
    // offline (its code cleared) when the phase was online and the view is
    // not. Answers whether it marked either.
    function followConnection(view) {
      if (view.online) {
        markConnectionOnline();
        return true;
      }
      if (win.__KAVLUD_CONNECTION_PHASE__ === "online") {
        renderPairingCode(offlineView(view));
        markConnectionOffline();
        return true;
      }
      return false;
    }

    function setConnectionPhase(phase) {
      win.__KAVLUD_CONNECTION_PHASE__ = phase;
    }

    function callHook(name, ...args) {
      const hook = win[name];
      if (typeof hook !== "function") return;
      try {
        hook(...args);
      } catch (_) {
        // The boot script's hooks never break the controller.
      }
    }

    function markConnectionOnline() {
      setConnectionPhase("online");
      callHook("__KAVLUD_SET_CONNECTION_ONLINE__");
      stopNetworkProbe();
    }

    function markConnectionOffline() {
      callHook("__KAVLUD_ON_SERVER_OFFLINE__");
    }

    function stopNetworkProbe() {
      S.probeManagerId += 1;
    }

    function startNetworkProbe() {
      S.probeManagerId += 1;
      const generation = S.probeManagerId;
      ctx.quietly(
        (async () => {
          while (generation === S.probeManagerId) {
            if (win.__KAVLUD_CONNECTION_PHASE__ === "online") return;
            ctx.quietly(ctx.invokeTimed("refresh_device", {}, L.PROBE_REFRESH_TIMEOUT_MS));
            try {
              const view = normalizeView(await ctx.invokeTimed("get_app_state", {}, L.PROBE_STATE_TIMEOUT_MS));
              if (generation !== S.probeManagerId) return;
              if (view) {
                renderState(view, { skipStatus: true, preserveSecuritySettings: ctx.isSettingsOpen() });
                if (followConnection(view)) return;
              }
            } catch (_) {
              // The boot script keeps cycling the pill meanwhile.
            }
            await ctx.sleep(L.PROBE_INTERVAL_MS);
          }
        })()
      );
    }

    function applyBootView(raw) {
      const view = normalizeView(raw);
      if (!viewHasDevice(view)) return Promise.resolve(false);
      renderState(view, { skipStatus: true });
      return Promise.resolve(true);
    }

    function getKavludIdDigits() {
      const fromState = S.state && isObject(S.state.device) ? digitsOf(S.state.device.kavlud_id) : "";
      if (fromState) return fromState;
      const boot = win.__KAVLUD_BOOT__;
      const fromBoot = isObject(boot) && isObject(boot.device) ? digitsOf(pick(boot.device, "kavlud_id", "kavludId")) : "";
      if (fromBoot) return fromBoot;
      return digitsOf(card.deviceIdText());
    }

    async function copyKavludId() {
      const digits = getKavludIdDigits();
      if (digits.length !== 9) return;
      try {
        await ctx.invokeTimed("copy_to_clipboard", { text: digits });
      } catch (_) {
        return;
      }
      if (!card.showCopied(true)) return;
      if (S.copyFeedbackTimer !== null) clock.clearTimeout(S.copyFeedbackTimer);
      S.copyFeedbackTimer = clock.setTimeout(() => {
        S.copyFeedbackTimer = null;
        card.showCopied(false);
      }, L.COPY_FEEDBACK_MS);
    }

    // Returns what was removed, so a failed rotation can put it back.
    function clearPairingState() {
      const removed = S.state ? { code: S.state.pairing_code, expires: S.state.pairing_code_expires_at } : null;
      win.__KAVLUD_PAIRING_PENDING__ = true;
      if (S.state) S.state = viewWithoutPairing(S.state);
      if (isObject(win.__KAVLUD_BOOT__)) win.__KAVLUD_BOOT__ = viewWithoutPairing(win.__KAVLUD_BOOT__);
      renderPairingCode(S.state);
      return removed;
    }

    async function rotatePairingCode() {
      const removed = clearPairingState();
      try {
        const raw = await ctx.invokeTimed("rotate_pairing_code", {});
        win.__KAVLUD_PAIRING_PENDING__ = false;
        const view = normalizeView(raw);
        if (view) handleDeviceUpdated(view);
        else renderPairingCode(S.state);
      } catch (_) {
        win.__KAVLUD_PAIRING_PENDING__ = false;
        // A failed rotation leaves the previous code on screen.
        if (S.state && removed && S.state.pairing_code === null) {
          S.state = Object.assign({}, S.state, { pairing_code: removed.code, pairing_code_expires_at: removed.expires });
        }
        renderPairingCode(S.state);
      }
      updateConnectButton();
      if (S.state && S.state.online && formatPairingCode(S.state.pairing_code) !== PAIRING_EMPTY) card.setRotateEnabled(true);
    }

    function connectInputDigits() {
      return digitsOf(card.connectInputValue());
    }

    function updateConnectButton() {
      card.setConnectEnabled(connectInputDigits().length >= 9);
    }

    function rememberLastConnectTargetId(raw) {
      const digits = digitsOf(raw).slice(0, 9);
      if (digits.length === 9) S.lastUsedConnectTargetId = digits;
    }

    function restoreLastConnectTargetInput() {
      if (!card.hasConnectInput() || S.lastUsedConnectTargetId === null) return;
      if (ctx.isSessionPanelVisible() || ctx.isInitiatorOutgoingActive()) return;
      card.setConnectInputValue(formatConnectTargetInput(S.lastUsedConnectTargetId));
    }

    function clearConnectTargetInput() {
      card.setConnectInputValue("");
    }

    // A programmatic change (restoring the last ID) keeps the notice that
    // explains why the request ended; only typing clears it.
    function handleConnectInput(event) {
      if (!card.hasConnectInput()) return;
      if (!event || event.isTrusted !== false) ctx.clearConnectNotice();
      card.formatConnectInput(formatConnectTargetInput);
      updateConnectButton();
    }

    Object.assign(ctx, { pairingPending, renderPairingCode, renderState, handleDeviceUpdated, callHook,
      markConnectionOnline, markConnectionOffline, stopNetworkProbe, startNetworkProbe, applyBootView,
      getKavludIdDigits, copyKavludId, clearPairingState, rotatePairingCode,
      connectInputDigits, updateConnectButton, rememberLastConnectTargetId, restoreLastConnectTargetInput,
      clearConnectTargetInput, handleConnectInput });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["device-card"] = part;
  });
})();
