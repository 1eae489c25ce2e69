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
  // The status words of the way to a session that read "verifying" while its
  // security code shows.
  const CODE_SHOWN_SUPERSEDES = ["waiting", "signaling", "connecting", "searching", "key exchange", "unknown"];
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

  // A single line that reads as a sentence: a capital first, words, and a
  // full stop (or ! ?) at the end, with none of the marks of code, paths or
  // addresses in it.
  function isUserSentence(text) {
    if (typeof text !== "string" || text.length > USER_ERROR_MAX_CHARS) return false;
    if (/[\n\r]/.test(text) || !/^\p{Lu}.* \S.*[.!?]$/u.test(text)) return false;
    return !/[{}<>\[\]=_\\|`]|::|\/\/|\b\d{1,3}(\.\d{1,3}){3}\b|\(os error/.test(text);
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
        // The back end's errors are sentences written for the user; only
        // what is not one (a diagnostic, a code) stays behind the generic text.
        return isUserSentence(text) ? text : GENERIC_ERROR;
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
      sessionStatusShown: null,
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
      recentsOpenGeneration: 0,
      recentsListGeneration: 0,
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
      S.sessionStatusShown = status;
      let displayed = textOf(status);
      const manager = S.sessionManager;
      if ((displayed === "active" || displayed === "connected") && isViewerManager(manager) && !remoteWindowActive() && !manager.connectedNotified) {
        displayed = "connecting";
      }
      // While the security code is on screen both users compare it: the
      // keys are agreed, and a word of the way there (a status the service
      // or a message reported before) would contradict the code beside it.
      if (S.sessionSasVisible && CODE_SHOWN_SUPERSEDES.includes(translateStatus(displayed))) displayed = "session_keys_ack";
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

    // ---- Session layout and window presentation ----

    function isSessionPanelVisible() {
      return Boolean(els["session-panel"]) && !els["session-panel"].classList.contains("hidden");
    }
    const isSessionUiActive = isSessionPanelVisible;

    function setTargetHeroHidden(hidden) {
      if (els.app) els.app.classList.toggle("session-target-hero-hidden", Boolean(hidden));
    }

    function contentArea() {
      return els.app ? els.app.querySelector(".content") : null;
    }

    function setStyles(el, styles) {
      if (!el) return;
      for (const name of Object.keys(styles)) el.style.setProperty(name, styles[name]);
    }

    function clearStyles(el, names) {
      if (!el) return;
      for (const name of names) el.style.removeProperty(name);
    }

    function applyTargetSurfaceLayout() {
      if (!isSessionPanelVisible()) return;
      const app = els.app;
      if (app) {
        app.setAttribute("data-session-role", "target");
        app.classList.add("session-active", "session-active-target");
        app.classList.remove("session-active-initiator");
      }
      for (const el of doc.querySelectorAll(TARGET_SURFACE_HOME)) el.style.setProperty("display", "none", "important");
      setStyles(contentArea(), { flex: "1", display: "flex", "flex-direction": "column", "min-height": "0", overflow: "hidden" });
      setStyles(els["active-sessions"], { flex: "1", display: "flex", "flex-direction": "column", "min-height": "0" });
      setStyles(els["session-panel"], { flex: "1", display: "flex", "flex-direction": "column", "min-height": "0", "overflow-y": "auto" });
      updateInitiatorOutgoingLayout();
      updateSessionHostView();
    }

    function clearTargetSurfaceLayout() {
      if (els.app) els.app.removeAttribute("data-session-role");
      setTargetHeroHidden(false);
      for (const el of doc.querySelectorAll(TARGET_SURFACE_HOME)) el.style.removeProperty("display");
      const names = ["flex", "display", "flex-direction", "min-height", "overflow", "overflow-y"];
      clearStyles(contentArea(), names);
      clearStyles(els["active-sessions"], names);
      clearStyles(els["session-panel"], names);
    }

    function ensureTargetLayoutRefreshListener() {
      if (S.targetLayoutRefreshBound) return;
      S.targetLayoutRefreshBound = true;
      win.addEventListener("resize", () => {
        if (S.sessionLayoutRole === "target" && isSessionPanelVisible()) applyTargetSurfaceLayout();
      });
    }

    function applySessionLayout(explicitRole) {
      if (!isSessionPanelVisible()) return;
      const role = resolveSessionRole(explicitRole);
      if (role === "target") {
        applyTargetSurfaceLayout();
        return;
      }
      clearTargetSurfaceLayout();
      if (els.app) {
        els.app.classList.remove("session-active", "session-active-initiator", "session-active-target");
        els.app.classList.add("session-active");
        if (role === "initiator") els.app.classList.add("session-active-initiator");
      }
      updateInitiatorOutgoingLayout();
      updateSessionHostView();
    }

    async function presentSessionUi(role) {
      const r = role === undefined ? S.sessionLayoutRole : role;
      if (!present(r) || !isSessionPanelVisible()) return;
      const host = r === "target";
      if (host) applyTargetSurfaceLayout();
      else applySessionLayout(r);
      maintainSessionFocus({ role: r });
      await nextFrame();
      if (host) applyTargetSurfaceLayout();
      else maintainSessionFocus({ role: r });
      await focusAppWindow();
      maintainSessionFocus({ focusWindow: true, role: r });
      if (host) applyTargetSurfaceLayout();
    }

    function maintainSessionFocus(options) {
      const opts = options || {};
      if (!isSessionPanelVisible()) return;
      applySessionLayout(opts.role || null);
      const panel = els["session-panel"];
      if (!remoteWindowActive() && !isViewerManager(S.sessionManager) && panel) {
        try {
          if (typeof panel.scrollIntoView === "function") panel.scrollIntoView({ block: "nearest", behavior: "smooth" });
          if (typeof panel.focus === "function") panel.focus({ preventScroll: true });
        } catch (_) {
          // Focus is a courtesy.
        }
      }
      if (opts.focusWindow) quietly(focusAppWindow());
    }

    async function focusAppWindow() {
      await windowOp("show");
      await windowOp("unminimize");
      await windowOp("setFocus");
    }

    function isInitiatorOutgoingActive() {
      return (
        S.pendingConnectId !== null ||
        S.pendingSessionId !== null ||
        S.initiatorEstablishedCount > 0 ||
        S.initiatorSessionManagers.size > 0 ||
        (isSessionPanelVisible() && resolveSessionRole() === "initiator")
      );
    }

    function updateInitiatorOutgoingLayout() {
      if (els.app) els.app.classList.toggle("initiator-outgoing-active", isInitiatorOutgoingActive());
      if (S.permissionsCache) updatePermissionUiState(S.permissionsCache);
      if (resolveSessionRole() === "initiator" || S.initiatorSessionManagers.size > 0) renderInitiatorSessions();
    }

    function updateEstablishedLayout() {
      if (els.app) els.app.classList.toggle("session-established-initiator", S.initiatorEstablishedCount > 0);
      updateInitiatorOutgoingLayout();
    }

    function updateSessionHostView() {
      const role = resolveSessionRole();
      const visible = isSessionPanelVisible();
      if (visible && role === "target") {
        show(els["session-host-view"], true);
        renderHostViewers();
      } else if (visible && role === "initiator" && S.initiatorSessionManagers.size > 0) {
        show(els["session-host-view"], true);
        renderInitiatorSessions();
      } else {
        show(els["session-host-view"], false);
      }
    }

    function shouldUseExternalRemoteWindow() {
      return isLocalInitiatorSession() && remoteWindowCall("isSupported") === true;
    }

    function shouldDeferSessionMinimize(manager) {
      const m = manager === undefined ? S.sessionManager : manager;
      if (S.sessionSasVisible || S.mainWindowPinnedForSas || S.sessionSasHideInFlight) return true;
      if (isViewerManager(m) && m.sasPresentationComplete !== true) {
        const session = isObject(m.session) ? m.session : S.activeSession;
        if (!sessionSkipsSasOnHost(session) && shouldShowSessionSas({ role: "initiator", session })) return true;
      }
      return false;
    }

    async function minimizeAppWindow(manager) {
      const m = manager === undefined ? S.sessionManager : manager;
      if (!m || m.stopped || S.sessionEnding) return;
      if (shouldDeferSessionMinimize(m)) {
        S.pendingMinimizeAfterSas = true;
        return;
      }
      S.pendingMinimizeAfterRemoteView = m;
      try {
        const done = await invokeTimed("minimize_main_window_for_remote_view", {});
        if (done === true && S.pendingMinimizeAfterRemoteView === m) S.pendingMinimizeAfterRemoteView = null;
      } catch (_) {
        // The window stays as it is; the presented event retries.
      }
    }

    function resumeMinimizeAfterRemoteView() {
      const m = S.pendingMinimizeAfterRemoteView;
      if (!m) return Promise.resolve();
      const sid = managerSessionId(m);
      if (S.sessionEnding || m.stopped || sid === null || S.initiatorSessionManagers.get(sid) !== m) {
        S.pendingMinimizeAfterRemoteView = null;
        return Promise.resolve();
      }
      return minimizeAppWindow(m);
    }

    // ---- Connected computers lists ----

    function viewersBlock() {
      return els["session-viewers"];
    }

    function viewersTitle() {
      const block = viewersBlock();
      return block ? block.querySelector(".session-viewers-title") : null;
    }

    const SVG_NS = "http://www.w3.org/2000/svg";

    function svgElement(name, attributes) {
      const el = doc.createElementNS(SVG_NS, name);
      for (const key of Object.keys(attributes || {})) el.setAttribute(key, attributes[key]);
      return el;
    }

    function pointerIcon(controlOff) {
      const svg = svgElement("svg", { class: "icon", viewBox: "0 0 16 16", width: "16", height: "16", "aria-hidden": "true" });
      const pointer = svgElement("path", { d: "M3 2l9.5 5.5-4.2 1.1 2.4 4.4-1.7.9-2.4-4.4L3.5 12z" });
      if (controlOff) pointer.setAttribute("opacity", "0.45");
      svg.appendChild(pointer);
      if (controlOff) {
        svg.appendChild(svgElement("line", { x1: "2", y1: "14", x2: "14", y2: "2", "stroke-width": "2.75", "stroke-linecap": "round" }));
      }
      return svg;
    }

    function viewerRow(sessionId, label, badge) {
      const item = doc.createElement("li");
      item.className = "session-viewer-row";
      item.dataset.sessionId = sessionId;
      const info = doc.createElement("div");
      info.className = "session-viewer-info";
      const name = doc.createElement("span");
      name.className = "session-viewer-name";
      name.textContent = label;
      const badgeEl = doc.createElement("span");
      badgeEl.className = "session-viewer-badge";
      badgeEl.textContent = badge;
      info.appendChild(name);
      info.appendChild(badgeEl);
      const actions = doc.createElement("div");
      actions.className = "session-viewer-actions";
      item.appendChild(info);
      item.appendChild(actions);
      return { item, actions };
    }

    function guardedClick(button, handler) {
      button.addEventListener("click", (event) => {
        event.preventDefault();
        event.stopPropagation();
        if (button.disabled) return;
        handler(event);
      });
    }

    function disconnectButton(onClick) {
      const button = doc.createElement("button");
      button.type = "button";
      button.className = "danger-btn no-drag";
      button.textContent = "Disconnect";
      guardedClick(button, () => {
        button.disabled = true;
        button.textContent = "Disconnecting...";
        onClick(button);
      });
      return button;
    }

    function restoreDisconnectButton(button) {
      if (button && button.isConnected) {
        button.disabled = false;
        button.textContent = "Disconnect";
      }
    }

    function upsertHostViewer(session, options) {
      const sid = sessionIdOf(session);
      if (sid === null) return;
      const opts = options || {};
      const previous = S.hostViewers.get(sid) || null;
      const fallback = previous ? previous.canControl : true;
      const explicit = typeof opts.canControl === "boolean" || typeof session.can_control === "boolean" || typeof session.canControl === "boolean";
      let canControl = fallback;
      if (explicit) canControl = typeof opts.canControl === "boolean" ? opts.canControl : viewerCanControl(session, fallback);
      const brokered = typeof opts.brokered === "boolean" ? opts.brokered : previous ? previous.brokered : false;
      const merged = Object.assign({}, previous ? previous.session : {}, session, { id: sid, can_control: canControl, canControl });
      S.hostViewers.set(sid, { session: merged, canControl, brokered });
      renderHostViewers();
    }

    function removeHostViewer(sessionId) {
      const sid = idText(sessionId);
      if (sid !== null) S.hostViewers.delete(sid);
      renderHostViewers();
    }

    function clearHostViewers() {
      S.hostViewers.clear();
      S.targetSasPresentedSessions.clear();
      renderHostViewers();
    }

    function renderHostViewers() {
      if (resolveSessionRole() === "initiator" || (S.hostViewers.size === 0 && S.initiatorSessionManagers.size > 0)) {
        renderInitiatorSessions();
        return;
      }
      const list = els["session-viewers-list"];
      if (list) list.replaceChildren();
      setText(viewersTitle(), "Connected computers");
      if (S.hostViewers.size === 0) {
        show(viewersBlock(), false);
        return;
      }
      show(viewersBlock(), true);
      if (!list) return;
      for (const [sid, entry] of S.hostViewers) {
        const peer = isObject(entry.session.initiator) ? entry.session.initiator : entry.session.initiatorDevice;
        const { item, actions } = viewerRow(sid, formatComputerLabel(peer), entry.canControl ? "control" : "view only");
        const control = doc.createElement("button");
        control.type = "button";
        control.className = "icon-btn no-drag" + (entry.canControl ? "" : " is-control-off");
        const controlLabel = entry.canControl ? "Revoke control" : "Allow control";
        control.title = controlLabel;
        control.setAttribute("aria-label", controlLabel);
        control.appendChild(pointerIcon(!entry.canControl));
        guardedClick(control, () => {
          const current = S.hostViewers.get(sid);
          quietly(toggleHostViewerControl(sid, !(current ? current.canControl : entry.canControl), control));
        });
        actions.appendChild(control);
        actions.appendChild(disconnectButton((button) => quietly(kickHostViewer(sid, button))));
        list.appendChild(item);
      }
    }

    function renderInitiatorSessions() {
      const list = els["session-viewers-list"];
      if (list) list.replaceChildren();
      setText(viewersTitle(), "Connections");
      if (S.initiatorSessionManagers.size === 0) {
        show(viewersBlock(), false);
        return;
      }
      show(viewersBlock(), true);
      if (!list) return;
      const activeId = activeSessionId();
      for (const [sid, manager] of S.initiatorSessionManagers) {
        const badge = sid === activeId || manager === S.sessionManager ? "active" : "connected";
        const { item, actions } = viewerRow(sid, formatComputerLabel(resolveRemotePeer(manager.session)), badge);
        actions.appendChild(
          disconnectButton((button) => {
            tearDownInitiatorSession(sid, { notifyHangup: true, closeRemoteView: true }).then(
              () => restoreDisconnectButton(button),
              () => restoreDisconnectButton(button)
            );
          })
        );
        list.appendChild(item);
      }
    }

    // Changes of one viewer's control run strictly one after another.
    function toggleHostViewerControl(sessionId, canControl, button) {
      const sid = idText(sessionId);
      if (sid === null) return Promise.resolve();
      const previous = S.hostControlToggleQueues.get(sid) || Promise.resolve();
      const step = () => applyHostViewerControl(sid, canControl, button);
      const tail = previous.then(step, step).catch(() => {});
      S.hostControlToggleQueues.set(sid, tail);
      tail.then(() => {
        if (S.hostControlToggleQueues.get(sid) === tail) S.hostControlToggleQueues.delete(sid);
      });
      return tail;
    }

    async function applyHostViewerControl(sid, canControl, button) {
      if (button) button.disabled = true;
      const previous = S.hostViewers.get(sid);
      const saved = previous ? { session: Object.assign({}, previous.session), canControl: previous.canControl, brokered: previous.brokered } : null;
      const base = previous ? previous.session : { id: sid };
      upsertHostViewer(Object.assign({}, base, { id: sid, can_control: canControl, canControl }), { canControl });
      try {
        const answer = await invokeTimed("set_session_control", { sessionId: sid, canControl });
        // A viewer that was disconnected meanwhile is not brought back.
        if (S.hostViewers.has(sid)) {
          const record = isObject(answer) ? answer : saved ? saved.session : { id: sid };
          upsertHostViewer(Object.assign({}, record, { id: idText(record.id) || sid, can_control: canControl, canControl }), { canControl });
        }
      } catch (err) {
        if (S.hostViewers.has(sid)) {
          if (saved) {
            S.hostViewers.set(sid, saved);
            renderHostViewers();
          } else {
            removeHostViewer(sid);
          }
        }
        showConnectNotice(err);
      }
      if (button) button.disabled = false;
    }

    function firstValue(map) {
      for (const value of map.values()) return value;
      return null;
    }

    function makeSessionActive(session) {
      S.activeSession = session || null;
      renderSessionMeta(S.activeSession);
      if (S.activeSession) renderSessionStatus(present(S.activeSession.status) ? S.activeSession.status : "active");
    }

    async function kickHostViewer(sessionId, button) {
      const sid = idText(sessionId);
      if (sid === null) return;
      if (S.hostKickInFlight.has(sid)) {
        restoreDisconnectButton(button);
        return;
      }
      S.hostKickInFlight.add(sid);
      quietly(submitSessionDebugReport(sid));
      const manager = S.hostSessionManagers.get(sid) || null;
      if (manager) {
        manager.onEnded = () => {};
        clearRelayClosedTimer(manager);
        manager.reconnecting = false;
        manager.connectedNotified = false;
        manager.stopped = true;
        callManager(manager, "releaseLocalResources");
      }
      S.hostSessionManagers.delete(sid);
      if (manager && S.sessionManager === manager) S.sessionManager = firstValue(S.hostSessionManagers);
      if (activeSessionId() === sid) {
        const nextManager = [...S.hostSessionManagers.values()].find((m) => managerSessionId(m) !== sid);
        const nextViewer = [...S.hostViewers.values()].find((entry) => entry.session.id !== sid);
        if (nextManager && isObject(nextManager.session)) makeSessionActive(nextManager.session);
        else if (nextViewer) makeSessionActive(nextViewer.session);
        else S.activeSession = null;
      }
      removeHostViewer(sid);
      try {
        await invokeTimed("end_session", { sessionId: sid, reason: "host_kick", sendHangup: true }, L.END_SESSION_TIMEOUT_MS);
      } catch (_) {
        try {
          await invokeTimed("end_active_session", { sessionId: sid, sendHangup: true }, L.END_SESSION_TIMEOUT_MS);
        } catch (err) {
          showConnectNotice(err);
        }
      }
      S.hostKickInFlight.delete(sid);
      restoreDisconnectButton(button);
      // The back end was finalised above: no second end request follows.
      if (S.hostSessionManagers.size === 0 && S.hostViewers.size === 0) hostSideEnded({});
      else updateSessionHostView();
    }

    // ---- Connection watch and status watch ----

    function managerStatus(manager) {
      if (manager && isObject(manager.session) && present(manager.session.status)) return manager.session.status;
      return S.activeSession ? S.activeSession.status : null;
    }

    function isManagerLinkEstablished(manager) {
      if (!manager || manager.stopped || S.sessionEnding) return false;
      if (isViewerManager(manager)) return (Boolean(manager.connectedNotified) && present(manager.mode)) || remoteWindowActive();
      if (manager.mode === "relay" && manager.relayHostStarted) return true;
      const status = managerStatus(manager);
      return Boolean(manager.connectedNotified) && present(manager.mode) && (status === "active" || status === "connected");
    }

    function isSessionLinkEstablished() {
      if (!S.activeSession || S.sessionEnding) return false;
      if (isTerminalStatus(S.activeSession.status)) return true;
      return isManagerLinkEstablished(S.sessionManager);
    }

    function registeredManagerFor(sessionId) {
      const sid = idText(sessionId);
      if (sid === null) return null;
      return S.initiatorSessionManagers.get(sid) || S.hostSessionManagers.get(sid) || null;
    }

    function finishSessionConnectionWatch() {
      S.sessionConnectStartedAt = null;
      if (S.sessionConnectionTimer !== null) {
        clock.clearTimeout(S.sessionConnectionTimer);
        S.sessionConnectionTimer = null;
      }
    }

    function beginSessionConnectionWatch() {
      finishSessionConnectionWatch();
      if (!isSessionPanelVisible() || S.sessionEnding) return;
      const target = registeredManagerFor(activeSessionId()) || S.sessionManager;
      const coveredBySibling = (map) => map.size > 1 && [...map.values()].some(isManagerLinkEstablished) && [...map.values()].includes(target) && isManagerLinkEstablished(target);
      if (coveredBySibling(S.initiatorSessionManagers) || coveredBySibling(S.hostSessionManagers)) return;
      S.sessionConnectStartedAt = clock.now();
      S.sessionConnectionTimer = clock.setTimeout(() => {
        S.sessionConnectionTimer = null;
        checkSessionConnectionTimeout();
      }, L.SESSION_CONNECTION_TIMEOUT_MS);
    }

    function checkSessionConnectionTimeout() {
      if (S.sessionConnectStartedAt === null || S.sessionEnding || !isSessionPanelVisible()) return;
      if (isSessionLinkEstablished()) {
        finishSessionConnectionWatch();
        return;
      }
      if (clock.now() - S.sessionConnectStartedAt < L.SESSION_CONNECTION_TIMEOUT_MS) return;
      finishSessionConnectionWatch();
      traceLog("connect_timeout", "fail", SESSION_CONNECT_FAILED_MESSAGE);
      const sid = activeSessionId();
      const viewer = sid !== null ? S.initiatorSessionManagers.get(sid) : null;
      if (viewer && S.initiatorSessionManagers.size > 1) {
        quietly(tearDownInitiatorSession(sid, { notifyHangup: true, closeRemoteView: true, errorMessage: SESSION_CONNECT_FAILED_MESSAGE }));
        return;
      }
      const host = sid !== null ? S.hostSessionManagers.get(sid) : null;
      if (host && (S.hostSessionManagers.size > 1 || [...S.hostViewers.keys()].some((id) => id !== sid))) {
        if (host.stopped) {
          S.hostSessionManagers.delete(sid);
          removeHostViewer(sid);
          updateSessionHostView();
        } else {
          callManager(host, "stop", true);
        }
        return;
      }
      quietly(tearDownSession({ notifyHangup: true, errorMessage: SESSION_CONNECT_FAILED_MESSAGE }));
    }

    function noteSessionConnected(manager) {
      const m = manager || S.sessionManager;
      if (!isManagerLinkEstablished(m) && !isSessionLinkEstablished()) return;
      if (m && (m === S.sessionManager || (managerSessionId(m) !== null && managerSessionId(m) === activeSessionId()))) finishSessionConnectionWatch();
      if (m && m.notedEstablished) return;
      if (!m && S.sessionEstablished) return;
      if (m) m.notedEstablished = true;
      const hadEstablished = S.sessionEstablished;
      S.sessionEstablished = true;
      S.establishedSessionCount += 1;
      const panel = metrics();
      if (panel && typeof panel.start === "function") {
        try {
          quietly(panel.start((command, args) => invoke(command, args), () => managerSessionId(m) || activeSessionId()));
        } catch (_) {
          // Diagnostics only.
        }
      }
      const viewer = isViewerManager(m || S.sessionManager);
      if (viewer) {
        S.connectedAsInitiator = true;
        S.initiatorEstablishedCount += 1;
        quietly(rememberRecentSuccessfulConnection(m || S.sessionManager));
      }
      updateEstablishedLayout();
      if (!hadEstablished && S.establishedSessionCount === 1 && viewer) {
        if (shouldDeferSessionMinimize(m || S.sessionManager)) S.pendingMinimizeAfterSas = true;
        else quietly(minimizeAppWindow(m || S.sessionManager));
      }
    }

    function noteInitiatorSessionEnded(manager) {
      if (manager && S.pendingMinimizeAfterRemoteView === manager) S.pendingMinimizeAfterRemoteView = null;
      if (!manager || !manager.notedEstablished) return;
      manager.notedEstablished = false;
      S.establishedSessionCount = Math.max(0, S.establishedSessionCount - 1);
      S.initiatorEstablishedCount = Math.max(0, S.initiatorEstablishedCount - 1);
      if (S.initiatorEstablishedCount === 0) S.connectedAsInitiator = false;
      if (S.establishedSessionCount === 0) S.sessionEstablished = false;
      updateEstablishedLayout();
    }

    function noteSessionDisconnected() {
      // Only the end of a session that was up brings the window forward:
      // the reset at start-up runs through here too, and must leave a
      // window started in the background hidden.
      const wasEstablished = S.sessionEstablished;
      if (S.sessionEstablished) {
        S.sessionEstablished = false;
        S.establishedSessionCount = Math.max(0, S.establishedSessionCount - 1);
        if (S.connectedAsInitiator) S.initiatorEstablishedCount = Math.max(0, S.initiatorEstablishedCount - 1);
        S.connectedAsInitiator = false;
        updateEstablishedLayout();
      }
      if (wasEstablished && S.establishedSessionCount === 0) quietly(focusAppWindow());
    }

    function startActiveSessionWatch() {
      stopActiveSessionWatch();
      S.sessionWatchTimer = clock.setInterval(() => quietly(watchActiveSessionStatus()), L.STATUS_WATCH_MS);
    }

    function stopActiveSessionWatch() {
      if (S.sessionWatchTimer !== null) {
        clock.clearInterval(S.sessionWatchTimer);
        S.sessionWatchTimer = null;
      }
    }

    // One tick at a time: while a status request is out, later ticks are
    // skipped, so a service that hangs cannot pile up requests.
    async function watchActiveSessionStatus() {
      checkSessionConnectionTimeout();
      if (!S.activeSession || S.sessionWatchInFlight) return;
      S.sessionWatchInFlight = true;
      try {
        await watchTick();
      } catch (_) {
        // Transient errors while polling are ignored.
      } finally {
        S.sessionWatchInFlight = false;
      }
    }

    async function watchTick() {
      const session = S.activeSession;
      const sid = sessionIdOf(session);
      if (sid === null) return;
      const answer = await invoke("get_connect_status", { sessionId: sid });
      if (S.activeSession !== session || !isObject(answer)) return;
      if (present(answer.connection_mode)) session.connection_mode = answer.connection_mode;
      const status = textOf(answer.status);
      const manager = resolveManagerForSession(sid);
      if (status === "active" && isHostManager(manager) && !manager.connectedNotified && !manager.stopped) {
        const mode = present(answer.connection_mode) ? answer.connection_mode : manager.mode;
        if (mode === "p2p") {
          callManager(manager, "markConnected", "p2p", "server_status");
        } else if (mode === "relay") {
          const health = await invoke("is_transport_healthy", { sessionId: sid });
          if (isObject(health) && health.relay_ok === true && !manager.stopped) callManager(manager, "onRelayHostReady", "server_status");
        }
      }
      if (!isTerminalStatus(status)) return;
      if ((S.pendingSessionId !== null || S.pendingConnectId !== null) && S.pendingSessionId !== sid) {
        traceLog("session_end", "skip", "stale active-session watch while connect pending");
        return;
      }
      if (S.hostKickInFlight.has(sid)) return;
      const reason = answer.end_reason;
      const message = terminalSessionNoticeMessage(answer);
      if (status === "failed" || status === "rejected") {
        traceLog("session_end", "fail", oneLine(status + ": " + (present(reason) ? reason : "no end_reason"), END_REASON_TRACE_CHARS));
      }
      const hostManager = S.hostSessionManagers.get(sid) || null;
      if (hostManager || S.hostViewers.has(sid)) {
        quietly(submitSessionDebugReport(sid));
        if (hostManager && !hostManager.stopped) {
          callManager(hostManager, "stop", false);
          return;
        }
        S.hostSessionManagers.delete(sid);
        removeHostViewer(sid);
        if (hostManager && S.sessionManager === hostManager) S.sessionManager = firstValue(S.hostSessionManagers);
        if (S.hostSessionManagers.size === 0 && S.hostViewers.size === 0) {
          hostSideEnded({ teardown: true, errorMessage: message, notifyHangup: false });
        } else {
          if (activeSessionId() === sid) {
            const current = S.sessionManager && isObject(S.sessionManager.session) ? S.sessionManager.session : null;
            const firstViewer = firstValue(S.hostViewers);
            makeSessionActive(current || (firstViewer ? firstViewer.session : null));
          }
          updateSessionHostView();
        }
        return;
      }
      if (S.initiatorSessionManagers.has(sid)) {
        await tearDownInitiatorSession(sid, { notifyHangup: false, closeRemoteView: true, errorMessage: message });
        return;
      }
      await tearDownSession({ notifyHangup: false, manager: S.sessionManager, errorMessage: message });
      if (status === "failed" && reason === "connection_timeout") traceLog("connect_timeout", "fail", "server connection_timeout");
    }

    // When the last host session is gone. Viewer sessions of this computer
    // may still run: they keep the panel (resetting the window would stop
    // their managers without ending them at the back end). Otherwise the
    // window goes home, by a reset or by a full teardown.
    function hostSideEnded(options) {
      const opts = options || {};
      if (S.initiatorSessionManagers.size > 0) {
        handPanelToViewerSessions();
        return;
      }
      if (opts.teardown) {
        quietly(tearDownSession({ notifyHangup: Boolean(opts.notifyHangup), errorMessage: opts.errorMessage }));
        return;
      }
      if (opts.closeRemote) quietly(closeInitiatorRemoteDesktop());
      teardownSessionUi({ skipRemoteView: true });
      S.sessionManager = null;
      S.sessionEnding = false;
    }

    function handPanelToViewerSessions() {
      const manager = firstValue(S.initiatorSessionManagers);
      S.sessionManager = manager;
      S.sessionLayoutRole = "initiator";
      clearTargetSurfaceLayout();
      if (manager && isObject(manager.session)) makeSessionActive(manager.session);
      applySessionLayout("initiator");
      updateSessionHostView();
    }

    // ---- Session managers ----

    // The callbacks each manager was made with, for the calls that the
    // controller makes on the manager's behalf.
    const managerCallbacks = new WeakMap();

    function callManager(manager, name, ...args) {
      if (!manager || typeof manager[name] !== "function") return undefined;
      let result;
      try {
        result = manager[name](...args);
      } catch (err) {
        const failed = Promise.reject(err);
        failed.catch(() => {});
        return failed;
      }
      if (result && typeof result.then === "function") result.then(undefined, () => {});
      return result;
    }

    function clearRelayClosedTimer(manager) {
      if (manager && manager.relayClosedTimer !== null && manager.relayClosedTimer !== undefined) {
        clock.clearTimeout(manager.relayClosedTimer);
      }
      if (manager) manager.relayClosedTimer = null;
    }

    function createManager(kind, buildCallbacks) {
      const Manager = win.KavludSessionManager;
      if (typeof Manager !== "function") return null;
      let self = null;
      const callbacks = buildCallbacks(() => self);
      try {
        self = new Manager(Object.assign({ invoke: (command, args) => invoke(command, args) }, callbacks));
      } catch (err) {
        traceLog("error", "fail", errorText(err));
        return null;
      }
      managerKinds.set(self, kind);
      managerCallbacks.set(self, callbacks);
      return self;
    }

    function isRegisteredViewer(manager, sid) {
      return Boolean(manager) && sid !== null && S.initiatorSessionManagers.get(sid) === manager;
    }

    function isRegisteredHost(manager, sid) {
      return Boolean(manager) && sid !== null && S.hostSessionManagers.get(sid) === manager;
    }

    async function sessionTerminalNotice(sessionId) {
      const sid = idText(sessionId);
      if (sid === null) return null;
      try {
        return terminalSessionNoticeMessage(await invokeTimed("get_connect_status", { sessionId: sid }));
      } catch (_) {
        return null;
      }
    }

    async function openRemoteDesktopWithRetry(session, stillValid) {
      if (await openInitiatorRemoteDesktop({ mode: "relay", focus: true, session })) return true;
      if (stillValid && !stillValid()) return false;
      traceLog("remote_view", "fail", "could not open window, retrying");
      const opened = await openInitiatorRemoteDesktop({ mode: "relay", focus: true, session });
      if (!opened) traceLog("remote_view", "fail", "could not open window");
      return opened;
    }

    async function presentRemote(manager, mode, session, viewer) {
      show(els["session-host-view"], false);
      show(els["remote-panel"], false);
      show(els["remote-frame"], true);
      show(els["remote-video"], false);
      await openInitiatorRemoteDesktop({ mode: present(mode) ? mode : "relay", session: session || undefined });
      maintainSessionFocus();
      if (!viewer || (session && activeSessionId() === sessionIdOf(session))) renderSessionStatus("active");
      if (viewer) {
        if (isManagerLinkEstablished(manager)) noteSessionConnected(manager);
      } else if (isSessionLinkEstablished()) {
        noteSessionConnected(S.sessionManager);
      }
    }

    function statusIsTerminalEnd(status) {
      return status === "failed" || status === "ended" || status === "rejected";
    }

    function showCaptureFailedText() {
      setText(els["session-meta"], CAPTURE_FAILED_MESSAGE);
      show(els.sessionPeer, true);
    }

    function unregisteredCallbacks(self) {
      return {
        onRelayViewerStarted: () => {
          if (shouldUseExternalRemoteWindow() && S.activeSession) quietly(openRemoteDesktopWithRetry(undefined, null));
        },
        onPeerHangup: () => {
          const sid = managerSessionId(S.sessionManager);
          if (sid !== null && S.initiatorSessionManagers.has(sid)) {
            quietly(tearDownInitiatorSession(sid, { notifyHangup: false, closeRemoteView: true }));
          } else {
            quietly(closeInitiatorRemoteDesktop());
          }
        },
        onStatus: (status) => {
          if (S.activeSession) S.activeSession.status = status;
          renderSessionStatus(status);
          if ((status === "active" || status === "connected") && isSessionLinkEstablished()) noteSessionConnected(S.sessionManager);
          if (statusIsTerminalEnd(status)) finishSessionConnectionWatch();
          if (status === "failed" && S.sessionManager && S.sessionManager.role === "target") showCaptureFailedText();
          maintainSessionFocus({ role: S.sessionLayoutRole });
        },
        onRemoteReady: (ready) => quietly(presentRemote(self(), isObject(ready) ? ready.mode : null, null, false)),
        onEnded: (notice) => {
          if (present(notice)) queueHomeNotice(notice);
          quietly(closeInitiatorRemoteDesktop());
          teardownSessionUi({ skipRemoteView: true });
          S.sessionManager = null;
          S.sessionEnding = false;
        },
        onError: (message) => {
          traceLog("error", "fail", errorText(message));
          showSessionError(message);
        },
        onReconnectExhausted: () => quietly(tearDownSession({ notifyHangup: true, errorMessage: RELAY_RECONNECT_FAILED_MESSAGE })),
        onTransportSuperseded: (manager) => mirrorSupersededHostTransport(manager || self()),
        onSessionTerminated: (message) => {
          quietly(
            (async () => {
              let text = present(message) ? message : null;
              if (text === null) text = await sessionTerminalNotice(activeSessionId() || managerSessionId(S.sessionManager));
              await tearDownSession({ notifyHangup: false, errorMessage: text });
            })()
          );
        },
      };
    }

    function hostCallbacks(self, session) {
      const sid = sessionIdOf(session);
      const sessionRecord = () => {
        const m = self();
        return m && isObject(m.session) ? m.session : session;
      };
      return {
        onPeerHangup: () => {},
        onStatus: (status) => {
          const m = self();
          const record = sessionRecord();
          if (isObject(record)) record.status = status;
          if (activeSessionId() === sid) {
            S.activeSession.status = status;
            renderSessionStatus(status);
          }
          if (isManagerLinkEstablished(m)) noteSessionConnected(m);
          if ((status === "active" || status === "connected") && isSessionLinkEstablished()) noteSessionConnected(S.sessionManager);
          if (statusIsTerminalEnd(status)) finishSessionConnectionWatch();
          if (status === "failed" && activeSessionId() === sid) showCaptureFailedText();
          maintainSessionFocus({ role: "target" });
        },
        onRemoteReady: () => {
          updateSessionHostView();
          if (activeSessionId() === sid) renderSessionStatus("active");
          if (isSessionLinkEstablished()) noteSessionConnected(S.sessionManager);
        },
        onEnded: () => {
          const m = self();
          quietly(submitSessionDebugReport(sid));
          const wasCurrent = S.sessionManager === m;
          const wasActive = activeSessionId() === sid;
          if (isRegisteredHost(m, sid)) S.hostSessionManagers.delete(sid);
          removeHostViewer(sid);
          if (wasCurrent || wasActive) {
            const next = firstValue(S.hostSessionManagers);
            if (wasCurrent) S.sessionManager = next;
            if (next && isObject(next.session)) {
              S.sessionManager = next;
              makeSessionActive(next.session);
            } else {
              const viewer = firstValue(S.hostViewers);
              if (viewer) makeSessionActive(viewer.session);
              else S.activeSession = null;
            }
          }
          if (S.hostSessionManagers.size === 0 && S.hostViewers.size === 0) {
            hostSideEnded({ closeRemote: true });
          } else {
            updateSessionHostView();
          }
        },
        onError: (message) => {
          traceLog("error", "fail", errorText(message));
          if (activeSessionId() === sid) showSessionError(message);
        },
        onReconnectExhausted: () => callManager(self(), "stop", true),
        onTransportSuperseded: (manager) => mirrorSupersededHostTransport(manager || self()),
        onSessionTerminated: () => callManager(self(), "stop", false),
      };
    }

    function viewerCallbacks(self, session) {
      const sid = sessionIdOf(session);
      const live = () => {
        const m = self();
        return isLive(m) && isRegisteredViewer(m, sid);
      };
      const sessionRecord = () => {
        const m = self();
        return m && isObject(m.session) ? m.session : session;
      };
      const makeCurrent = () => {
        S.sessionManager = self();
        S.activeSession = sessionRecord();
      };
      return {
        onRelayViewerStarted: () => {
          if (!live()) return;
          makeCurrent();
          if (shouldUseExternalRemoteWindow()) quietly(openRemoteDesktopWithRetry(sessionRecord(), live));
        },
        onPeerHangup: () => {},
        onStatus: (status) => {
          const m = self();
          const record = sessionRecord();
          if (isObject(record)) record.status = status;
          const isActive = activeSessionId() === sid;
          if (isActive) {
            S.activeSession.status = status;
            renderSessionStatus(status);
          }
          if ((status === "active" || status === "connected") && isManagerLinkEstablished(m)) noteSessionConnected(m);
          if (statusIsTerminalEnd(status) && isActive) finishSessionConnectionWatch();
          if (status === "reconnecting" || status === "active" || status === "connected") remoteWindowCall("notifyViewerStatus", sid, status);
          maintainSessionFocus({ role: "initiator" });
        },
        onRemoteReady: (ready) => {
          if (!live()) return;
          makeCurrent();
          S.sessionLayoutRole = "initiator";
          quietly(presentRemote(self(), isObject(ready) ? ready.mode : null, sessionRecord(), true));
        },
        onEnded: (notice) => {
          if (!isRegisteredViewer(self(), sid)) return;
          quietly(tearDownInitiatorSession(sid, { notifyHangup: false, closeRemoteView: true, notice }));
        },
        onError: (message) => {
          traceLog("error", "fail", errorText(message));
          if (activeSessionId() === sid) showSessionError(message);
        },
        onReconnectExhausted: () => {
          if (!live()) return;
          quietly(tearDownInitiatorSession(sid, { notifyHangup: true, closeRemoteView: true, errorMessage: RELAY_RECONNECT_FAILED_MESSAGE }));
        },
        onSessionTerminated: (message) => {
          if (!live()) return;
          quietly(
            (async () => {
              const text = present(message) ? message : await sessionTerminalNotice(sid);
              if (!live()) return;
              await tearDownInitiatorSession(sid, { notifyHangup: false, closeRemoteView: true, errorMessage: text });
            })()
          );
        },
      };
    }

    function ensureSessionManager() {
      const current = S.sessionManager;
      if (current && current.stopped) {
        for (const [sid, manager] of S.hostSessionManagers) if (manager === current) S.hostSessionManagers.delete(sid);
        S.sessionManager = null;
      }
      if (S.sessionManager) return S.sessionManager;
      const manager = createManager("unregistered", (self) => unregisteredCallbacks(self));
      S.sessionManager = manager;
      return manager;
    }

    // A session's live manager from `registry`; a stopped one is forgotten.
    function liveRegisteredManager(registry, sid) {
      const existing = registry.get(sid);
      if (existing && !existing.stopped) return existing;
      if (existing) registry.delete(sid);
      return null;
    }

    function ensureHostSessionManager(session) {
      const sid = sessionIdOf(session);
      if (sid === null) return ensureSessionManager();
      const existing = liveRegisteredManager(S.hostSessionManagers, sid);
      if (existing) return existing;
      const manager = createManager("host", (self) => hostCallbacks(self, session));
      if (!manager) return null;
      S.hostSessionManagers.set(sid, manager);
      if (!S.sessionManager || S.sessionManager.stopped) S.sessionManager = manager;
      return manager;
    }

    function ensureInitiatorSessionManager(session) {
      const sid = sessionIdOf(session);
      if (sid === null) return ensureSessionManager();
      const existing = liveRegisteredManager(S.initiatorSessionManagers, sid);
      if (existing) return existing;
      const manager = createManager("viewer", (self) => viewerCallbacks(self, session));
      if (!manager) return null;
      S.initiatorSessionManagers.set(sid, manager);
      S.sessionManager = manager;
      updateSessionHostView();
      renderInitiatorSessions();
      if (S.activeSession) renderSessionMeta(S.activeSession);
      return manager;
    }

    function releaseManagerLocally(manager) {
      if (!manager || manager.stopped) return;
      manager.stopped = true;
      callManager(manager, "releaseLocalResources");
    }

    function clearHostSessionManagers() {
      for (const manager of S.hostSessionManagers.values()) releaseManagerLocally(manager);
      S.hostSessionManagers.clear();
    }

    function clearInitiatorSessionManagers(options) {
      if (options && options.stop) for (const manager of S.initiatorSessionManagers.values()) releaseManagerLocally(manager);
      S.initiatorSessionManagers.clear();
    }

    // ---- Signaling buffer and transport-event routing ----

    function sessionIdsForManager(manager) {
      return manager ? sessionIdsOfSession(manager.session) : [];
    }

    function managerMatchesSessionId(manager, sessionId) {
      const sid = idText(sessionId);
      return sid !== null && sessionIdsForManager(manager).includes(sid);
    }

    function resolveManagerForSession(sessionId) {
      const sid = idText(sessionId);
      if (sid !== null) {
        const direct = S.initiatorSessionManagers.get(sid) || S.hostSessionManagers.get(sid);
        if (direct) return direct;
        for (const manager of S.initiatorSessionManagers.values()) if (managerMatchesSessionId(manager, sid)) return manager;
        for (const manager of S.hostSessionManagers.values()) if (managerMatchesSessionId(manager, sid)) return manager;
      }
      const current = S.sessionManager;
      if (current && (sid === null || managerMatchesSessionId(current, sid))) return current;
      return null;
    }

    function resolveManagerForTransportEvent(sessionId) {
      const sid = idText(sessionId);
      if (sid !== null) {
        if (S.initiatorTearDownInFlight.has(sid)) return null;
        const manager = resolveManagerForSession(sid);
        return manager && !manager.stopped ? manager : null;
      }
      const registered = S.hostSessionManagers.size + S.initiatorSessionManagers.size;
      if (registered > 1) return null;
      const only = registered === 1 ? firstValue(S.hostSessionManagers) || firstValue(S.initiatorSessionManagers) : S.sessionManager;
      return only && !only.stopped ? only : null;
    }

    function resolveFileTransferManager(payload) {
      const sid = eventSessionId(payload);
      const found = resolveManagerForSession(sid);
      if (found) return found;
      if (S.hostSessionManagers.size === 1) return firstValue(S.hostSessionManagers);
      if (sid === null) return S.sessionManager;
      if (S.hostSessionManagers.size === 0) return S.sessionManager;
      return null;
    }

    function signalingPausedFor(sessionId) {
      if (S.signalingPausedAll) return true;
      const sid = idText(sessionId);
      return sid === null ? S.signalingPausedSessions.size > 0 : S.signalingPausedSessions.has(sid);
    }

    // Holds a message back for its session. Each session keeps at most
    // SIGNALING_BUFFER_PER_SESSION messages (what comes past that is
    // dropped, the first messages of a set-up matter most), and at most
    // SIGNALING_BUFFER_SESSIONS sessions are held (the oldest goes).
    function bufferSignalingMessage(record) {
      const key = record.session_id === null ? "" : record.session_id;
      let queue = S.pendingSignalingMessages.get(key);
      if (!queue) {
        if (S.pendingSignalingMessages.size >= SIGNALING_BUFFER_SESSIONS) {
          S.pendingSignalingMessages.delete(S.pendingSignalingMessages.keys().next().value);
        }
        queue = [];
        S.pendingSignalingMessages.set(key, queue);
      }
      if (queue.length < SIGNALING_BUFFER_PER_SESSION) queue.push(record);
    }

    function bufferedSignalingCount() {
      let count = 0;
      for (const queue of S.pendingSignalingMessages.values()) count += queue.length;
      return count;
    }

    // Keeps an early transport event for the replay at the next drain.
    function keepSessionSetupEvent(sessionId, run) {
      if (S.pendingSessionSetupEvents.length >= SETUP_EVENTS_MAX) return false;
      S.pendingSessionSetupEvents.push({ sessionId: idText(sessionId), run });
      return true;
    }

    // With a session ID, pauses delivery for that session only (its manager
    // is being set up); without one, for the whole page.
    function pauseSignalingDrain(sessionId) {
      const sid = idText(sessionId);
      if (sid === null) S.signalingPausedAll = true;
      else S.signalingPausedSessions.add(sid);
    }

    function resetSignalingBuffers() {
      S.pendingSignalingMessages = new Map();
      S.pendingSessionSetupEvents = [];
      S.signalingPausedSessions.clear();
      S.signalingPausedAll = true;
    }

    // A failed set-up of one session: its delivery is direct again and what
    // was held for it is dropped; other sessions keep theirs.
    function discardSignalingForSession(sessionId) {
      const sid = idText(sessionId);
      if (sid === null) return;
      S.signalingPausedSessions.delete(sid);
      S.pendingSignalingMessages.delete(sid);
      S.pendingSessionSetupEvents = S.pendingSessionSetupEvents.filter((entry) => entry.sessionId !== sid);
    }

    function deliverSignaling(manager, record) {
      callManager(manager, "onSignalingMessage", record);
    }

    function drainSignalingBuffer(sessionId) {
      const sid = idText(sessionId);
      if (sid !== null) S.signalingPausedSessions.delete(sid);
      S.signalingPausedAll = false;
      const replays = S.pendingSessionSetupEvents;
      S.pendingSessionSetupEvents = [];
      for (const entry of replays) {
        try {
          entry.run();
        } catch (_) {
          // One bad replay never stops the others.
        }
      }
      const buffered = S.pendingSignalingMessages;
      S.pendingSignalingMessages = new Map();
      for (const [key, queue] of buffered) {
        const keySid = key === "" ? null : key;
        for (const record of queue) {
          if (signalingPausedFor(keySid)) {
            bufferSignalingMessage(record);
            continue;
          }
          const manager = keySid === null ? S.sessionManager : resolveManagerForSession(keySid);
          if (manager) deliverSignaling(manager, record);
          // A session whose manager does not exist yet keeps its messages
          // for its own drain; a message without session ID is dropped.
          else if (keySid !== null) bufferSignalingMessage(record);
        }
      }
    }

    const TRACED_SIGNALING_TYPES = ["session_accept", "session_reject", "relay_fallback", "connected", "hangup", "offer", "answer", "p2p_candidates"];

    function dispatchSignalingMessage(raw) {
      const record = normalizeSignalingEvent(raw);
      const sid = record.session_id;
      const forActive = S.activeSession !== null && (sid === null || sid === activeSessionId());
      if (forActive && record.event_type) {
        renderSessionStatus(record.event_type);
        if (TRACED_SIGNALING_TYPES.includes(record.event_type)) traceLog("signaling_msg", "info", record.event_type);
      }
      if (signalingPausedFor(sid)) {
        bufferSignalingMessage(record);
        return;
      }
      const manager = sid === null ? S.sessionManager || ensureSessionManager() : resolveManagerForSession(sid);
      if (!manager) {
        bufferSignalingMessage(record);
        return;
      }
      deliverSignaling(manager, record);
    }

    function isBrokeredHostTransportEvent(sessionId) {
      const sid = idText(sessionId) || activeSessionId();
      const entry = sid !== null ? S.hostViewers.get(sid) : null;
      return Boolean(entry && entry.brokered);
    }

    function mirrorSupersededHostTransport(manager) {
      const sid = managerSessionId(manager);
      if (sid === null) return;
      if (S.hostSessionManagers.get(sid) === manager) S.hostSessionManagers.delete(sid);
      if (S.sessionManager === manager) S.sessionManager = null;
      if (activeSessionId() === sid) finishSessionConnectionWatch();
      handleBrokeredHostSessionEvent({ payload: { session: manager.session, role: "target" } });
    }

    function resetRelayViewer(manager) {
      manager.relayViewerStarted = false;
      manager.mode = null;
      manager.relayStartPromise = null;
    }

    function relayRetry(manager) {
      const attempt = callManager(manager, "tryRelayFallback", "relay_retry");
      if (attempt && typeof attempt.then === "function") attempt.then(undefined, (err) => traceLog("relay_retry", "fail", errorText(err)));
    }

    function handleManagerRelayClosed(manager) {
      if (!manager || manager.stopped) {
        if (S.hostSessionManagers.size + S.initiatorSessionManagers.size > 0) return;
        quietly(tearDownSession({ notifyHangup: false }));
        return;
      }
      if (manager.reconnecting && manager.mode !== "relay") {
        traceLog("relay_closed", "skip", "p2p fallback already in progress");
        return;
      }
      if (!manager.connectedNotified) {
        const viewer = isViewerManager(manager);
        if (viewer && manager.sessionCryptoReady) {
          if (manager.mode === "p2p") {
            traceLog("relay_closed", "skip", "p2p connect in progress");
            return;
          }
          resetRelayViewer(manager);
          relayRetry(manager);
          return;
        }
        if (!viewer && manager.mode === "relay" && manager.relayHostStarted) {
          if (manager.relayHostBridged) {
            manager.connectedNotified = true;
            manager.relayResyncRequired = true;
            callManager(manager, "attemptRelayClosedReconnect");
          } else {
            traceLog("relay_closed", "info", "host PeerWait, retry attach");
            manager.relayHostStarted = false;
            manager.relayHostBridged = false;
            manager.mode = null;
            manager.relayStartPromise = null;
            relayRetry(manager);
          }
          return;
        }
        if (!viewer && S.hostSessionManagers.size > 1) {
          callManager(manager, "stop", false);
          return;
        }
        if (viewer && S.initiatorSessionManagers.size > 1) {
          resetRelayViewer(manager);
          relayRetry(manager);
          return;
        }
        quietly(tearDownSession({ notifyHangup: false }));
        return;
      }
      quietly(
        (async () => {
          const sid = managerSessionId(manager) || activeSessionId();
          if (sid !== null) {
            try {
              const answer = await invokeTimed("get_connect_status", { sessionId: sid });
              if (isObject(answer) && isTerminalStatus(answer.status)) {
                const callbacks = managerCallbacks.get(manager);
                if (callbacks && typeof callbacks.onSessionTerminated === "function") callbacks.onSessionTerminated();
                return;
              }
            } catch (_) {
              // Falls through to the reconnect.
            }
          }
          if (manager.stopped) return;
          if (manager.reconnecting) {
            traceLog("relay_closed", "skip", "reconnect already in progress");
            return;
          }
          manager.relayResyncRequired = true;
          if (isViewerManager(manager)) {
            callManager(manager, "attemptRelayClosedReconnect");
            return;
          }
          clearRelayClosedTimer(manager);
          manager.relayClosedTimer = clock.setTimeout(() => {
            manager.relayClosedTimer = null;
            if (!manager.stopped && !manager.reconnecting) callManager(manager, "attemptRelayClosedReconnect");
          }, L.HOST_RELAY_CLOSED_DELAY_MS);
        })()
      );
    }

    // ---- Pending-session poll and connect completion ----

    function stopPendingSessionPoll(expectedGeneration) {
      if (expectedGeneration !== undefined && expectedGeneration !== null && expectedGeneration !== S.pendingSessionPollGeneration) return false;
      S.pendingSessionPollGeneration += 1;
      if (S.pendingSessionPollTimer !== null) {
        clock.clearInterval(S.pendingSessionPollTimer);
        S.pendingSessionPollTimer = null;
      }
      return true;
    }

    function startPendingSessionPoll(sessionId, waitToken, options) {
      const opts = options || {};
      stopPendingSessionPoll();
      const poll = {
        sessionId: idText(sessionId),
        waitToken,
        generation: S.pendingSessionPollGeneration,
        inFlight: false,
        autoJoin: opts.autoJoin !== false,
        failures: 0,
        firstFailureAt: 0,
        nextAttemptAt: 0,
        peer: isObject(opts.peer) ? opts.peer : null,
      };
      const tick = () => quietly(pendingSessionPollTick(poll));
      S.pendingSessionPollTimer = clock.setInterval(tick, L.PENDING_POLL_MS);
      tick();
      return poll.generation;
    }

    function pollConditionsHold(poll) {
      return poll.generation === S.pendingSessionPollGeneration && poll.waitToken === S.connectWaitToken && S.pendingSessionId === poll.sessionId;
    }

    async function pendingSessionPollTick(poll) {
      if (!pollConditionsHold(poll)) {
        stopPendingSessionPoll(poll.generation);
        return;
      }
      if (poll.inFlight) return;
      poll.inFlight = true;
      try {
        await pendingSessionPollStep(poll);
      } finally {
        poll.inFlight = false;
      }
    }

    function leavePendingRequest(answer) {
      S.pendingConnectId = null;
      S.pendingSessionId = null;
      updateInitiatorOutgoingLayout();
      restoreLastConnectTargetInput();
      showConnectNotice(terminalConnectNoticeMessage(answer));
    }

    async function pendingSessionPollStep(poll) {
      let answer;
      try {
        answer = await invokeTimed("get_connect_status", { sessionId: poll.sessionId }, L.PENDING_STATUS_TIMEOUT_MS);
      } catch (_) {
        return;
      }
      if (!pollConditionsHold(poll) || !isObject(answer)) return;
      if (isObject(answer.target)) poll.peer = answer.target;
      const terminal = isTerminalStatus(answer.status);
      // A running completion owns the outcome; the poll only watches for a
      // decline meanwhile.
      if (S.initiatorConnectInProgress || S.passwordSubmitInFlight) {
        if (terminal) {
          stopPendingSessionPoll(poll.generation);
          S.connectWaitToken += 1;
          closeAllConnectOverlays();
          leavePendingRequest(answer);
        }
        return;
      }
      if (poll.autoJoin && isInitiatorSessionReady(answer) && clock.now() >= poll.nextAttemptAt) {
        await autoJoin(poll);
        return;
      }
      if (terminal) {
        stopPendingSessionPoll(poll.generation);
        closePasswordOverlay();
        hideConnectingOverlay();
        leavePendingRequest(answer);
      }
    }

    async function autoJoin(poll) {
      const target = S.pendingConnectId;
      if (!target) return;
      closePasswordOverlay();
      openConnectingOverlay(target, poll.peer);
      S.pendingConnectId = target;
      S.pendingSessionId = poll.sessionId;
      updateInitiatorOutgoingLayout();
      try {
        await completeInitiatorConnect({
          sessionId: poll.sessionId,
          targetId: target,
          allowWithoutPassword: true,
          waitToken: poll.waitToken,
          pollGeneration: poll.generation,
        });
      } catch (err) {
        if (!pollConditionsHold(poll)) return;
        if (isConnectBusyError(err) || S.passwordSubmitInFlight || S.initiatorConnectInProgress) return;
        S.pendingConnectId = target;
        S.pendingSessionId = poll.sessionId;
        updateInitiatorOutgoingLayout();
        poll.failures += 1;
        if (!poll.firstFailureAt) poll.firstFailureAt = clock.now();
        if (clock.now() - poll.firstFailureAt <= L.ACCEPTED_AUTO_JOIN_RETRY_MS) {
          poll.nextAttemptAt = clock.now() + autoJoinRetryDelay(poll.failures, L);
          setText(els["connecting-message"], "Retrying connection... attempt " + (poll.failures + 1));
          return;
        }
        poll.autoJoin = false;
        if (isMobileHostPeer(poll.peer)) {
          await cancelPendingConnect();
          showConnectNotice(err);
        } else {
          hideConnectingOverlay();
          const opened = await openPasswordOverlay(target, null, { sessionId: poll.sessionId, waitToken: poll.waitToken });
          if (opened) showPasswordError(err);
        }
      }
    }

    function isConnectBusyError(err) {
      return errorText(err).includes("A connection is already in progress");
    }

    async function completeInitiatorConnect(options) {
      const o = Object.assign({ remotePassword: null, allowWithoutPassword: false, waitToken: S.connectWaitToken, pollGeneration: null }, options || {});
      const sid = idText(o.sessionId);
      if (sid === null || !present(o.targetId)) throw new Error("Connection details are unavailable.");
      const replaced = () =>
        o.waitToken !== S.connectWaitToken ||
        S.pendingSessionId !== sid ||
        (o.pollGeneration !== null && o.pollGeneration !== undefined && o.pollGeneration !== S.pendingSessionPollGeneration);
      if (replaced()) throw new Error("Connection canceled.");
      if (S.initiatorConnectInProgress) throw new Error(BUSY_CONNECT_ERROR);
      const password = textOf(o.remotePassword).trim();
      if (!o.allowWithoutPassword && !password) throw new Error("Enter a password.");
      const owner = { sessionId: sid, waitToken: o.waitToken };
      S.initiatorConnectAttempt = owner;
      S.initiatorConnectInProgress = true;
      try {
        pauseSignalingDrain(sid);
        traceLog("password_auth", "pending", "session " + sid);
        const answer = await invokeTimed("connect_to_device", { sessionId: sid, remotePassword: password || null }, L.CONNECT_DEVICE_TIMEOUT_MS);
        traceLog("password_auth", "ok", "session " + sid);
        if (replaced()) {
          // The join cannot be cancelled once started; end what it joined.
          quietly(invokeTimed("end_active_session", { sendHangup: true, sessionId: sid }, L.END_SESSION_TIMEOUT_MS));
          discardSignalingForSession(sid);
          throw new Error("Connection canceled.");
        }
        closeAllConnectOverlays();
        stopPendingSessionPoll(o.pollGeneration);
        S.pendingConnectId = null;
        S.pendingSessionId = null;
        updateInitiatorOutgoingLayout();
        let session = isObject(answer) && isObject(answer.session) ? answer.session : isObject(answer) && present(answer.id) ? answer : null;
        if (!session || sessionIdOf(session) === null) session = Object.assign({}, session || {}, { id: sid });
        const manager = ensureInitiatorSessionManager(session);
        if (!manager) throw new Error(GENERIC_ERROR);
        S.sessionManager = manager;
        showSession(session, { role: "initiator", deferPresentation: true });
        try {
          await manager.startInitiator(session);
          drainSignalingBuffer(sid);
          if (sessionIdOf(session) !== sid) drainSignalingBuffer(sessionIdOf(session));
          quietly(presentSessionUi("initiator"));
        } catch (err) {
          await tearDownInitiatorSession(sessionIdOf(session), { notifyHangup: true, closeRemoteView: true, errorMessage: errorText(err) });
        }
      } finally {
        if (S.initiatorConnectAttempt === owner) {
          S.initiatorConnectAttempt = null;
          S.initiatorConnectInProgress = false;
        }
      }
    }

    // ---- Incoming request answering ----

    function incomingPairingParts() {
      const code = els["incoming-pairing-code"];
      if (!code) return { label: null, hint: null };
      const box = code.closest(".incoming-pairing");
      if (box) return { label: box.querySelector(".incoming-pairing-label"), hint: box.querySelector(".incoming-pairing-hint") };
      // The page keeps the label and the hint as the code's neighbours.
      const before = code.previousElementSibling;
      const after = code.nextElementSibling;
      return {
        label: before && before.classList.contains("field-label") ? before : null,
        hint: after && after.classList.contains("hint") ? after : null,
      };
    }

    function renderIncomingPairingCode(code, options) {
      const el = els["incoming-pairing-code"];
      if (!el) return;
      const unattended = Boolean(options && options.unattended);
      const shown = formatPairingCode(code);
      el.textContent = shown;
      el.classList.toggle("is-empty", shown === PAIRING_EMPTY);
      const parts = incomingPairingParts();
      setText(parts.label, "One-time password");
      setText(
        parts.hint,
        unattended
          ? 'Click "Accept", share your one-time password, or wait for the remote computer to enter the unattended password.'
          : 'Share the password with the other person or click "Accept".'
      );
    }

    function resetIncomingSessionState() {
      S.pendingIncomingId = null;
      S.acceptedIncomingSessionId = null;
      S.answeredSessionRequestId = null;
      S.targetSessionReadyInFlight = null;
    }

    function shouldIgnoreIncomingOverlay(sessionId) {
      const sid = idText(sessionId);
      if (sid === null) return true;
      if (sid === S.acceptedIncomingSessionId || sid === S.targetSessionReadyInFlight) return true;
      if (S.hostSessionManagers.has(sid) || S.hostViewers.has(sid)) return true;
      if (S.pendingIncomingId !== null && !isHidden(els["incoming-overlay"])) return true;
      return false;
    }

    function isPendingIncomingPrompt(payload) {
      return textOf(pick(payload, "pairing_code", "pairingCode")).trim() !== "";
    }

    // The host side's manager for an answered request: the session's own
    // host manager, else the current one unless that one belongs to another
    // registered session (which must never be re-prepared for this one).
    function hostManagerForAnswer(session) {
      const sid = sessionIdOf(session);
      const own = sid !== null ? S.hostSessionManagers.get(sid) : null;
      if (own && !own.stopped) return own;
      const current = S.sessionManager;
      const currentSid = managerSessionId(current);
      const registeredElsewhere = current && !current.stopped && currentSid !== null && currentSid !== sid && (S.hostSessionManagers.get(currentSid) === current || S.initiatorSessionManagers.get(currentSid) === current);
      if (registeredElsewhere) {
        const created = ensureHostSessionManager(session);
        if (created) S.sessionManager = created;
        return created;
      }
      return ensureSessionManager();
    }

    async function answerSessionRequest(sessionId) {
      const sid = idText(sessionId);
      if (sid === null) return;
      try {
        await invokeTimed("respond_session", { sessionId: sid, accept: true });
        S.answeredSessionRequestId = sid;
      } catch (err) {
        traceLog("session_accept", "fail", errorText(err));
        return;
      }
      for (let i = 0; i < L.ANSWER_ACTIVE_WAIT_STEPS && activeSessionId() !== sid; i++) await sleep(L.ANSWER_ACTIVE_WAIT_MS);
      if (activeSessionId() !== sid) return;
      const entry = S.hostViewers.get(sid);
      if (entry && entry.brokered) {
        finishSessionConnectionWatch();
        return;
      }
      if (!isSessionPanelVisible()) showSession(S.activeSession, { role: "target" });
      const manager = hostManagerForAnswer(S.activeSession);
      if (!manager) return;
      if (managerSessionId(manager) !== sid || manager.role !== "target") {
        pauseSignalingDrain(sid);
        try {
          await manager.prepareTarget(S.activeSession);
        } catch (err) {
          traceLog("session_accept", "fail", errorText(err));
        }
        drainSignalingBuffer(sid);
      }
    }

    // ---- Remote desktop window ----

    async function openInitiatorRemoteDesktop(options) {
      const o = options || {};
      const mode = present(o.mode) ? o.mode : "relay";
      const focus = Boolean(o.focus);
      const session = isObject(o.session) ? o.session : S.activeSession;
      const sid = sessionIdOf(session);
      if (sid === null || S.sessionEnding || remoteWindowCall("isSupported") !== true) return false;
      const liveManager = () => {
        const m = S.initiatorSessionManagers.get(sid);
        return m && !m.stopped ? m : null;
      };
      const manager = liveManager();
      if (!manager) return false;
      // The window opens with the first decoded picture, never empty.
      if (!manager.firstFrameReceived) return true;
      if (S.initiatorRemoteDesktopClosing) {
        try {
          await S.initiatorRemoteDesktopClosing;
        } catch (_) {
          // A failed close does not block the open.
        }
        if (liveManager() !== manager) return false;
      }
      const activate = () => {
        quietly(invokeTimed("set_active_viewer_session", { sessionId: sid }));
        quietly(remoteWindowCall("activateTab", sid));
        if (focus && !S.sessionSasVisible) quietly(remoteWindowCall("focus"));
        S.initiatorRemoteDesktopSessionId = sid;
        return true;
      };
      if (remoteWindowOpen() && (remoteWindowCall("hasTab", sid) === true || S.initiatorRemoteDesktopSessionId === sid)) return activate();
      const label = formatComputerLabel(resolveRemotePeer(session));
      const targetDeviceId = textOf(pick(session, "target_device_id", "targetDeviceId"));
      while (S.initiatorRemoteDesktopOpening) {
        const inFlight = S.initiatorRemoteDesktopOpening;
        try {
          await inFlight;
        } catch (_) {
          // Its failure is its own.
        }
        if (S.initiatorRemoteDesktopOpening === inFlight) break;
      }
      if (liveManager() !== manager || S.sessionEnding) return false;
      if (remoteWindowCall("hasTab", sid) === true || (S.initiatorRemoteDesktopSessionId === sid && remoteWindowOpen())) return activate();
      const epoch = S.initiatorRemoteDesktopOpenEpoch;
      const opening = (async () => {
        let opened = false;
        try {
          opened = (await remoteWindowCall("open", { sessionId: sid, mode, peerLabel: label, targetDeviceId, activate: true })) === true;
        } catch (_) {
          opened = false;
        }
        const stale = S.initiatorRemoteDesktopOpenEpoch !== epoch || S.sessionEnding || liveManager() === null;
        if (!opened || stale) {
          if (opened) {
            try {
              await remoteWindowCall("closeTab", sid, { closeWindowIfEmpty: S.initiatorSessionManagers.size === 0 });
            } catch (_) {
              // The next close cleans up.
            }
          }
          return false;
        }
        S.initiatorRemoteDesktopSessionId = sid;
        if (els.app) els.app.classList.add("remote-in-external-window");
        show(els["remote-panel"], false);
        quietly(invokeTimed("set_active_viewer_session", { sessionId: sid }));
        const video = els["remote-video"];
        if (mode === "p2p" && video && video.srcObject) remoteWindowCall("startP2pFrameForward", sid, video);
        if (S.sessionSasVisible) showInitiatorSasOverlay();
        else if (focus) quietly(remoteWindowCall("focus"));
        return true;
      })();
      S.initiatorRemoteDesktopOpening = opening;
      try {
        return await opening;
      } finally {
        if (S.initiatorRemoteDesktopOpening === opening) S.initiatorRemoteDesktopOpening = null;
      }
    }

    // Closes the window and all its tabs; concurrent calls share one close,
    // and every close makes the opens that straddle it stale.
    function ensureRemoteViewClosed() {
      if (S.initiatorRemoteDesktopClosing) return S.initiatorRemoteDesktopClosing;
      const closing = (async () => {
        const sid = S.initiatorRemoteDesktopSessionId;
        S.initiatorRemoteDesktopOpenEpoch += 1;
        S.initiatorRemoteDesktopSessionId = null;
        S.initiatorRemoteDesktopOpening = null;
        if (sid !== null) remoteWindowCall("stopP2pFrameForward", sid);
        try {
          await remoteWindowCall("close");
        } catch (_) {
          // A failed close never blocks a later open.
        } finally {
          if (els.app) els.app.classList.remove("remote-in-external-window");
        }
      })();
      S.initiatorRemoteDesktopClosing = closing;
      closing.then(() => {
        if (S.initiatorRemoteDesktopClosing === closing) S.initiatorRemoteDesktopClosing = null;
      });
      return closing;
    }
    const closeInitiatorRemoteDesktop = ensureRemoteViewClosed;

    function resetInlineRemotePanel() {
      const canvas = els["remote-frame"];
      const decoder = win.KavludRelayVideoDecoder;
      if (canvas && decoder && typeof decoder.resetCanvas === "function") {
        try {
          decoder.resetCanvas(canvas);
        } catch (_) {
          // The canvas is hidden anyway.
        }
      }
      show(els["remote-panel"], false);
      show(els["remote-video"], false);
      show(canvas, false);
      const video = els["remote-video"];
      if (video && video.srcObject) {
        try {
          const tracks = typeof video.srcObject.getTracks === "function" ? video.srcObject.getTracks() : [];
          for (const track of tracks) track.stop();
        } catch (_) {
          // Nothing left to stop.
        }
        video.srcObject = null;
      }
    }

    function hideRemoteView() {
      quietly(ensureRemoteViewClosed());
      resetInlineRemotePanel();
    }

    function noteFirstFrame(source) {
      const t = trace();
      if (t && typeof t.noteFirstFrame === "function") {
        try {
          t.noteFirstFrame(source);
        } catch (_) {
          // Diagnostics only.
        }
      }
    }

    function frameManager(payload, replay) {
      const sid = eventSessionId(payload);
      const manager = resolveManagerForSession(sid);
      if (!manager && signalingPausedFor(sid)) {
        keepSessionSetupEvent(sid, replay);
        return null;
      }
      if (!manager || manager.stopped || !isViewerManager(manager)) return null;
      return manager;
    }

    function handleViewerFrameReady(payload) {
      const manager = frameManager(payload, () => handleViewerFrameReady(payload));
      if (!manager) return;
      manager.firstFrameReceived = true;
      const mode = present(manager.mode) ? manager.mode : "relay";
      noteFirstFrame(mode);
      quietly(openInitiatorRemoteDesktop({ mode, session: manager.session }));
    }

    function handleParallelFrameReady(payload) {
      const manager = frameManager(payload, () => handleParallelFrameReady(payload));
      if (!manager) return;
      const mode = isObject(payload) && present(payload.mode) ? String(payload.mode) : present(manager.mode) ? manager.mode : "relay";
      manager.parallelTransport = true;
      manager.parallelTransportStarted = true;
      manager.firstFrameReceived = true;
      traceLog("transport_candidate", "ok", mode);
      noteFirstFrame(mode);
      quietly(openInitiatorRemoteDesktop({ mode, session: manager.session }));
    }

    function handleRelayNativeFrame(payload) {
      if (!isLocalInitiatorSession()) return;
      const manager = resolveManagerForTransportEvent(eventSessionId(payload));
      if (!manager || manager.stopped || !isViewerManager(manager)) return;
      manager.firstFrameReceived = true;
      const connectMode = manager.mode === "p2p" ? "p2p" : "relay";
      if (manager !== S.sessionManager) {
        if (!manager.connectedNotified) callManager(manager, "markConnected", connectMode, "native-frame");
        return;
      }
      const p = isObject(payload) ? payload : {};
      traceLog("relay_video", "info", "native " + (Number(p.width) || 0) + "x" + (Number(p.height) || 0));
      noteFirstFrame("relay");
      callManager(manager, "clearRelayVideoWatchdog");
      if (Number(manager.relayReconnectCycles) > 0) {
        manager.relayReconnectCycles = 0;
        traceLog("reconnect", "info", "first frame, reset reconnect budget");
      }
      renderSessionStatus("active");
      if (!manager.connectedNotified && (!manager.parallelTransport || manager.parallelCommitted)) {
        callManager(manager, "markConnected", connectMode, "native-frame");
      }
      if (!remoteWindowOpen()) quietly(openInitiatorRemoteDesktop({ mode: "relay" }));
      if (S.sessionSasVisible) showInitiatorSasOverlay();
      if (isSessionLinkEstablished()) noteSessionConnected();
    }

    async function handleRemoteViewClosing() {
      const ids = [...S.initiatorSessionManagers.keys()];
      if (ids.length === 0) return;
      await Promise.all(ids.map((id) => tearDownInitiatorSession(id, { notifyHangup: true, closeRemoteView: true }).catch(() => {})));
      await focusAppWindow();
    }

    function handleRemoteViewClosed() {
      remoteWindowCall("onClosed");
    }

    function handleRemoteViewActivateTab(payload) {
      const sid = eventSessionId(payload);
      const manager = sid !== null ? S.initiatorSessionManagers.get(sid) : null;
      if (!manager || manager.stopped) return;
      S.sessionManager = manager;
      if (isObject(manager.session)) S.activeSession = manager.session;
      S.sessionLayoutRole = "initiator";
      renderSessionMeta(S.activeSession);
      renderSessionStatus(S.activeSession && present(S.activeSession.status) ? S.activeSession.status : "active");
      S.initiatorRemoteDesktopSessionId = sid;
      quietly(invokeTimed("set_active_viewer_session", { sessionId: sid }));
    }

    async function handleRemoteViewCloseTab(payload) {
      const sid = eventSessionId(payload);
      if (sid === null) return;
      // An unfinished teardown must never turn this request into nothing.
      S.sessionEnding = false;
      if (S.initiatorTearDownInFlight.has(sid)) return;
      if (!S.initiatorSessionManagers.has(sid)) {
        try {
          await remoteWindowCall("closeTab", sid, { closeWindowIfEmpty: true });
        } catch (_) {
          // The window may be gone already.
        }
        return;
      }
      await tearDownInitiatorSession(sid, { notifyHangup: true, closeRemoteView: true });
    }

    function handleRemoteViewInput(payload) {
      let sid = null;
      let input = payload;
      if (isObject(payload) && present(payload.sessionId)) {
        sid = String(payload.sessionId);
        input = payload.input !== undefined ? payload.input : payload;
      } else {
        sid = activeSessionId();
      }
      if (sid === null) return;
      let manager = S.initiatorSessionManagers.get(sid) || null;
      if (!manager && isViewerManager(S.sessionManager) && managerSessionId(S.sessionManager) === sid) manager = S.sessionManager;
      if (!manager || manager.stopped || !isViewerManager(manager)) return;
      if (typeof input === "string") {
        try {
          input = JSON.parse(input);
        } catch (_) {
          return;
        }
      }
      if (!isObject(input)) return;
      callManager(manager, "sendInput", input);
    }

    // ---- Device card and connection status ----

    function pairingElements() {
      const el = els["pairing-code"];
      return { el, value: el ? el.querySelector(".pairing-value") || el : null, rotate: els["btn-rotate-pairing"] };
    }

    function pairingPending() {
      return win.__KAVLUD_PAIRING_PENDING__ === true;
    }

    function renderPairingCode(view) {
      const { el, value, rotate } = pairingElements();
      if (pairingPending()) {
        if (el) el.classList.add("is-loading");
        setText(value, "");
        if (rotate) rotate.disabled = true;
        return;
      }
      if (el) el.classList.remove("is-loading");
      const code = isObject(view) && view.online === true ? formatPairingCode(view.pairing_code) : PAIRING_EMPTY;
      setText(value, code);
      if (rotate) rotate.disabled = code === PAIRING_EMPTY;
    }

    function offlineView(view) {
      return isObject(view) ? Object.assign({}, view, { online: false }) : view;
    }

    function renderState(view, options) {
      const opts = options || {};
      S.state = view;
      const language = view && present(view.language) ? view.language : "en";
      const runtime = i18n();
      if (runtime && typeof runtime.apply === "function" && runtime.language !== language) {
        try {
          runtime.apply(language);
        } catch (_) {
          // The page keeps its language.
        }
      }
      setText(els["footer-version"], view ? view.agent_version : "");
      if (!opts.preserveSecuritySettings) resetUnattendedSettingsUi(view);
      const copy = els["btn-copy-id"];
      if (view && isObject(view.device)) {
        setText(els["kavlud-id"], formatKavludId(view.device.kavlud_id));
        if (copy) copy.disabled = false;
        renderPairingCode(view);
      } else {
        setText(els["kavlud-id"], ID_EMPTY);
        if (copy) copy.disabled = true;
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
      clearPasswordError();
      const settingsOpen = isSettingsOpen();
      renderState(view, { skipStatus: true, preserveSecuritySettings: settingsOpen });
      if (!settingsOpen) {
        if (view.permissions) applyPermissionsStartup(view.permissions);
        else if (isMacOsPlatform()) quietly(runStartupPermissionCheck());
      }
      if (view.online) {
        markConnectionOnline();
        return;
      }
      if (win.__KAVLUD_CONNECTION_PHASE__ === "online") {
        renderPairingCode(offlineView(view));
        markConnectionOffline();
      }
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
      quietly(
        (async () => {
          while (generation === S.probeManagerId) {
            if (win.__KAVLUD_CONNECTION_PHASE__ === "online") return;
            quietly(invokeTimed("refresh_device", {}, L.PROBE_REFRESH_TIMEOUT_MS));
            try {
              const view = normalizeView(await invokeTimed("get_app_state", {}, L.PROBE_STATE_TIMEOUT_MS));
              if (generation !== S.probeManagerId) return;
              if (view) {
                renderState(view, { skipStatus: true, preserveSecuritySettings: isSettingsOpen() });
                if (view.online) {
                  markConnectionOnline();
                  return;
                }
                if (win.__KAVLUD_CONNECTION_PHASE__ === "online") {
                  renderPairingCode(offlineView(view));
                  markConnectionOffline();
                  return;
                }
              }
            } catch (_) {
              // The boot script keeps cycling the pill meanwhile.
            }
            await sleep(L.PROBE_INTERVAL_MS);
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
      return digitsOf(els["kavlud-id"] ? els["kavlud-id"].textContent : "");
    }

    async function copyKavludId() {
      const digits = getKavludIdDigits();
      const button = els["btn-copy-id"];
      if (digits.length !== 9) return;
      try {
        await invokeTimed("copy_to_clipboard", { text: digits });
      } catch (_) {
        return;
      }
      if (!button) return;
      button.classList.add("is-copied");
      button.setAttribute("aria-label", "Copied!");
      if (S.copyFeedbackTimer !== null) clock.clearTimeout(S.copyFeedbackTimer);
      S.copyFeedbackTimer = clock.setTimeout(() => {
        S.copyFeedbackTimer = null;
        button.classList.remove("is-copied");
        button.setAttribute("aria-label", COPY_ID_LABEL);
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
        const raw = await invokeTimed("rotate_pairing_code", {});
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
      const rotate = els["btn-rotate-pairing"];
      if (rotate && S.state && S.state.online && formatPairingCode(S.state.pairing_code) !== PAIRING_EMPTY) rotate.disabled = false;
    }

    function dispatchInputEvent(input) {
      if (!input) return;
      input.dispatchEvent(new win.Event("input", { bubbles: true }));
    }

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

    function connectInputDigits() {
      return digitsOf(els["connect-input"] ? els["connect-input"].value : "");
    }

    function updateConnectButton() {
      if (els["btn-connect"]) els["btn-connect"].disabled = connectInputDigits().length < 9;
    }

    function rememberLastConnectTargetId(raw) {
      const digits = digitsOf(raw).slice(0, 9);
      if (digits.length === 9) S.lastUsedConnectTargetId = digits;
    }

    function restoreLastConnectTargetInput() {
      const input = els["connect-input"];
      if (!input || S.lastUsedConnectTargetId === null) return;
      if (isSessionPanelVisible() || isInitiatorOutgoingActive()) return;
      input.value = formatConnectTargetInput(S.lastUsedConnectTargetId);
      dispatchInputEvent(input);
    }

    function clearConnectTargetInput() {
      const input = els["connect-input"];
      if (!input) return;
      input.value = "";
      dispatchInputEvent(input);
    }

    // A programmatic change (restoring the last ID) keeps the notice that
    // explains why the request ended; only typing clears it.
    function handleConnectInput(event) {
      const input = els["connect-input"];
      if (!input) return;
      if (!event || event.isTrusted !== false) clearConnectNotice();
      const formatted = formatConnectTargetInput(input.value);
      if (input.value !== formatted) input.value = formatted;
      updateConnectButton();
    }

    // ---- Recent connections popover ----

    function recentId(item) {
      return digitsOf(pick(item, "kavludId", "kavlud_id"));
    }

    function recentName(item) {
      return textOf(pick(item, "customName", "custom_name")).trim();
    }

    function recentThumbnail(item) {
      const url = textOf(pick(item, "thumbnailDataUrl", "thumbnail_data_url"));
      // Only a plain base64 image goes into the style, so nothing in the
      // stored text can reach beyond the url() it is placed in.
      return /^data:image\/(?:jpeg|png);base64,[A-Za-z0-9+/=]+$/.test(url) ? url : null;
    }

    function isRecentsOpen() {
      return !isHidden(els["recents-popover"]);
    }

    function positionRecentsPopover() {
      const popover = els["recents-popover"];
      const button = els["btn-recents"];
      if (!popover || !button) return;
      popover.style.removeProperty("transform");
      const margin = 12;
      const pop = popover.getBoundingClientRect();
      const btn = button.getBoundingClientRect();
      const width = win.innerWidth || doc.documentElement.clientWidth || 0;
      let shift = btn.right - pop.right;
      if (pop.right + shift > width - margin) shift = width - margin - pop.right;
      if (pop.left + shift < margin) shift = margin - pop.left;
      shift = Math.round(shift);
      if (shift !== 0) popover.style.setProperty("transform", "translateX(" + shift + "px)");
    }

    // A close while the list loads (the settings or a connect overlay
    // opening) wins over the opening that is still waiting.
    async function openRecentsPopover() {
      S.recentsOpenGeneration += 1;
      const generation = S.recentsOpenGeneration;
      await refreshRecentConnections();
      if (generation !== S.recentsOpenGeneration) return;
      const popover = els["recents-popover"];
      if (!popover) return;
      popover.classList.remove("hidden");
      popover.setAttribute("aria-hidden", "false");
      if (els["btn-recents"]) els["btn-recents"].setAttribute("aria-expanded", "true");
      positionRecentsPopover();
    }

    function closeRecentsPopover() {
      S.recentsOpenGeneration += 1;
      const popover = els["recents-popover"];
      if (!popover) return;
      popover.classList.add("hidden");
      popover.setAttribute("aria-hidden", "true");
      if (els["btn-recents"]) els["btn-recents"].setAttribute("aria-expanded", "false");
    }

    // Lists that wait for their online states can finish out of order; only
    // the one read last is rendered.
    async function refreshRecentConnections() {
      S.recentsListGeneration += 1;
      const generation = S.recentsListGeneration;
      let items;
      try {
        const list = await invokeTimed("list_recent_connections", {});
        items = await attachRecentConnectionStatuses(Array.isArray(list) ? list : []);
      } catch (_) {
        if (generation === S.recentsListGeneration) renderRecentConnections(S.recentConnectionsCache);
        return;
      }
      if (generation === S.recentsListGeneration) renderRecentConnections(items);
    }

    async function attachRecentConnectionStatuses(items) {
      const list = Array.isArray(items) ? items.filter(isObject).map((item) => Object.assign({}, item)) : [];
      if (list.length === 0) return list;
      const ids = [...new Set(list.map(recentId).filter((id) => id.length === 9))];
      const offline = () => list.map((item) => Object.assign(item, { online: false, wake_on_lan_available: false }));
      if (ids.length === 0) return offline();
      let statuses;
      try {
        statuses = await invokeTimed("get_device_statuses", { kavludIds: ids });
      } catch (_) {
        return offline();
      }
      const byId = new Map();
      for (const entry of Array.isArray(statuses) ? statuses : []) {
        if (isObject(entry)) byId.set(digitsOf(pick(entry, "kavludId", "kavlud_id")), entry);
      }
      return list.map((item) => {
        const entry = byId.get(recentId(item));
        return Object.assign(item, {
          online: Boolean(entry) && entry.online === true,
          wake_on_lan_available: Boolean(entry) && (entry.wakeOnLanAvailable === true || entry.wake_on_lan_available === true),
        });
      });
    }

    function recentIcon(kind) {
      const svg = svgElement("svg", { class: "icon icon-small", viewBox: "0 0 16 16", "aria-hidden": "true" });
      const paths = {
        rename: ["M3 13l1-3.5 6.5-6.5 2.5 2.5L6.5 12z", "M9.5 4l2.5 2.5"],
        remove: ["M4.5 4.5l7 7", "M11.5 4.5l-7 7"],
        wake: ["M8 2.5v5", "M4.8 4.6a4.5 4.5 0 1 0 6.4 0"],
      };
      for (const d of paths[kind]) svg.appendChild(svgElement("path", { d }));
      return svg;
    }

    function recentButton(className, kind, title, label, id) {
      const button = doc.createElement("button");
      button.type = "button";
      button.className = className;
      button.title = title;
      button.setAttribute("aria-label", label);
      button.dataset.kavludId = id;
      button.appendChild(recentIcon(kind));
      return button;
    }

    function buildRecentTile(item) {
      const id = recentId(item);
      const shownId = formatKavludId(id);
      const host = textOf(item.hostname).trim();
      const waking = item.online !== true && S.wakeWaits.has(id);
      const tile = doc.createElement("div");
      tile.className = "recent-tile";
      tile.dataset.kavludId = id;
      tile.setAttribute("role", "button");
      tile.tabIndex = 0;
      tile.title = host ? shownId + " \u00b7 " + host : shownId;
      tile.setAttribute("aria-label", "Connect to " + shownId);
      const thumbnail = recentThumbnail(item);
      if (thumbnail) {
        tile.style.backgroundImage = 'linear-gradient(rgba(20, 18, 28, 0.22), rgba(20, 18, 28, 0.55)), url("' + thumbnail + '")';
      }
      const status = doc.createElement("span");
      const word = waking ? "Waking up..." : item.online === true ? "Ready" : "Offline";
      status.className = "recent-tile-status " + (waking ? "is-waking" : item.online === true ? "is-online" : "is-offline");
      status.textContent = word;
      status.title = word;
      tile.appendChild(status);
      tile.appendChild(recentButton("recent-tile-rename", "rename", "Rename", "Rename " + shownId, id));
      tile.appendChild(recentButton("recent-tile-remove", "remove", "Remove", "Remove " + shownId + " from recent connections", id));
      if (item.online !== true && item.wake_on_lan_available === true) {
        const wake = recentButton(
          "recent-tile-wake" + (waking ? " is-waking" : ""),
          "wake",
          waking ? "Waiting for computer" : "Wake on LAN",
          waking ? "Waking " + shownId : "Wake " + shownId,
          id
        );
        wake.disabled = waking;
        tile.appendChild(wake);
      }
      const idEl = doc.createElement("span");
      idEl.className = "recent-tile-id";
      idEl.textContent = shownId;
      const nameEl = doc.createElement("span");
      nameEl.className = "recent-tile-name";
      nameEl.textContent = recentName(item);
      tile.appendChild(idEl);
      tile.appendChild(nameEl);
      return tile;
    }

    function renderRecentConnections(items) {
      const list = Array.isArray(items) ? items : [];
      S.recentConnectionsCache = list;
      const grid = els["recents-grid"];
      if (grid) grid.replaceChildren();
      const shown = list.filter((item) => recentId(item).length === 9);
      show(els["recents-empty"], shown.length === 0);
      show(grid, shown.length > 0);
      if (grid) for (const item of shown) grid.appendChild(buildRecentTile(item));
      const rename = S.activeRecentRename;
      if (rename) {
        S.activeRecentRename = null;
        beginRenameRecentConnection(rename.id, rename.name);
      }
    }

    function recentTile(id) {
      const grid = els["recents-grid"];
      if (!grid) return null;
      for (const tile of grid.querySelectorAll(".recent-tile")) if (tile.dataset.kavludId === id) return tile;
      return null;
    }

    function recentItem(id) {
      return S.recentConnectionsCache.find((item) => recentId(item) === id) || null;
    }

    function showRecentNotice(message, options) {
      const error = !options || options.error !== false;
      const grid = els["recents-grid"];
      const popover = els["recents-popover"];
      if (!popover) return;
      let notice = popover.querySelector(".recents-notice");
      if (!notice) {
        notice = doc.createElement("p");
        if (grid && grid.parentNode === popover) popover.insertBefore(notice, grid);
        else popover.appendChild(notice);
      }
      notice.className = "recents-notice" + (error ? " is-error" : "");
      notice.textContent = textOf(message);
      if (S.recentsNoticeTimer !== null) clock.clearTimeout(S.recentsNoticeTimer);
      S.recentsNoticeTimer = clock.setTimeout(() => {
        S.recentsNoticeTimer = null;
        if (notice.parentNode) notice.parentNode.removeChild(notice);
      }, L.RECENTS_NOTICE_MS);
    }

    async function renderRecentList(list) {
      S.recentsListGeneration += 1;
      const generation = S.recentsListGeneration;
      const items = await attachRecentConnectionStatuses(Array.isArray(list) ? list : []);
      if (generation === S.recentsListGeneration) renderRecentConnections(items);
    }

    async function removeRecentConnection(id) {
      const digits = digitsOf(id);
      try {
        await renderRecentList(await invokeTimed("remove_recent_connection", { kavludId: digits }));
      } catch (_) {
        await refreshRecentConnections();
      }
    }

    function beginRenameRecentConnection(id, currentName) {
      const digits = digitsOf(id);
      const tile = recentTile(digits);
      if (!tile || tile.dataset.renaming === "1") return;
      const startName = textOf(currentName);
      const field = doc.createElement("input");
      field.type = "text";
      field.className = "recent-tile-rename-input";
      field.maxLength = 40;
      field.placeholder = "Connection name";
      field.setAttribute("aria-label", "Name for " + formatKavludId(digits));
      field.value = startName;
      const hidden = [tile.querySelector(".recent-tile-id"), tile.querySelector(".recent-tile-name")];
      for (const el of hidden) show(el, false);
      tile.dataset.renaming = "1";
      tile.appendChild(field);
      S.activeRecentRename = { id: digits, name: startName };
      let settled = false;
      const settle = (save) => {
        if (settled) return;
        settled = true;
        if (S.activeRecentRename && S.activeRecentRename.id === digits) S.activeRecentRename = null;
        delete tile.dataset.renaming;
        const typed = field.value;
        if (field.parentNode) field.parentNode.removeChild(field);
        for (const el of hidden) show(el, true);
        if (!save || typed.trim() === startName.trim()) return;
        quietly(
          (async () => {
            try {
              await renderRecentList(await invokeTimed("rename_recent_connection", { kavludId: digits, name: typed.trim() }));
            } catch (_) {
              showRecentNotice("Could not save the connection name");
              await refreshRecentConnections();
            }
          })()
        );
      };
      field.addEventListener("keydown", (event) => {
        event.stopPropagation();
        if (event.key === "Enter") {
          event.preventDefault();
          settle(true);
        } else if (event.key === "Escape") {
          event.preventDefault();
          settle(false);
        }
      });
      field.addEventListener("click", (event) => event.stopPropagation());
      field.addEventListener("blur", () => settle(true));
      try {
        field.focus();
        field.select();
      } catch (_) {
        // Focus is a courtesy.
      }
    }

    async function wakeRecentConnection(id) {
      const digits = digitsOf(id);
      if (digits.length !== 9 || S.wakeWaits.has(digits)) return;
      const token = {};
      S.wakeWaits.set(digits, token);
      const owns = () => S.wakeWaits.get(digits) === token;
      renderRecentConnections(S.recentConnectionsCache);
      try {
        const answer = await invokeTimed("wake_device", { kavludId: digits });
        if (isObject(answer) && answer.status === "already_online") {
          showRecentNotice("The computer is already online.", { error: false });
        } else {
          showRecentNotice("Wake command sent. Waiting for the computer...", { error: false });
          const started = clock.now();
          let online = false;
          while (!online && clock.now() - started < L.WAKE_WAIT_MS && owns()) {
            await sleep(L.WAKE_POLL_MS);
            if (!owns()) break;
            try {
              const statuses = await invokeTimed("get_device_statuses", { kavludIds: [digits] });
              online = Array.isArray(statuses) && isObject(statuses[0]) && statuses[0].online === true;
            } catch (_) {
              online = false;
            }
          }
          if (online) showRecentNotice("The computer is now online.", { error: false });
          else if (owns()) showRecentNotice("The computer is still offline. Check Wake on LAN, BIOS and Ethernet.");
        }
      } catch (err) {
        showRecentNotice(userError(err));
      } finally {
        if (owns()) S.wakeWaits.delete(digits);
      }
      await refreshRecentConnections();
    }

    function applyRecentConnectionTarget(id) {
      const digits = digitsOf(id).slice(0, 9);
      closeRecentsPopover();
      rememberLastConnectTargetId(digits);
      const input = els["connect-input"];
      if (input) {
        input.value = formatConnectTargetInput(digits);
        dispatchInputEvent(input);
      }
      return initiateConnectToTarget(digits);
    }

    function bindRecentsGrid() {
      const grid = els["recents-grid"];
      if (!grid) return;
      grid.addEventListener("click", (event) => {
        const target = event.target && event.target.closest ? event.target : null;
        if (!target) return;
        const tile = target.closest(".recent-tile");
        if (!tile) return;
        const id = tile.dataset.kavludId;
        const button = target.closest("button");
        if (button) {
          event.stopPropagation();
          if (button.disabled) return;
          if (button.classList.contains("recent-tile-wake")) quietly(wakeRecentConnection(id));
          else if (button.classList.contains("recent-tile-rename")) {
            const item = recentItem(id);
            beginRenameRecentConnection(id, item ? recentName(item) : "");
          } else if (button.classList.contains("recent-tile-remove")) quietly(removeRecentConnection(id));
          return;
        }
        if (target.closest(".recent-tile-rename-input")) return;
        quietly(applyRecentConnectionTarget(id));
      });
      grid.addEventListener("keydown", (event) => {
        if (event.key !== "Enter" && event.key !== " ") return;
        const tile = event.target;
        if (!tile || !tile.classList || !tile.classList.contains("recent-tile")) return;
        event.preventDefault();
        quietly(applyRecentConnectionTarget(tile.dataset.kavludId));
      });
    }

    function recentPeerOf(session) {
      return isObject(session) && isObject(session.target) ? session.target : null;
    }

    function recentTargetDigits(peer) {
      for (const candidate of [pick(peer, "kavlud_id", "kavludId"), S.pendingConnectId, S.lastUsedConnectTargetId]) {
        const digits = digitsOf(candidate);
        if (digits) return digits;
      }
      return "";
    }

    function bytesToList(bytes) {
      return bytes ? Array.from(bytes) : null;
    }

    async function rememberRecentSuccessfulConnection(manager) {
      if (!isViewerManager(manager) || S.recentRecordInFlight) return;
      const session = isObject(manager.session) ? manager.session : S.activeSession;
      const sid = sessionIdOf(session);
      if (sid === null || S.recentRecordedSessionId === sid) return;
      const peer = recentPeerOf(session);
      if (isBrowserHostPeer(peer)) return;
      const digits = recentTargetDigits(peer);
      if (digits.length !== 9) return;
      S.recentRecordInFlight = true;
      try {
        const jpeg = await waitForRecentBackgroundThumbnail(L.RECENT_THUMBNAIL_WAIT_MS);
        const list = await invokeTimed("record_recent_connection", {
          kavludId: digits,
          deviceId: present(session.target_device_id) ? String(session.target_device_id) : null,
          hostname: peer && present(peer.hostname) ? String(peer.hostname) : null,
          thumbnailJpeg: bytesToList(jpeg),
        });
        S.recentRecordedSessionId = sid;
        S.recentRecordedWithThumbnail = Boolean(jpeg);
        await renderRecentList(list);
      } catch (_) {
        // Best effort; never shown.
      } finally {
        S.recentRecordInFlight = false;
      }
    }

    function noteRecentBackgroundThumbnail(payload) {
      if (!isLocalInitiatorSession()) return;
      const bytes = relayVideoPayloadBytes(payload);
      if (!bytes || bytes.length < 4 || bytes.length > RECENT_THUMBNAIL_MAX_BYTES || bytes[0] !== 0xff || bytes[1] !== 0xd8) return;
      S.pendingRecentBackgroundJpeg = bytes.slice();
      const waiters = S.pendingRecentBackgroundWaiters;
      S.pendingRecentBackgroundWaiters = [];
      for (const resolve of waiters) resolve(bytes.slice());
      if (S.recentRecordedSessionId !== null && S.recentRecordedSessionId === activeSessionId() && !S.recentRecordedWithThumbnail && !S.recentRecordInFlight) {
        S.recentRecordedWithThumbnail = true;
        quietly(refreshRecentConnectionThumbnail(bytes));
      }
    }

    function clearPendingRecentBackground() {
      S.pendingRecentBackgroundJpeg = null;
      const waiters = S.pendingRecentBackgroundWaiters;
      S.pendingRecentBackgroundWaiters = [];
      for (const resolve of waiters) resolve(null);
    }

    function waitForRecentBackgroundThumbnail(timeoutMs) {
      if (S.pendingRecentBackgroundJpeg) return Promise.resolve(S.pendingRecentBackgroundJpeg.slice());
      const limit = timeoutMs === undefined ? L.RECENT_THUMBNAIL_WAIT_MS : timeoutMs;
      return new Promise((resolve) => {
        let done = false;
        const finish = (value) => {
          if (done) return;
          done = true;
          resolve(value);
        };
        S.pendingRecentBackgroundWaiters.push(finish);
        clock.setTimeout(() => {
          S.pendingRecentBackgroundWaiters = S.pendingRecentBackgroundWaiters.filter((w) => w !== finish);
          finish(S.pendingRecentBackgroundJpeg ? S.pendingRecentBackgroundJpeg.slice() : null);
        }, limit);
      });
    }

    async function refreshRecentConnectionThumbnail(bytes) {
      if (!isViewerManager(S.sessionManager) || !bytes || bytes.length < 1) return;
      const session = isObject(S.sessionManager.session) ? S.sessionManager.session : S.activeSession;
      const peer = recentPeerOf(session);
      if (isBrowserHostPeer(peer)) return;
      const digits = recentTargetDigits(peer);
      if (digits.length !== 9) return;
      try {
        const list = await invokeTimed("record_recent_connection", {
          kavludId: digits,
          deviceId: session && present(session.target_device_id) ? String(session.target_device_id) : null,
          hostname: peer && present(peer.hostname) ? String(peer.hostname) : null,
          thumbnailJpeg: bytesToList(bytes),
        });
        await renderRecentList(list);
      } catch (_) {
        // Best effort.
      }
    }

    // ---- Incoming requests and host sessions ----

    function incomingTitle() {
      const overlay = els["incoming-overlay"];
      return overlay ? overlay.querySelector(".incoming-sheet h2, .sheet-incoming h2, .incoming-title") : null;
    }

    function incomingAcceptError(create) {
      let el = $("incoming-accept-error");
      if (el || !create) return el;
      const overlay = els["incoming-overlay"];
      const body = overlay ? overlay.querySelector(".incoming-body") || overlay.querySelector(".sheet") : null;
      if (!body) return null;
      el = doc.createElement("p");
      el.id = "incoming-accept-error";
      el.className = "error-text hidden";
      const actions = body.querySelector(":scope > .sheet-actions");
      if (actions) body.insertBefore(el, actions);
      else body.appendChild(el);
      return el;
    }

    function showIncomingAcceptError(message) {
      const el = incomingAcceptError(true);
      if (!el) return;
      el.textContent = textOf(message);
      el.classList.remove("hidden");
    }

    function clearIncomingAcceptError() {
      const el = incomingAcceptError(false);
      if (!el) return;
      el.textContent = "";
      el.classList.add("hidden");
    }

    function incomingPromptShown() {
      return S.pendingIncomingId !== null && !isHidden(els["incoming-overlay"]);
    }

    function handleIncomingSessionEvent(event) {
      const payload = isObject(event) && "payload" in event ? event.payload : event;
      const p = isObject(payload) ? payload : {};
      const sid = idText(pick(p, "session_id", "sessionId"));
      if (sid === null) return;
      const prompt = isPendingIncomingPrompt(p);
      if (!prompt && (sid === activeSessionId() || sid === S.acceptedIncomingSessionId)) {
        quietly(answerSessionRequest(sid));
        return;
      }
      if (sid === S.acceptedIncomingSessionId) return;
      if (shouldIgnoreIncomingOverlay(sid)) return;
      if (!prompt) return;
      S.pendingIncomingId = sid;
      clearIncomingAcceptError();
      const code = pick(p, "pairing_code", "pairingCode");
      renderIncomingPairingCode(present(code) ? code : S.state ? S.state.pairing_code : null, { unattended: p.unattended === true });
      setText(incomingTitle(), "Incoming connection: " + formatComputerLabel(p.initiator));
      setIncomingOverlayVisible(true);
      quietly(raiseMainWindowForIncoming());
    }

    async function acceptIncomingSession() {
      if (!incomingPromptShown()) return;
      const sid = S.pendingIncomingId;
      const button = els["btn-accept"];
      clearIncomingAcceptError();
      if (button) button.disabled = true;
      // Recorded before the call, so that a signaling request racing it
      // completes the handshake instead of opening the prompt again.
      S.acceptedIncomingSessionId = sid;
      try {
        await invokeTimed("accept_pending_session", { sessionId: sid }, L.ACCEPT_TIMEOUT_MS);
        setIncomingOverlayVisible(false);
        if (S.pendingIncomingId === sid) S.pendingIncomingId = null;
      } catch (err) {
        traceLog("incoming_accept", "fail", errorText(err));
        if (S.acceptedIncomingSessionId === sid) S.acceptedIncomingSessionId = null;
        showIncomingAcceptError(formatPasswordConnectError(err));
      } finally {
        if (button) button.disabled = false;
      }
    }

    function declineIncomingSession() {
      if (!incomingPromptShown()) return;
      const sid = S.pendingIncomingId;
      quietly(invokeTimed("respond_session", { sessionId: sid, accept: false }));
      setIncomingOverlayVisible(false);
      resetIncomingSessionState();
    }

    function handleIncomingSessionClearedEvent(event) {
      const payload = isObject(event) && "payload" in event ? event.payload : event;
      const sid = isObject(payload) ? idText(pick(payload, "session_id", "sessionId")) : null;
      if (sid !== null && S.pendingIncomingId !== null && S.pendingIncomingId !== sid && incomingPromptShown()) return;
      setIncomingOverlayVisible(false);
      S.pendingIncomingId = null;
    }

    async function handleTargetSessionReadyEvent(event) {
      const payload = isObject(event) && "payload" in event ? event.payload : event;
      const p = isObject(payload) ? payload : {};
      const session = isObject(p.session) ? p.session : null;
      const sid = sessionIdOf(session);
      if (sid === null) return;
      S.acceptedIncomingSessionId = sid;
      const existing = S.hostSessionManagers.get(sid);
      if (existing && !existing.stopped) {
        setIncomingOverlayVisible(false);
        upsertHostViewer(session);
        S.activeSession = session;
        S.sessionManager = existing;
        quietly(answerSessionRequest(sid));
        return;
      }
      if (S.targetSessionReadyInFlight === sid) return;
      S.targetSessionReadyInFlight = sid;
      try {
        pauseSignalingDrain(sid);
        setIncomingOverlayVisible(false);
        if (S.pendingIncomingId === sid) S.pendingIncomingId = null;
        showSession(session, { role: present(p.role) ? p.role : "target", deferPresentation: true });
        const manager = ensureHostSessionManager(session);
        if (!manager) {
          drainSignalingBuffer(sid);
          return;
        }
        S.sessionManager = manager;
        try {
          await manager.prepareTarget(session);
        } catch (err) {
          traceLog("session_accept", "fail", errorText(err));
        }
        quietly(answerSessionRequest(sid));
        drainSignalingBuffer(sid);
        quietly(presentSessionUi(S.sessionLayoutRole || "target"));
      } finally {
        if (S.targetSessionReadyInFlight === sid) S.targetSessionReadyInFlight = null;
      }
    }

    function handleBrokeredHostSessionEvent(event) {
      const payload = isObject(event) && "payload" in event ? event.payload : event;
      const p = isObject(payload) ? payload : {};
      const session = isObject(p.session) ? p.session : null;
      const sid = sessionIdOf(session);
      if (sid === null) return;
      // The back end repeats this event for every open host session: a
      // prompt of another requester stays on screen.
      const otherPrompt = incomingPromptShown() && S.pendingIncomingId !== sid;
      if (!otherPrompt) {
        setIncomingOverlayVisible(false);
        if (S.pendingIncomingId === sid) S.pendingIncomingId = null;
      }
      const previous = S.hostViewers.get(sid);
      const merged = Object.assign({}, previous ? previous.session : {}, session, { id: sid });
      const own = S.hostSessionManagers.get(sid);
      if (own && !own.stopped) return;
      const currentId = activeSessionId();
      if (currentId === null || currentId === sid) {
        if (currentId === null || !isSessionPanelVisible()) {
          showSession(merged, { role: present(p.role) ? p.role : "target" });
          if (otherPrompt) setIncomingOverlayVisible(true);
        } else {
          S.activeSession = merged;
          renderSessionStatus(present(merged.status) ? merged.status : "active");
          renderSessionMeta(merged);
        }
      }
      upsertHostViewer(merged, { brokered: true });
      if (activeSessionId() === sid) finishSessionConnectionWatch();
      updateSessionHostView();
      const code = pick(p, "session_sas", "sessionSas");
      if (present(code)) showSessionSasForSession(code, { role: "target", session: merged });
    }

    // ---- Update offers and installation ----

    function storage() {
      try {
        return win.localStorage || null;
      } catch (_) {
        return null;
      }
    }

    function footerUpdateElements() {
      let sep = $("footer-update-sep");
      let button = $("footer-update");
      if (!sep || !button) {
        const version = els["footer-version"];
        const anchor = version && version.parentElement && version.parentElement.classList.contains("footer-version") ? version.parentElement : version;
        if (!anchor || !anchor.parentNode) return { sep: null, button: null };
        sep = doc.createElement("span");
        sep.id = "footer-update-sep";
        sep.className = "footer-sep footer-update-sep hidden";
        sep.setAttribute("aria-hidden", "true");
        sep.textContent = "\u2192";
        button = doc.createElement("button");
        button.type = "button";
        button.id = "footer-update";
        button.className = "footer-update hidden";
        button.textContent = "update available";
        button.addEventListener("click", (event) => {
          event.preventDefault();
          const version = button.dataset.version;
          if (version) quietly(installAppUpdate(version));
        });
        anchor.parentNode.insertBefore(button, anchor.nextSibling);
        anchor.parentNode.insertBefore(sep, button);
      }
      return { sep, button };
    }

    function updateResultInfo(result) {
      if (!isObject(result)) return { available: false, latest: null };
      const available = result.updateAvailable === true || result.update_available === true;
      const latest = pick(result, "latestVersion", "latest_version");
      return { available, latest: present(latest) ? String(latest) : null };
    }

    function setFooterUpdateHint(result) {
      const { sep, button } = footerUpdateElements();
      if (!button || S.appUpdateBusy) return;
      const info = updateResultInfo(result);
      if (!info.available) {
        show(sep, false);
        show(button, false);
        return;
      }
      if (info.latest) button.dataset.version = info.latest;
      else delete button.dataset.version;
      button.textContent = info.latest ? info.latest + " available" : "update available";
      button.title = info.latest ? "Download and install version " + info.latest : "Download and install update";
      show(sep, true);
      show(button, true);
    }

    function updateReminderIsDue() {
      const now = clock.now();
      let stored = null;
      try {
        const store = storage();
        stored = store ? store.getItem(UPDATE_REMINDER_KEY) : null;
      } catch (_) {
        stored = null;
      }
      return now >= updateReminderDueAt(now, S.updateReminderAfter, stored, L.UPDATE_REMINDER_DELAY_MS);
    }

    function postponeUpdateReminder() {
      S.updateReminderAfter = clock.now() + L.UPDATE_REMINDER_DELAY_MS;
      try {
        const store = storage();
        if (store) store.setItem(UPDATE_REMINDER_KEY, String(S.updateReminderAfter));
      } catch (_) {
        // Only the persistence of the postponement is lost.
      }
    }

    function updateOfferDialog() {
      return $("app-update-offer");
    }

    function otherDialogOpen() {
      for (const dialog of doc.querySelectorAll("dialog[open]")) if (dialog.id !== "app-update-offer") return true;
      return false;
    }

    function anyOverlayShown() {
      for (const overlay of doc.querySelectorAll(".overlay")) if (!overlay.classList.contains("hidden")) return true;
      return false;
    }

    function canPresentUpdateOffer() {
      if (S.appUpdateBusy || !pageVisible() || !pageFocused()) return false;
      if (S.activeSession || S.sessionEstablished || S.pendingConnectId !== null || S.pendingSessionId !== null) return false;
      if (S.initiatorConnectInProgress || S.acceptedIncomingSessionId !== null || S.targetSessionReadyInFlight !== null) return false;
      if (S.hostSessionManagers.size > 0 || S.initiatorSessionManagers.size > 0) return false;
      return !anyOverlayShown() && !otherDialogOpen();
    }

    function openDialog(dialog) {
      if (typeof dialog.showModal === "function") {
        try {
          dialog.showModal();
          return;
        } catch (_) {
          // Falls back to the attribute below.
        }
      }
      dialog.setAttribute("open", "");
    }

    function closeDialog(dialog) {
      if (!dialog) return;
      if (typeof dialog.close === "function") {
        try {
          dialog.close();
        } catch (_) {
          // Removed below anyway.
        }
      }
      dialog.removeAttribute("open");
      if (dialog.parentNode) dialog.parentNode.removeChild(dialog);
    }

    function dialogButton(text, className, onClick) {
      const button = doc.createElement("button");
      button.type = "button";
      if (className) button.className = className;
      button.textContent = text;
      button.addEventListener("click", (event) => {
        event.preventDefault();
        onClick();
      });
      return button;
    }

    function closeUpdateOffer() {
      if (S.updateOfferWatchTimer !== null) {
        clock.clearInterval(S.updateOfferWatchTimer);
        S.updateOfferWatchTimer = null;
      }
      closeDialog(updateOfferDialog());
    }

    function maybeShowUpdateOffer() {
      const offer = S.availableUpdateOffer;
      if (!offer || updateOfferDialog() || !updateReminderIsDue() || !canPresentUpdateOffer()) return false;
      const version = updateResultInfo(offer).latest;
      if (!version) return false;
      const dialog = doc.createElement("dialog");
      dialog.id = "app-update-offer";
      dialog.className = "app-update-dialog";
      dialog.setAttribute("aria-modal", "true");
      dialog.setAttribute("aria-labelledby", "app-update-offer-title");
      const title = doc.createElement("h2");
      title.id = "app-update-offer-title";
      title.textContent = "Update available";
      const text = doc.createElement("p");
      text.textContent = "Version " + version + " is available. Update Kavlud now? The app will reopen after installation.";
      const actions = doc.createElement("div");
      actions.className = "app-update-actions";
      const later = dialogButton("Later", "ghost-btn", () => {
        postponeUpdateReminder();
        closeUpdateOffer();
      });
      const update = dialogButton("Update", "app-update-primary", () => {
        closeUpdateOffer();
        quietly(installAppUpdate(version));
      });
      actions.appendChild(later);
      actions.appendChild(update);
      dialog.appendChild(title);
      dialog.appendChild(text);
      dialog.appendChild(actions);
      dialog.addEventListener("cancel", (event) => {
        event.preventDefault();
        postponeUpdateReminder();
        closeUpdateOffer();
      });
      doc.body.appendChild(dialog);
      openDialog(dialog);
      try {
        update.focus();
      } catch (_) {
        // Focus is a courtesy.
      }
      // Showing counts: a restart must not bring the offer back sooner.
      postponeUpdateReminder();
      S.updateOfferWatchTimer = clock.setInterval(() => {
        if (!canPresentUpdateOffer()) closeUpdateOffer();
      }, L.UPDATE_OFFER_WATCH_MS);
      return true;
    }

    async function checkForAppUpdate() {
      if (S.updateCheckInFlight || S.appUpdateBusy) return;
      S.updateCheckInFlight = true;
      try {
        const result = await invokeTimed("check_app_update", {}, L.UPDATE_CHECK_TIMEOUT_MS);
        setFooterUpdateHint(result);
        if (updateResultInfo(result).available) {
          S.availableUpdateOffer = result;
        } else {
          S.availableUpdateOffer = null;
          closeUpdateOffer();
        }
        maybeShowUpdateOffer();
      } catch (_) {
        // A short network failure must not hide an update already shown.
      } finally {
        S.updateCheckInFlight = false;
      }
    }

    function startAppUpdateChecks() {
      stopAppUpdateChecks();
      const tryOffer = () => {
        maybeShowUpdateOffer();
      };
      win.addEventListener("focus", tryOffer);
      doc.addEventListener("visibilitychange", tryOffer);
      S.updateListenersBound = tryOffer;
      S.updateReminderTimer = clock.setInterval(tryOffer, L.UPDATE_OFFER_RETRY_MS);
      S.updateStartTimer = clock.setTimeout(() => {
        S.updateStartTimer = null;
        quietly(checkForAppUpdate());
        S.updateCheckTimer = clock.setInterval(() => quietly(checkForAppUpdate()), L.UPDATE_CHECK_INTERVAL_MS);
      }, L.UPDATE_CHECK_START_DELAY_MS);
    }

    function stopAppUpdateChecks() {
      closeUpdateOffer();
      if (S.updateReminderTimer !== null) clock.clearInterval(S.updateReminderTimer);
      if (S.updateCheckTimer !== null) clock.clearInterval(S.updateCheckTimer);
      if (S.updateStartTimer !== null) clock.clearTimeout(S.updateStartTimer);
      S.updateReminderTimer = null;
      S.updateCheckTimer = null;
      S.updateStartTimer = null;
      if (S.updateListenersBound) {
        win.removeEventListener("focus", S.updateListenersBound);
        doc.removeEventListener("visibilitychange", S.updateListenersBound);
        S.updateListenersBound = null;
      }
    }

    function buildUpdateProgressDialog(version) {
      const old = $("app-update-dialog");
      if (old) closeDialog(old);
      const dialog = doc.createElement("dialog");
      dialog.id = "app-update-dialog";
      dialog.className = "app-update-dialog";
      dialog.setAttribute("aria-modal", "true");
      dialog.setAttribute("aria-labelledby", "app-update-title");
      const title = doc.createElement("h2");
      title.id = "app-update-title";
      title.textContent = "Updating to " + version;
      const status = doc.createElement("p");
      status.className = "app-update-status";
      status.setAttribute("role", "status");
      status.setAttribute("aria-live", "polite");
      status.textContent = "Checking for updates\u2026";
      const bar = doc.createElement("progress");
      bar.className = "app-update-progress";
      bar.max = 100;
      bar.setAttribute("aria-label", "Downloading update");
      const note = doc.createElement("p");
      note.className = "hint";
      note.textContent = "Kavlud will restart after installation. Your operating system may ask for administrator permission.";
      const actions = doc.createElement("div");
      actions.className = "app-update-actions";
      const close = dialogButton("Close", "ghost-btn hidden", () => closeDialog(dialog));
      actions.appendChild(close);
      dialog.appendChild(title);
      dialog.appendChild(status);
      dialog.appendChild(bar);
      dialog.appendChild(note);
      dialog.appendChild(actions);
      dialog.addEventListener("cancel", (event) => {
        if (S.appUpdateBusy) event.preventDefault();
      });
      doc.body.appendChild(dialog);
      openDialog(dialog);
      return { dialog, status, bar, close };
    }

    function applyUpdateProgress(ui, payload) {
      const p = isObject(payload) ? payload : {};
      if (p.phase === "download") {
        const percent = updateDownloadPercent(p.received, p.total);
        if (percent === null) {
          // The total is unknown: the bar only shows that something moves.
          ui.bar.removeAttribute("value");
          ui.status.textContent = "Downloading update\u2026";
        } else {
          ui.bar.value = percent;
          ui.status.textContent = "Downloading update: " + percent + "%";
        }
      } else if (p.phase === "install") {
        ui.bar.removeAttribute("value");
        ui.status.textContent = "Installing update\u2026";
      } else if (p.phase === "restart") {
        ui.status.textContent = "Restarting Kavlud\u2026";
      }
    }

    async function installAppUpdate(version) {
      if (!present(version) || S.appUpdateBusy) return;
      closeUpdateOffer();
      S.appUpdateBusy = true;
      const { button } = footerUpdateElements();
      if (button) button.disabled = true;
      const ui = buildUpdateProgressDialog(String(version));
      let unlisten = () => {};
      try {
        unlisten = await listen("app-update-progress", (event) => applyUpdateProgress(ui, isObject(event) ? event.payload : null));
      } catch (_) {
        unlisten = () => {};
      }
      try {
        await invoke("install_app_update", { expectedVersion: String(version) });
      } catch (err) {
        show(ui.bar, false);
        ui.status.textContent = userError(err);
        show(ui.close, true);
        try {
          ui.close.focus();
        } catch (_) {
          // Focus is a courtesy.
        }
      } finally {
        try {
          unlisten();
        } catch (_) {
          // Nothing to stop.
        }
        S.appUpdateBusy = false;
        if (button) button.disabled = false;
        quietly(checkForAppUpdate());
      }
    }

    // ---- Outgoing connection request and password prompt ----

    function remoteWindowHasLiveSessions() {
      const tabs = Number(remoteWindowCall("tabCount"));
      return (Number.isFinite(tabs) && tabs > 0) || remoteWindowOpen();
    }

    function hasInitiatorConnectionToTarget(targetId) {
      const digits = digitsOf(targetId);
      for (const manager of S.initiatorSessionManagers.values()) {
        if (manager.stopped || !isObject(manager.session)) continue;
        const peer = manager.session.target;
        if (isObject(peer) && digitsOf(pick(peer, "kavlud_id", "kavludId")) === digits) return true;
      }
      return false;
    }

    function passwordElements() {
      return {
        overlay: els["password-overlay"],
        input: els["password-input"],
        error: els["password-error"],
        confirm: els["btn-confirm-password"],
        title: $("password-title"),
        hint: $("password-hint"),
      };
    }

    function updatePasswordConfirm() {
      const { input, confirm } = passwordElements();
      if (confirm && input) confirm.disabled = input.value.trim().length < 4;
    }

    function showPasswordError(message) {
      const text = errorText(message);
      traceLog("initiator_join", "fail", text || "unknown error");
      const { error } = passwordElements();
      setText(error, formatPasswordConnectError(text));
      show(error, true);
    }

    function clearPasswordError() {
      const { error } = passwordElements();
      setText(error, "");
      show(error, false);
    }

    function closePasswordOverlay() {
      const { overlay, input, confirm } = passwordElements();
      setOverlayVisible(overlay, false);
      if (input) {
        input.value = "";
        dispatchInputEvent(input);
      }
      if (confirm) confirm.disabled = false;
      clearPasswordError();
    }

    async function openPasswordOverlay(targetId, peer, options) {
      const o = options || {};
      if (!remoteWindowHasLiveSessions()) await ensureRemoteViewClosed();
      else quietly(focusAppWindow());
      if (o.waitToken !== undefined && o.waitToken !== null && o.waitToken !== S.connectWaitToken) return false;
      if (o.sessionId !== undefined && o.sessionId !== null && o.sessionId !== S.pendingSessionId) return false;
      const digits = digitsOf(targetId);
      S.pendingConnectId = digits;
      const { overlay, input, title, hint } = passwordElements();
      if (input) {
        input.value = "";
        dispatchInputEvent(input);
        input.maxLength = 128;
        input.inputMode = "text";
        input.type = "password";
      }
      setText(title, "Password: " + formatComputerLabel(isObject(peer) ? peer : { kavlud_id: digits }));
      setText(hint, "Accept the request on the remote computer or enter its password.");
      clearPasswordError();
      updatePasswordConfirm();
      clearConnectTargetInput();
      closeRecentsPopover();
      setOverlayVisible(overlay, true);
      if (input && typeof input.focus === "function") input.focus();
      return true;
    }

    function connectingElements() {
      return {
        overlay: els["connecting-overlay"],
        title: $("connecting-title"),
        message: els["connecting-message"],
        sas: els["connecting-sas"],
      };
    }

    function openConnectingOverlay(targetId, peer) {
      const digits = digitsOf(targetId);
      if (digits) S.pendingConnectId = digits;
      const { overlay, title, message, sas } = connectingElements();
      setText(title, "Connecting");
      const mobile = isMobileHostPeer(peer);
      setText(message, mobile ? "" : "Waiting for the remote computer...");
      show(message, !mobile);
      show(sas, false);
      closeRecentsPopover();
      setOverlayVisible(overlay, true);
    }

    function hideConnectingOverlay() {
      const { overlay, sas } = connectingElements();
      setOverlayVisible(overlay, false);
      show(sas, false);
    }

    function closeConnectingOverlay(options) {
      if (!options || options.invalidateWait !== false) S.connectWaitToken += 1;
      hideConnectingOverlay();
    }

    function closeAllConnectOverlays() {
      closePasswordOverlay();
      hideConnectingOverlay();
      closeRecentsPopover();
      setIncomingOverlayVisible(false);
      for (const el of [els["password-overlay"], els["connecting-overlay"], els["incoming-overlay"], els["permissions-overlay"], els["settings-overlay"]]) {
        setOverlayVisible(el, false);
      }
    }

    // Ends a request that nobody waits for any more.
    function abandonPendingSession(sessionId) {
      const sid = idText(sessionId);
      if (sid === null) return;
      discardSignalingForSession(sid);
      quietly(invokeTimed("cancel_connect_request", { sessionId: sid }));
    }

    async function initiateConnectToTarget(targetId) {
      clearConnectNotice();
      const digits = digitsOf(targetId).slice(0, 9);
      if (digits.length < 9) return;
      try {
        if (hasInitiatorConnectionToTarget(digits)) {
          showConnectNotice("There is already an active connection to this Kavlud ID.");
          return;
        }
        if (S.pendingConnectId === digits) {
          showConnectNotice("A connection to this Kavlud ID is already in progress.");
          return;
        }
        const windowStays = !S.initiatorRemoteDesktopClosing && remoteWindowHasLiveSessions();
        const superseded = S.pendingSessionId;
        stopPendingSessionPoll();
        S.pendingConnectId = null;
        S.pendingSessionId = null;
        abandonPendingSession(superseded);
        if (windowStays) quietly(focusAppWindow());
        S.initiatorConnectAttempt = null;
        S.initiatorConnectInProgress = false;
        S.passwordSubmitAttempt = null;
        S.passwordSubmitInFlight = false;
        rememberLastConnectTargetId(digits);
        clearPendingRecentBackground();
        S.connectWaitToken += 1;
        const token = S.connectWaitToken;
        S.pendingConnectId = digits;
        updateInitiatorOutgoingLayout();
        openConnectingOverlay(digits, null);
        if (els["btn-connect"]) els["btn-connect"].disabled = true;
        await runConnectRequest(digits, token, windowStays);
      } finally {
        updateConnectButton();
      }
    }

    async function runConnectRequest(digits, token, windowStays) {
      try {
        if (!windowStays) {
          await ensureRemoteViewClosed();
          if (token !== S.connectWaitToken) return;
        }
        const session = await invoke("request_connect", { targetKavludId: digits });
        if (token !== S.connectWaitToken) {
          abandonPendingSession(sessionIdOf(session));
          return;
        }
        const sid = sessionIdOf(session);
        if (sid === null) throw new Error("Connection details are unavailable.");
        S.pendingSessionId = sid;
        S.pendingConnectId = digits;
        updateInitiatorOutgoingLayout();
        const peer = isObject(session.target) ? session.target : null;
        if (isMobileHostPeer(peer)) openConnectingOverlay(digits, peer);
        const acknowledged = await waitForTargetReady(sid, token);
        if (token !== S.connectWaitToken) return;
        if (!acknowledged) {
          hideConnectingOverlay();
          S.pendingConnectId = null;
          S.pendingSessionId = null;
          updateInitiatorOutgoingLayout();
          restoreLastConnectTargetInput();
          return;
        }
        if (isMobileHostPeer(peer)) {
          clearConnectTargetInput();
        } else {
          hideConnectingOverlay();
          if (!(await openPasswordOverlay(digits, peer, { sessionId: sid, waitToken: token }))) return;
        }
        startPendingSessionPoll(sid, token, { autoJoin: true, peer });
      } catch (err) {
        if (token !== S.connectWaitToken) return;
        hideConnectingOverlay();
        const taken = S.pendingSessionId;
        S.pendingConnectId = null;
        S.pendingSessionId = null;
        stopPendingSessionPoll();
        updateInitiatorOutgoingLayout();
        restoreLastConnectTargetInput();
        abandonPendingSession(taken);
        showConnectNotice(err);
      }
    }

    async function waitForTargetReady(sessionId, token) {
      const deadline = clock.now() + L.CONNECT_TIMEOUT_MS;
      while (token === S.connectWaitToken) {
        const remaining = deadline - clock.now();
        if (remaining <= 0) throw new Error(TARGET_OFFLINE_MESSAGE);
        const limit = Math.min(L.CONNECT_STATUS_MAX_MS, Math.max(L.CONNECT_STATUS_MIN_MS, remaining));
        const answer = await invokeTimed("get_connect_status", { sessionId }, limit);
        if (token !== S.connectWaitToken) return false;
        if (isObject(answer) && answer.target_acknowledged === true) return true;
        if (isObject(answer) && isTerminalStatus(answer.status)) throw new Error(TARGET_OFFLINE_MESSAGE);
        await sleep(L.CONNECT_POLL_MS);
      }
      return false;
    }

    async function submitPassword() {
      if (S.pendingConnectId === null || S.pendingSessionId === null) return;
      if (S.initiatorConnectInProgress || S.passwordSubmitInFlight) return;
      const { input, confirm } = passwordElements();
      if (confirm) confirm.disabled = true;
      clearPasswordError();
      const targetId = S.pendingConnectId;
      const sid = S.pendingSessionId;
      const token = S.connectWaitToken;
      const generation = S.pendingSessionPollGeneration;
      const typed = input ? input.value : "";
      const password = typed.trim();
      const attempt = { sessionId: sid, submitToken: token };
      S.passwordSubmitAttempt = attempt;
      S.passwordSubmitInFlight = true;
      try {
        closePasswordOverlay();
        openConnectingOverlay(targetId, null);
        S.pendingConnectId = targetId;
        S.pendingSessionId = sid;
        updateInitiatorOutgoingLayout();
        let failure = null;
        try {
          await completeInitiatorConnect({ sessionId: sid, targetId, remotePassword: password, waitToken: token, pollGeneration: generation });
        } catch (err) {
          traceLog("password_auth", "fail", errorText(err));
          failure = err;
          if (!isConnectBusyError(err)) {
            let ready = false;
            try {
              const status = await invokeTimed("get_connect_status", { sessionId: sid });
              ready = isObject(status) && sessionReadyToJoin(status.status);
            } catch (_) {
              ready = false;
            }
            if (ready) {
              // The host accepted meanwhile: join without the password.
              try {
                await completeInitiatorConnect({ sessionId: sid, targetId, allowWithoutPassword: true, waitToken: token });
                failure = null;
              } catch (retryErr) {
                failure = retryErr;
              }
            }
          }
        }
        if (failure) await passwordSubmissionFailed(failure, { targetId, sid, token, typed, attempt });
      } finally {
        if (S.passwordSubmitAttempt === attempt) {
          S.passwordSubmitAttempt = null;
          S.passwordSubmitInFlight = false;
        }
      }
    }

    async function passwordSubmissionFailed(err, context) {
      const { targetId, sid, token, typed, attempt } = context;
      if (token !== S.connectWaitToken || S.pendingSessionId !== sid) {
        // A newer request owns the connecting overlay; an abandoned one
        // only takes its own overlay down. A new request, even to the same
        // computer, drops this submission's record when it starts.
        const ownsOverlay = S.passwordSubmitAttempt === attempt;
        if (ownsOverlay && (S.pendingConnectId === null || S.pendingConnectId === targetId)) hideConnectingOverlay();
        return;
      }
      discardSignalingForSession(sid);
      hideConnectingOverlay();
      S.pendingConnectId = targetId;
      S.pendingSessionId = sid;
      updateInitiatorOutgoingLayout();
      if (!(await openPasswordOverlay(targetId, null, { sessionId: sid, waitToken: token }))) return;
      const { input, confirm } = passwordElements();
      if (input) {
        input.value = typed;
        dispatchInputEvent(input);
      }
      showPasswordError(err);
      if (confirm) confirm.disabled = false;
      startPendingSessionPoll(sid, S.connectWaitToken, { autoJoin: true });
    }

    async function cancelPendingConnect() {
      const taken = S.pendingSessionId;
      stopPendingSessionPoll();
      closeConnectingOverlay({ invalidateWait: true });
      S.pendingConnectId = null;
      S.pendingSessionId = null;
      updateInitiatorOutgoingLayout();
      restoreLastConnectTargetInput();
      if (taken !== null) {
        discardSignalingForSession(taken);
        try {
          await invokeTimed("cancel_connect_request", { sessionId: taken });
        } catch (_) {
          // The request may already be gone.
        }
      }
    }

    async function resetPendingConnect() {
      if (!remoteWindowHasLiveSessions()) await ensureRemoteViewClosed();
      const taken = S.pendingSessionId;
      stopPendingSessionPoll();
      S.pendingConnectId = null;
      S.pendingSessionId = null;
      updateInitiatorOutgoingLayout();
      restoreLastConnectTargetInput();
      if (taken !== null) {
        discardSignalingForSession(taken);
        try {
          await invokeTimed("cancel_connect_request", { sessionId: taken });
        } catch (_) {
          // The request may already be gone.
        }
      }
    }

    function closePasswordPrompt() {
      closePasswordOverlay();
      stopPendingSessionPoll();
      return resetPendingConnect();
    }

    // ---- Verification code display and window pinning ----

    // Only the service's own session record may waive the code. A peer's
    // name, host name or platform is chosen by that peer and never turns
    // the comparison off: a stranger in the middle could call itself
    // anything.
    function sessionSkipsSasOnHost(session) {
      return isObject(session) && session.sas_required === false;
    }

    function shouldShowSessionSas(options) {
      const o = options || {};
      const session = isObject(o.session) ? o.session : S.activeSession;
      return !(isObject(session) && session.sas_required === false);
    }

    function sasRole(role) {
      if (present(role)) return role;
      const resolved = resolveSessionRole();
      if (present(resolved)) return resolved;
      return S.sessionManager ? S.sessionManager.role : null;
    }

    function sasBlocks() {
      return [
        [els["session-sas"], els["session-sas-code"]],
        [els["connecting-sas"], els["connecting-sas-code"]],
      ];
    }

    function clearSessionSasTimer() {
      if (S.sessionSasHideTimer !== null) {
        clock.clearTimeout(S.sessionSasHideTimer);
        S.sessionSasHideTimer = null;
      }
    }

    function scheduleSessionSasHide() {
      clearSessionSasTimer();
      S.sessionSasHideTimer = clock.setTimeout(() => {
        S.sessionSasHideTimer = null;
        quietly(expireSessionSas());
      }, L.SESSION_SAS_VISIBLE_MS);
    }

    function showSessionSasForSession(code, options) {
      const o = options || {};
      const session = isObject(o.session) ? o.session : S.activeSession;
      const role = sasRole(o.role);
      if (!shouldShowSessionSas({ role, session })) return;
      const formatted = formatSessionSas(code);
      if (!formatted) {
        quietly(hideSessionSas());
        return;
      }
      const sid = sessionIdOf(session);
      const host = role === "target";
      if (host) {
        // Once per session, recorded before the screen changes, so repeated
        // key events during a signaling repair can neither show nor extend it.
        if (sid !== null && S.targetSasPresentedSessions.has(sid)) return;
        if (sid !== null) S.targetSasPresentedSessions.add(sid);
      }
      clearConnectTargetInput();
      if (!host) {
        if (S.sessionSasOwnerId !== null && S.sessionSasOwnerId !== sid) {
          quietly(invokeTimed("set_viewer_sas_visible", { sessionId: S.sessionSasOwnerId, visible: false }));
        }
        S.sessionSasOwnerId = sid;
        const manager = sid !== null ? S.initiatorSessionManagers.get(sid) : null;
        if (manager) manager.sasPresentationComplete = false;
        if (sid !== null) quietly(invokeTimed("set_viewer_sas_visible", { sessionId: sid, visible: true }));
      }
      S.sessionSasVisible = true;
      if (S.activeSession) renderSessionStatus(S.sessionStatusShown);
      if (host) setTargetHeroHidden(true);
      for (const [block, codeEl] of sasBlocks()) {
        setText(codeEl, formatted);
        show(block, true);
      }
      if (host) startSessionSasCaptureMask();
      else showInitiatorSasOverlay();
      scheduleSessionSasHide();
      // The code itself never enters the trace: the panel can be captured.
      traceLog("session_sas", "ok", "code presented");
    }

    function showInitiatorSasOverlay() {
      if (!shouldUseExternalRemoteWindow()) return;
      const { overlay, title, message, sas } = connectingElements();
      setText(title, "Compare the security code: " + formatComputerLabel(resolveRemotePeer(S.activeSession)));
      setText(message, "The code must match on both computers.");
      show(message, true);
      show(sas, true);
      setOverlayVisible(overlay, true);
      quietly(focusAppWindow());
      S.mainWindowPinnedForSas = true;
      quietly(syncMainWindowAlwaysOnTop());
    }

    async function dismissInitiatorSasOverlay() {
      S.mainWindowPinnedForSas = false;
      await syncMainWindowAlwaysOnTop();
      // A new request owns the connecting overlay when one is pending.
      if (isSessionPanelVisible() && resolveSessionRole() === "initiator" && shouldUseExternalRemoteWindow() && S.pendingConnectId === null) {
        hideConnectingOverlay();
      }
    }

    async function expireSessionSas() {
      if (!S.sessionSasVisible) return;
      const waiting = S.pendingMinimizeAfterSas;
      S.pendingMinimizeAfterSas = false;
      await hideSessionSas();
      if ((waiting || S.pendingMinimizeAfterSas) && isViewerManager(S.sessionManager) && !S.sessionSasVisible && !S.mainWindowPinnedForSas) {
        S.pendingMinimizeAfterSas = false;
        await minimizeAppWindow(S.sessionManager);
      }
    }

    function hideSessionSas() {
      if (!S.sessionSasVisible && S.sessionSasHideInFlight) return S.sessionSasHideInFlight;
      clearSessionSasTimer();
      stopSessionSasCaptureMask();
      S.sessionSasVisible = false;
      if (S.activeSession) renderSessionStatus(S.sessionStatusShown);
      const owner = S.sessionSasOwnerId;
      S.sessionSasOwnerId = null;
      S.pendingMinimizeAfterSas = false;
      for (const [block] of sasBlocks()) show(block, false);
      const takenOver = () => S.sessionSasVisible && S.sessionSasOwnerId === owner;
      const hide = (async () => {
        try {
          if (owner !== null && pageVisible()) {
            // Paint once more while the window is still pinned.
            await nextFrame();
            await nextFrame();
          }
          if (!S.sessionSasVisible) await dismissInitiatorSasOverlay();
          if (!S.sessionSasVisible) setTargetHeroHidden(false);
          if (owner === null || takenOver()) return;
          try {
            await invokeTimed("set_viewer_sas_visible", { sessionId: owner, visible: false });
          } catch (err) {
            traceLog("session_sas", "fail", errorText(err));
            return;
          }
          const manager = S.initiatorSessionManagers.get(owner);
          if (manager && !takenOver()) {
            manager.sasPresentationComplete = true;
            traceLog("session_sas", "ok", "hidden; viewer released");
          }
        } catch (_) {
          // A hide never fails its callers.
        }
      })();
      S.sessionSasHideInFlight = hide;
      hide.then(() => {
        if (S.sessionSasHideInFlight === hide) S.sessionSasHideInFlight = null;
      });
      return hide;
    }

    function queueCaptureMask(args) {
      S.sessionSasCaptureMaskQueue = S.sessionSasCaptureMaskQueue.then(
        () => invokeTimed("set_sas_capture_mask", args).then(undefined, () => {}),
        () => {}
      );
      return S.sessionSasCaptureMaskQueue;
    }

    function startSessionSasCaptureMask() {
      if (S.sessionSasCaptureMaskTimer !== null) {
        clock.clearInterval(S.sessionSasCaptureMaskTimer);
        S.sessionSasCaptureMaskTimer = null;
      }
      syncSessionSasCaptureMask();
      S.sessionSasCaptureMaskTimer = clock.setInterval(syncSessionSasCaptureMask, L.SAS_CAPTURE_MASK_MS);
    }

    function visibleSasCode() {
      const width = win.innerWidth || 0;
      const height = win.innerHeight || 0;
      for (const [block, codeEl] of [[els["connecting-sas"], els["connecting-sas-code"]], [els["session-sas"], els["session-sas-code"]]]) {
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
    }

    function syncSessionSasCaptureMask() {
      if (!S.sessionSasVisible) {
        stopSessionSasCaptureMask();
        return;
      }
      const rect = visibleSasCode();
      // A covered code keeps the last plate where it is.
      if (!rect) return;
      quietly(queueCaptureMask({ visible: true, x: rect.left - 14, y: rect.top - 8, width: rect.width + 28, height: rect.height + 16 }));
    }

    function stopSessionSasCaptureMask() {
      const wasRunning = S.sessionSasCaptureMaskTimer !== null;
      if (wasRunning) {
        clock.clearInterval(S.sessionSasCaptureMaskTimer);
        S.sessionSasCaptureMaskTimer = null;
      }
      if (wasRunning) quietly(queueCaptureMask({ visible: false, x: 0, y: 0, width: 0, height: 0 }));
    }

    async function setMainWindowAlwaysOnTop(on) {
      try {
        await invokeTimed("set_main_window_always_on_top", { alwaysOnTop: Boolean(on) });
      } catch (_) {
        await windowOp("setAlwaysOnTop", Boolean(on));
      }
    }

    function syncMainWindowAlwaysOnTop() {
      S.mainWindowAlwaysOnTopQueue = S.mainWindowAlwaysOnTopQueue.then(
        () => setMainWindowAlwaysOnTop(S.mainWindowPinnedForSas),
        () => setMainWindowAlwaysOnTop(S.mainWindowPinnedForSas)
      );
      return S.mainWindowAlwaysOnTopQueue;
    }

    // A one-shot raise: staying on top for the whole prompt would keep
    // covering the user's other windows.
    function raiseMainWindowForIncoming() {
      S.mainWindowAlwaysOnTopQueue = S.mainWindowAlwaysOnTopQueue.then(async () => {
        await setMainWindowAlwaysOnTop(true);
        await focusAppWindow();
        await setMainWindowAlwaysOnTop(S.mainWindowPinnedForSas);
      });
      return S.mainWindowAlwaysOnTopQueue;
    }

    function setIncomingOverlayVisible(visible) {
      setOverlayVisible(els["incoming-overlay"], Boolean(visible));
    }

    function liveSessionsOtherThan(sid) {
      for (const [id, manager] of S.initiatorSessionManagers) if (id !== sid && !manager.stopped) return true;
      for (const [id, manager] of S.hostSessionManagers) if (id !== sid && !manager.stopped) return true;
      for (const id of S.hostViewers.keys()) if (id !== sid) return true;
      return false;
    }

    // Asks for the code of one session. An answer that names another
    // session is refused; a bare code (which the back end takes from its
    // current session) is taken only when no other session is live, so one
    // session can never show another's code.
    async function fetchSessionSas(manager, sid, role, session) {
      let answer;
      try {
        answer = await invokeTimed("get_session_sas", { sessionId: sid });
      } catch (_) {
        return;
      }
      if (manager.stopped || resolveManagerForSession(sid) !== manager) return;
      let code = answer;
      if (isObject(answer)) {
        const named = idText(pick(answer, "session_id", "sessionId"));
        if (named !== null && named !== sid) return;
        if (named === null && liveSessionsOtherThan(sid)) return;
        code = pick(answer, "session_sas", "sessionSas");
        if (!present(code)) code = pick(answer, "sas", "code");
      } else if (liveSessionsOtherThan(sid)) {
        return;
      }
      if (present(code)) showSessionSasForSession(code, { role, session });
    }

    function handleSessionCryptoReady(payload, replayed) {
      const p = isObject(payload) ? payload : {};
      if (!replayed) traceLog("session_crypto", "ok", "session-crypto-ready");
      const sid = eventSessionId(p);
      const manager = sid !== null ? resolveManagerForSession(sid) : S.sessionManager;
      if (!manager) {
        if (signalingPausedFor(sid)) {
          keepSessionSetupEvent(sid, () => handleSessionCryptoReady(payload, true));
          return;
        }
        traceLog("session_crypto", "skip", "stale session id");
        return;
      }
      if (p.peer_replaced === true) {
        manager.parallelTransportStarted = false;
        manager.parallelCommitted = false;
      }
      if (manager.stopped) return;
      const role = present(manager.role) ? manager.role : resolveSessionRole();
      const session = isObject(manager.session) ? manager.session : S.activeSession;
      const sessionId = sessionIdOf(session) || sid;
      if (shouldShowSessionSas({ role, session })) {
        const code = pick(p, "session_sas", "sessionSas");
        if (present(code)) showSessionSasForSession(code, { role, session });
        else if (sessionId !== null) quietly(fetchSessionSas(manager, sessionId, role, session));
      }
      callManager(manager, "markSessionCryptoReady", p.parallel_transport_v1 === true);
      try {
        win.dispatchEvent(new win.CustomEvent("kavlud-session-crypto-ready", { detail: { sessionId: sessionId } }));
      } catch (_) {
        // The managers also learn it from the call above.
      }
    }

    // ---- Settings overlay ----

    function isSettingsOpen() {
      return !isHidden(els["settings-overlay"]);
    }

    function showSettingsError(message) {
      setText(els["settings-error"], message);
      show(els["settings-error"], true);
    }

    function clearSettingsError() {
      setText(els["settings-error"], "");
      show(els["settings-error"], false);
    }

    function unattendedHint() {
      const overlay = els["settings-overlay"];
      return overlay ? overlay.querySelector(".settings-hint") || (els["settings-unattended-password-wrap"] ? els["settings-unattended-password-wrap"].querySelector(".hint") : null) : null;
    }

    function resetUnattendedSettingsUi(view) {
      const v = view === undefined ? S.state : view;
      const device = v && isObject(v.device) ? v.device : {};
      const unattended = els["settings-unattended-enabled"];
      if (unattended) unattended.checked = Boolean(v && v.unattended_password_configured);
      const sharing = els["settings-debug-sharing-enabled"];
      if (sharing) sharing.checked = Boolean(v && v.debug_report_sharing_enabled);
      const capable = device.wake_on_lan_capable === true;
      const wake = els["settings-wake-on-lan-enabled"];
      if (wake) {
        wake.checked = device.wake_on_lan_enabled === true;
        wake.disabled = !capable;
      }
      if (els["settings-wake-on-lan-wrap"]) els["settings-wake-on-lan-wrap"].classList.toggle("is-unavailable", !capable);
      setText(
        els["settings-wake-on-lan-hint"],
        capable
          ? "Another computer running Kavlud must be online on the same network. Ethernet and BIOS/UEFI setup are usually required."
          : "No network adapter with a MAC address was found. Connect Ethernet and restart the app."
      );
      const password = els["settings-unattended-password"];
      if (password) {
        password.value = "";
        dispatchInputEvent(password);
      }
      clearSettingsError();
      updateUnattendedSettingsUi();
    }

    function updateUnattendedSettingsUi() {
      const on = Boolean(els["settings-unattended-enabled"] && els["settings-unattended-enabled"].checked);
      const configured = Boolean(S.state && S.state.unattended_password_configured);
      const password = els["settings-unattended-password"];
      const field = password ? password.closest(".input-wrap") || password : null;
      show(field, on);
      const wrap = els["settings-unattended-password-wrap"];
      show(wrap ? wrap.querySelector(".field-label") : null, on);
      let hint;
      if (!on) hint = "A permanent password lets you connect without confirmation on this computer.";
      else if (configured) hint = "An unattended password is saved. Linux is accessible only while Kavlud is running. Enter a new password to replace it.";
      else hint = "The unattended password works only while Kavlud is running in your user session.";
      setText(unattendedHint(), hint);
    }

    function openSettings() {
      closeRecentsPopover();
      resetUnattendedSettingsUi(S.state);
      setOverlayVisible(els["settings-overlay"], true);
      quietly(refreshSystemPermissions());
      startPermissionPolling();
    }

    function permissionsOverlayShown() {
      return !isHidden(els["permissions-overlay"]);
    }

    function closeSettings() {
      setOverlayVisible(els["settings-overlay"], false);
      resetUnattendedSettingsUi(S.state);
      if (!permissionsOverlayShown()) stopPermissionPolling();
    }

    async function saveSettings() {
      if (S.settingsSaveInFlight) return;
      clearSettingsError();
      const unattendedEnabled = Boolean(els["settings-unattended-enabled"] && els["settings-unattended-enabled"].checked);
      const passwordInput = els["settings-unattended-password"];
      const password = passwordInput ? passwordInput.value.trim() : "";
      const debugReportSharingEnabled = Boolean(els["settings-debug-sharing-enabled"] && els["settings-debug-sharing-enabled"].checked);
      const wakeOnLanEnabled = Boolean(els["settings-wake-on-lan-enabled"] && els["settings-wake-on-lan-enabled"].checked);
      const configured = Boolean(S.state && S.state.unattended_password_configured);
      const focusPassword = () => {
        if (passwordInput && typeof passwordInput.focus === "function") passwordInput.focus();
      };
      if (unattendedEnabled && !password && !configured) {
        showSettingsError("Enter an unattended access password.");
        focusPassword();
        return;
      }
      if (password && password.length < 4) {
        showSettingsError("The password must contain at least 4 characters");
        focusPassword();
        return;
      }
      S.settingsSaveInFlight = true;
      const save = $("btn-save-settings");
      if (save) save.disabled = true;
      try {
        const device = S.state && isObject(S.state.device) ? S.state.device : {};
        if (unattendedEnabled && device.unattended_enabled !== true && !(await ensureMacosUnattendedPermissionsBeforeSave())) return;
        const raw = await invokeTimed("save_settings", {
          unattendedEnabled,
          unattendedPassword: password || null,
          debugReportSharingEnabled,
          wakeOnLanEnabled,
        });
        setOverlayVisible(els["settings-overlay"], false);
        const view = normalizeView(raw);
        if (view) renderState(view);
        if (!permissionsOverlayShown()) stopPermissionPolling();
        quietly(invokeTimed("refresh_device", {}));
      } catch (err) {
        showSettingsError(userError(err));
      } finally {
        S.settingsSaveInFlight = false;
        if (save) save.disabled = false;
      }
    }

    // ---- Session panel entry and teardown ----

    function showSession(session, options) {
      const o = options || {};
      S.sessionEnding = false;
      closeAllConnectOverlays();
      S.activeSession = session || null;
      const role = present(o.role) ? o.role : sessionRoleForLocalDevice(session) || (S.sessionManager ? S.sessionManager.role : null);
      S.sessionLayoutRole = present(role) ? role : null;
      traceResetFromSession(session, S.sessionLayoutRole);
      show(els["active-sessions"], true);
      show(els["session-panel"], true);
      if (els["session-panel"]) els["session-panel"].classList.add("no-drag");
      if (S.sessionLayoutRole === "target") {
        ensureTargetLayoutRefreshListener();
        applyTargetSurfaceLayout();
      } else {
        applySessionLayout(S.sessionLayoutRole);
      }
      renderSessionStatus(session && present(session.status) ? session.status : "connecting");
      renderSessionMeta(session);
      if (S.sessionLayoutRole === "target") upsertHostViewer(session || {});
      else updateSessionHostView();
      startActiveSessionWatch();
      beginSessionConnectionWatch();
      if (!o.deferPresentation) quietly(presentSessionUi(S.sessionLayoutRole));
    }

    function teardownSessionUi(options) {
      const skipRemoteView = Boolean(options && options.skipRemoteView);
      S.sessionEnding = true;
      quietly(submitSessionDebugReport(activeSessionId()));
      quietly(invokeTimed("file_transfer_cancel_all", {}));
      quietly(invokeTimed("close_file_transfer_window", {}));
      const panel = metrics();
      if (panel && typeof panel.stop === "function") {
        try {
          panel.stop();
        } catch (_) {
          // Diagnostics only.
        }
      }
      finishSessionConnectionWatch();
      stopActiveSessionWatch();
      stopPendingSessionPoll();
      resetSignalingBuffers();
      clearConnectNotice();
      hideConnectingOverlay();
      closePasswordOverlay();
      quietly(hideSessionSas());
      S.pendingConnectId = null;
      S.pendingSessionId = null;
      if (skipRemoteView) resetInlineRemotePanel();
      else hideRemoteView();
      noteSessionDisconnected();
      S.sessionEstablished = false;
      S.establishedSessionCount = 0;
      S.initiatorEstablishedCount = 0;
      S.connectedAsInitiator = false;
      updateEstablishedLayout();
      S.activeSession = null;
      S.recentRecordedSessionId = null;
      S.recentRecordInFlight = false;
      S.recentRecordedWithThumbnail = false;
      clearPendingRecentBackground();
      S.sessionLayoutRole = null;
      clearTargetSurfaceLayout();
      resetIncomingSessionState();
      if (els.app) els.app.classList.remove(...ROOT_SESSION_CLASSES);
      show(els["session-host-view"], false);
      clearHostViewers();
      clearHostSessionManagers();
      clearInitiatorSessionManagers({ stop: true });
      setSessionDiagnosticsOpen(false);
      setText(els["session-meta"], "");
      show(els.sessionPeer, false);
      show(els["session-panel"], false);
      if (els["session-panel"]) els["session-panel"].classList.remove("no-drag");
      show(els["active-sessions"], false);
      updateInitiatorOutgoingLayout();
      restoreLastConnectTargetInput();
      flushHomeNotice();
      traceLog("session_end", "info", "UI reset");
      if ($("btn-end-session")) $("btn-end-session").disabled = false;
    }

    function enableEndButton() {
      const button = els["btn-end-session"];
      if (button) button.disabled = false;
    }

    async function endActiveSessionWithRetry(sessionId, hangup) {
      try {
        await invokeTimed("end_active_session", { sendHangup: Boolean(hangup), sessionId }, L.END_SESSION_TIMEOUT_MS);
      } catch (_) {
        if (!hangup) return;
        try {
          await invokeTimed("end_active_session", { sendHangup: false, sessionId }, L.END_SESSION_TIMEOUT_MS);
        } catch (_) {
          // The window is reset already.
        }
      }
    }

    async function cleanupActiveSessionBackend(options) {
      const o = Object.assign({ notifyHangup: true, manager: null, sessionId: null }, options || {});
      const manager = o.manager;
      const sid = idText(o.sessionId) || managerSessionId(manager);
      try {
        if (manager && !manager.stopped) {
          manager.onEnded = () => {};
          await callManager(manager, "stop", Boolean(o.notifyHangup), { immediate: true, skipOnEnded: true, skipSignalingHangup: true });
          return;
        }
        // An unscoped end could hit a newly accepted session.
        if (sid === null) return;
        await endActiveSessionWithRetry(sid, o.notifyHangup);
      } catch (_) {
        // Ending is best effort once the window is reset.
      } finally {
        if (!S.sessionManager || S.sessionManager === manager) {
          S.sessionEnding = false;
          S.sessionManager = null;
        }
        enableEndButton();
      }
    }

    function replacementRequestFor(sid) {
      return (S.pendingConnectId !== null || S.pendingSessionId !== null) && S.pendingSessionId !== sid;
    }

    function noSessionsRemain() {
      return S.initiatorSessionManagers.size === 0 && S.hostSessionManagers.size === 0 && S.hostViewers.size === 0;
    }

    function returnHomeAfterViewer() {
      S.connectWaitToken += 1;
      S.pendingSessionId = null;
      teardownSessionUi({ skipRemoteView: true });
      S.sessionManager = null;
      S.sessionEnding = false;
      enableEndButton();
      flushHomeNotice();
    }

    async function tearDownInitiatorSession(sessionId, options) {
      const sid = idText(sessionId);
      if (sid === null || S.initiatorTearDownInFlight.has(sid)) return;
      const o = Object.assign({ notifyHangup: true, closeRemoteView: true, errorMessage: null, notice: null }, options || {});
      S.initiatorTearDownInFlight.add(sid);
      try {
        const replacement = () => replacementRequestFor(sid);
        let teardownToken = S.connectWaitToken;
        const message = present(o.errorMessage) ? o.errorMessage : o.notice;
        if (present(message)) queueHomeNotice(message);
        if (S.pendingSessionId === sid) {
          S.pendingConnectId = null;
          S.pendingSessionId = null;
          S.connectWaitToken += 1;
        }
        quietly(remoteWindowCall("closeTab", sid, { closeWindowIfEmpty: false, keepLastTabUntilWindowClose: true }));
        const manager = S.initiatorSessionManagers.get(sid) || null;
        if (manager) {
          noteInitiatorSessionEnded(manager);
          manager.onEnded = () => {};
          manager.reconnecting = false;
          clearRelayClosedTimer(manager);
          const needsFinalising = !manager.stopped;
          manager.stopped = true;
          manager.connectedNotified = false;
          S.initiatorSessionManagers.delete(sid);
          renderInitiatorSessions();
          if (noSessionsRemain()) {
            if (replacement()) {
              stopActiveSessionWatch();
              finishSessionConnectionWatch();
              if (S.sessionManager === manager) S.sessionManager = null;
              if (activeSessionId() === sid) S.activeSession = null;
              updateEstablishedLayout();
            } else {
              returnHomeAfterViewer();
            }
          }
          teardownToken = S.connectWaitToken;
          if (needsFinalising) {
            callManager(manager, "releaseLocalResources");
            await endActiveSessionWithRetry(sid, o.notifyHangup);
          } else {
            try {
              await invokeTimed("end_active_session", { sendHangup: Boolean(o.notifyHangup), sessionId: sid }, L.END_SESSION_TIMEOUT_MS);
            } catch (_) {
              // Already stopped; the back end may have ended it.
            }
          }
        } else {
          if (replacement() && activeSessionId() === sid && noSessionsRemain()) {
            stopActiveSessionWatch();
            finishSessionConnectionWatch();
            if (managerSessionId(S.sessionManager) === sid) S.sessionManager = null;
            S.activeSession = null;
            updateEstablishedLayout();
          }
          teardownToken = S.connectWaitToken;
          try {
            await invokeTimed("end_active_session", { sendHangup: Boolean(o.notifyHangup), sessionId: sid }, L.END_SESSION_TIMEOUT_MS);
          } catch (_) {
            // Nothing more to do for a session without a manager.
          }
        }
        if (S.initiatorRemoteDesktopSessionId === sid) S.initiatorRemoteDesktopSessionId = null;
        const wasCurrent = (manager && S.sessionManager === manager) || activeSessionId() === sid;
        if (wasCurrent) {
          const next = firstValue(S.initiatorSessionManagers);
          S.sessionManager = next;
          if (next && isObject(next.session)) {
            S.sessionLayoutRole = "initiator";
            makeSessionActive(next.session);
            quietly(invokeTimed("set_active_viewer_session", { sessionId: sessionIdOf(next.session) }));
          } else {
            S.activeSession = null;
          }
        } else if (S.activeSession) {
          renderSessionMeta(S.activeSession);
        }
        const tabsLeft = Number(remoteWindowCall("tabCount")) || 0;
        if (S.initiatorSessionManagers.size === 0) {
          if (S.connectWaitToken !== teardownToken || replacement()) {
            traceLog("session_end", "skip", "stale initiator teardown after replacement request");
            updateEstablishedLayout();
            return;
          }
          S.connectWaitToken += 1;
          const closeToken = S.connectWaitToken;
          S.pendingSessionId = null;
          if (o.closeRemoteView || tabsLeft === 0) await closeInitiatorRemoteDesktop();
          if (S.connectWaitToken !== closeToken || replacement()) {
            traceLog("session_end", "skip", "replacement started while remote view was closing");
            updateEstablishedLayout();
            return;
          }
          if (S.hostSessionManagers.size === 0 && S.hostViewers.size === 0) {
            if (isSessionPanelVisible() || S.activeSession) returnHomeAfterViewer();
          } else {
            S.sessionLayoutRole = "target";
            const host = firstValue(S.hostSessionManagers);
            const viewer = firstValue(S.hostViewers);
            if (!S.activeSession) makeSessionActive(host && isObject(host.session) ? host.session : viewer ? viewer.session : null);
            if (!S.sessionManager && host) S.sessionManager = host;
            applySessionLayout("target");
            updateEstablishedLayout();
          }
          return;
        }
        updateEstablishedLayout();
        maintainSessionFocus({ role: "initiator" });
      } finally {
        S.initiatorTearDownInFlight.delete(sid);
      }
    }

    async function tearDownSession(options) {
      const o = Object.assign({ notifyHangup: true, manager: null, errorMessage: null, closeRemoteView: true }, options || {});
      if (present(o.errorMessage)) queueHomeNotice(o.errorMessage);
      finishSessionConnectionWatch();
      S.connectWaitToken += 1;
      const token = S.connectWaitToken;
      stopPendingSessionPoll();
      S.pendingConnectId = null;
      S.pendingSessionId = null;
      S.initiatorConnectAttempt = null;
      S.initiatorConnectInProgress = false;
      S.passwordSubmitAttempt = null;
      S.passwordSubmitInFlight = false;
      closeAllConnectOverlays();
      const target = o.manager || S.sessionManager;
      const sid = managerSessionId(target) || activeSessionId();
      const viewers = [...S.initiatorSessionManagers.values()];
      S.initiatorSessionManagers.clear();
      // Every other host session ends too: the window goes home, and a
      // session left running at the back end would have no window at all.
      const otherHostSessions = [...new Set([...S.hostSessionManagers.keys(), ...S.hostViewers.keys()])].filter((id) => id !== sid);
      // The back end is ended before the remote-view window closes: closing
      // it first can break the native video teardown.
      teardownSessionUi({ skipRemoteView: true });
      S.sessionManager = null;
      await Promise.all(
        viewers
          .filter((m) => !m.stopped)
          .map(async (m) => {
            try {
              m.onEnded = () => {};
              await callManager(m, "stop", Boolean(o.notifyHangup), { immediate: true, skipOnEnded: true, skipSignalingHangup: true });
            } catch (_) {
              // One failure never stops the others.
            }
          })
      );
      const otherEnds = otherHostSessions.map((id) => endActiveSessionWithRetry(id, o.notifyHangup));
      if ((target && !viewers.includes(target) && !target.stopped) || viewers.length === 0) {
        await cleanupActiveSessionBackend({ notifyHangup: o.notifyHangup, manager: target && !target.stopped ? target : null, sessionId: sid });
      }
      await Promise.all(otherEnds);
      S.sessionEnding = false;
      if (o.closeRemoteView) {
        if (S.connectWaitToken === token && S.pendingConnectId === null && S.pendingSessionId === null && S.initiatorSessionManagers.size === 0) {
          await closeInitiatorRemoteDesktop();
        } else {
          traceLog("session_end", "skip", "replacement owns remote view");
        }
      }
    }

    function handleEndSessionClick(event) {
      if (event) {
        event.preventDefault();
        event.stopPropagation();
      }
      if (!isSessionPanelVisible() && !S.activeSession) return Promise.resolve();
      return tearDownSession({ notifyHangup: true });
    }

    async function handleSessionEndedEvent(event) {
      const payload = isObject(event) && "payload" in event ? event.payload : event;
      const sid = eventSessionId(payload);
      traceLog("session_end", "fail", sid !== null ? "session-ended " + sid : "session-ended");
      quietly(submitSessionDebugReport(sid || activeSessionId()));
      if (sid !== null && S.initiatorTearDownInFlight.has(sid)) {
        traceLog("session_end", "skip", "owned by initiator teardown");
        return;
      }
      if ((S.pendingConnectId !== null || S.pendingSessionId !== null) && (sid === null || sid !== S.pendingSessionId)) {
        traceLog("session_end", "skip", "stale session-ended while connect pending");
        return;
      }
      if (sid !== null) {
        if (S.initiatorSessionManagers.has(sid)) {
          await tearDownInitiatorSession(sid, { notifyHangup: false, closeRemoteView: true });
          return;
        }
        const host = S.hostSessionManagers.get(sid) || null;
        if (host || S.hostViewers.has(sid)) {
          S.hostSessionManagers.delete(sid);
          if (host && !host.stopped) releaseManagerLocally(host);
          if (host && S.sessionManager === host) S.sessionManager = firstValue(S.hostSessionManagers);
          removeHostViewer(sid);
        }
        if (S.hostSessionManagers.size > 0 || S.hostViewers.size > 0) {
          const currentId = activeSessionId();
          if (currentId === null || currentId === sid || !S.hostSessionManagers.has(currentId)) {
            const current = S.sessionManager && isObject(S.sessionManager.session) ? S.sessionManager.session : null;
            const viewer = firstValue(S.hostViewers);
            makeSessionActive(current || (viewer ? viewer.session : null));
          }
          updateSessionHostView();
          return;
        }
        if (S.initiatorSessionManagers.size > 0) {
          const currentId = activeSessionId();
          if (currentId === null || currentId === sid) handPanelToViewerSessions();
          return;
        }
      } else if (S.initiatorSessionManagers.size > 0 || S.hostSessionManagers.size > 0) {
        traceLog("session_end", "skip", "empty session-ended while siblings live");
        return;
      }
      const current = S.sessionManager;
      if (current && !current.stopped) {
        current.onEnded = () => {};
        releaseManagerLocally(current);
      }
      clearHostSessionManagers();
      clearInitiatorSessionManagers({ stop: true });
      quietly(closeInitiatorRemoteDesktop());
      teardownSessionUi({ skipRemoteView: true });
      S.sessionManager = null;
      S.sessionEnding = false;
    }

    // ---- Event wiring and start-up ----

    function payloadOf(event) {
      return isObject(event) && "payload" in event ? event.payload : event;
    }

    function errorField(payload, fallback) {
      if (typeof payload === "string" && payload.trim()) return payload;
      const text = isObject(payload) ? pick(payload, "error", "message") : null;
      return present(text) ? String(text) : fallback;
    }

    function diagnosticText(eventName, payload) {
      const t = trace();
      if (t && typeof t.formatSignalingDiagnostic === "function") {
        try {
          const text = t.formatSignalingDiagnostic(eventName, payload);
          if (present(text)) return text;
        } catch (_) {
          // Falls back to the plain form.
        }
      }
      const sid = eventSessionId(payload);
      return sid !== null ? eventName + " " + sid : eventName;
    }

    function onP2pHostReady(payload) {
      const manager = resolveManagerForTransportEvent(eventSessionId(payload));
      if (!isHostManager(manager)) return;
      traceLog("lan_p2p", "ok", "host peer connected");
      if (!present(manager.mode)) manager.mode = "p2p";
      callManager(manager, "ensureRelayCapture", "p2p_host_ready", { markConnected: false, verify: true });
      if (!manager.connectedNotified) callManager(manager, "markConnected", "p2p", "p2p_host_ready");
    }

    function onP2pHostFailed(payload) {
      const error = errorField(payload, "host failed");
      traceLog("lan_p2p", "fail", error);
      const manager = resolveManagerForTransportEvent(eventSessionId(payload));
      if (!isLive(manager) || (present(manager.mode) && manager.mode !== "p2p")) return;
      manager.mode = null;
      const attempt = callManager(manager, "tryRelayFallback", "p2p_host_failed");
      if (attempt && typeof attempt.then === "function") attempt.then(undefined, (err) => traceLog("lan_p2p", "fail", errorText(err)));
    }

    function onRelayHostReady(payload) {
      const sid = eventSessionId(payload);
      const manager = resolveManagerForTransportEvent(sid);
      if (!isLive(manager) || !isHostManager(manager)) return;
      callManager(manager, "onRelayHostReady", sid !== null ? "relay_host_ready " + sid : "relay_host_ready");
    }

    function onRelayHostFailed(payload) {
      const error = errorField(payload, "host failed");
      const manager = resolveManagerForTransportEvent(eventSessionId(payload));
      if (isLive(manager) && isHostManager(manager)) callManager(manager, "onRelayHostFailed", error);
      else traceLog("relay_host", "fail", error);
    }

    function onParallelTransportActive(payload) {
      const p = isObject(payload) ? payload : {};
      const manager = resolveManagerForSession(eventSessionId(p));
      const mode = textOf(p.mode);
      if (!isLive(manager) || (mode !== "relay" && mode !== "p2p")) return;
      manager.parallelTransport = true;
      manager.parallelTransportStarted = true;
      manager.parallelCommitted = true;
      if (isViewerManager(manager)) {
        manager.relayViewerStarted = true;
        callManager(manager, "markConnected", mode, "parallel_selected");
        callManager(manager, "scheduleRelayVideoWatchdog");
      } else {
        manager.relayHostStarted = true;
        manager.relayHostBridged = true;
        callManager(manager, "markConnected", mode, "parallel_selected");
      }
      traceLog("transport_election", "ok", mode);
    }

    function onParallelTransportFailed(payload) {
      const manager = resolveManagerForSession(eventSessionId(payload));
      if (isLive(manager)) callManager(manager, "failViewerSession", errorField(payload, "The computer did not send its screen"));
    }

    function onRelayViewerFailed(payload) {
      const sid = eventSessionId(payload);
      if (sid === null) return;
      const manager = resolveManagerForTransportEvent(sid);
      if (!isLive(manager) || !isViewerManager(manager) || !managerMatchesSessionId(manager, sid)) return;
      callManager(manager, "failViewerSession", errorField(payload, "The computer did not send its screen"));
    }

    // The host's capture waits for (or got) its user's answer in the
    // desktop's sharing dialog: every hosted session's manager hears it.
    function onCapturePermissionWait(payload) {
      const waiting = isObject(payload) && payload.waiting === true;
      const managers = new Set(S.hostSessionManagers.values());
      if (isHostManager(S.sessionManager)) managers.add(S.sessionManager);
      managers.forEach((manager) => {
        if (isLive(manager)) callManager(manager, "onCapturePermissionWait", waiting);
      });
    }

    function onRelayCaptureStopped(payload) {
      const sid = eventSessionId(payload);
      const manager = sid !== null ? resolveManagerForSession(sid) : isHostManager(S.sessionManager) ? S.sessionManager : null;
      const error = errorField(payload, "Screen capture stopped");
      traceLog("screen_capture", "fail", error);
      if (isHostManager(manager)) {
        manager.relayCaptureStarted = false;
        showSessionError(error);
        // A capture that could not start ends the session at once: the
        // home screen it returns to still says why. The back end's texts
        // are sentences without their full stop.
        queueHomeNotice(/[.!?]$/.test(error) ? error : error + ".");
      }
    }

    function onRelayClosed(payload) {
      const sid = eventSessionId(payload);
      if (isBrokeredHostTransportEvent(sid)) {
        traceLog("relay_closed", "skip", "passive host mirror");
        return;
      }
      traceLog("relay_closed", "fail", sid !== null ? "relay-closed " + sid : "relay-closed event");
      if (S.initiatorConnectInProgress) {
        traceLog("relay_closed", "skip", "connect in progress");
        return;
      }
      if (S.pendingConnectId !== null || S.pendingSessionId !== null) {
        if (!remoteWindowHasLiveSessions()) quietly(ensureRemoteViewClosed());
        return;
      }
      if (sid !== null && S.initiatorTearDownInFlight.has(sid)) return;
      const manager = resolveManagerForTransportEvent(sid);
      if (!manager) {
        if (S.hostSessionManagers.size + S.initiatorSessionManagers.size > 0) return;
        quietly(tearDownSession({ notifyHangup: false, manager: S.sessionManager }));
        return;
      }
      handleManagerRelayClosed(manager);
    }

    function repairAll(reason) {
      const seen = new Set();
      for (const manager of [...S.hostSessionManagers.values(), ...S.initiatorSessionManagers.values(), S.sessionManager]) {
        if (!isLive(manager) || seen.has(manager)) continue;
        seen.add(manager);
        callManager(manager, "repairSignaling", reason);
      }
    }

    function onSignalingError(payload) {
      const sid = eventSessionId(payload);
      traceLog("signaling_lost", "fail", diagnosticText("signaling-error", payload));
      if (sid !== null && S.initiatorTearDownInFlight.has(sid)) return;
      const manager = resolveManagerForTransportEvent(sid);
      if (isLive(manager)) callManager(manager, "repairSignaling", "signaling_error");
      else if (sid === null) repairAll("signaling_error");
    }

    function onSignalingClosed(payload) {
      const sid = eventSessionId(payload);
      if (isBrokeredHostTransportEvent(sid)) {
        traceLog("signaling_lost", "skip", "passive host mirror");
        return;
      }
      if (signalingSocketWasReplaced(payload)) {
        // The close belongs to the old socket; reconnecting here would
        // replace the healthy one again without end.
        traceLog("signaling_lost", "skip", "stale socket replaced");
        const manager = resolveManagerForTransportEvent(sid);
        if (manager) callManager(manager, "handleSignalingReplaced");
        return;
      }
      traceLog("signaling_lost", "fail", diagnosticText("signaling-closed", payload));
      if (S.initiatorConnectInProgress) {
        traceLog("signaling_lost", "skip", "connect in progress");
        return;
      }
      if ((S.pendingConnectId !== null || S.pendingSessionId !== null) && (sid === null || sid !== S.pendingSessionId)) {
        traceLog("signaling_lost", "skip", "stale close while connect pending");
        return;
      }
      if (sid !== null && S.initiatorTearDownInFlight.has(sid)) return;
      const manager = resolveManagerForTransportEvent(sid);
      if (!isLive(manager)) {
        if (S.hostSessionManagers.size + S.initiatorSessionManagers.size > 0) return;
        quietly(tearDownSession({ notifyHangup: false }));
        return;
      }
      // Only the socket: the media link may be live while signaling is down.
      callManager(manager, "repairSignaling", "signaling_closed");
    }

    function onViewerPictureState(payload) {
      const p = isObject(payload) ? payload : {};
      const manager = resolveManagerForSession(eventSessionId(p));
      if (!isLive(manager)) return;
      const sequence = Number(p.sequence);
      const last = Number(manager.lastPictureTraceSequence) || 0;
      if (!Number.isInteger(sequence) || sequence <= last) return;
      manager.lastPictureTraceSequence = sequence;
      const text =
        (p.visible === true ? "picture shown" : "loading shown") +
        ": " +
        textOf(p.reason) +
        "; picture=" +
        textOf(p.picture_state) +
        "; sas=" +
        textOf(p.sas_visible);
      traceLog("viewer_picture", "info", text);
    }

    function onRemoteInputStatus(payload) {
      const p = isObject(payload) ? payload : {};
      const ok = p.ok === true;
      const text = present(p.message) ? String(p.message) : "The remote computer declined mouse and keyboard control";
      traceLog("remote_input", ok ? "ok" : "fail", text);
      if (!ok) queueHomeNotice(text);
    }

    // ---- File transfer routing ----

    function emitFileTransferEvent(event, payload) {
      return quietly(invokeTimed("emit_file_transfer_event", { event, payload }));
    }

    function liveFileManager(payload) {
      const manager = resolveFileTransferManager(payload);
      return isLive(manager) ? manager : null;
    }

    function pathTexts(paths) {
      return Array.isArray(paths) ? paths.filter((p) => typeof p === "string") : [];
    }

    // A copy request equal to the previous accepted one within the window is
    // a double click, not a second copy.
    function isDuplicateCopyRequest(kind, destDir, paths) {
      const previous = S.lastFileCopyRequest;
      const now = clock.now();
      const same =
        previous &&
        previous.kind === kind &&
        previous.destDir === destDir &&
        previous.paths.length === paths.length &&
        previous.paths.every((p, i) => p === paths[i]) &&
        now - previous.at < L.FILE_REQUEST_DEDUP_MS;
      if (same) return true;
      S.lastFileCopyRequest = { kind, destDir, paths: paths.slice(), at: now };
      return false;
    }

    async function onFileSendBatch(payload) {
      const p = isObject(payload) ? payload : {};
      const manager = liveFileManager(p);
      if (!manager) return;
      const paths = pathTexts(p.paths);
      const destDir = textOf(p.destDir);
      if (isDuplicateCopyRequest("send-batch", destDir, paths)) return;
      try {
        await manager.sendLocalPathsToRemote({ paths, destDir });
      } catch (err) {
        emitFileTransferEvent("file-transfer-error", { message: errorText(err) || "Could not start copying" });
      }
    }

    async function onFileFetch(payload) {
      const p = isObject(payload) ? payload : {};
      const requestId = p.requestId === undefined ? null : p.requestId;
      const answer = (error) => {
        emitFileTransferEvent("file-transfer-fs-result", { requestId, op: "fetch", error: error === undefined ? null : error });
        if (error) traceLog("file_fetch", "fail", error);
        else traceLog("file_fetch", "ok", "The remote computer accepted the request");
      };
      const manager = liveFileManager(p);
      if (!manager) {
        answer("There is no active connection for file transfer.");
        return;
      }
      const paths = pathTexts(p.paths);
      const destDir = textOf(p.destDir);
      if (isDuplicateCopyRequest("fetch", destDir, paths)) {
        answer("This copy request has already been sent.");
        return;
      }
      traceLog("file_fetch", "pending", "Download request sent");
      try {
        await manager.fetchRemotePathsToLocal({ paths, destDir });
        answer();
      } catch (err) {
        answer(errorText(err) || "Could not start copying");
      }
    }

    async function onFileRemoteQuery(payload, op, fallbackError) {
      const p = isObject(payload) ? payload : {};
      const manager = liveFileManager(p);
      if (!manager) return;
      const requestId = p.requestId === undefined ? null : p.requestId;
      try {
        if (op === "list") {
          const listing = await manager.requestRemoteFsList(present(p.path) ? String(p.path) : "");
          const l = isObject(listing) ? listing : {};
          emitFileTransferEvent("file-transfer-fs-result", { requestId, op, path: l.path, parent: l.parent, entries: l.entries });
        } else {
          const roots = await manager.requestRemoteFsRoots();
          emitFileTransferEvent("file-transfer-fs-result", { requestId, op, roots });
        }
      } catch (err) {
        emitFileTransferEvent("file-transfer-fs-result", { requestId, op, error: errorText(err) || fallbackError });
      }
    }

    async function onFileLocalQuery(payload, kind) {
      const p = isObject(payload) ? payload : {};
      const requestId = p.requestId === undefined ? null : p.requestId;
      const table = {
        list: { command: "file_transfer_list_dir", op: "local-list", error: "local_list_failed", args: { path: present(p.path) ? String(p.path) : null } },
        roots: { command: "file_transfer_local_roots", op: "local-roots", error: "local_roots_failed", args: {}, field: "roots" },
        walk: { command: "file_transfer_walk_paths", op: "local-walk", error: "local_walk_failed", args: { paths: pathTexts(p.paths) }, field: "files" },
      }[kind];
      try {
        const result = await invokeTimed(table.command, table.args);
        let fields;
        if (table.field) fields = { [table.field]: isObject(result) && result[table.field] !== undefined ? result[table.field] : result };
        else fields = isObject(result) ? result : {};
        emitFileTransferEvent("file-transfer-fs-result", Object.assign({}, fields, { requestId, op: table.op }));
      } catch (err) {
        emitFileTransferEvent("file-transfer-fs-result", { requestId, op: table.op, error: errorText(err) || table.error });
      }
    }

    function onFileChunk(payload) {
      const parsed = parseFileTransferChunkEvent(payload);
      if (!parsed.bytes) return;
      const manager = liveFileManager(parsed.sessionId !== null ? { session_id: parsed.sessionId } : null);
      if (manager) callManager(manager, "handleRelayFileChunk", parsed.bytes);
    }

    function onFileWindowClosed(payload) {
      const manager = liveFileManager(payload);
      if (isViewerManager(manager)) callManager(manager, "notifyFileTransferWindowClosed");
    }

    function withManager(method, transform) {
      return (payload) => {
        const manager = liveFileManager(payload);
        if (manager) callManager(manager, method, transform ? transform(payload) : payload);
      };
    }

    const EVENT_HANDLERS = {
      "device-updated": (payload) => {
        let view = normalizeView(payload);
        if (!view) return;
        if (pairingPending()) view = viewWithoutPairing(view);
        handleDeviceUpdated(view);
      },
      "signaling-message": (payload, event) => dispatchSignalingMessage(payload === undefined ? event : payload),
      "signaling-connected": (payload) => {
        const role = isObject(payload) ? payload.role : null;
        const t = trace();
        let text = "";
        if (t && typeof t.formatRole === "function") {
          try {
            text = t.formatRole(role);
          } catch (_) {
            text = "";
          }
        }
        traceLog("signaling_ws", "ok", text || textOf(role));
      },
      "session-crypto-ready": (payload) => handleSessionCryptoReady(payload),
      "p2p-host-ready": onP2pHostReady,
      "p2p-host-failed": onP2pHostFailed,
      "relay-host-ready": onRelayHostReady,
      "relay-host-failed": onRelayHostFailed,
      "parallel-transport-active": onParallelTransportActive,
      "parallel-transport-failed": onParallelTransportFailed,
      "relay-viewer-failed": onRelayViewerFailed,
      "relay-closed": onRelayClosed,
      "signaling-error": onSignalingError,
      "signaling-closed": onSignalingClosed,
      "relay-capture-stopped": onRelayCaptureStopped,
      "capture-permission-wait": onCapturePermissionWait,
      "viewer-frame-ready": handleViewerFrameReady,
      "parallel-frame-ready": handleParallelFrameReady,
      "relay-native-frame": handleRelayNativeFrame,
      "viewer-picture-state": onViewerPictureState,
      "remote-view-presented": () => quietly(resumeMinimizeAfterRemoteView()),
      "remote-view-closing": () => quietly(handleRemoteViewClosing()),
      "remote-view-closed": handleRemoteViewClosed,
      "remote-view-new-tab": () => quietly(focusAppWindow()),
      "remote-view-activate-tab": handleRemoteViewActivateTab,
      "remote-view-close-tab": (payload) => quietly(handleRemoteViewCloseTab(payload)),
      "remote-view-input": handleRemoteViewInput,
      "remote-input-status": onRemoteInputStatus,
      "session-ended": (payload) => quietly(handleSessionEndedEvent({ payload })),
      "relay-background-thumbnail": noteRecentBackgroundThumbnail,
      "file-transfer-ui-cancel": (payload) => {
        const manager = liveFileManager(payload);
        if (manager && isObject(payload) && present(payload.id)) callManager(manager, "cancelFileTransfer", payload.id);
      },
      "file-transfer-ui-send-batch": (payload) => quietly(onFileSendBatch(payload)),
      "file-transfer-ui-fs-fetch": (payload) => quietly(onFileFetch(payload)),
      "file-transfer-ui-fs-list": (payload) => quietly(onFileRemoteQuery(payload, "list", "fs_list_failed")),
      "file-transfer-ui-fs-roots": (payload) => quietly(onFileRemoteQuery(payload, "roots", "fs_roots_failed")),
      "file-transfer-ui-local-list": (payload) => quietly(onFileLocalQuery(payload, "list")),
      "file-transfer-ui-local-roots": (payload) => quietly(onFileLocalQuery(payload, "roots")),
      "file-transfer-ui-local-walk": (payload) => quietly(onFileLocalQuery(payload, "walk")),
      "file-transfer-window-closed": onFileWindowClosed,
      "file-transfer-meta": withManager("handleRelayFileMeta", unwrapFileTransferMetaPayload),
      "file-transfer-ack": withManager("handleRelayFileMeta", unwrapFileTransferMetaPayload),
      "file-transfer-done": withManager("handleRelayFileMeta", unwrapFileTransferMetaPayload),
      "file-transfer-cancel": withManager("handleRelayFileMeta", unwrapFileTransferMetaPayload),
      "file-transfer-chunk": onFileChunk,
      "file-transfer-native-progress": withManager("handleNativeFileProgress"),
      "file-transfer-native-error": withManager("handleNativeFileError"),
    };

    const INCOMING_HANDLERS = {
      "incoming-session": (payload) => handleIncomingSessionEvent({ payload }),
      "incoming-session-cleared": (payload) => handleIncomingSessionClearedEvent({ payload }),
      "target-session-ready": (payload) => quietly(handleTargetSessionReadyEvent({ payload })),
      "brokered-host-session": (payload) => handleBrokeredHostSessionEvent({ payload }),
    };

    function registerTable(table) {
      const registrations = [];
      for (const name of Object.keys(table)) {
        const handler = table[name];
        registrations.push(
          listen(name, (event) => {
            try {
              handler(payloadOf(event), event);
            } catch (err) {
              warn("Kavlud event handler failed:", name, errorText(err));
            }
          }).catch(() => {})
        );
      }
      return Promise.all(registrations);
    }

    function registerEventListeners() {
      return registerTable(EVENT_HANDLERS);
    }

    let incomingListenersRegistered = false;
    function registerIncomingListeners() {
      if (incomingListenersRegistered) return Promise.resolve();
      incomingListenersRegistered = true;
      return registerTable(INCOMING_HANDLERS);
    }

    function configureLinuxRelayVideoDecoder() {
      if (textOf(win.__KAVLUD_PLATFORM__).toLowerCase() !== "linux") return Promise.resolve();
      return invokeTimed("set_linux_webview_vp9_enabled", { enabled: false });
    }

    function on(el, event, handler) {
      if (el) el.addEventListener(event, handler);
    }

    function bindPageListeners() {
      const input = els["connect-input"];
      on(input, "input", handleConnectInput);
      on(input, "keydown", (event) => {
        if (event.key === "Enter" && els["btn-connect"] && !els["btn-connect"].disabled) {
          event.preventDefault();
          els["btn-connect"].click();
        }
      });
      on(els["btn-connect"], "click", (event) => {
        event.preventDefault();
        quietly(initiateConnectToTarget(connectInputDigits().slice(0, 9)));
      });
      const password = els["password-input"];
      on(password, "input", updatePasswordConfirm);
      on(password, "keydown", (event) => {
        const confirm = els["btn-confirm-password"];
        if (event.key === "Enter" && confirm && !confirm.disabled) {
          event.preventDefault();
          confirm.click();
        }
      });
      on(els["btn-confirm-password"], "click", (event) => {
        event.preventDefault();
        quietly(submitPassword());
      });
      on($("btn-close-password"), "click", (event) => {
        event.preventDefault();
        quietly(closePasswordPrompt());
      });
      on(els["btn-cancel-connect"], "click", (event) => {
        event.preventDefault();
        quietly(cancelPendingConnect());
      });
      on(els["btn-copy-id"], "click", (event) => {
        event.preventDefault();
        quietly(copyKavludId());
      });
      on(els["btn-rotate-pairing"], "click", (event) => {
        event.preventDefault();
        quietly(rotatePairingCode());
      });
      on(els["btn-recents"], "click", (event) => {
        event.preventDefault();
        event.stopPropagation();
        if (isRecentsOpen()) closeRecentsPopover();
        else quietly(openRecentsPopover());
      });
      on(els["recents-popover"], "click", (event) => event.stopPropagation());
      bindRecentsGrid();
      on($("btn-settings"), "click", (event) => {
        event.preventDefault();
        openSettings();
      });
      on($("btn-close-settings"), "click", (event) => {
        event.preventDefault();
        closeSettings();
      });
      on($("btn-save-settings"), "click", (event) => {
        event.preventDefault();
        quietly(saveSettings());
      });
      on(els["settings-unattended-enabled"], "change", updateUnattendedSettingsUi);
      on(els["settings-unattended-password"], "keydown", (event) => {
        if (event.key === "Enter" && !S.settingsSaveInFlight) {
          event.preventDefault();
          quietly(saveSettings());
        }
      });
      on(els["btn-accept"], "click", (event) => {
        event.preventDefault();
        quietly(acceptIncomingSession());
      });
      on($("btn-decline"), "click", (event) => {
        event.preventDefault();
        declineIncomingSession();
      });
      bindPermissionListClicks();
      on(els["btn-permissions-show"], "click", (event) => {
        event.preventDefault();
        const missing = S.permissionsCache ? S.permissionsCache.items.find((item) => !item.granted) : null;
        if (missing) quietly(openPermissionSettings(missing.kind));
      });
      on(els["btn-permissions-dismiss"], "click", (event) => {
        event.preventDefault();
        S.permissionsStartupDismissed = true;
        updatePermissionUiState();
      });
      on(els["btn-end-session"], "click", (event) => quietly(handleEndSessionClick(event)));
      on(els["session-status"], "click", (event) => {
        event.preventDefault();
        toggleSessionDiagnostics();
      });
      doc.addEventListener("keydown", (event) => {
        if (event.key !== "Escape") return;
        if (isRecentsOpen()) {
          closeRecentsPopover();
          return;
        }
        if (isSessionPanelVisible() && els["btn-end-session"]) {
          event.preventDefault();
          els["btn-end-session"].click();
        }
      });
      doc.addEventListener("click", () => {
        if (isRecentsOpen()) closeRecentsPopover();
      });
      win.addEventListener("focus", () => {
        if (!isSessionPanelVisible()) return;
        quietly(syncMainWindowAlwaysOnTop());
        maintainSessionFocus();
      });
      doc.addEventListener("visibilitychange", () => {
        if (!pageVisible() || !isSessionPanelVisible()) return;
        quietly(syncMainWindowAlwaysOnTop());
        if (pageFocused()) maintainSessionFocus();
      });
      const drag = doc.querySelector(".titlebar-drag");
      on(drag, "mousedown", (event) => {
        if (event.button !== 0) return;
        quietly(windowOp("startDragging"));
      });
      on(drag, "selectstart", (event) => event.preventDefault());
      win.addEventListener("kavlud-boot", () => {
        quietly(applyBootView(win.__KAVLUD_BOOT__));
        quietly(runStartupPermissionCheck());
      });
    }

    function hideStartupLoader() {
      callHook("__KAVLUD_HIDE_STARTUP_LOADER__");
    }

    async function fetchFirstView() {
      const boot = normalizeView(win.__KAVLUD_BOOT__);
      try {
        let view;
        if (win.__KAVLUD_BOOTSTRAP_DONE__ === true && boot && boot.online) {
          view = normalizeView(await invokeTimed("get_app_state", {}, L.STARTUP_STATE_TIMEOUT_MS));
        } else {
          view = normalizeView(await invokeTimed("bootstrap", {}, L.STARTUP_BOOTSTRAP_TIMEOUT_MS));
          if (view && view.online) win.__KAVLUD_BOOTSTRAP_DONE__ = true;
        }
        if (view) handleDeviceUpdated(view);
      } catch (_) {
        try {
          const view = normalizeView(await invokeTimed("get_app_state", {}, L.STARTUP_STATE_TIMEOUT_MS));
          if (view) handleDeviceUpdated(view);
        } catch (_) {
          // The boot script keeps its status cycle running.
        }
      }
    }

    async function main() {
      try {
        teardownSessionUi();
        S.sessionEnding = false;
        clearConnectNotice();
        clearPasswordError();
        win.__KAVLUD_APP_READY__ = true;
        win.__KAVLUD_PAIRING_PENDING__ = false;
        win.__KAVLUD_COPY_TRACE__ = (text) => invokeTimed("copy_to_clipboard", { text: textOf(text) });
        const t = trace();
        if (t) {
          // Start from an empty log: the reset above wrote to it.
          if (typeof t.clear === "function") t.clear();
          if (typeof t.init === "function") t.init();
        }
        const panel = metrics();
        if (panel && typeof panel.init === "function") panel.init();
        if (win.__KAVLUD_BOOT__) await applyBootView(win.__KAVLUD_BOOT__);
        await waitForBridge();
        try {
          await configureLinuxRelayVideoDecoder();
        } catch (_) {
          // The web view keeps its default.
        }
        wireInputClear(els["connect-input"]);
        wireInputClear(els["password-input"]);
        wireInputClear(els["settings-unattended-password"]);
        updateConnectButton();
        await registerEventListeners();
        quietly(refreshRecentConnections());
        if (win.__KAVLUD_BOOT__) await applyBootView(win.__KAVLUD_BOOT__);
        await fetchFirstView();
        quietly(runStartupPermissionCheck());
        startAppUpdateChecks();
        if (S.state && S.state.online) markConnectionOnline();
        else startNetworkProbe();
        hideStartupLoader();
      } catch (_) {
        stopNetworkProbe();
        stopAppUpdateChecks();
        hideStartupLoader();
      }
    }

    function start() {
      win.__KAVLUD_AFTER_SERVER_OFFLINE__ = startNetworkProbe;
      win.__KAVLUD_HANDLE_BOOTSTRAP__ = (raw) => {
        const view = normalizeView(raw);
        if (view) handleDeviceUpdated(view);
      };
      bindPageListeners();
      // The prompt listeners do not wait for the start-up below.
      waitForBridge().then(registerIncomingListeners, () => {});
      // A deferred script runs once the page is parsed; only a script run
      // while the page is still loading waits for the rest of it.
      const run = () => quietly(main());
      if (doc.readyState === "loading") doc.addEventListener("DOMContentLoaded", run, { once: true });
      else run();
    }

    return {
      S,
      els,
      limits: L,
      start,
      main,
      // bridge
      getBridge,
      invoke,
      invokeTimed,
      listen,
      waitForBridge,
      getCurrentWindow,
      // roles and messages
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
      // permissions
      isMacOsPlatform,
      runStartupPermissionCheck,
      refreshSystemPermissions,
      startPermissionPolling,
      stopPermissionPolling,
      ensureMacosUnattendedPermissionsBeforeSave,
      // layout
      isSessionPanelVisible,
      isSessionUiActive,
      applyTargetSurfaceLayout,
      clearTargetSurfaceLayout,
      applySessionLayout,
      presentSessionUi,
      maintainSessionFocus,
      isInitiatorOutgoingActive,
      updateInitiatorOutgoingLayout,
      updateEstablishedLayout,
      updateSessionHostView,
      shouldUseExternalRemoteWindow,
      shouldDeferSessionMinimize,
      minimizeAppWindow,
      resumeMinimizeAfterRemoteView,
      // lists
      upsertHostViewer,
      removeHostViewer,
      clearHostViewers,
      renderHostViewers,
      renderInitiatorSessions,
      toggleHostViewerControl,
      kickHostViewer,
      // watches
      isManagerLinkEstablished,
      isSessionLinkEstablished,
      beginSessionConnectionWatch,
      finishSessionConnectionWatch,
      checkSessionConnectionTimeout,
      noteSessionConnected,
      noteInitiatorSessionEnded,
      noteSessionDisconnected,
      startActiveSessionWatch,
      stopActiveSessionWatch,
      watchActiveSessionStatus,
      // managers and routing
      ensureSessionManager,
      ensureHostSessionManager,
      ensureInitiatorSessionManager,
      clearHostSessionManagers,
      clearInitiatorSessionManagers,
      kindOf,
      sessionIdsForManager,
      resolveManagerForSession,
      managerMatchesSessionId,
      resolveManagerForTransportEvent,
      resolveFileTransferManager,
      pauseSignalingDrain,
      drainSignalingBuffer,
      discardSignalingForSession,
      bufferedSignalingCount,
      dispatchSignalingMessage,
      isBrokeredHostTransportEvent,
      mirrorSupersededHostTransport,
      handleManagerRelayClosed,
      // connect
      startPendingSessionPoll,
      stopPendingSessionPoll,
      completeInitiatorConnect,
      isConnectBusyError,
      renderIncomingPairingCode,
      resetIncomingSessionState,
      shouldIgnoreIncomingOverlay,
      isPendingIncomingPrompt,
      answerSessionRequest,
      // remote desktop
      openInitiatorRemoteDesktop,
      ensureRemoteViewClosed,
      closeInitiatorRemoteDesktop,
      resetInlineRemotePanel,
      hideRemoteView,
      // device card
      renderState,
      handleDeviceUpdated,
      markConnectionOnline,
      markConnectionOffline,
      startNetworkProbe,
      stopNetworkProbe,
      applyBootView,
      getKavludIdDigits,
      renderPairingCode,
      clearPairingState,
      rotatePairingCode,
      copyKavludId,
      rememberLastConnectTargetId,
      restoreLastConnectTargetInput,
      clearConnectTargetInput,
      wireInputClear,
      updateConnectButton,
      // recents
      openRecentsPopover,
      closeRecentsPopover,
      isRecentsOpen,
      refreshRecentConnections,
      renderRecentConnections,
      attachRecentConnectionStatuses,
      removeRecentConnection,
      beginRenameRecentConnection,
      wakeRecentConnection,
      applyRecentConnectionTarget,
      rememberRecentSuccessfulConnection,
      noteRecentBackgroundThumbnail,
      clearPendingRecentBackground,
      waitForRecentBackgroundThumbnail,
      // incoming
      handleIncomingSessionEvent,
      acceptIncomingSession,
      declineIncomingSession,
      handleIncomingSessionClearedEvent,
      handleTargetSessionReadyEvent,
      handleBrokeredHostSessionEvent,
      // updates
      startAppUpdateChecks,
      stopAppUpdateChecks,
      checkForAppUpdate,
      setFooterUpdateHint,
      maybeShowUpdateOffer,
      canPresentUpdateOffer,
      closeUpdateOffer,
      postponeUpdateReminder,
      updateReminderIsDue,
      installAppUpdate,
      // outgoing
      initiateConnectToTarget,
      waitForTargetReady,
      openPasswordOverlay,
      closePasswordOverlay,
      showPasswordError,
      clearPasswordError,
      openConnectingOverlay,
      closeConnectingOverlay,
      hideConnectingOverlay,
      closeAllConnectOverlays,
      cancelPendingConnect,
      resetPendingConnect,
      submitPassword,
      remoteWindowHasLiveSessions,
      hasInitiatorConnectionToTarget,
      // verification code
      shouldShowSessionSas,
      sessionSkipsSasOnHost,
      showSessionSasForSession,
      hideSessionSas,
      expireSessionSas,
      showInitiatorSasOverlay,
      dismissInitiatorSasOverlay,
      syncSessionSasCaptureMask,
      setMainWindowAlwaysOnTop,
      syncMainWindowAlwaysOnTop,
      raiseMainWindowForIncoming,
      setIncomingOverlayVisible,
      handleSessionCryptoReady,
      // settings
      isSettingsOpen,
      openSettings,
      closeSettings,
      saveSettings,
      resetUnattendedSettingsUi,
      updateUnattendedSettingsUi,
      // teardown
      showSession,
      teardownSessionUi,
      cleanupActiveSessionBackend,
      tearDownInitiatorSession,
      tearDownSession,
      handleEndSessionClick,
      handleSessionEndedEvent,
      // events
      registerEventListeners,
      registerIncomingListeners,
      configureLinuxRelayVideoDecoder,
      EVENT_HANDLERS,
      INCOMING_HANDLERS,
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
    isUserSentence,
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
    createController({ window: window, document: window.document }).start();
  }
})();
