// Main window: the constants, time limits and pure helpers that every part of the controller shares.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  // A copy of the view without its one-time password.
  const viewWithoutPairing = Module.kit("pairing").withoutPairing;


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


  const common = { arguments, BRIDGE_GLOBAL, BRIDGE_UNAVAILABLE, WINDOW_UNAVAILABLE, LIMITS,
    SIGNALING_BUFFER_PER_SESSION, SIGNALING_BUFFER_SESSIONS, SETUP_EVENTS_MAX, COPY_ID_LABEL, PAIRING_EMPTY, ID_EMPTY,
    ID_GROUP_SEP, GENERIC_CONNECT_ERROR, GENERIC_ERROR, SESSION_CONNECT_FAILED_MESSAGE, TARGET_OFFLINE_MESSAGE,
    RELAY_RECONNECT_FAILED_MESSAGE, CAPTURE_FAILED_MESSAGE, BUSY_CONNECT_ERROR, TERMINAL_CONNECT_STATUSES,
    CODE_SHOWN_SUPERSEDES, READY_TO_JOIN_STATUSES, MOBILE_PLATFORMS, UPDATE_REMINDER_KEY, RECENT_THUMBNAIL_MAX_BYTES,
    END_REASON_TRACE_CHARS, USER_ERROR_MAX_CHARS, TARGET_SURFACE_HOME, ROOT_SESSION_CLASSES,
    UNATTENDED_REQUIRED_PERMISSIONS, isObject, present, digitsOf, textOf, idText, errorText, pick, normalizeView,
    viewHasDevice, viewWithoutPairing, PROGRESS_STATUSES, STATUS_WORDS, translateStatus, formatComputerLabel,
    isUserSentence, formatUserError, stageSuffix, terminalConnectNoticeMessage, terminalSessionNoticeMessage,
    isTerminalStatus, sessionReadyToJoin, isInitiatorSessionReady, autoJoinRetryDelay, peerPlatform, isMobileHostPeer,
    isBrowserHostPeer, formatKavludId, formatPairingCode, formatConnectTargetInput, formatSessionSas, oneLine,
    normalizeSignalingEvent, eventSessionId, sessionIdsOfSession, unwrapFileTransferMetaPayload, decodeBase64,
    relayVideoPayloadBytes, utf8Decode, parseFileTransferChunkEvent, signalingSocketWasReplaced, viewerCanControl,
    normalizePermissionsOverview, updateReminderDueAt, updateDownloadPercent };

  Module.publish(typeof module === "object" ? module : null, common, (win) => {
    win.KavludMain = { common, parts: {} };
  });
})();
