// The session manager's time limits, texts and pure helpers, which its parts share.
//
// Publishes KavludSessionCommon; node gets the same object.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const { finiteNumber } = Module.kit("text");

  // Every wait of the manager, in milliseconds. Tests shorten or replace
  // them through the `limits` object of the constructor's `env`.
  const LIMITS = {
    P2P_TIMEOUT_MS: 12000,
    MEDIA_TIMEOUT_MS: 12000,
    SESSION_CONNECT_TIMEOUT_MS: 30000,
    SESSION_REQUEST_INTERVAL_MS: 1000,
    CRYPTO_TIMEOUT_MS: 30000,
    LAN_P2P_RELAY_GRACE_MS: 2000,
    LAN_P2P_PEER_TIMEOUT_MS: 10000,
    LAN_P2P_CANDIDATE_RETRY_MS: 750,
    LAN_P2P_CHECK_MS: 200,
    LAN_P2P_REDIAL_DELAY_MS: 200,
    RELAY_HEALTH_POLL_MS: 2000,
    STALE_FRAME_MS: 8000,
    FIRST_VIDEO_FRAME_TIMEOUT_MS: 22000,
    FIRST_VIDEO_RECOVERY_DELAY_MS: 3000,
    CAPTURE_STARTUP_GRACE_MS: 180000,
    VIDEO_LANE_RECOVERY_GRACE_MS: 4000,
    PRESENT_LAG_KEYFRAME_MS: 8000,
    TARGET_RECONNECT_DEADLINE_MS: 30000,
    INITIATOR_RECONNECT_DEADLINE_MS: 120000,
    RECONNECT_FIRST_DELAY_MS: 500,
    PEER_RECONNECT_FIRST_DELAY_MS: 1500,
    RECONNECT_MAX_DELAY_MS: 30000,
    TARGET_RELAY_PEER_WAIT_MS: 45000,
    RELAY_RECONNECT_STABLE_MS: 90000,
    MIN_RELAY_RECONNECT_INTERVAL_MS: 3000,
    RELAY_RECONNECT_COOLDOWN_MS: 2000,
    SIGNALING_REPAIR_RETRY_MS: 2000,
    PEER_HANGUP_POLL_MS: 200,
    FILE_ACK_TIMEOUT_MS: 30000,
    FILE_ACK_INTERVAL_MS: 50,
    FILE_ACK_POLL_MS: 5,
    FILE_READY_TIMEOUT_MS: 30000,
    FILE_READY_POLL_MS: 20,
    FS_REQUEST_TIMEOUT_MS: 20000,
    FS_WALK_TIMEOUT_MS: 60000,
  };

  const MAX_RELAY_RECONNECT_CYCLES = 10;
  const MAX_TARGET_RELAY_RECONNECT_CYCLES = 3;
  const MAX_TARGET_RECONNECT_ATTEMPTS = 6;
  const MAX_INITIATOR_RECONNECT_ATTEMPTS = 12;
  const PEER_HANGUP_MAX_POLLS = 5;
  const RECONNECT_DELAY_GROWTH = 1.5;
  const CLIPBOARD_MAX_TEXT = 256 * 1024;

  // The back end dials at most this many LAN addresses of one offer.
  const MAX_LAN_CANDIDATES = 16;

  const FILE_CHUNK_SIZE = 64 * 1024;
  const FILE_SEND_WINDOW = 32 * 1024 * 1024;
  const FILE_ACK_STRIDE = 1024 * 1024;
  const MAX_PENDING_CHUNKS_PER_ID = 1024;
  // The sender keeps at most one window unacknowledged, so no more than that
  // can arrive ahead of a gap; a peer that sends more is not followed.
  const MAX_HELD_CHUNK_BYTES = FILE_SEND_WINDOW + FILE_CHUNK_SIZE;
  // Bytes of a chunk frame besides the id: its u16 length and u64 offset.
  const CHUNK_HEADER_BYTES = 10;
  const MAX_CHOSEN_DESTINATIONS = 32;

  const TERMINAL_SESSION_ERROR_PREFIX = "KAVLUD_SESSION_TERMINAL:";
  const TERMINAL_POLL_STATUSES = ["ended", "failed", "rejected"];
  const NATIVE_PLATFORMS = ["macos", "windows", "linux"];
  const DISPLAY_PREFERENCE_KEY = "kavlud.viewerDisplayByTarget";
  const CRYPTO_READY_EVENT = "kavlud-session-crypto-ready";

  const TEXT = {
    sessionEnded: "Session ended",
    keyExchange: "The computer did not complete key exchange. Connect again.",
    connectFailed: "Could not establish a connection. Try again.",
    listenerNoAddress: "P2P listener did not return an address",
    relaySessionNotFound: "Could not reconnect: the relay session was not found. Connect again.",
    noNativeCapture: "Native screen capture is unavailable on this platform.",
    fileChannelNotReady: "The file transfer channel is not ready.",
    fsTimeout: "The remote file system did not respond in time.",
    fileAccessNotAllowed: "The remote computer has not allowed access to its files.",
    nothingToCopy: "Nothing to copy.",
    noRemoteFiles: "There are no remote files to copy.",
    noLocalFiles: "No files to copy.",
    readRemoteFailed: "Could not read remote files",
    readLocalFailed: "Could not read local files",
    sendFileFailed: "Could not send the file",
    startCopyFailed: "Could not start copying",
    remoteStartCopyFailed: "Could not start copying on the remote computer",
    notReady: "The remote computer did not become ready to receive the file",
    streamFailed: "Send failed",
    ackTimeout: "File transfer confirmation timed out",
    prepareFailed: "Could not start receiving",
    writeFailed: "Could not write the file",
    nativeWriteFailed: "Could not write the incoming file",
    saveFailed: "Could not save the file",
    transferCanceled: "Transfer canceled.",
  };

  // Reasons of the transport reconnect that only concern signaling, and
  // those that must bring the relay up again.
  const SIGNALING_REASONS = ["signaling_closed", "signaling_error", "signaling_retry"];
  const FORCE_RELAY_REASONS = [
    "relay_closed",
    "relay_host_failed",
    "relay_retry",
    "peer_reconnect",
    "video_stale",
    "decode_stalled",
    "decode_errors",
    "relay_stale",
  ];

  // Control message types and the file-transfer frame they travel in.
  const FILE_FRAME_WORDS = {
    "file-ack": "ack",
    "file-done": "done",
    "file-cancel": "cancel",
    "file-reject": "cancel",
  };

  // ---- Small pure helpers ----

  function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  function present(value) {
    return value !== undefined && value !== null;
  }

  function pick(obj, a, b) {
    if (!isObject(obj)) return undefined;
    if (present(obj[a])) return obj[a];
    return obj[b];
  }

  function lowerText(value) {
    return typeof value === "string" ? value.trim().toLowerCase() : "";
  }

  function nonEmptyText(value) {
    return typeof value === "string" && value !== "" ? value : null;
  }

  function countOf(value) {
    const n = finiteNumber(value);
    return n === null ? 0 : n;
  }

  function contains(list, value) {
    return list.indexOf(value) !== -1;
  }

  function errorText(error) {
    if (error === null || error === undefined) return "";
    if (typeof error === "string") return error;
    if (typeof error.message === "string") return error.message;
    try {
      return String(error);
    } catch (_) {
      return "";
    }
  }

  // Bridge rejections are texts; errors become objects once, so that a
  // failure reaches `onError` only once however many layers re-raise it.
  function toError(error) {
    if (error instanceof Error) return error;
    return new Error(errorText(error));
  }

  // The user message of the back end's terminal-session error, or null when
  // the text is no such error.
  function terminalSessionMessage(error) {
    const text = errorText(error);
    const at = text.indexOf(TERMINAL_SESSION_ERROR_PREFIX);
    if (at === -1) return null;
    return text.slice(at + TERMINAL_SESSION_ERROR_PREFIX.length).trim();
  }

  function utf8Bytes(text) {
    return new TextEncoder().encode(text);
  }

  function bytesToBase64(bytes) {
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  function base64OfJson(value) {
    return bytesToBase64(utf8Bytes(JSON.stringify(value)));
  }

  function asBytes(value) {
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    if (Array.isArray(value)) return Uint8Array.from(value);
    return null;
  }

  // A file chunk frame: u16 big-endian id length, the id in UTF-8, u64
  // big-endian offset, then the data.
  function encodeFileChunk(id, offset, data) {
    const idBytes = utf8Bytes(String(id));
    if (idBytes.length === 0 || idBytes.length > 0xffff) throw new Error("Invalid file transfer id");
    if (!Number.isSafeInteger(offset) || offset < 0) throw new Error("Invalid file offset");
    const body = asBytes(data) || new Uint8Array(0);
    const frame = new Uint8Array(CHUNK_HEADER_BYTES + idBytes.length + body.length);
    frame[0] = idBytes.length >> 8;
    frame[1] = idBytes.length & 0xff;
    frame.set(idBytes, 2);
    const view = new DataView(frame.buffer);
    view.setUint32(2 + idBytes.length, Math.floor(offset / 0x100000000));
    view.setUint32(6 + idBytes.length, offset % 0x100000000);
    frame.set(body, CHUNK_HEADER_BYTES + idBytes.length);
    return frame;
  }

  // The chunk in a frame, or null unless the frame holds its whole header,
  // a non-empty UTF-8 id and an offset that a number holds exactly.
  function parseFileChunk(input) {
    const bytes = asBytes(input);
    if (!bytes || bytes.length < CHUNK_HEADER_BYTES) return null;
    const idLength = (bytes[0] << 8) | bytes[1];
    if (idLength === 0 || bytes.length < idLength + CHUNK_HEADER_BYTES) return null;
    let id;
    try {
      id = new TextDecoder("utf-8", { fatal: true }).decode(bytes.subarray(2, 2 + idLength));
    } catch (_) {
      return null;
    }
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const high = view.getUint32(2 + idLength);
    const low = view.getUint32(6 + idLength);
    const offset = high * 0x100000000 + low;
    if (!Number.isSafeInteger(offset)) return null;
    return { id: id, offset: offset, data: bytes.subarray(CHUNK_HEADER_BYTES + idLength) };
  }

  // A dotted-quad IPv4 literal (four decimal parts, no leading zeros) in
  // the private, link-local or loopback ranges: the only addresses a LAN
  // offer may make this computer dial. No name is ever looked up.
  function isDialableLanAddress(text) {
    if (typeof text !== "string" || text.length === 0 || text.length > 15) return false;
    const parts = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(text);
    if (!parts) return false;
    const octets = [];
    for (let i = 1; i <= 4; i++) {
      if (parts[i].length > 1 && parts[i][0] === "0") return false;
      const n = Number(parts[i]);
      if (n > 255) return false;
      octets.push(n);
    }
    const a = octets[0];
    const b = octets[1];
    if (a === 10 || a === 127) return true;
    if (a === 172 && b >= 16 && b <= 31) return true;
    if (a === 192 && b === 168) return true;
    return a === 169 && b === 254;
  }

  // The host's LAN candidates: {port, addresses, refused} with the
  // dialable trimmed addresses in their order, at most 16; null for a bad
  // port or when no address is left.
  function readP2pCandidates(payload) {
    if (!isObject(payload)) return null;
    const port = pick(payload, "port", "Port");
    const list = pick(payload, "addresses", "Addresses");
    if (!Number.isInteger(port) || port < 1 || port > 65535 || !Array.isArray(list)) return null;
    const addresses = [];
    let refused = 0;
    list.forEach(function (entry) {
      const host = typeof entry === "string" ? entry.trim() : "";
      if (host === "") return;
      if (!isDialableLanAddress(host)) {
        refused++;
        return;
      }
      if (addresses.length < MAX_LAN_CANDIDATES) addresses.push(host);
    });
    if (addresses.length === 0) return null;
    return { port: port, addresses: addresses, refused: refused };
  }

  function peerOf(session, key) {
    return isObject(session) && isObject(session[key]) ? session[key] : {};
  }

  // Why an initiator can only use the relay ("mobile_initiator",
  // "web_initiator"), or null.
  function relayOnlyInitiatorReason(session) {
    const peer = peerOf(session, "initiator");
    const platform = lowerText(peer.platform);
    if (platform === "android" || platform === "ios" || platform === "ipados") return "mobile_initiator";
    const name = lowerText(peer.name);
    if (platform === "web" || lowerText(peer.hostname) === "dodudod") return "web_initiator";
    if (name.indexOf("web-viewer") !== -1 || name.indexOf("web viewer") !== -1) return "web_initiator";
    return null;
  }

  function isNativeInitiator(session) {
    return contains(NATIVE_PLATFORMS, lowerText(peerOf(session, "initiator").platform));
  }

  function isBrowserHostTarget(session) {
    const peer = peerOf(session, "target");
    return lowerText(peer.platform) === "web" && lowerText(peer.hostname) === "browser-host";
  }

  function relayFallbackRecord(session) {
    if (!isObject(session)) return null;
    const record = pick(session, "relay_fallback", "relayFallback");
    return isObject(record) ? record : null;
  }

  // The "relay_fallback" signaling payload from the session's fallback
  // relay record. Only the endpoint travels; a join token never does.
  function relayFallbackPayload(session, record) {
    let sessionId = pick(record, "relay_session_id", "session_id");
    if (!present(sessionId)) sessionId = session.id;
    const host = pick(record, "relay_tcp_host", "tcp_host");
    const port = pick(record, "relay_tcp_port", "tcp_port");
    return {
      relay_session_id: present(sessionId) ? sessionId : null,
      relay_tcp_host: present(host) ? host : null,
      relay_tcp_port: present(port) ? port : null,
      relay_tcp_tls: Boolean(pick(record, "relay_tcp_tls", "tcp_tls")),
    };
  }

  function parseClipboardPayload(raw) {
    let value = raw;
    if (typeof raw === "string") {
      try {
        value = JSON.parse(raw);
      } catch (_) {
        return raw;
      }
    }
    if (isObject(value) && value.type === "clipboard" && typeof value.content === "string") return value.content;
    return typeof raw === "string" ? raw : "";
  }

  function clamp01(value) {
    if (!(value > 0)) return 0;
    return value > 1 ? 1 : value;
  }

  function randomRequestId() {
    const cryptoApi = typeof crypto === "object" && crypto ? crypto : null;
    if (cryptoApi && typeof cryptoApi.randomUUID === "function") return cryptoApi.randomUUID();
    return "fs-" + Date.now() + "-" + Math.floor(Math.random() * 0x100000000).toString(16);
  }

  function sessionIdOfRecord(session) {
    if (!isObject(session) || !present(session.id) || session.id === "") return null;
    return String(session.id);
  }

  // Adds the methods of a part (a class whose prototype holds them) to
  // the manager's class; a name that is there already is a fault of the
  // parts' split and throws.
  function installPart(Part, Manager) {
    Object.getOwnPropertyNames(Part.prototype).forEach(function (name) {
      if (name === "constructor") return;
      if (Object.prototype.hasOwnProperty.call(Manager.prototype, name)) {
        throw new Error("session part: " + name + " is defined twice");
      }
      Object.defineProperty(Manager.prototype, name, Object.getOwnPropertyDescriptor(Part.prototype, name));
    });
    return Manager;
  }

  const exported = {
    LIMITS: LIMITS,
    MAX_RELAY_RECONNECT_CYCLES: MAX_RELAY_RECONNECT_CYCLES,
    MAX_TARGET_RELAY_RECONNECT_CYCLES: MAX_TARGET_RELAY_RECONNECT_CYCLES,
    MAX_TARGET_RECONNECT_ATTEMPTS: MAX_TARGET_RECONNECT_ATTEMPTS,
    MAX_INITIATOR_RECONNECT_ATTEMPTS: MAX_INITIATOR_RECONNECT_ATTEMPTS,
    PEER_HANGUP_MAX_POLLS: PEER_HANGUP_MAX_POLLS,
    RECONNECT_DELAY_GROWTH: RECONNECT_DELAY_GROWTH,
    CLIPBOARD_MAX_TEXT: CLIPBOARD_MAX_TEXT,
    MAX_LAN_CANDIDATES: MAX_LAN_CANDIDATES,
    FILE_CHUNK_SIZE: FILE_CHUNK_SIZE,
    FILE_SEND_WINDOW: FILE_SEND_WINDOW,
    FILE_ACK_STRIDE: FILE_ACK_STRIDE,
    MAX_PENDING_CHUNKS_PER_ID: MAX_PENDING_CHUNKS_PER_ID,
    MAX_HELD_CHUNK_BYTES: MAX_HELD_CHUNK_BYTES,
    CHUNK_HEADER_BYTES: CHUNK_HEADER_BYTES,
    MAX_CHOSEN_DESTINATIONS: MAX_CHOSEN_DESTINATIONS,
    TERMINAL_SESSION_ERROR_PREFIX: TERMINAL_SESSION_ERROR_PREFIX,
    TERMINAL_POLL_STATUSES: TERMINAL_POLL_STATUSES,
    NATIVE_PLATFORMS: NATIVE_PLATFORMS,
    DISPLAY_PREFERENCE_KEY: DISPLAY_PREFERENCE_KEY,
    CRYPTO_READY_EVENT: CRYPTO_READY_EVENT,
    TEXT: TEXT,
    SIGNALING_REASONS: SIGNALING_REASONS,
    FORCE_RELAY_REASONS: FORCE_RELAY_REASONS,
    FILE_FRAME_WORDS: FILE_FRAME_WORDS,
    isObject: isObject,
    present: present,
    pick: pick,
    lowerText: lowerText,
    nonEmptyText: nonEmptyText,
    finiteNumber: finiteNumber,
    countOf: countOf,
    contains: contains,
    errorText: errorText,
    toError: toError,
    terminalSessionMessage: terminalSessionMessage,
    utf8Bytes: utf8Bytes,
    bytesToBase64: bytesToBase64,
    base64OfJson: base64OfJson,
    asBytes: asBytes,
    encodeFileChunk: encodeFileChunk,
    parseFileChunk: parseFileChunk,
    isDialableLanAddress: isDialableLanAddress,
    readP2pCandidates: readP2pCandidates,
    peerOf: peerOf,
    relayOnlyInitiatorReason: relayOnlyInitiatorReason,
    isNativeInitiator: isNativeInitiator,
    isBrowserHostTarget: isBrowserHostTarget,
    relayFallbackRecord: relayFallbackRecord,
    relayFallbackPayload: relayFallbackPayload,
    parseClipboardPayload: parseClipboardPayload,
    clamp01: clamp01,
    randomRequestId: randomRequestId,
    sessionIdOfRecord: sessionIdOfRecord,
    installPart: installPart,
  };

  Module.publish(typeof module === "object" ? module : null, exported, function (win) {
    win.KavludSessionCommon = exported;
  }, { document: false });
})();
