// The main window's boot script: ID, password and status pill from the start-up view, until the controller runs.
//
// Boot script of the main window. It runs before the controller has loaded:
// it paints the device ID and the one-time password from the start-up view
// that the back end injects, keeps the status pill honest with its
// "Connecting" / "Offline" cycle, and refreshes the view from the back end
// (every 30 s while online, every 2 s otherwise). The controller steers it
// later through the page globals published here.
//
// In node the pure parts and the factory are exported for the tests; in the
// page the factory runs once against the real window.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("./kit/module.js") : window.KavludModule;
  const Bridge = Module.kit("bridge");
  const Clock = Module.kit("clock");
  const { withoutPairing } = Module.kit("pairing");

  const LIMITS = {
    CONNECTION_ATTEMPT_MS: 10000,
    CONNECTION_RETRY_DELAY_MS: 10000,
    STATUS_TICK_MS: 200,
    COMMAND_TIMEOUT_MS: 8000,
    REFRESH_MS_ONLINE: 30000,
    REFRESH_MS_OFFLINE: 2000,
    LOADER_REMOVE_MS: 400,
  };

  // U+202F NARROW NO-BREAK SPACE between the groups of the ID.
  const ID_GROUP_SEPARATOR = "\u202f";
  const PAIRING_EMPTY = "-";

  function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  function digitsOf(value) {
    if (value === null || value === undefined) return "";
    return String(value).replace(/[^0-9]/g, "");
  }

  // "123456789" (or any text whose digits are exactly nine) as 123 456 789
  // with narrow no-break spaces; the empty text when it is no ID.
  function formatKavludId(raw) {
    const digits = digitsOf(raw);
    if (digits.length !== 9) return "";
    return [digits.slice(0, 3), digits.slice(3, 6), digits.slice(6)].join(ID_GROUP_SEPARATOR);
  }

  // A six-digit code as "123 456"; the empty text for anything else. White
  // space in the code is tolerated, any other character makes it no code.
  function formatPairingCode(raw) {
    if (raw === null || raw === undefined) return "";
    const compact = String(raw).replace(/\s+/g, "");
    if (!/^[0-9]{6}$/.test(compact)) return "";
    return compact.slice(0, 3) + " " + compact.slice(3);
  }

  function deviceIdOf(view) {
    if (!isObject(view) || !isObject(view.device)) return null;
    const device = view.device;
    if (device.kavlud_id !== undefined && device.kavlud_id !== null) return device.kavlud_id;
    if (device.kavludId !== undefined) return device.kavludId;
    return null;
  }

  function pairingCodeOf(view) {
    if (view.pairing_code !== undefined && view.pairing_code !== null) return view.pairing_code;
    if (view.pairingCode !== undefined) return view.pairingCode;
    return null;
  }

  const BRIDGE_GLOBAL = Bridge.GLOBAL;

  // env: { window, document, clock?, limits? }. The clock supplies now(),
  // setTimeout, clearTimeout, setInterval and clearInterval; the tests give a
  // fake one, the page its window's.
  function createBoot(env) {
    const win = env.window;
    const doc = env.document || win.document;
    const limits = Object.assign({}, LIMITS, env.limits || {});
    const clock = env.clock || Clock.of(win);
    // The bootstrap's commands time out with the bare text "timeout".
    const bridge = Bridge.create(win, {
      clock: clock,
      timeoutText: function () { return "timeout"; },
    });

    let statusTimer = null;
    let cyclePhase = "connecting";
    let cycleStart = clock.now();
    let startupBootstrapStarted = false;
    let refreshTimer = null;

    function byId(id) {
      return doc.getElementById(id);
    }

    function translate(word) {
      const i18n = win.KavludI18n;
      if (i18n && typeof i18n.t === "function") {
        try {
          return i18n.t(word);
        } catch (_) {
          return word;
        }
      }
      return word;
    }

    function pageOnline() {
      return win.__KAVLUD_CONNECTION_PHASE__ === "online";
    }

    function pairingPending() {
      return win.__KAVLUD_PAIRING_PENDING__ === true;
    }

    // Start-up loader.

    function setLoaderStatus(text) {
      const el = byId("startup-loader-status");
      if (!el || text === null || text === undefined || String(text) === "") return;
      el.textContent = String(text);
    }

    function hideLoader() {
      const loader = byId("startup-loader");
      if (!loader || loader.dataset.hidden === "1") return;
      loader.dataset.hidden = "1";
      loader.classList.add("is-hidden");
      loader.setAttribute("aria-busy", "false");
      clock.setTimeout(function () {
        if (loader.parentNode) loader.parentNode.removeChild(loader);
      }, limits.LOADER_REMOVE_MS);
    }

    // Status pill.

    function paintStatus(kind) {
      const pill = byId("status-pill");
      const label = byId("status-label");
      if (!pill || !label) return;
      if (kind === "online") {
        pill.classList.remove("connecting");
        pill.classList.add("online");
        label.textContent = translate("Ready");
      } else if (kind === "connecting") {
        pill.classList.remove("online");
        pill.classList.add("connecting");
        label.textContent = translate("Connecting");
      } else {
        pill.classList.remove("online");
        pill.classList.remove("connecting");
        label.textContent = translate("Offline");
      }
    }

    function stopTicking() {
      if (statusTimer !== null) {
        clock.clearInterval(statusTimer);
        statusTimer = null;
      }
    }

    function startTicking() {
      stopTicking();
      statusTimer = clock.setInterval(tick, limits.STATUS_TICK_MS);
    }

    function tick() {
      if (pageOnline()) {
        paintStatus("online");
        stopTicking();
        return;
      }
      const now = clock.now();
      if (cyclePhase === "connecting" && now - cycleStart >= limits.CONNECTION_ATTEMPT_MS) {
        cyclePhase = "offline-wait";
        cycleStart = now;
      } else if (cyclePhase === "offline-wait" && now - cycleStart >= limits.CONNECTION_RETRY_DELAY_MS) {
        cyclePhase = "connecting";
        cycleStart = now;
      }
      win.__KAVLUD_CONNECTION_PHASE__ = cyclePhase;
      paintStatus(cyclePhase === "connecting" ? "connecting" : "offline");
    }

    function startConnectionCycle() {
      cyclePhase = "connecting";
      cycleStart = clock.now();
      win.__KAVLUD_CONNECTION_PHASE__ = "connecting";
      startTicking();
      tick();
    }

    function setConnectionOnline() {
      win.__KAVLUD_CONNECTION_PHASE__ = "online";
      stopTicking();
      paintStatus("online");
    }

    function onServerOffline() {
      if (!pageOnline()) return;
      cyclePhase = "offline-wait";
      cycleStart = clock.now();
      win.__KAVLUD_CONNECTION_PHASE__ = "offline-wait";
      if (statusTimer === null) statusTimer = clock.setInterval(tick, limits.STATUS_TICK_MS);
      tick();
      const after = win.__KAVLUD_AFTER_SERVER_OFFLINE__;
      if (typeof after === "function") {
        try {
          after();
        } catch (_) {
          // The controller's hook must not break the status cycle.
        }
      }
    }

    function resumeConnectionCycle() {
      cyclePhase = "offline-wait";
      cycleStart = clock.now();
      win.__KAVLUD_CONNECTION_PHASE__ = "offline-wait";
      startTicking();
      tick();
    }

    // Keeps the cycle ticking where it is, without restarting its phase.
    function keepCycleRunning() {
      if (statusTimer === null && !pageOnline()) statusTimer = clock.setInterval(tick, limits.STATUS_TICK_MS);
    }

    // Painting a view.

    function applyView(view) {
      const id = formatKavludId(deviceIdOf(view));
      const idEl = byId("kavlud-id");
      if (!id || !idEl) return false;
      idEl.textContent = id;
      const copyBtn = byId("btn-copy-id");
      if (copyBtn) copyBtn.disabled = false;

      let shown = false;
      const pairingEl = byId("pairing-code");
      if (pairingEl) {
        const valueEl = pairingEl.querySelector(".pairing-value") || pairingEl;
        if (pairingPending()) {
          pairingEl.classList.add("is-loading");
          valueEl.textContent = "";
        } else {
          pairingEl.classList.remove("is-loading");
          const code = view.online === true ? formatPairingCode(pairingCodeOf(view)) : "";
          valueEl.textContent = code || PAIRING_EMPTY;
          shown = code !== "";
        }
      }
      const rotateBtn = byId("btn-rotate-pairing");
      if (rotateBtn) rotateBtn.disabled = !shown;
      return true;
    }

    function offlineCopyOfBoot() {
      const boot = win.__KAVLUD_BOOT__;
      if (!isObject(boot)) return null;
      const copy = Object.assign({}, boot);
      copy.online = false;
      return copy;
    }

    function goOfflineFromFailure() {
      applyView(offlineCopyOfBoot());
      onServerOffline();
    }

    function storeOnlineView(view) {
      win.__KAVLUD_BOOT__ = view;
      win.__KAVLUD_BOOTSTRAP_DONE__ = true;
      setConnectionOnline();
      scheduleRefresh();
    }

    function acceptView(raw) {
      const pending = pairingPending();
      const view = pending ? withoutPairing(raw) : raw;
      const online = isObject(view) && view.online === true;
      const wasOnline = pageOnline();
      // An offline view never overrides an online page here: going offline
      // is the controller's decision (or the refresh failure path's).
      if (!(wasOnline && !online)) {
        const handler = win.__KAVLUD_HANDLE_BOOTSTRAP__;
        if (typeof handler === "function") {
          try {
            handler(view);
          } catch (_) {
            // A controller failure must not stop the refresh.
          }
        } else {
          applyView(view);
        }
      }
      if (online && !pending) {
        storeOnlineView(view);
      } else if (!online && !pageOnline()) {
        keepCycleRunning();
        scheduleRefresh();
      }
    }

    // Commands.

    function call(command) {
      return bridge.invokeTimed(command, undefined, limits.COMMAND_TIMEOUT_MS);
    }

    function runBootstrap() {
      return call("bootstrap").then(acceptView, function () {
        startupBootstrapStarted = false;
        return call("get_app_state").then(acceptView, goOfflineFromFailure);
      });
    }

    function refresh() {
      if (!startupBootstrapStarted && bridge.invokeFn()) {
        startupBootstrapStarted = true;
        setLoaderStatus("Connecting");
        return runBootstrap().catch(function () {});
      }
      return call("get_app_state")
        .then(acceptView, function () {
          if (win.__KAVLUD_BOOTSTRAP_DONE__ !== true) return runBootstrap();
          goOfflineFromFailure();
          return undefined;
        })
        .catch(function () {});
    }

    function scheduleRefresh() {
      if (refreshTimer !== null) clock.clearInterval(refreshTimer);
      const online = win.__KAVLUD_BOOTSTRAP_DONE__ === true && pageOnline();
      refreshTimer = clock.setInterval(refresh, online ? limits.REFRESH_MS_ONLINE : limits.REFRESH_MS_OFFLINE);
    }

    function onDeviceUpdated(event) {
      const view = Bridge.payloadOf(event);
      if (pairingPending()) {
        applyView(withoutPairing(view));
        return;
      }
      const online = isObject(view) && view.online === true;
      if (!online && pageOnline()) return;
      applyView(view);
      if (online) {
        storeOnlineView(view);
      } else {
        keepCycleRunning();
        scheduleRefresh();
      }
    }

    function listenDeviceUpdated() {
      const events = bridge.listener();
      if (!events) return;
      try {
        Promise.resolve(events.listen("device-updated", function (event) {
          try {
            onDeviceUpdated(event);
          } catch (_) {
            // A bad payload leaves the page as it is.
          }
        })).catch(function () {});
      } catch (_) {
        // No event facility: the periodic refresh still runs.
      }
    }

    function isEditable(target) {
      const el = target && target.nodeType === 1 ? target : target && target.parentElement;
      if (!el || typeof el.closest !== "function") return false;
      return el.closest('input, textarea, select, [contenteditable="true"]') !== null;
    }

    function start() {
      doc.addEventListener(
        "contextmenu",
        function (event) {
          event.preventDefault();
        },
        true
      );

      win.__KAVLUD_HIDE_STARTUP_LOADER__ = hideLoader;
      win.__KAVLUD_SET_STARTUP_LOADER_STATUS__ = setLoaderStatus;

      doc.addEventListener("selectstart", function (event) {
        if (!isEditable(event.target)) event.preventDefault();
      });

      win.__KAVLUD_START_CONNECTION_CYCLE__ = startConnectionCycle;
      win.__KAVLUD_SET_CONNECTION_ONLINE__ = setConnectionOnline;
      win.__KAVLUD_ON_SERVER_OFFLINE__ = onServerOffline;
      win.__KAVLUD_RESUME_CONNECTION_CYCLE__ = resumeConnectionCycle;
      if (win.__KAVLUD_BOOTSTRAP_DONE__ !== true) win.__KAVLUD_BOOTSTRAP_DONE__ = false;
      startConnectionCycle();

      win.addEventListener("kavlud-boot", function () {
        applyView(win.__KAVLUD_BOOT__);
        refresh();
      });

      doc.addEventListener("DOMContentLoaded", function () {
        applyView(win.__KAVLUD_BOOT__);
        refresh();
        scheduleRefresh();
        listenDeviceUpdated();
      });
    }

    return {
      start: start,
      applyView: applyView,
      acceptView: acceptView,
      refresh: refresh,
      onDeviceUpdated: onDeviceUpdated,
    };
  }

  const exported = {
    LIMITS: LIMITS,
    BRIDGE_GLOBAL: BRIDGE_GLOBAL,
    formatKavludId: formatKavludId,
    formatPairingCode: formatPairingCode,
    createBoot: createBoot,
  };

  Module.publish(typeof module === "object" ? module : null, exported, function (win) {
    createBoot({ window: win, document: win.document }).start();
  });
})();
