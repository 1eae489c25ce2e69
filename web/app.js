// Main-window controller. Loaded last by the main page, after the catalogues,
// the boot script, the trace and metrics panels, the remote-window scripts
// and the session manager script, whose page globals it drives. It reaches
// the back end only through the shell's script bridge (`KavludShell`):
// commands with a JSON argument object, and named events.
//
// Everything runs on the page's one script thread; the hazards are the
// interleavings at each await. Every flow that resumes after a wait carries a
// token, a generation or an owner record and drops a result that is no longer
// its own.
//
// Under node the pure helpers and the factory are exported for the tests; in
// the page the factory runs once against the real window.
(function () {
  "use strict";

  const BRIDGE_GLOBAL = "KavludShell";
  const BRIDGE_UNAVAILABLE = "The desktop runtime is unavailable. Restart Kavlud.";
  const WINDOW_UNAVAILABLE = "The application window is unavailable";

  // Time limits and schedules; the tests shorten some of them.
  const LIMITS = {
    COMMAND_TIMEOUT_MS: 8000,
    BRIDGE_WAIT_MS: 10000,
    BRIDGE_POLL_MS: 50,
    PENDING_POLL_MS: 500,
    PENDING_STATUS_TIMEOUT_MS: 5000,
    ACCEPTED_AUTO_JOIN_RETRY_MS: 30000,
    AUTO_JOIN_RETRY_BASE_MS: 500,
    AUTO_JOIN_RETRY_MAX_MS: 2000,
    CONNECT_DEVICE_TIMEOUT_MS: 65000,
    END_SESSION_TIMEOUT_MS: 8000,
    ANSWER_ACTIVE_WAIT_STEPS: 50,
    ANSWER_ACTIVE_WAIT_MS: 100,
    SESSION_CONNECTION_TIMEOUT_MS: 120000,
    STATUS_WATCH_MS: 1000,
    HOST_RELAY_CLOSED_DELAY_MS: 600,
    CONNECT_TIMEOUT_MS: 15000,
    CONNECT_POLL_MS: 1000,
    CONNECT_STATUS_MIN_MS: 1000,
    CONNECT_STATUS_MAX_MS: 8000,
    ACCEPT_TIMEOUT_MS: 60000,
    PROBE_REFRESH_TIMEOUT_MS: 3000,
    PROBE_STATE_TIMEOUT_MS: 1000,
    PROBE_INTERVAL_MS: 2000,
    COPY_FEEDBACK_MS: 1500,
    RECENTS_NOTICE_MS: 4000,
    WAKE_WAIT_MS: 90000,
    WAKE_POLL_MS: 2000,
    RECENT_THUMBNAIL_WAIT_MS: 2500,
    UPDATE_CHECK_START_DELAY_MS: 5000,
    UPDATE_CHECK_INTERVAL_MS: 3600000,
    UPDATE_REMINDER_DELAY_MS: 86400000,
    UPDATE_OFFER_RETRY_MS: 30000,
    UPDATE_OFFER_WATCH_MS: 1000,
    UPDATE_CHECK_TIMEOUT_MS: 10000,
    SESSION_SAS_VISIBLE_MS: 10000,
    SAS_CAPTURE_MASK_MS: 250,
    PERMISSION_POLL_MS: 2000,
    FILE_REQUEST_DEDUP_MS: 1500,
    STARTUP_STATE_TIMEOUT_MS: 2000,
    STARTUP_BOOTSTRAP_TIMEOUT_MS: 30000,
  };

  // Bounds of what is held for sessions whose manager is not ready yet. The
  // buffer is kept per session, so one session's set-up never holds back or
  // drops another's messages; a session that floods it loses its oldest.
  const SIGNALING_BUFFER_PER_SESSION = 256;
  const SIGNALING_BUFFER_SESSIONS = 16;
  const SETUP_EVENTS_MAX = 64;

  const COPY_ID_LABEL = "Copy ID";
  const PAIRING_EMPTY = "-";
  const ID_EMPTY = "- - -";
  const ID_GROUP_SEP = "\u202f";
  const GENERIC_CONNECT_ERROR = "Could not connect. Check the ID and try again.";
  const GENERIC_ERROR = "The operation could not be completed.";
  const SESSION_CONNECT_FAILED_MESSAGE = "Could not establish a connection. Try again.";
  const TARGET_OFFLINE_MESSAGE = "The remote computer is offline.";
  const RELAY_RECONNECT_FAILED_MESSAGE = "Could not reconnect to the relay. Connect again.";
  const CAPTURE_FAILED_MESSAGE = "Could not capture the screen. Check Screen Recording in System Settings.";
  const BUSY_CONNECT_ERROR = "A connection is already in progress.";
  const TERMINAL_CONNECT_STATUSES = ["ended", "failed", "rejected"];
  const READY_TO_JOIN_STATUSES = ["signaling", "connecting", "active"];
  const MOBILE_PLATFORMS = ["ios", "ipados", "android"];
  const UPDATE_REMINDER_KEY = "kavlud.updateReminderAfter";
  const RECENT_THUMBNAIL_MAX_BYTES = 262144;
  const END_REASON_TRACE_CHARS = 160;
  const USER_ERROR_MAX_CHARS = 500;
  const TARGET_SURFACE_HOME = ".connect-card, .permissions-banner";
  const ROOT_SESSION_CLASSES = [
    "session-active",
    "session-active-initiator",
    "session-active-target",
    "session-established-initiator",
    "initiator-outgoing-active",
    "session-target-hero-hidden",
    "remote-in-external-window",
  ];
  const UNATTENDED_REQUIRED_PERMISSIONS = [
    { kind: "screen_recording", label: "Screen Recording" },
    { kind: "accessibility", label: "Accessibility" },
  ];

  // ---- Pure helpers (exported for the tests) ----

  function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  function present(value) {
    return value !== null && value !== undefined && value !== "";
  }

  function digitsOf(value) {
    if (value === null || value === undefined) return "";
    return String(value).replace(/[^0-9]/g, "");
  }

  function textOf(value) {
    if (value === null || value === undefined) return "";
    return String(value);
  }

  function idText(value) {
    return present(value) ? String(value) : null;
  }

  // The text of a failure from the bridge, a command or the controller.
  function errorText(err) {
    if (err === null || err === undefined) return "";
    if (typeof err === "string") return err;
    if (typeof err.message === "string") return err.message;
    if (isObject(err) && typeof err.error === "string") return err.error;
    try {
      return String(err);
    } catch (_) {
      return "";
    }
  }

  function pick(record, snake, camel) {
    if (!isObject(record)) return undefined;
    if (record[snake] !== undefined && record[snake] !== null) return record[snake];
    return camel === undefined ? record[snake] : record[camel];
  }

  function normalizeView(raw) {
    if (!isObject(raw)) return null;
    const textOr = (value, fallback) => (value === undefined || value === null ? fallback : value);
    let device = null;
    if (isObject(raw.device)) {
      const d = raw.device;
      device = Object.assign({}, d, {
        kavlud_id: textOr(pick(d, "kavlud_id", "kavludId"), null),
        name: textOr(d.name, null),
        wake_on_lan_enabled: pick(d, "wake_on_lan_enabled", "wakeOnLanEnabled") === true,
        wake_on_lan_available: pick(d, "wake_on_lan_available", "wakeOnLanAvailable") === true,
        wake_on_lan_capable: pick(d, "wake_on_lan_capable", "wakeOnLanCapable") === true,
      });
    }
    return {
      language: textOr(raw.language, "en"),
      api_url: textOr(pick(raw, "api_url", "apiUrl"), ""),
      platform: textOr(raw.platform, ""),
      device,
      online: raw.online === true,
      agent_version: textOr(pick(raw, "agent_version", "agentVersion"), "0.1.0"),
      agent_build_id: textOr(pick(raw, "agent_build_id", "agentBuildId"), null),
      is_dev: pick(raw, "is_dev", "isDev") === true,
      connection_error: textOr(pick(raw, "connection_error", "connectionError"), null),
      pairing_code: textOr(pick(raw, "pairing_code", "pairingCode"), null),
      pairing_code_expires_at: textOr(pick(raw, "pairing_code_expires_at", "pairingCodeExpiresAt"), null),
      permissions: textOr(raw.permissions, null),
      unattended_password_configured: pick(raw, "unattended_password_configured", "unattendedPasswordConfigured") === true,
      debug_report_sharing_enabled: pick(raw, "debug_report_sharing_enabled", "debugReportSharingEnabled") === true,
    };
  }

  function viewHasDevice(view) {
    return isObject(view) && isObject(view.device) && digitsOf(view.device.kavlud_id).length === 9;
  }

  function viewWithoutPairing(view) {
    if (!isObject(view)) return view;
    const copy = Object.assign({}, view);
    copy.pairing_code = null;
    copy.pairing_code_expires_at = null;
    if ("pairingCode" in copy) copy.pairingCode = null;
    if ("pairingCodeExpiresAt" in copy) copy.pairingCodeExpiresAt = null;
    return copy;
  }

  const PROGRESS_STATUSES = ["connecting", "session_request", "session_accept", "offer", "answer", "ice", "relay_fallback", "ping", "pong"];
  const STATUS_WORDS = {
    pending: "waiting",
    signaling: "signaling",
    p2p_candidates: "searching",
    session_keys: "key exchange",
    session_keys_ack: "verifying",
    capture_state: "capture",
    reconnecting: "reconnecting",
    reconnect_request: "reconnecting",
    reconnect_ack: "reconnecting",
    active: "active",
    rejected: "declined",
    session_reject: "declined",
    failed: "error",
    ended: "ended",
    connected: "active",
    hangup: "ending",
    error: "error",
  };

  function translateStatus(status) {
    const key = textOf(status);
    if (PROGRESS_STATUSES.includes(key)) return "connecting";
    return Object.prototype.hasOwnProperty.call(STATUS_WORDS, key) ? STATUS_WORDS[key] : "unknown";
  }

  function formatComputerLabel(peer) {
    if (!isObject(peer)) return "-";
    const digits = digitsOf(pick(peer, "kavlud_id", "kavludId"));
    const idPart = digits.length === 9 ? digits : textOf(peer.name).trim();
    const host = textOf(peer.hostname).trim();
    if (idPart && host) return idPart + "\u0040" + host;
    return idPart || host || "-";
  }

  // Maps an error text to the message the user sees. `i18n` is the
  // localisation runtime, or null where there is none.
  function formatUserError(err, i18n, warn) {
    let text = errorText(err).trim();
    if (!text) return GENERIC_ERROR;
    text = text.replace(/^error api\s+\(\s*-?\d+\s*\)\s*:\s*/i, "");
    text = text.replace(/^error:\s*/i, "").trim();
    if (!text) return GENERIC_ERROR;
    const mapped = {
      "validation.exists": "No computer was found with this ID.",
      "Cannot open a session to the same device.": "You cannot connect to this computer from itself.",
      "Remote device has not responded yet.": "The remote computer has not responded yet.",
      "Invalid unattended password.": "The unattended access password is incorrect.",
      "Pairing code is required.": "Enter the one-time password.",
    };
    if (Object.prototype.hasOwnProperty.call(mapped, text)) return mapped[text];
    if (text.startsWith("timeout ")) return "The server did not respond in time. Try again.";
    if (text.startsWith("network error")) return "Cannot reach the server. Check your internet connection.";
    if (i18n && typeof i18n.resolve === "function") {
      let known = false;
      try {
        known = Boolean(i18n.resolve(text));
      } catch (_) {
        known = false;
      }
      if (!known) {
        if (typeof warn === "function") warn("Kavlud operation failed:", text);
        return GENERIC_ERROR;
      }
    }
    return text.length > USER_ERROR_MAX_CHARS ? text.slice(0, USER_ERROR_MAX_CHARS) : text;
  }

  function stageSuffix(reason, prefix) {
    const rest = reason.slice(prefix.length);
    if (!rest.startsWith(":")) return "";
    const stage = rest.slice(1);
    return stage ? " Stage: " + stage + "." : "";
  }

  function terminalConnectNoticeMessage(status) {
    const reason = textOf(isObject(status) ? status.end_reason : status);
    if (reason === "wrong_password") return "The remote computer's password is incorrect.";
    if (reason.startsWith("host_capture_failed")) {
      return "The remote computer could not send its screen." + stageSuffix(reason, "host_capture_failed");
    }
    if (reason.startsWith("host_launch_failed")) {
      return (
        "The remote computer could not start its background host. Check unattended access on that computer and try again." +
        stageSuffix(reason, "host_launch_failed")
      );
    }
    return "The remote computer declined the connection.";
  }

  // The text for a session that finished, or null when its status says
  // nothing the user needs to read.
  function terminalSessionNoticeMessage(status) {
    if (!isObject(status)) return null;
    const word = textOf(status.status);
    if (word === "failed" && status.end_reason === "connection_timeout") return SESSION_CONNECT_FAILED_MESSAGE;
    if (word === "failed" || word === "rejected") return terminalConnectNoticeMessage(status);
    return null;
  }

  function isTerminalStatus(status) {
    return TERMINAL_CONNECT_STATUSES.includes(textOf(status));
  }

  function sessionReadyToJoin(status) {
    return READY_TO_JOIN_STATUSES.includes(textOf(status));
  }

  function isInitiatorSessionReady(record) {
    if (!isObject(record)) return false;
    if (isTerminalStatus(record.status)) return false;
    return record.target_accepted === true || sessionReadyToJoin(record.status);
  }

  // 500, 1000, 2000, 2000, ... ms after the n-th failed auto-join.
  function autoJoinRetryDelay(failures, limits) {
    const l = limits || LIMITS;
    const n = Math.max(1, failures);
    return Math.min(l.AUTO_JOIN_RETRY_MAX_MS, l.AUTO_JOIN_RETRY_BASE_MS * Math.pow(2, Math.min(n - 1, 2)));
  }

  function peerPlatform(peer) {
    return textOf(isObject(peer) ? peer.platform : "").trim().toLowerCase();
  }

  function isMobileHostPeer(peer) {
    return MOBILE_PLATFORMS.includes(peerPlatform(peer));
  }

  function isBrowserHostPeer(peer) {
    return peerPlatform(peer) === "web" && textOf(isObject(peer) ? peer.hostname : "").trim().toLowerCase() === "browser-host";
  }

  function formatKavludId(id) {
    const digits = digitsOf(id);
    if (digits.length !== 9) return ID_EMPTY;
    return [digits.slice(0, 3), digits.slice(3, 6), digits.slice(6)].join(ID_GROUP_SEP);
  }

  function formatPairingCode(code) {
    const digits = textOf(code).replace(/\s+/g, "");
    if (!/^[0-9]{6}$/.test(digits)) return PAIRING_EMPTY;
    return digits.slice(0, 3) + " " + digits.slice(3);
  }

  function formatConnectTargetInput(raw) {
    const digits = digitsOf(raw).slice(0, 9);
    const groups = [];
    for (let i = 0; i < digits.length; i += 3) groups.push(digits.slice(i, i + 3));
    return groups.join(" ");
  }

  function formatSessionSas(code) {
    const digits = digitsOf(code);
    if (digits.length < 4) return "";
    return digits.slice(0, 2) + " " + digits.slice(2, 4);
  }

  // One line of at most `limit` characters: runs of CR, LF and TAB become
  // one blank.
  function oneLine(text, limit) {
    const line = textOf(text).replace(/[\r\n\t]+/g, " ");
    return line.length > limit ? line.slice(0, limit) : line;
  }

  function normalizeSignalingEvent(raw) {
    const empty = { event_type: "", session_id: null, payload: null };
    let value = raw;
    if (typeof value === "string") {
      try {
        value = JSON.parse(value);
      } catch (_) {
        return empty;
      }
    }
    if (!isObject(value)) return empty;
    const typeOf = (v) => pick(v, "event_type", "eventType");
    if (!present(typeOf(value)) && isObject(value.payload) && present(typeOf(value.payload))) value = value.payload;
    const type = typeOf(value);
    const sid = pick(value, "session_id", "sessionId");
    return {
      event_type: present(type) ? String(type) : "",
      session_id: present(sid) ? String(sid) : null,
      payload: value.payload === undefined ? null : value.payload,
    };
  }

  function eventSessionId(payload) {
    if (!isObject(payload)) return null;
    return idText(pick(payload, "session_id", "sessionId"));
  }

  function sessionIdsOfSession(session) {
    const ids = [];
    if (!isObject(session)) return ids;
    const add = (value) => {
      if (present(value)) {
        const text = String(value);
        if (!ids.includes(text)) ids.push(text);
      }
    };
    add(session.id);
    const relay = isObject(session.relay_fallback) ? session.relay_fallback : isObject(session.relay) ? session.relay : null;
    if (relay) {
      add(relay.session_id);
      add(relay.sessionId);
      add(relay.relay_session_id);
      add(relay.relaySessionId);
    }
    return ids;
  }

  function unwrapFileTransferMetaPayload(payload) {
    if (payload === null || payload === undefined || typeof payload === "string") return payload;
    if (isObject(payload) && typeof payload.body === "string") return payload.body;
    return payload;
  }

  function decodeBase64(text) {
    const clean = String(text).replace(/\s+/g, "");
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(clean) || clean.length % 4 === 1) return null;
    try {
      if (typeof atob === "function") {
        const binary = atob(clean);
        const bytes = new Uint8Array(binary.length);
        for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
        return bytes;
      }
      return new Uint8Array(Buffer.from(clean, "base64"));
    } catch (_) {
      return null;
    }
  }

  function relayVideoPayloadBytes(payload, depth) {
    const level = depth || 0;
    if (payload === null || payload === undefined || level > 3) return null;
    if (payload instanceof Uint8Array) return new Uint8Array(payload);
    if (ArrayBuffer.isView(payload)) return new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength).slice();
    if (payload instanceof ArrayBuffer) return new Uint8Array(payload);
    if (Array.isArray(payload)) {
      const bytes = new Uint8Array(payload.length);
      for (let i = 0; i < payload.length; i++) bytes[i] = Number(payload[i]) & 0xff;
      return bytes;
    }
    if (typeof payload === "string") return decodeBase64(payload);
    if (isObject(payload)) {
      if (payload.data !== undefined) return relayVideoPayloadBytes(payload.data, level + 1);
      if (payload.bytes !== undefined) return relayVideoPayloadBytes(payload.bytes, level + 1);
      if (payload.payload !== undefined) return relayVideoPayloadBytes(payload.payload, level + 1);
    }
    return null;
  }

  function utf8Decode(bytes) {
    if (typeof TextDecoder === "function") return new TextDecoder("utf-8").decode(bytes);
    return Buffer.from(bytes).toString("utf8");
  }

  function parseFileTransferChunkEvent(payload) {
    const ownId = eventSessionId(payload);
    if (isObject(payload) && typeof payload.data_b64 === "string") {
      return { sessionId: ownId, bytes: decodeBase64(payload.data_b64) };
    }
    const raw = relayVideoPayloadBytes(payload);
    if (!raw || raw.length < 2) return { sessionId: ownId, bytes: null };
    const n = (raw[0] << 8) | raw[1];
    if (raw.length < 2 + n) return { sessionId: ownId, bytes: null };
    const sessionId = n === 0 ? ownId : utf8Decode(raw.subarray(2, 2 + n));
    return { sessionId: sessionId, bytes: raw.slice(2 + n) };
  }

  function signalingSocketWasReplaced(payload) {
    if (!isObject(payload)) return false;
    const code = pick(payload, "close_code", "closeCode");
    const reason = textOf(pick(payload, "close_reason", "closeReason")).trim().toLowerCase();
    return Number(code) === 1000 && reason === "connection replaced";
  }

  function viewerCanControl(session, fallback) {
    const dflt = fallback === undefined ? true : fallback;
    if (!isObject(session)) return dflt;
    if (typeof session.can_control === "boolean") return session.can_control;
    if (typeof session.canControl === "boolean") return session.canControl;
    return dflt;
  }

  function normalizePermissionsOverview(raw) {
    if (!isObject(raw)) return { supported: false, items: [] };
    const items = Array.isArray(raw.items)
      ? raw.items.filter(isObject).map((item) => ({
          kind: item.kind === "screenRecording" ? "screen_recording" : textOf(item.kind),
          label: textOf(item.label),
          description: textOf(item.description),
          granted: item.granted === true,
        }))
      : [];
    return { supported: raw.supported === true, items };
  }

  // The time before which no update offer is shown: the later of the time
  // in memory and the stored one, each counted only when it lies at most one
  // reminder delay ahead (a time further ahead is corrupt or from a clock
  // change and must not hide offers for ever).
  function updateReminderDueAt(now, inMemory, stored, delayMs) {
    const delay = delayMs === undefined ? LIMITS.UPDATE_REMINDER_DELAY_MS : delayMs;
    const usable = (value) => {
      const n = Number(value);
      return Number.isFinite(n) && n - now <= delay ? n : 0;
    };
    const memory = usable(inMemory);
    const storedText = stored === null || stored === undefined ? "" : String(stored).trim();
    const fromStore = storedText === "" ? 0 : usable(storedText);
    return Math.max(memory, fromStore);
  }

  function updateDownloadPercent(received, total) {
    const r = Number(received);
    const t = Number(total);
    if (!Number.isFinite(r) || !Number.isFinite(t) || t <= 0) return null;
    return Math.min(100, Math.max(0, Math.floor((r * 100) / t)));
  }

  // ---- The controller ----

  // env: { window, document?, clock?, limits?, requestAnimationFrame? }.
  // The clock supplies now(), setTimeout, clearTimeout, setInterval and
  // clearInterval; the tests give a fake one, the page its window's.
  function createController(env) {
    const win = env.window;
    const doc = env.document || win.document;
    const L = Object.assign({}, LIMITS, env.limits || {});
    const clock = env.clock || {
      now: () => Date.now(),
      setTimeout: win.setTimeout.bind(win),
      clearTimeout: win.clearTimeout.bind(win),
      setInterval: win.setInterval.bind(win),
      clearInterval: win.clearInterval.bind(win),
    };

    function sleep(ms) {
      return new Promise((resolve) => clock.setTimeout(resolve, ms));
    }

    function nextFrame() {
      return new Promise((resolve) => {
        const raf = env.requestAnimationFrame || win.requestAnimationFrame;
        if (typeof raf === "function") {
          try {
            raf.call(win, () => resolve());
            return;
          } catch (_) {
            // Falls back to a timer below.
          }
        }
        clock.setTimeout(resolve, 16);
      });
    }

    function warn(...args) {
      try {
        if (win.console && typeof win.console.warn === "function") win.console.warn(...args);
      } catch (_) {
        // Nothing to report to.
      }
    }

    // Runs a promise-returning step whose failure is of no interest.
    function quietly(promise) {
      if (promise && typeof promise.then === "function") promise.then(undefined, () => {});
      return promise;
    }

    // ---- Script bridge ----

    function bridgeObject() {
      const b = win[BRIDGE_GLOBAL];
      return b && (typeof b === "object" || typeof b === "function") ? b : null;
    }

    function bridgeInvokeFn(b) {
      if (!b) return null;
      if (b.core && typeof b.core.invoke === "function") return b.core.invoke.bind(b.core);
      if (typeof b.invoke === "function") return b.invoke.bind(b);
      return null;
    }

    function getBridge() {
      const b = bridgeObject();
      if (!b || !bridgeInvokeFn(b)) throw new Error(BRIDGE_UNAVAILABLE);
      return b;
    }

    function bridgeReady() {
      return bridgeInvokeFn(bridgeObject()) !== null;
    }

    function invoke(command, args) {
      let call;
      try {
        call = bridgeInvokeFn(getBridge());
      } catch (err) {
        return Promise.reject(err);
      }
      return new Promise((resolve, reject) => {
        let answer;
        try {
          answer = call(command, args === undefined || args === null ? {} : args);
        } catch (err) {
          reject(new Error(errorText(err)));
          return;
        }
        Promise.resolve(answer).then(resolve, (err) => reject(err instanceof Error ? err : new Error(errorText(err))));
      });
    }

    // The limit only ends the wait: the command keeps running and its
    // effects stand, so callers compare their tokens after it.
    function invokeTimed(command, args, timeoutMs) {
      const limit = timeoutMs === undefined || timeoutMs === null ? L.COMMAND_TIMEOUT_MS : timeoutMs;
      return new Promise((resolve, reject) => {
        let settled = false;
        const timer = clock.setTimeout(() => {
          if (settled) return;
          settled = true;
          reject(new Error("timeout " + command));
        }, limit);
        invoke(command, args).then(
          (value) => {
            if (settled) return;
            settled = true;
            clock.clearTimeout(timer);
            resolve(value);
          },
          (err) => {
            if (settled) return;
            settled = true;
            clock.clearTimeout(timer);
            reject(err);
          }
        );
      });
    }

    async function listen(event, handler) {
      const b = getBridge();
      let facility = null;
      if (b.event && typeof b.event.listen === "function") facility = b.event;
      else if (b.core && typeof b.core.listen === "function") facility = b.core;
      else if (typeof b.listen === "function") facility = b;
      if (!facility) return () => {};
      const unlisten = await facility.listen(event, handler);
      return typeof unlisten === "function" ? unlisten : () => {};
    }

    function waitForBridge(maxMs) {
      const limit = maxMs === undefined || maxMs === null ? L.BRIDGE_WAIT_MS : maxMs;
      return new Promise((resolve, reject) => {
        const started = clock.now();
        const check = () => {
          const b = bridgeObject();
          if (bridgeInvokeFn(b)) {
            resolve(b);
            return;
          }
          if (clock.now() - started >= limit) {
            reject(new Error(BRIDGE_UNAVAILABLE));
            return;
          }
          clock.setTimeout(check, L.BRIDGE_POLL_MS);
        };
        check();
      });
    }

    function getCurrentWindow() {
      const b = bridgeObject();
      const accessors = b
        ? [
            [b, "getCurrentWebviewWindow"],
            [b, "getCurrentWindow"],
            [b.webviewWindow, "getCurrentWebviewWindow"],
            [b.webviewWindow, "getCurrent"],
            [b.window, "getCurrentWindow"],
          ]
        : [];
      for (const [owner, name] of accessors) {
        if (owner && typeof owner[name] === "function") {
          const current = owner[name].call(owner);
          if (current) return current;
        }
      }
      throw new Error(WINDOW_UNAVAILABLE);
    }

    // One window operation, when the platform offers it; every failure is
    // absorbed, the layout never depends on it.
    function windowOp(name, ...args) {
      let current;
      try {
        current = getCurrentWindow();
      } catch (_) {
        return Promise.resolve(false);
      }
      if (!current || typeof current[name] !== "function") return Promise.resolve(false);
      try {
        return Promise.resolve(current[name](...args)).then(
          () => true,
          () => false
        );
      } catch (_) {
        return Promise.resolve(false);
      }
    }

    // ---- Elements ----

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

    // ---- Controller state ----

    const S = {
      state: null,
      activeSession: null,
      sessionManager: null,
      hostSessionManagers: new Map(),
      initiatorSessionManagers: new Map(),
      initiatorTearDownInFlight: new Set(),
      hostKickInFlight: new Set(),
      sessionLayoutRole: null,
      sessionEnding: false,
      sessionEstablished: false,
      establishedSessionCount: 0,
      initiatorEstablishedCount: 0,
      connectedAsInitiator: false,
      sessionConnectStartedAt: null,
      sessionConnectionTimer: null,
      sessionWatchTimer: null,
      sessionWatchInFlight: false,
      // Signaling delivery: paused for the whole page (idle) and per session
      // while that session's manager is being set up.
      signalingPausedAll: true,
      signalingPausedSessions: new Set(),
      pendingSignalingMessages: new Map(),
      pendingSessionSetupEvents: [],
      pendingConnectId: null,
      pendingSessionId: null,
      connectWaitToken: 0,
      pendingSessionPollTimer: null,
      pendingSessionPollGeneration: 0,
      initiatorConnectInProgress: false,
      initiatorConnectAttempt: null,
      passwordSubmitInFlight: false,
      passwordSubmitAttempt: null,
      lastUsedConnectTargetId: null,
      pendingIncomingId: null,
      acceptedIncomingSessionId: null,
      targetSessionReadyInFlight: null,
      answeredSessionRequestId: null,
      hostViewers: new Map(),
      targetSasPresentedSessions: new Set(),
      hostControlToggleQueues: new Map(),
      initiatorRemoteDesktopSessionId: null,
      initiatorRemoteDesktopOpening: null,
      initiatorRemoteDesktopClosing: null,
      initiatorRemoteDesktopOpenEpoch: 0,
      sessionSasHideTimer: null,
      sessionSasHideInFlight: null,
      sessionSasOwnerId: null,
      sessionSasCaptureMaskTimer: null,
      sessionSasCaptureMaskQueue: Promise.resolve(),
      sessionSasVisible: false,
      pendingMinimizeAfterSas: false,
      pendingMinimizeAfterRemoteView: null,
      mainWindowPinnedForSas: false,
      mainWindowAlwaysOnTopQueue: Promise.resolve(),
      recentConnectionsCache: [],
      activeRecentRename: null,
      recentRecordedSessionId: null,
      recentRecordInFlight: false,
      recentRecordedWithThumbnail: false,
      wakeWaits: new Map(),
      pendingRecentBackgroundJpeg: null,
      pendingRecentBackgroundWaiters: [],
      recentsNoticeTimer: null,
      probeManagerId: 0,
      permissionPollTimer: null,
      permissionsCache: null,
      permissionsStartupDismissed: false,
      permissionsStartupChecked: false,
      permissionsAllGranted: false,
      pendingHomeNotice: null,
      debugReportSubmissions: new Map(),
      targetLayoutRefreshBound: false,
      settingsSaveInFlight: false,
      updateReminderAfter: 0,
      availableUpdateOffer: null,
      updateCheckInFlight: false,
      appUpdateBusy: false,
      updateCheckTimer: null,
      updateStartTimer: null,
      updateReminderTimer: null,
      updateOfferWatchTimer: null,
      updateListenersBound: null,
      lastFileCopyRequest: null,
      copyFeedbackTimer: null,
    };

    // What kind each manager was made as: "unregistered", "host" or "viewer".
    const managerKinds = new WeakMap();

    function kindOf(manager) {
      return manager ? managerKinds.get(manager) || null : null;
    }

    function isViewerManager(manager) {
      return Boolean(manager) && (kindOf(manager) === "viewer" || manager.role === "initiator");
    }

    function isHostManager(manager) {
      return Boolean(manager) && (kindOf(manager) === "host" || manager.role === "target");
    }

    function isLive(manager) {
      return Boolean(manager) && manager.stopped !== true;
    }

    function managerSessionId(manager) {
      return manager && isObject(manager.session) ? idText(manager.session.id) : null;
    }

    function sessionIdOf(session) {
      return isObject(session) ? idText(session.id) : null;
    }

    function activeSessionId() {
      return sessionIdOf(S.activeSession);
    }

    function i18n() {
      const runtime = win.KavludI18n;
      return runtime && typeof runtime === "object" ? runtime : null;
    }

    function trace() {
      const t = win.KavludConnectionTrace;
      return t && typeof t === "object" ? t : null;
    }

    function metrics() {
      const m = win.KavludSessionMetrics;
      return m && typeof m === "object" ? m : null;
    }

    function remoteWindow() {
      const rw = win.KavludRemoteWindow;
      return rw && typeof rw === "object" ? rw : null;
    }

    function remoteWindowCall(name, ...args) {
      const rw = remoteWindow();
      if (!rw || typeof rw[name] !== "function") return undefined;
      try {
        return rw[name](...args);
      } catch (_) {
        return undefined;
      }
    }

    function remoteWindowActive() {
      return remoteWindowCall("isActive") === true;
    }

    function remoteWindowOpen() {
      return remoteWindowCall("isOpen") === true;
    }

    // ---- Role of the local device ----

    function localDeviceId() {
      const device = S.state && S.state.device;
      if (isObject(device) && present(device.id)) return String(device.id);
      const boot = win.__KAVLUD_BOOT__;
      if (isObject(boot) && isObject(boot.device) && present(boot.device.id)) return String(boot.device.id);
      return null;
    }

    function isLocalInitiatorSession() {
      if (S.sessionManager && S.sessionManager.role === "initiator") return true;
      const device = S.state && S.state.device;
      const ownId = isObject(device) && present(device.id) ? String(device.id) : null;
      return ownId !== null && isObject(S.activeSession) && textOf(S.activeSession.initiator_device_id) === ownId;
    }

    function sessionRoleForLocalDevice(session) {
      const ownId = localDeviceId();
      if (!isObject(session) || ownId === null) return null;
      if (textOf(pick(session, "target_device_id", "targetDeviceId")) === ownId) return "target";
      if (textOf(pick(session, "initiator_device_id", "initiatorDeviceId")) === ownId) return "initiator";
      return null;
    }

    function resolveSessionRole(explicitRole) {
      if (present(explicitRole)) return explicitRole;
      if (present(S.sessionLayoutRole)) return S.sessionLayoutRole;
      if (S.sessionManager && present(S.sessionManager.role)) return S.sessionManager.role;
      return sessionRoleForLocalDevice(S.activeSession);
    }

    // ---- Status texts, user messages and diagnostics ----

    function renderSessionStatus(status) {
      let displayed = textOf(status);
      const manager = S.sessionManager;
      if ((displayed === "active" || displayed === "connected") && isViewerManager(manager) && !remoteWindowActive() && !manager.connectedNotified) {
        displayed = "connecting";
      }
      setText(els["session-status"], translateStatus(displayed));
    }

    function setSessionDiagnosticsOpen(open) {
      if (els["session-panel"]) els["session-panel"].classList.toggle("session-diagnostics-open", Boolean(open));
      if (els["session-status"]) els["session-status"].setAttribute("aria-expanded", open ? "true" : "false");
    }

    function toggleSessionDiagnostics() {
      const panel = els["session-panel"];
      setSessionDiagnosticsOpen(!(panel && panel.classList.contains("session-diagnostics-open")));
    }

    function renderSessionMeta() {
      setText(els["session-meta"], "");
      show(els.sessionPeer, false);
    }

    function resolveRemotePeer(session) {
      if (!isObject(session)) return null;
      const ownId = S.state && isObject(S.state.device) && present(S.state.device.id) ? String(S.state.device.id) : null;
      if (ownId !== null) {
        if (textOf(session.initiator_device_id) === ownId) return isObject(session.target) ? session.target : null;
        if (textOf(session.target_device_id) === ownId) return isObject(session.initiator) ? session.initiator : null;
      }
      const role = S.sessionManager ? S.sessionManager.role : null;
      if (role === "initiator") return isObject(session.target) ? session.target : null;
      if (role === "target") return isObject(session.initiator) ? session.initiator : null;
      if (isObject(session.target)) return session.target;
      if (isObject(session.initiator)) return session.initiator;
      return null;
    }

    function userError(err) {
      return formatUserError(err, i18n(), warn);
    }

    function formatPasswordConnectError(err) {
      return errorText(err).trim() ? userError(err) : userError(GENERIC_CONNECT_ERROR);
    }

    function showConnectNotice(message) {
      setText(els["connect-notice-text"], userError(message));
      show(els["connect-notice"], true);
    }

    function clearConnectNotice() {
      setText(els["connect-notice-text"], "");
      show(els["connect-notice"], false);
    }

    function queueHomeNotice(message) {
      S.pendingHomeNotice = userError(message);
    }

    function flushHomeNotice() {
      if (S.pendingHomeNotice === null) return;
      const notice = S.pendingHomeNotice;
      S.pendingHomeNotice = null;
      showConnectNotice(notice);
    }

    function showSessionError(message) {
      const text = userError(message);
      if (text.includes("Relay closed the connection")) return;
      setText(els["session-meta"], text);
      show(els.sessionPeer, true);
      showConnectNotice(text);
    }

    function traceLog(step, status, detail) {
      const t = trace();
      if (!t || typeof t.log !== "function") return;
      try {
        t.log(step, status === undefined ? "info" : status, detail === undefined ? "" : detail);
      } catch (_) {
        // The trace is a diagnostic; it never breaks a flow.
      }
    }

    function traceResetFromSession(session, role) {
      const t = trace();
      if (t && typeof t.reset === "function") {
        const s = isObject(session) ? session : {};
        const fallback = isObject(s.relay_fallback) ? s.relay_fallback : isObject(s.relayFallback) ? s.relayFallback : null;
        const relay = isObject(s.relay) ? s.relay : null;
        const firstOf = (...values) => {
          for (const v of values) if (present(v)) return v;
          return null;
        };
        const f = fallback || {};
        const r = relay || {};
        try {
          t.reset({
            sessionId: idText(s.id),
            role: present(role) ? role : null,
            status: present(s.status) ? s.status : null,
            relayHost: firstOf(f.relay_tcp_host, f.tcp_host, r.tcp_host),
            relayPort: firstOf(f.relay_tcp_port, f.tcp_port, r.tcp_port),
            relaySessionId: firstOf(f.relay_session_id, f.session_id, r.session_id),
            agentVersion: S.state ? S.state.agent_version : null,
            buildId: S.state ? S.state.agent_build_id : null,
          });
        } catch (_) {
          // Diagnostics only.
        }
      }
      const m = metrics();
      if (m && typeof m.stop === "function") {
        try {
          m.stop();
        } catch (_) {
          // Diagnostics only.
        }
      }
    }

    // One report per session, opt-in, best effort; never fails.
    function submitSessionDebugReport(sessionId) {
      const sid = idText(sessionId);
      if (sid === null || !S.state || S.state.debug_report_sharing_enabled !== true) return Promise.resolve();
      if (S.debugReportSubmissions.has(sid)) return S.debugReportSubmissions.get(sid);
      const submission = (async () => {
        const t = trace();
        const m = metrics();
        let protocol = { context: { sessionId: sid }, entries: [] };
        if (t && typeof t.getReportPayload === "function") protocol = t.getReportPayload(sid);
        let metricsPayload = m && typeof m.getLastSnapshot === "function" ? m.getLastSnapshot(sid) : null;
        if (!metricsPayload) {
          try {
            const runtime = await invokeTimed("get_session_metrics", { sessionId: sid });
            const connect = t && typeof t.getMilestones === "function" ? t.getMilestones() : null;
            metricsPayload = m && typeof m.buildExportPayload === "function" ? m.buildExportPayload(runtime, connect) : { runtime, connect };
          } catch (_) {
            metricsPayload = { runtime: null, connect: null };
          }
        }
        await invokeTimed("submit_session_debug_report", { sessionId: sid, protocol, metrics: metricsPayload });
      })().catch(() => {
        S.debugReportSubmissions.delete(sid);
      });
      S.debugReportSubmissions.set(sid, submission);
      return submission;
    }

    // ---- System permissions (reported by no back end of this program) ----

    function isMacOsPlatform() {
      const words = [S.state ? S.state.platform : null, win.__KAVLUD_PLATFORM__, isObject(win.__KAVLUD_BOOT__) ? win.__KAVLUD_BOOT__.platform : null];
      return words.some((word) => textOf(word).toLowerCase() === "macos");
    }

    function hidePermissionSurfaces() {
      show(els["permissions-section"], false);
      show(els["permissions-banner"], false);
    }

    function renderPermissionStatuses(overview) {
      for (const item of overview.items) {
        const text = item.granted ? "Allowed" : "Not allowed \u00b7 " + item.description;
        for (const id of ["perm-status-" + item.kind, "startup-perm-status-" + item.kind]) {
          const el = $(id);
          if (!el) continue;
          el.textContent = text;
          el.classList.toggle("is-granted", item.granted);
          el.classList.toggle("is-denied", !item.granted);
        }
        for (const row of doc.querySelectorAll(".permission-row")) {
          if (row.getAttribute("data-permission") !== item.kind) continue;
          row.classList.toggle("is-granted", item.granted);
          row.classList.toggle("is-denied", !item.granted);
        }
      }
    }

    function updatePermissionUiState(overview) {
      const current = overview || S.permissionsCache;
      if (!current || !current.supported) {
        hidePermissionSurfaces();
        return;
      }
      S.permissionsAllGranted = current.items.every((item) => item.granted);
      const outgoing = isInitiatorOutgoingActive();
      show(els["permissions-section"], !outgoing);
      const startupShown = !S.permissionsAllGranted && !S.permissionsStartupDismissed && !outgoing;
      setOverlayVisible(els["permissions-overlay"], startupShown);
      show(els["permissions-banner"], !S.permissionsAllGranted && S.permissionsStartupDismissed && !outgoing);
    }

    function applyPermissionsStartup(raw) {
      const overview = normalizePermissionsOverview(raw);
      if (!overview.supported) return;
      S.permissionsCache = overview;
      renderPermissionStatuses(overview);
      updatePermissionUiState(overview);
    }

    async function refreshSystemPermissions() {
      if (!isMacOsPlatform()) {
        hidePermissionSurfaces();
        return undefined;
      }
      let overview;
      try {
        overview = normalizePermissionsOverview(await invokeTimed("get_system_permissions", {}));
      } catch (_) {
        return { supported: false, items: [], unavailable: true };
      }
      if (overview.supported) applyPermissionsStartup(overview);
      else hidePermissionSurfaces();
      return overview;
    }

    async function runStartupPermissionCheck() {
      if (S.permissionsStartupChecked) return;
      if (!bridgeReady()) {
        try {
          await waitForBridge();
        } catch (_) {
          return;
        }
      }
      if (S.permissionsStartupChecked) return;
      S.permissionsStartupChecked = true;
      if (isMacOsPlatform()) await refreshSystemPermissions();
    }

    function startPermissionPolling() {
      stopPermissionPolling();
      S.permissionPollTimer = clock.setInterval(() => quietly(refreshSystemPermissions()), L.PERMISSION_POLL_MS);
    }

    function stopPermissionPolling() {
      if (S.permissionPollTimer !== null) {
        clock.clearInterval(S.permissionPollTimer);
        S.permissionPollTimer = null;
      }
    }

    async function openPermissionSettings(kind) {
      try {
        await invokeTimed("open_system_permission_settings", { permission: kind });
      } catch (err) {
        showConnectNotice(err);
      }
    }

    function bindPermissionListClicks() {
      for (const list of [els["permission-list"], els["startup-permission-list"]]) {
        if (!list) continue;
        list.addEventListener("click", (event) => {
          const target = event.target && event.target.closest ? event.target.closest("[data-open-permission]") : null;
          if (target) quietly(openPermissionSettings(target.getAttribute("data-open-permission")));
        });
      }
    }

    async function ensureMacosUnattendedPermissionsBeforeSave() {
      if (!isMacOsPlatform()) return true;
      const overview = await refreshSystemPermissions();
      if (!overview || overview.unavailable) {
        showSettingsError("Could not check macOS permissions. Restart Kavlud and try again.");
        return false;
      }
      const missing = UNATTENDED_REQUIRED_PERMISSIONS.find((need) => !overview.items.some((item) => item.kind === need.kind && item.granted));
      if (!missing) return true;
      showSettingsError('Allow Screen Recording and Accessibility for unattended access, then click "Save" again. File access is optional.');
      try {
        await invokeTimed("open_system_permission_settings", { permission: missing.kind });
      } catch (err) {
        showSettingsError("Could not open System Settings: " + userError(err));
      }
      return false;
    }

    return {
      S,
      els,
      limits: L,
      getBridge,
      invoke,
      invokeTimed,
      listen,
      waitForBridge,
      getCurrentWindow,
      localDeviceId,
      isLocalInitiatorSession,
      sessionRoleForLocalDevice,
      resolveSessionRole,
      renderSessionStatus,
      setSessionDiagnosticsOpen,
      toggleSessionDiagnostics,
      resolveRemotePeer,
      formatUserError: userError,
      formatPasswordConnectError,
      showConnectNotice,
      clearConnectNotice,
      queueHomeNotice,
      flushHomeNotice,
      showSessionError,
      traceLog,
      traceResetFromSession,
      submitSessionDebugReport,
      isMacOsPlatform,
      runStartupPermissionCheck,
      refreshSystemPermissions,
      startPermissionPolling,
      stopPermissionPolling,
      ensureMacosUnattendedPermissionsBeforeSave,
      // Until the device card lands: the view is kept as it comes.
      renderState: (view) => {
        S.state = view;
      },
    };
  }

  const exported = {
    LIMITS,
    BRIDGE_GLOBAL,
    COPY_ID_LABEL,
    PAIRING_EMPTY,
    SIGNALING_BUFFER_PER_SESSION,
    SIGNALING_BUFFER_SESSIONS,
    SETUP_EVENTS_MAX,
    normalizeView,
    viewHasDevice,
    viewWithoutPairing,
    translateStatus,
    formatComputerLabel,
    formatUserError,
    terminalConnectNoticeMessage,
    terminalSessionNoticeMessage,
    isInitiatorSessionReady,
    sessionReadyToJoin,
    autoJoinRetryDelay,
    isMobileHostPeer,
    isBrowserHostPeer,
    formatKavludId,
    formatPairingCode,
    formatConnectTargetInput,
    formatSessionSas,
    oneLine,
    normalizeSignalingEvent,
    eventSessionId,
    sessionIdsOfSession,
    unwrapFileTransferMetaPayload,
    relayVideoPayloadBytes,
    parseFileTransferChunkEvent,
    signalingSocketWasReplaced,
    viewerCanControl,
    normalizePermissionsOverview,
    updateReminderDueAt,
    updateDownloadPercent,
    createController,
  };

  if (typeof module === "object" && module && module.exports) {
    module.exports = exported;
  } else if (typeof window === "object" && window && window.document) {
    // The session flows are not wired yet: the page only needs the loader
    // gone, which the start-up does once the flows land.
    const hide = () => {
      if (typeof window.__KAVLUD_HIDE_STARTUP_LOADER__ === "function") window.__KAVLUD_HIDE_STARTUP_LOADER__();
    };
    if (window.document.readyState === "loading") window.document.addEventListener("DOMContentLoaded", hide);
    else hide();
  }
})();
