// Session script of the main window: one `KavludSessionManager` per remote
// session drives it in one role, "initiator" (this computer views another)
// or "target" (this computer is viewed). It answers the signaling messages
// that the back end forwards, waits for the session keys, elects the media
// transport (the negotiated parallel transport, a direct LAN link or the
// relay), watches the link and rebuilds it, carries the viewer's input and
// the remote clipboard, and runs the page side of file transfer.
//
// The manager talks to the back end only through named commands
// (`invoke(name, args)`, camelCase argument keys) and learns of back-end
// events through the page, which routes each event of a session to that
// session's manager. Signaling (the control plane) and the media transport
// have independent lifetimes: losing the first never tears the second down
// by itself.
//
// In node the class and its pure helpers are exported for the tests; in the
// page the class is published as `window.KavludSessionManager`.
(function () {
  "use strict";

  var Module = typeof require === "function" ? require("./kit/module.js") : window.KavludModule;
  var Clock = Module.kit("clock");

  // Every wait of the manager, in milliseconds. Tests shorten or replace
  // them through the `limits` object of the constructor's `env`.
  var LIMITS = {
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

  var MAX_RELAY_RECONNECT_CYCLES = 10;
  var MAX_TARGET_RELAY_RECONNECT_CYCLES = 3;
  var MAX_TARGET_RECONNECT_ATTEMPTS = 6;
  var MAX_INITIATOR_RECONNECT_ATTEMPTS = 12;
  var PEER_HANGUP_MAX_POLLS = 5;
  var RECONNECT_DELAY_GROWTH = 1.5;
  var CLIPBOARD_MAX_TEXT = 256 * 1024;

  // The back end dials at most this many LAN addresses of one offer.
  var MAX_LAN_CANDIDATES = 16;

  var FILE_CHUNK_SIZE = 64 * 1024;
  var FILE_SEND_WINDOW = 32 * 1024 * 1024;
  var FILE_ACK_STRIDE = 1024 * 1024;
  var MAX_PENDING_CHUNKS_PER_ID = 1024;
  // The sender keeps at most one window unacknowledged, so no more than that
  // can arrive ahead of a gap; a peer that sends more is not followed.
  var MAX_HELD_CHUNK_BYTES = FILE_SEND_WINDOW + FILE_CHUNK_SIZE;
  // Bytes of a chunk frame besides the id: its u16 length and u64 offset.
  var CHUNK_HEADER_BYTES = 10;
  var MAX_CHOSEN_DESTINATIONS = 32;

  var TERMINAL_SESSION_ERROR_PREFIX = "KAVLUD_SESSION_TERMINAL:";
  var TERMINAL_POLL_STATUSES = ["ended", "failed", "rejected"];
  var NATIVE_PLATFORMS = ["macos", "windows", "linux"];
  var DISPLAY_PREFERENCE_KEY = "kavlud.viewerDisplayByTarget";
  var CRYPTO_READY_EVENT = "kavlud-session-crypto-ready";

  var TEXT = {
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
  var SIGNALING_REASONS = ["signaling_closed", "signaling_error", "signaling_retry"];
  var FORCE_RELAY_REASONS = [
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
  var FILE_FRAME_WORDS = {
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

  function finiteNumber(value) {
    return typeof value === "number" && isFinite(value) ? value : null;
  }

  function countOf(value) {
    var n = finiteNumber(value);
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
    var text = errorText(error);
    var at = text.indexOf(TERMINAL_SESSION_ERROR_PREFIX);
    if (at === -1) return null;
    return text.slice(at + TERMINAL_SESSION_ERROR_PREFIX.length).trim();
  }

  function utf8Bytes(text) {
    return new TextEncoder().encode(text);
  }

  function bytesToBase64(bytes) {
    var binary = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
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
    var idBytes = utf8Bytes(String(id));
    if (idBytes.length === 0 || idBytes.length > 0xffff) throw new Error("Invalid file transfer id");
    if (!Number.isSafeInteger(offset) || offset < 0) throw new Error("Invalid file offset");
    var body = asBytes(data) || new Uint8Array(0);
    var frame = new Uint8Array(CHUNK_HEADER_BYTES + idBytes.length + body.length);
    frame[0] = idBytes.length >> 8;
    frame[1] = idBytes.length & 0xff;
    frame.set(idBytes, 2);
    var view = new DataView(frame.buffer);
    view.setUint32(2 + idBytes.length, Math.floor(offset / 0x100000000));
    view.setUint32(6 + idBytes.length, offset % 0x100000000);
    frame.set(body, CHUNK_HEADER_BYTES + idBytes.length);
    return frame;
  }

  // The chunk in a frame, or null unless the frame holds its whole header,
  // a non-empty UTF-8 id and an offset that a number holds exactly.
  function parseFileChunk(input) {
    var bytes = asBytes(input);
    if (!bytes || bytes.length < CHUNK_HEADER_BYTES) return null;
    var idLength = (bytes[0] << 8) | bytes[1];
    if (idLength === 0 || bytes.length < idLength + CHUNK_HEADER_BYTES) return null;
    var id;
    try {
      id = new TextDecoder("utf-8", { fatal: true }).decode(bytes.subarray(2, 2 + idLength));
    } catch (_) {
      return null;
    }
    var view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    var high = view.getUint32(2 + idLength);
    var low = view.getUint32(6 + idLength);
    var offset = high * 0x100000000 + low;
    if (!Number.isSafeInteger(offset)) return null;
    return { id: id, offset: offset, data: bytes.subarray(CHUNK_HEADER_BYTES + idLength) };
  }

  // A dotted-quad IPv4 literal (four decimal parts, no leading zeros) in
  // the private, link-local or loopback ranges: the only addresses a LAN
  // offer may make this computer dial. No name is ever looked up.
  function isDialableLanAddress(text) {
    if (typeof text !== "string" || text.length === 0 || text.length > 15) return false;
    var parts = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(text);
    if (!parts) return false;
    var octets = [];
    for (var i = 1; i <= 4; i++) {
      if (parts[i].length > 1 && parts[i][0] === "0") return false;
      var n = Number(parts[i]);
      if (n > 255) return false;
      octets.push(n);
    }
    var a = octets[0];
    var b = octets[1];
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
    var port = pick(payload, "port", "Port");
    var list = pick(payload, "addresses", "Addresses");
    if (!Number.isInteger(port) || port < 1 || port > 65535 || !Array.isArray(list)) return null;
    var addresses = [];
    var refused = 0;
    list.forEach(function (entry) {
      var host = typeof entry === "string" ? entry.trim() : "";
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
    var peer = peerOf(session, "initiator");
    var platform = lowerText(peer.platform);
    if (platform === "android" || platform === "ios" || platform === "ipados") return "mobile_initiator";
    var name = lowerText(peer.name);
    if (platform === "web" || lowerText(peer.hostname) === "dodudod") return "web_initiator";
    if (name.indexOf("web-viewer") !== -1 || name.indexOf("web viewer") !== -1) return "web_initiator";
    return null;
  }

  function isNativeInitiator(session) {
    return contains(NATIVE_PLATFORMS, lowerText(peerOf(session, "initiator").platform));
  }

  function isBrowserHostTarget(session) {
    var peer = peerOf(session, "target");
    return lowerText(peer.platform) === "web" && lowerText(peer.hostname) === "browser-host";
  }

  function relayFallbackRecord(session) {
    if (!isObject(session)) return null;
    var record = pick(session, "relay_fallback", "relayFallback");
    return isObject(record) ? record : null;
  }

  // The "relay_fallback" signaling payload from the session's fallback
  // relay record. Only the endpoint travels; a join token never does.
  function relayFallbackPayload(session, record) {
    var sessionId = pick(record, "relay_session_id", "session_id");
    if (!present(sessionId)) sessionId = session.id;
    var host = pick(record, "relay_tcp_host", "tcp_host");
    var port = pick(record, "relay_tcp_port", "tcp_port");
    return {
      relay_session_id: present(sessionId) ? sessionId : null,
      relay_tcp_host: present(host) ? host : null,
      relay_tcp_port: present(port) ? port : null,
      relay_tcp_tls: Boolean(pick(record, "relay_tcp_tls", "tcp_tls")),
    };
  }

  function parseClipboardPayload(raw) {
    var value = raw;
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
    var cryptoApi = typeof crypto === "object" && crypto ? crypto : null;
    if (cryptoApi && typeof cryptoApi.randomUUID === "function") return cryptoApi.randomUUID();
    return "fs-" + Date.now() + "-" + Math.floor(Math.random() * 0x100000000).toString(16);
  }

  function sessionIdOfRecord(session) {
    if (!isObject(session) || !present(session.id) || session.id === "") return null;
    return String(session.id);
  }

  // ---- The manager ----

  class RemoteSessionManager {
    // deps: {invoke, onStatus, onEnded, onRemoteReady?, onRelayViewerStarted?,
    // onPeerHangup?, onError?, onReconnectExhausted?, onSessionTerminated?,
    // onTransportSuperseded?, isFileAccessAllowed?, env?}. `env` replaces
    // the page for tests: {window, clock, trace, platform, limits, storage,
    // randomId}.
    constructor(deps) {
      deps = deps || {};
      var env = deps.env || {};
      var win = env.window || (typeof window === "object" && window ? window : null);
      this.invoke = deps.invoke;
      this.onStatus = deps.onStatus;
      this.onRemoteReady = deps.onRemoteReady;
      this.onRelayViewerStarted = deps.onRelayViewerStarted;
      this.onPeerHangup = deps.onPeerHangup;
      this.onEnded = deps.onEnded;
      this.onError = deps.onError;
      this.onReconnectExhausted = deps.onReconnectExhausted;
      this.onSessionTerminated = deps.onSessionTerminated;
      this.onTransportSuperseded = deps.onTransportSuperseded;
      this.isFileAccessAllowed = deps.isFileAccessAllowed;

      this._win = win;
      // Without a clock of the caller's, the global timers.
      this._clock = env.clock || Clock.of(null);
      this._traceSource = env.trace || null;
      this._platform = env.platform || null;
      this._storage = env.storage || null;
      this._randomId = env.randomId || randomRequestId;
      this.limits = Object.assign({}, LIMITS, env.limits || {});

      this.session = null;
      this.role = null;
      this.mode = null;
      this.unattended = false;
      this.stopped = false;
      this.endNotice = null;
      // Kept by the main window: the last picture sequence it traced.
      this.lastPictureTraceSequence = 0;
      // Set by the main window for a host's delayed relay-closed reconnect.
      this.relayClosedTimer = null;
      this._sasPresentationComplete = true;
      this._reported = new WeakSet();
      this._timers = {};
      this._intervals = {};
      this.cryptoWaitGeneration = 0;
      this.cryptoWaiters = new Set();
      this.relayInputQueue = [];
      this.relayPendingMouseMove = null;
      this.relayInputSending = false;
      this.controlSurface = null;
      this.controlVideo = null;
      this.lastSentClipboard = null;
      this.lastRemoteClipboard = null;
      this._chosenDestinations = [];
      this._resetState();
    }

    // While false (the verification code is on screen) input is dropped,
    // and what was queued is dropped the moment it turns false.
    get sasPresentationComplete() {
      return this._sasPresentationComplete;
    }

    set sasPresentationComplete(value) {
      this._sasPresentationComplete = value === true;
      if (!this._sasPresentationComplete) this._dropQueuedInput();
    }

    _resetState() {
      this.connectedNotified = false;
      this.sessionCryptoReady = false;
      this.parallelTransport = false;
      this.parallelTransportStarted = false;
      this.parallelCommitted = false;
      this.firstFrameReceived = false;
      this.handlingSessionAccept = false;
      this.initiatorMediaStarted = false;
      this.pendingSessionAccept = false;
      this.pendingRelayFallback = null;
      this.relayStartPromise = null;
      this.relayViewerStartPromise = null;
      this.relayViewerStarted = false;
      this.relayHostStarted = false;
      this.relayHostBridged = false;
      this.relayCaptureStarted = false;
      this.relayCaptureStartPromise = null;
      this.relayCaptureStartVerifiesProgress = false;
      this.lanP2pWaiting = false;
      this.lanP2pDialing = false;
      this.lanP2pStarted = false;
      this.pendingP2pCandidates = null;
      this.remoteCaptureState = null;
      this.remoteCaptureStateAt = null;
      this.reconnecting = false;
      this.reconnectPromise = null;
      this.signalingRepairPromise = null;
      this.relayReconnectCycles = 0;
      this.lastRelayReconnectAt = null;
      this.relayResyncRequired = false;
      this.staleKeyframeRequestedAt = null;
      this.presentLagKeyframeAt = null;
      this.lastRelayVideoPackets = 0;
      this.lastRelayFramesDecoded = 0;
      this.lastRelayDecodeErrors = 0;
      this.relayVideoWatchdogEpoch = (this.relayVideoWatchdogEpoch || 0) + 1;
      this.relayVideoWaitStartedAt = null;
      this._traceOnce = {};
      this._parallelAttempt = null;
      this._lanDialGeneration = (this._lanDialGeneration || 0) + 1;
      this._healthCheckRunning = false;
      this.fileTransfers = new Map();
      this.pendingFileChunks = new Map();
      this._heldChunkBytes = 0;
      this.fileReceiveQueues = new Map();
      this.fileFsPending = new Map();
      this.fileSendQueue = Promise.resolve();
      this._fileChannelGeneration = (this._fileChannelGeneration || 0) + 1;
    }

    // ---- Plumbing ----

    sessionId() {
      return sessionIdOfRecord(this.session);
    }

    now() {
      return this._clock.now();
    }

    _trace() {
      if (this._traceSource) return this._traceSource;
      var win = this._win;
      return win && win.KavludConnectionTrace ? win.KavludConnectionTrace : null;
    }

    trace(step, status, detail) {
      var trace = this._trace();
      if (!trace || typeof trace.log !== "function") return;
      try {
        trace.log(step, status, detail === undefined || detail === null ? "" : errorText(detail));
      } catch (_) {
        // The log is a diagnostic aid; it never breaks a session.
      }
    }

    _traceHasFirstFrame() {
      var trace = this._trace();
      try {
        return Boolean(trace && typeof trace.hasFirstFrame === "function" && trace.hasFirstFrame());
      } catch (_) {
        return false;
      }
    }

    platform() {
      if (this._platform) return this._platform;
      var win = this._win;
      var word = win && typeof win.__KAVLUD_PLATFORM__ === "string" ? win.__KAVLUD_PLATFORM__ : "linux";
      return word.toLowerCase();
    }

    hasNativeTransport() {
      return contains(NATIVE_PLATFORMS, this.platform());
    }

    _notify(name) {
      var fn = this[name];
      if (typeof fn !== "function") return undefined;
      var args = Array.prototype.slice.call(arguments, 1);
      try {
        return fn.apply(null, args);
      } catch (err) {
        this.trace("error", "fail", name + ": " + errorText(err));
        return undefined;
      }
    }

    status(word) {
      this._notify("onStatus", word);
    }

    // One back-end command; a rejection always arrives as an Error.
    call(name, args) {
      var invoke = this.invoke;
      return new Promise(function (resolve, reject) {
        if (typeof invoke !== "function") {
          reject(new Error("The back end is not available"));
          return;
        }
        Promise.resolve(invoke(name, args === undefined ? {} : args)).then(resolve, function (err) {
          reject(toError(err));
        });
      });
    }

    sendSignaling(type, payload) {
      return this.call("send_signaling_message", {
        msgType: type,
        payload: payload === undefined ? null : payload,
        sessionId: this.sessionId(),
      });
    }

    _sendSignalingQuietly(type, payload) {
      return this.sendSignaling(type, payload).catch(function () {});
    }

    sleep(ms) {
      var clock = this._clock;
      return new Promise(function (resolve) {
        clock.setTimeout(resolve, ms);
      });
    }

    _setTimer(name, ms, fn) {
      this._clearTimer(name);
      var self = this;
      this._timers[name] = this._clock.setTimeout(function () {
        delete self._timers[name];
        fn();
      }, ms);
    }

    _clearTimer(name) {
      if (!Object.prototype.hasOwnProperty.call(this._timers, name)) return;
      this._clock.clearTimeout(this._timers[name]);
      delete this._timers[name];
    }

    _hasTimer(name) {
      return Object.prototype.hasOwnProperty.call(this._timers, name);
    }

    _setInterval(name, ms, fn) {
      this._clearInterval(name);
      this._intervals[name] = this._clock.setInterval(fn, ms);
    }

    _clearInterval(name) {
      if (!Object.prototype.hasOwnProperty.call(this._intervals, name)) return;
      this._clock.clearInterval(this._intervals[name]);
      delete this._intervals[name];
    }

    _clearAllTimers() {
      var self = this;
      Object.keys(this._timers).forEach(function (name) {
        self._clearTimer(name);
      });
      Object.keys(this._intervals).forEach(function (name) {
        self._clearInterval(name);
      });
      this._clearRelayClosedTimer();
    }

    _clearRelayClosedTimer() {
      if (this.relayClosedTimer !== null && this.relayClosedTimer !== undefined) {
        this._clock.clearTimeout(this.relayClosedTimer);
      }
      this.relayClosedTimer = null;
    }

    // Reports an error through `onError`, once per error object.
    reportOnce(error) {
      if (error !== null && typeof error === "object") {
        if (this._reported.has(error)) return;
        this._reported.add(error);
      }
      this._notify("onError", errorText(error));
    }

    // A check against a later state: the same session, key generation and
    // a live instance.
    _currentGuard() {
      var self = this;
      var sessionId = this.sessionId();
      var generation = this.cryptoWaitGeneration;
      return function () {
        return !self.stopped && self.cryptoWaitGeneration === generation && self.sessionId() === sessionId;
      };
    }

    // The negotiated parallel transport is expected to carry the session
    // but has not selected a lane yet: page-driven starts stay out.
    parallelUncommitted() {
      return this.parallelTransport && !this.parallelCommitted;
    }

    _parallelTookOver() {
      return this.parallelTransportStarted || this.parallelCommitted;
    }

    // ---- Start ----

    async startInitiator(session) {
      this.stopped = false;
      this._traceOnce = {};
      this.initiatorMediaStarted = false;
      this.session = session;
      this.role = "initiator";
      this.unattended = isObject(session) && session.unattended === true;
      this.status("signaling");
      this.trace("session_start", "info", "initiator signaling");
      this.trace("ice_servers", "skip", "native transport");
      if (this.pendingSessionAccept) {
        this.pendingSessionAccept = false;
        this.initiatorMediaStarted = true;
        this.beginInitiatorMedia().catch(function () {});
      }
      this._startSessionRequestRetry();
      if (isBrowserHostTarget(session)) {
        this.tryRelayFallback("browser_host").catch(function () {});
      } else {
        this._armP2pTimeout();
      }
      this._armConnectTimeout();
    }

    // The initiator's fallback authority: without a chosen transport by then,
    // the relay.
    _armP2pTimeout() {
      var self = this;
      this._setTimer("p2pTimeout", this.limits.P2P_TIMEOUT_MS, function () {
        if (!self.stopped && !self.mode) self.tryRelayFallback("p2p_timeout").catch(function () {});
      });
    }

    _startSessionRequestRetry() {
      var self = this;
      var send = function () {
        if (self.stopped || !self.session) return;
        self._sendSignalingQuietly("session_request", { unattended: self.unattended });
      };
      this._clearInterval("sessionRequest");
      send();
      if (!this._traceOnce.sessionRequest) {
        this._traceOnce.sessionRequest = true;
        this.trace("session_request", "info", "sent");
      }
      this._setInterval("sessionRequest", this.limits.SESSION_REQUEST_INTERVAL_MS, send);
    }

    async prepareTarget(session) {
      this.stopped = false;
      var same = this.role === "target" && this.sessionId() !== null && this.sessionId() === sessionIdOfRecord(session);
      if (!same) {
        this.session = session;
        this.role = "target";
        this.unattended = isObject(session) && session.unattended === true;
        this._traceOnce = {};
        this.status("signaling");
        this.trace("session_start", "info", "host signaling");
        this.trace("ice_servers", "skip", "native transport");
      } else {
        this.unattended = isObject(session) && session.unattended === true;
      }
      this._armConnectTimeout();
      // The keys arrive only after "session_accept" and the key exchange;
      // waiting for them any earlier ends in false key-exchange time-outs.
      if (this.sessionCryptoReady) this.beginTargetLanP2p().catch(function () {});
    }

    _armConnectTimeout() {
      if (this.stopped || this.connectedNotified) return;
      var self = this;
      this._setTimer("connectTimeout", this.limits.SESSION_CONNECT_TIMEOUT_MS, function () {
        if (self.connectedNotified || self.stopped) return;
        var keyWaitPending = self.cryptoWaiters.size > 0 && !self.sessionCryptoReady;
        self.endNotice = keyWaitPending ? TEXT.keyExchange : TEXT.connectFailed;
        self.trace("connect_timeout", "fail", "session manager");
        self.stop(true);
      });
    }

    // The host's capture waits for its user's answer in the desktop's
    // sharing dialog (up to the portal's own limit): no connect time-out
    // runs meanwhile, on either side.
    onCapturePermissionWait(waiting) {
      if (this.stopped || this.role !== "target") return;
      if (waiting) {
        this._clearTimer("connectTimeout");
        this._sendSignalingQuietly("capture_state", { state: "starting", waiting: "permission" });
      } else {
        this._armConnectTimeout();
      }
    }

    // The back end emitted "session-crypto-ready" for this session.
    markSessionCryptoReady(parallel) {
      if (this.stopped) return;
      this.sessionCryptoReady = true;
      this.parallelTransport = parallel === true;
      var self = this;
      if (this.parallelTransport) {
        this.pendingRelayFallback = null;
        this.pendingP2pCandidates = null;
        this.lanP2pWaiting = false;
        this._clearTimer("p2pTimeout");
        this._clearTimer("mediaTimeout");
        this.tryParallelTransport()
          .then(function (taken) {
            if (taken || self.stopped) return;
            // The back end does not run the negotiated transport after all:
            // the page-driven election gets its fallback authority back, or
            // a viewer would wait for a host offer until the connect time-out.
            if (self.role === "initiator" && !self.mode && !self.connectedNotified) self._armP2pTimeout();
            self._continueWithoutParallel();
          })
          .catch(function () {});
        return;
      }
      this._continueWithoutParallel();
    }

    // The page-driven election: only the target acts here; the initiator's
    // key wait (after "session_accept") continues by itself.
    _continueWithoutParallel() {
      if (this.role !== "target") return;
      var reason = relayOnlyInitiatorReason(this.session);
      if (reason) this.tryRelayFallback(reason).catch(function () {});
      else this.beginTargetLanP2p().catch(function () {});
    }

    // Waits for the session keys. Fails with "Session ended" when the
    // instance stops, the keys are released or the session changes first.
    waitForSessionCrypto(timeout) {
      if (timeout === undefined) timeout = this.limits.CRYPTO_TIMEOUT_MS;
      if (this.stopped) return Promise.reject(new Error(TEXT.sessionEnded));
      if (this.sessionCryptoReady) return Promise.resolve();
      var self = this;
      var sessionId = this.sessionId();
      var isCurrent = this._currentGuard();
      return new Promise(function (resolve, reject) {
        var settled = false;
        var timer = null;
        var win = self._win;
        var settle = function (error) {
          if (settled) return;
          settled = true;
          if (win && typeof win.removeEventListener === "function") win.removeEventListener(CRYPTO_READY_EVENT, onEvent);
          self.cryptoWaiters.delete(cancel);
          if (timer !== null) self._clock.clearTimeout(timer);
          if (!error && isCurrent()) {
            self.sessionCryptoReady = true;
            resolve();
          } else {
            reject(error || new Error(TEXT.sessionEnded));
          }
        };
        var cancel = function () {
          settle(new Error(TEXT.sessionEnded));
        };
        var probe = function () {
          if (settled || !isCurrent()) return;
          self.call("is_session_crypto_ready", { sessionId: sessionId }).then(
            function (ready) {
              if (ready === true) settle(null);
            },
            function () {}
          );
        };
        var onEvent = function (event) {
          var detail = event && isObject(event.detail) ? event.detail : {};
          var id = detail.sessionId;
          if (!present(id) || id === "" || String(id) === sessionId) probe();
        };
        self.cryptoWaiters.add(cancel);
        if (win && typeof win.addEventListener === "function") win.addEventListener(CRYPTO_READY_EVENT, onEvent);
        timer = self._clock.setTimeout(function () {
          timer = null;
          settle(new Error(TEXT.keyExchange));
        }, timeout);
        probe();
      });
    }

    // ---- Signaling messages ----

    onSignalingMessage(event) {
      var running = this._handleSignalingMessage(isObject(event) ? event : {});
      // The page does not wait; a failure that is re-raised for waiting
      // callers must not surface as an unhandled rejection.
      running.catch(function () {});
      return running;
    }

    async _handleSignalingMessage(event) {
      var type = pick(event, "event_type", "eventType");
      type = typeof type === "string" ? type : "";
      var label = type === "" ? "?" : type;
      var named = pick(event, "session_id", "sessionId");
      var payload = present(event.payload) ? event.payload : null;
      if (!this.session || this.stopped) {
        this.trace("signaling_msg", "skip", label + " (no session)");
        return;
      }
      if (present(named) && named !== "" && String(named) !== this.sessionId()) {
        this.trace("signaling_msg", "skip", label + " (session mismatch)");
        return;
      }
      switch (type) {
        case "session_accept":
          return this._onSessionAccept();
        case "session_reject":
          this.trace("session_reject", "fail", "");
          this.status("rejected");
          await this.stop(false);
          return;
        case "offer":
          this.trace("webrtc_offer", "skip", "native uses LAN TCP");
          return;
        case "answer":
        case "ice":
          return;
        case "p2p_candidates":
          if (this.role === "initiator") await this.handleP2pCandidates(payload);
          return;
        case "relay_fallback":
          return this._onPeerRelayFallback(payload);
        case "connected":
          return this._onPeerConnected(payload);
        case "capture_state":
          this._onCaptureState(payload);
          return;
        case "reconnect_request":
          return this._onReconnectRequest();
        case "reconnect_ack":
          this.trace("reconnect", "ok", "peer reconnect_ack");
          return;
        case "hangup":
          return this._onHangup(payload);
        default:
          return;
      }
    }

    async _onSessionAccept() {
      this._clearInterval("sessionRequest");
      if (this.role === "target") {
        this.trace("session_accept", "ok", "");
        this.status("connecting");
        return;
      }
      if (this.role !== "initiator") {
        this.pendingSessionAccept = true;
        return;
      }
      // The host re-sends "session_accept"; one election per session.
      if (this.handlingSessionAccept || this.initiatorMediaStarted || this.relayStartPromise || this.mode) {
        this.trace("session_accept", "skip", "already starting");
        return;
      }
      this.handlingSessionAccept = true;
      this.initiatorMediaStarted = true;
      this.trace("session_accept", "ok", "");
      this.status("connecting");
      var self = this;
      this._setTimer("mediaTimeout", this.limits.MEDIA_TIMEOUT_MS, function () {
        if (!self.stopped && !self.mode && !self.firstFrameReceived) {
          self.tryRelayFallback("media_timeout").catch(function () {});
        }
      });
      var isCurrent = this._currentGuard();
      try {
        await this.waitForSessionCrypto();
      } catch (err) {
        if (!isCurrent()) return;
        this.handlingSessionAccept = false;
        this.trace("session_crypto", "fail", err);
        this.failViewerSession(err);
        return;
      }
      if (!isCurrent()) return;
      this.trace("session_crypto", "ok", "");
      try {
        var pending = this.pendingRelayFallback;
        if (pending) {
          this.pendingRelayFallback = null;
          try {
            await this.startRelay(pending.payload, pending.reason);
          } catch (_) {
            // Already reported by the start.
          }
        } else {
          await this.beginInitiatorMedia();
        }
      } finally {
        this.handlingSessionAccept = false;
      }
    }

    async _onPeerRelayFallback(payload) {
      if (this.role === "initiator" && !this.sessionCryptoReady) {
        this.pendingRelayFallback = { payload: payload, reason: "peer_fallback" };
        this.trace("relay_fallback", "pending", "peer_fallback: waiting for host confirmation");
        return;
      }
      try {
        await this.startRelay(payload, "peer_fallback");
      } catch (_) {
        // Already reported by the start.
      }
    }

    async _onPeerConnected(payload) {
      if (this.parallelUncommitted()) return;
      this.trace("session_active", "ok", "signaling connected");
      this.status("active");
      var announced = lowerText(pick(payload, "mode", "Mode"));
      if ((announced === "p2p" || announced === "relay") && !this.mode) this.mode = announced;
      if (this.role === "initiator" && this.mode === "relay") {
        try {
          await this.ensureRelayViewer("viewer_connected");
          if (this.stopped) return;
          if (!this.connectedNotified) this._markConnectedQuietly("relay", "viewer_connected");
          this._notify("onRelayViewerStarted");
          this.scheduleRelayVideoWatchdog();
        } catch (err) {
          this.trace("relay_viewer", "fail", err);
        }
        return;
      }
      if (this.role === "target" && (this.mode === "relay" || this.mode === "p2p")) {
        // For the relay, "relay-host-ready" is what marks the host connected.
        await this.ensureRelayCapture("viewer_connected", { markConnected: this.mode !== "relay" }).catch(function () {});
      }
    }

    _onCaptureState(payload) {
      if (this.role !== "initiator") return;
      var state = lowerText(pick(payload, "state", "State"));
      if (state !== "starting" && state !== "ready" && state !== "failed") return;
      this.remoteCaptureState = state;
      this.remoteCaptureStateAt = this.now();
      this.trace("screen_capture", state === "failed" ? "fail" : "info", state);
      if (state === "starting" || state === "ready") {
        if (this.mode && !this._traceHasFirstFrame()) this.scheduleRelayVideoWatchdog();
      }
      // The host's user is answering the desktop's sharing dialog.
      if (state === "starting" && lowerText(pick(payload, "waiting", "Waiting")) === "permission") {
        this._clearTimer("connectTimeout");
        this.connectTimeoutHeldForPermission = true;
      } else if (this.connectTimeoutHeldForPermission) {
        this.connectTimeoutHeldForPermission = false;
        this._armConnectTimeout();
      }
      // The host could not share its screen and has ended the session at
      // the service with the reason: the user reads it now, not after the
      // first-frame wait runs out.
      if (state === "failed") this._endIfHostEnded();
    }

    async _endIfHostEnded() {
      if (this.stopped || !this.session) return;
      var terminated = await this.isSessionTerminated();
      if (terminated && !this.stopped) this._notify("onSessionTerminated");
    }

    async _onReconnectRequest() {
      this._clearRelayClosedTimer();
      this.trace("reconnect", "info", "peer reconnect_request");
      if (this.reconnecting) {
        this.trace("reconnect", "skip", "peer reconnect_request (reconnect in progress)");
        return;
      }
      var now = this.now();
      if (this.lastRelayReconnectAt !== null && now - this.lastRelayReconnectAt < this.limits.MIN_RELAY_RECONNECT_INTERVAL_MS) {
        this.trace("reconnect", "skip", "peer reconnect_request (debounced)");
        return;
      }
      this.lastRelayReconnectAt = now;
      this.relayResyncRequired = true;
      await this.attemptTransportReconnect("peer_reconnect");
    }

    async _onHangup(payload) {
      var reason = lowerText(pick(payload, "reason", "Reason"));
      if (reason === "peer_disconnected" && this.connectedNotified && this.mode) {
        // Only the peer's signaling dropped: the media link may be fine.
        this.trace("signaling_lost", "info", "peer_disconnected");
        await this.attemptTransportReconnectIfNeeded("peer_signaling_disconnected");
        return;
      }
      this.trace("session_end", "info", "hangup");
      this._notify("onPeerHangup");
      this.clearRelayVideoWatchdog();
      this._clearInterval("relayHealth");
      this._clearRelayClosedTimer();
      this.reconnecting = false;
      this.relayReconnectCycles = 0;
      await this.stop(false);
    }

    // ---- The host user's answer ----

    async acceptIncoming() {
      await this.call("respond_session", { sessionId: this.sessionId(), accept: true });
      this.status("connecting");
    }

    async declineIncoming(sessionId) {
      var id = present(sessionId) && sessionId !== "" ? String(sessionId) : this.sessionId();
      try {
        await this.call("respond_session", { sessionId: id, accept: false });
      } finally {
        await this.stop(false);
      }
    }

    // ---- Connected and end ----

    async markConnected(mode, reason) {
      if (this.stopped || this.parallelUncommitted()) return;
      var sessionId = this.sessionId();
      if (this.connectedNotified) {
        if (mode) this.mode = mode;
        try {
          await this.call("patch_session_status", { status: "active", connectionMode: this.mode, sessionId: sessionId });
        } catch (err) {
          this.trace("session_active", "fail", "mode sync: " + errorText(err));
        }
        return;
      }
      this.connectedNotified = true;
      this.mode = mode || this.mode;
      this._clearTimer("p2pTimeout");
      this._clearTimer("connectTimeout");
      this.trace("session_active", "ok", this.mode || reason || "");
      this.status("active");
      this.startClipboardSync();
      try {
        await this.call("patch_session_status", { status: "active", connectionMode: this.mode, sessionId: sessionId });
      } catch (err) {
        this.trace("session_active", "fail", "status sync: " + errorText(err));
      }
      if (this.stopped) return;
      if (!this.parallelTransport) {
        try {
          await this.sendSignaling("connected", { mode: this.mode });
        } catch (err) {
          // Only the control plane is affected: repair it, never fall back.
          this.trace("signaling_msg", "fail", "connected: " + errorText(err));
          this.repairSignaling("connected").catch(function () {});
        }
      }
      if (this.stopped) return;
      this.startRelayHealthWatchdog();
    }

    _markConnectedQuietly(mode, reason) {
      this.markConnected(mode, reason).catch(function () {});
    }

    // Stops the instance once. The peer hears one "hangup": the back end's
    // end path sends it when `notifyBackend` is set, so the page sends none
    // of its own (`skipSignalingHangup` is accepted and has nothing left to
    // skip).
    async stop(notifyBackend, options) {
      if (notifyBackend === undefined) notifyBackend = true;
      options = options || {};
      if (this.stopped) return;
      this.stopped = true;
      var notice = this.endNotice;
      this.endNotice = null;
      var sessionId = this.sessionId();
      var hadSession = this.session !== null;
      this.releaseLocalResources();
      if (hadSession) {
        var ending = this.call("end_active_session", { sendHangup: notifyBackend === true, sessionId: sessionId }).catch(
          function () {}
        );
        if (!options.immediate) await ending;
      }
      this.session = null;
      this.role = null;
      this.mode = null;
      if (!(options.skipOnEnded && options.immediate)) this._notify("onEnded", notice === undefined ? null : notice);
    }

    failViewerSession(error) {
      if (this.stopped) return Promise.resolve();
      this.endNotice = errorText(error);
      this.reportOnce(error);
      return this.stop(true);
    }

    // Clears every timer, flag, queue and table of the instance and asks
    // the back end to stop the LAN listener; tells neither peer nor service.
    releaseLocalResources(options) {
      var keepBackend = options && options.skipBackend === true;
      var sessionId = this.sessionId();
      this.cryptoWaitGeneration++;
      var waiters = Array.from(this.cryptoWaiters);
      this.cryptoWaiters.clear();
      waiters.forEach(function (cancel) {
        cancel();
      });
      this._clearAllTimers();
      this._rejectFsRequests();
      this._resetState();
      this.relayInputQueue = [];
      this.relayPendingMouseMove = null;
      this._detachRemoteControl();
      if (!keepBackend && sessionId !== null) {
        this.call("stop_p2p_listener_cmd", { sessionId: sessionId }).catch(function () {});
      }
    }

    // ---- Transport election ----

    tryParallelTransport() {
      if (this.stopped || !this.sessionCryptoReady) return Promise.resolve(false);
      if (this.parallelTransportStarted) return Promise.resolve(true);
      if (this._parallelAttempt) return this._parallelAttempt;
      var self = this;
      var sessionId = this.sessionId();
      var attempt = (async function () {
        try {
          var answer = await self.call("start_parallel_transport", { sessionId: sessionId });
          if (self.stopped || self.sessionId() !== sessionId) return false;
          if (answer === true) {
            self.parallelTransport = true;
            self.parallelTransportStarted = true;
            self._clearTimer("p2pTimeout");
            self._clearTimer("mediaTimeout");
            self._clearInterval("sessionRequest");
            self.trace("transport_election", "pending", "LAN + relay; waiting for SAS to close");
            return true;
          }
          // The back end does not run it for this session: the page-driven
          // election takes over.
          self.parallelTransport = false;
          return false;
        } catch (err) {
          if (self.stopped || self.sessionId() !== sessionId) return false;
          if (self.parallelTransport) {
            // A negotiated set-up that failed must not start the other path.
            self.failViewerSession(err);
            return true;
          }
          return false;
        } finally {
          self._parallelAttempt = null;
        }
      })();
      this._parallelAttempt = attempt;
      return attempt;
    }

    async beginInitiatorMedia() {
      if (this._parallelTookOver()) return;
      if (this.stopped || this.mode || this.relayStartPromise) return;
      this.lanP2pWaiting = true;
      this.trace("lan_p2p", "pending", "waiting for host candidates");
      if (this.pendingP2pCandidates) {
        var early = this.pendingP2pCandidates;
        this.pendingP2pCandidates = null;
        await this.handleP2pCandidates(early);
      }
    }

    async beginTargetLanP2p() {
      if (this._parallelTookOver()) return;
      if (this.role !== "target" || this.lanP2pStarted || this.stopped || this.mode) return;
      var relayOnly = relayOnlyInitiatorReason(this.session);
      if (relayOnly) {
        await this.tryRelayFallback(relayOnly);
        return;
      }
      this.lanP2pStarted = true;
      var self = this;
      var gone = function () {
        return self.stopped || Boolean(self.mode);
      };
      var unmark = function () {
        self.lanP2pStarted = false;
      };
      var sessionId = this.sessionId();
      var timedOut = false;
      try {
        await this.waitForSessionCrypto();
        if (this.parallelTransport || this._parallelTookOver() || gone()) {
          unmark();
          return;
        }
        if (!isNativeInitiator(this.session)) {
          // A browser viewer's late relay fallback may still claim the relay
          // before the listener start would disconnect it.
          await this.sleep(this.limits.LAN_P2P_RELAY_GRACE_MS);
          if (gone()) {
            unmark();
            return;
          }
        }
        var offer = await this.call("start_p2p_listener", { sessionId: sessionId });
        if (this.stopped || this.mode === "relay") {
          this.call("stop_p2p_listener_cmd", { sessionId: sessionId }).catch(function () {});
          unmark();
          return;
        }
        var port = isObject(offer) ? finiteNumber(offer.port) : null;
        var addresses = isObject(offer) && Array.isArray(offer.addresses) ? offer.addresses.filter(nonEmptyText) : [];
        if (port === null || addresses.length === 0) throw new Error(TEXT.listenerNoAddress);
        this.trace("lan_p2p", "ok", "listen :" + port + " (" + addresses.join(", ") + ")");
        var deadline = this.now() + this.limits.LAN_P2P_PEER_TIMEOUT_MS;
        var nextAdvert = this.now();
        var advertised = false;
        while (this.now() < deadline) {
          if (gone()) return;
          if (this.now() >= nextAdvert) {
            nextAdvert = this.now() + this.limits.LAN_P2P_CANDIDATE_RETRY_MS;
            try {
              await this.sendSignaling("p2p_candidates", { port: port, addresses: addresses });
              advertised = true;
            } catch (err) {
              if (!advertised) this.trace("lan_p2p", "info", "candidates waiting for signaling: " + errorText(err));
            }
          }
          await this.sleep(this.limits.LAN_P2P_CHECK_MS);
        }
        if (gone()) return;
        this.call("stop_p2p_listener_cmd", { sessionId: sessionId }).catch(function () {});
        unmark();
        this.trace("lan_p2p", "info", "no LAN peer: relay");
        timedOut = true;
      } catch (err) {
        unmark();
        this.trace("lan_p2p", "fail", err);
        if (this.sessionCryptoReady && !this.mode && !this.stopped) {
          await this.tryRelayFallback("lan_p2p_failed").catch(function () {});
        }
        return;
      }
      if (timedOut) await this.tryRelayFallback("lan_p2p_timeout").catch(function () {});
    }

    async handleP2pCandidates(payload) {
      if (this.parallelTransport || this._parallelTookOver()) return;
      if (this.role === "target" || this.stopped || this.mode) return;
      if (!this.lanP2pWaiting) {
        this.pendingP2pCandidates = payload;
        return;
      }
      this.lanP2pWaiting = false;
      var candidates = readP2pCandidates(payload);
      if (!candidates) {
        await this.tryRelayFallback("lan_p2p_bad_candidates").catch(function () {});
        return;
      }
      if (candidates.refused > 0) {
        this.trace("lan_p2p", "skip", candidates.refused + " address(es) outside the local network");
      }
      var self = this;
      var generation = ++this._lanDialGeneration;
      this.lanP2pDialing = true;
      var aborted = function () {
        return self.stopped || Boolean(self.mode) || !self.lanP2pDialing || self._lanDialGeneration !== generation;
      };
      var port = candidates.port;
      for (var i = 0; i < candidates.addresses.length; i++) {
        var host = candidates.addresses[i];
        if (aborted()) {
          this.trace("lan_p2p", "skip", "relay won during dial");
          return;
        }
        this.trace("lan_p2p", "pending", host + ":" + port);
        try {
          await this.call("start_p2p_viewer", { host: host, port: port, sessionId: this.sessionId() });
        } catch (err) {
          this.trace("lan_p2p", "fail", host + ":" + port + " " + errorText(err));
          continue;
        }
        // The mode is claimed only now, so a relay fallback could still win
        // while the dial ran.
        if (aborted()) {
          this.trace("lan_p2p", "skip", "relay won during dial");
          return;
        }
        this.lanP2pDialing = false;
        this.mode = "p2p";
        this._clearTimer("p2pTimeout");
        this._clearTimer("mediaTimeout");
        this._markConnectedQuietly("p2p", "lan_tcp");
        this._notify("onRemoteReady", { mode: "p2p" });
        this.scheduleRelayVideoWatchdog();
        this.trace("lan_p2p", "ok", host + ":" + port);
        return;
      }
      if (this._lanDialGeneration === generation) this.lanP2pDialing = false;
      if (this.stopped || this.mode) return;
      // Every address failed: the P2P time-out stays the fallback authority.
      this.lanP2pWaiting = true;
      if (this.pendingP2pCandidates) {
        var newer = this.pendingP2pCandidates;
        this.pendingP2pCandidates = null;
        await this.sleep(this.limits.LAN_P2P_REDIAL_DELAY_MS);
        if (this.lanP2pWaiting && !this.stopped && !this.mode) await this.handleP2pCandidates(newer);
      }
    }

    async tryRelayFallback(reason) {
      if (this.parallelUncommitted()) return;
      if (this.stopped || !this.session) {
        this.trace("relay_fallback", "skip", reason || "no session");
        return;
      }
      if ((reason === "relay_closed" || reason === "signaling_error") && this.mode) {
        await this.attemptTransportReconnect(reason);
        return;
      }
      if (this.lanP2pDialing) {
        this.lanP2pDialing = false;
        this._lanDialGeneration++;
        this.trace("lan_p2p", "info", "abort dial \u2192 relay (" + reason + ")");
      }
      if (this.mode) {
        this.trace("relay_fallback", "skip", reason + " (mode=" + this.mode + ")");
        return;
      }
      this._clearTimer("p2pTimeout");
      this.call("stop_p2p_listener_cmd", { sessionId: this.sessionId() }).catch(function () {});
      var record = relayFallbackRecord(this.session);
      if (!record) {
        this.trace("relay_fallback", "fail", "session has no relay_fallback");
        await this.stop(false);
        return;
      }
      var payload = relayFallbackPayload(this.session, record);
      try {
        if (this.role === "target") {
          // The host attaches first, so a browser viewer opens its relay
          // connection only when the host is there.
          await this.startRelay(payload, reason);
          if (!this.stopped) {
            this.trace("relay_fallback", "info", "sending (" + reason + ")");
            await this.sendSignaling("relay_fallback", payload);
          }
        } else {
          this.trace("relay_fallback", "info", "sending (" + reason + ")");
          await this.sendSignaling("relay_fallback", payload);
          if (!this.sessionCryptoReady) {
            this.pendingRelayFallback = { payload: payload, reason: reason };
            this.trace("relay_fallback", "pending", reason + ": waiting for host confirmation");
            return;
          }
          await this.startRelay(payload, reason);
        }
      } catch (err) {
        if (this.stopped || this.retireSupersededTransport(err)) return;
        if (reason === "relay_closed") {
          this.trace("relay_closed", "fail", err);
          await this.stop(false);
          return;
        }
        this.reportOnce(err);
        throw err;
      }
    }

    startRelay(payload, reason) {
      if (this.relayStartPromise) return this.relayStartPromise;
      if (this.role === "initiator") this.pendingRelayFallback = null;
      var self = this;
      var running = this._startRelay(isObject(payload) ? payload : {}, reason);
      this.relayStartPromise = running;
      var done = function () {
        if (self.relayStartPromise === running) self.relayStartPromise = null;
      };
      running.then(done, done);
      return running;
    }

    async _startRelay(payload, reason) {
      if (this.parallelUncommitted() || this.stopped) return;
      var isCurrent = this._currentGuard();
      var initiator = this.role === "initiator";
      var handoff = payload.handoff_rekey === true || payload.handoffRekey === true;
      var up = initiator ? this.relayViewerStarted : this.relayHostStarted;
      if (this.mode === "relay" && up) {
        this.trace("relay_fallback", "skip", reason || "already relay");
        return;
      }
      if (this.mode === "p2p") {
        if (!handoff) {
          this.trace("relay_fallback", "skip", "already p2p");
          return;
        }
        this.trace("relay_fallback", "info", "desktop handoff p2p\u2192relay");
      } else if (this.mode === "relay") {
        this.trace("relay_fallback", "info", "retry after incomplete relay (" + reason + ")");
      }
      // Claim the relay before the LAN side is stopped.
      this.lanP2pDialing = false;
      this._lanDialGeneration++;
      this.mode = "relay";
      this.call("stop_p2p_listener_cmd", { sessionId: this.sessionId() }).catch(function () {});
      this.lanP2pWaiting = false;
      this.lanP2pStarted = false;
      this.pendingP2pCandidates = null;
      this._clearInterval("sessionRequest");
      this._clearTimer("p2pTimeout");
      this._clearTimer("mediaTimeout");
      this.status("connecting");
      this.trace("relay_fallback", "ok", reason);
      try {
        await this.waitForSessionCrypto();
        if (!isCurrent()) return;
        if (this.parallelUncommitted()) {
          if (!this.parallelCommitted) this.mode = null;
          return;
        }
        this.trace("session_crypto", "ok", "");
        if (initiator) {
          await this.ensureRelayViewer("relay_start");
          if (!isCurrent()) return;
          this._markConnectedQuietly("relay", "relay_start");
          this._notify("onRelayViewerStarted");
          this.trace("relay_transport", "ok", "viewer ready");
          this.scheduleRelayVideoWatchdog();
        } else {
          this.trace("relay_host", "pending", "");
          // The ready event may come before the command answers.
          this.relayHostBridged = false;
          this.armHostBridgeWatchdog();
          await this.call("start_relay_host", { sessionId: this.sessionId() });
          if (!isCurrent()) return;
          this.relayHostStarted = true;
          if (!this.relayHostBridged) this.trace("relay_host", "ok", "attached: waiting for peer");
          // Warm the capture while the viewer is still on its way.
          this.ensureRelayCapture("host_attached", { markConnected: false }).catch(function () {});
        }
      } catch (err) {
        if (!isCurrent() || this.retireSupersededTransport(err)) return;
        var message = errorText(err);
        if (this.mode === "relay" && !(initiator ? this.relayViewerStarted : this.relayHostStarted)) this.mode = null;
        this.relayHostStarted = false;
        if (!initiator) {
          this.trace("relay_host", "fail", message);
          if (message.indexOf("relay session not found") !== -1) {
            this._notify("onSessionTerminated", TEXT.relaySessionNotFound);
            return;
          }
        } else if (message.indexOf("session_crypto") !== -1 || message.indexOf("E2E") !== -1) {
          this.trace("session_crypto", "fail", message);
        }
        this.reportOnce(err);
        if (initiator && !this.connectedNotified) {
          this.endNotice = message;
          await this.stop(true);
        }
        throw err;
      }
    }

    ensureRelayViewer(reason) {
      if (this.role !== "initiator" || this.relayViewerStarted) return Promise.resolve();
      if (this.relayViewerStartPromise) return this.relayViewerStartPromise;
      var self = this;
      var running = (async function () {
        var isCurrent = self._currentGuard();
        await self.waitForSessionCrypto();
        if (!isCurrent() || self.parallelUncommitted()) return;
        await self.syncViewerDisplayPreferenceToBackend();
        self.trace("relay_viewer", "pending", reason);
        try {
          await self.call("start_relay_viewer", { sessionId: self.sessionId() });
        } catch (err) {
          if (isCurrent()) {
            self.relayViewerStarted = false;
            self.trace("relay_viewer", "fail", err);
          }
          throw err;
        }
        if (isCurrent()) {
          self.relayViewerStarted = true;
          self.trace("relay_viewer", "ok", reason);
        }
      })();
      this.relayViewerStartPromise = running;
      var done = function () {
        if (self.relayViewerStartPromise === running) self.relayViewerStartPromise = null;
      };
      running.then(done, done);
      return running;
    }

    _storageArea() {
      if (this._storage) return this._storage;
      try {
        return this._win && this._win.localStorage ? this._win.localStorage : null;
      } catch (_) {
        return null;
      }
    }

    // Tells the back end which display of this host the user last viewed;
    // without it the host shows its primary display.
    async syncViewerDisplayPreferenceToBackend() {
      var target = pick(this.session, "target_device_id", "targetDeviceId");
      target = typeof target === "string" ? target.trim() : "";
      if (target === "") return;
      var storage = this._storageArea();
      if (!storage) return;
      var index;
      try {
        var table = JSON.parse(storage.getItem(DISPLAY_PREFERENCE_KEY) || "null");
        if (!isObject(table) || !Object.prototype.hasOwnProperty.call(table, target)) return;
        index = finiteNumber(table[target]);
      } catch (_) {
        return;
      }
      // A display index is a count from 0; anything else names no display.
      if (index === null || !Number.isInteger(index) || index < 0 || index > 0xffffffff) return;
      await this.call("save_viewer_display_preference", { targetDeviceId: target, index: index }).catch(function () {});
    }

    // Starts the host capture, or verifies it, joining a start in flight.
    async ensureRelayCapture(reason, options) {
      options = options || {};
      var markConnected = options.markConnected !== false;
      var verify = options.verify === true;
      if (this.role !== "target" || this.stopped) return;
      var joinedVerified = false;
      while (this.relayCaptureStartPromise) {
        var joined = this.relayCaptureStartPromise;
        joinedVerified = joinedVerified || this.relayCaptureStartVerifiesProgress;
        await joined.catch(function () {});
        if (this.relayCaptureStartPromise === joined) break;
      }
      if (this.stopped) return;
      var needed = verify ? !joinedVerified : !this.relayCaptureStarted;
      if (needed) {
        this.relayCaptureStarted = true;
        this.relayCaptureStartVerifiesProgress = verify;
        var starting = this.startRelayCapture({ verifyProgress: verify });
        this.relayCaptureStartPromise = starting;
        try {
          await starting;
        } finally {
          if (this.relayCaptureStartPromise === starting) {
            this.relayCaptureStartPromise = null;
            this.relayCaptureStartVerifiesProgress = false;
          }
        }
      }
      if (markConnected && !this.connectedNotified && this.relayCaptureStarted && !this.stopped) {
        this._markConnectedQuietly(this.mode || "relay", reason);
      }
    }

    // Answers whether the capture started; a failure ends the session here.
    async startRelayCapture(options) {
      var verifyProgress = Boolean(options && options.verifyProgress);
      if (!this.hasNativeTransport()) {
        this.status("failed");
        this._notify("onError", TEXT.noNativeCapture);
        await this.stop();
        return false;
      }
      var sessionId = this.sessionId();
      this.trace("screen_capture", "pending", "");
      this._sendSignalingQuietly("capture_state", { state: "starting" });
      try {
        await this.call("start_native_relay_capture", { sessionId: sessionId, verifyProgress: verifyProgress });
      } catch (err) {
        if (this.stopped || this.retireSupersededTransport(err)) return false;
        this.relayCaptureStarted = false;
        this._sendSignalingQuietly("capture_state", { state: "failed", error: errorText(err) });
        this.trace("screen_capture", "fail", err);
        this.status("failed");
        this.reportOnce(err);
        await this.stop(false);
        return false;
      }
      if (this.stopped) return false;
      this.trace("screen_capture", "ok", "");
      if (verifyProgress) this._sendSignalingQuietly("capture_state", { state: "ready" });
      return true;
    }

    // The relay host waits for its peer at most this long.
    armHostBridgeWatchdog() {
      if (this._hasTimer("hostBridge")) return;
      this.trace("relay_host", "pending", "waiting for OK up to " + Math.round(this.limits.TARGET_RELAY_PEER_WAIT_MS / 1000) + "s");
      var self = this;
      this._setTimer("hostBridge", this.limits.TARGET_RELAY_PEER_WAIT_MS, function () {
        if (self.stopped || self.role !== "target" || self.relayHostBridged) return;
        self.trace("relay_host", "fail", "timeout waiting for relay peer");
        if (self.connectedNotified) {
          self.reconnecting = false;
          self._notify("onReconnectExhausted");
        }
      });
    }

    async onRelayHostReady(reason) {
      if (this.role !== "target" || this.stopped) return;
      this.relayHostBridged = true;
      this.relayHostStarted = true;
      this._clearTimer("hostBridge");
      this.status("active");
      if (this.mode !== "p2p") this.mode = "relay";
      this.trace("relay_host", "ok", reason);
      if (!this.connectedNotified) this._markConnectedQuietly(this.mode, reason);
      try {
        // Every attach verifies the capture again.
        await this.ensureRelayCapture(reason, { markConnected: false, verify: true });
      } catch (err) {
        this.trace("relay_host", "fail", err);
      }
    }

    async onRelayHostFailed(error) {
      if (this.role !== "target" || this.stopped) return;
      if (!this.connectedNotified) this._clearTimer("hostBridge");
      this.relayHostBridged = false;
      this.relayHostStarted = false;
      if (this.mode === "relay") this.mode = null;
      this.trace("relay_host", "fail", errorText(error) || "host failed");
      if (this.connectedNotified) {
        // A transport failure of a live session, not a hangup.
        this.relayResyncRequired = true;
        this.armHostBridgeWatchdog();
        await this.attemptTransportReconnect("relay_host_failed");
      }
    }

    // "p2p-host-ready": a viewer reached the host's LAN listener.
    async onP2pHostReady() {
      if (this.role !== "target" || this.stopped) return;
      if (!this.mode) this.mode = "p2p";
      var capture = this.ensureRelayCapture("p2p_host_ready", { markConnected: false, verify: true });
      if (!this.connectedNotified) this._markConnectedQuietly(this.mode, "p2p_host_ready");
      await capture.catch(function () {});
    }

    async onP2pHostFailed(error) {
      if (this.stopped) return;
      this.trace("lan_p2p", "fail", errorText(error) || "host failed");
      if (this.mode !== null && this.mode !== "p2p") return;
      this.mode = null;
      await this.tryRelayFallback("p2p_host_failed").catch(function () {});
    }

    // "parallel-transport-active" {mode}: the negotiated transport chose.
    onParallelTransportActive(payload) {
      if (this.stopped) return;
      var mode = lowerText(pick(payload, "mode", "Mode"));
      if (mode !== "relay" && mode !== "p2p") return;
      this.parallelTransport = true;
      this.parallelTransportStarted = true;
      this.parallelCommitted = true;
      this.trace("transport_election", "ok", mode);
      if (this.role === "initiator") {
        this.relayViewerStarted = true;
        this._markConnectedQuietly(mode, "parallel_selected");
        this.scheduleRelayVideoWatchdog();
      } else if (this.role === "target") {
        this.relayHostStarted = true;
        this.relayHostBridged = true;
        this._markConnectedQuietly(mode, "parallel_selected");
      }
    }

    onParallelTransportFailed(payload) {
      var error = isObject(payload) ? payload.error : payload;
      return this.failViewerSession(toError(errorText(error) || "Could not select a connection transport."));
    }

    // ---- Health and recovery ----

    clearRelayVideoWatchdog() {
      this.relayVideoWatchdogEpoch++;
      this._clearTimer("relayVideoWatchdog");
    }

    scheduleRelayVideoWatchdog() {
      if (this.stopped || this.role !== "initiator") return;
      this.clearRelayVideoWatchdog();
      var epoch = this.relayVideoWatchdogEpoch;
      var mode = this.mode;
      if (this.relayVideoWaitStartedAt === null) this.relayVideoWaitStartedAt = this.now();
      var seconds = Math.round(this.limits.FIRST_VIDEO_FRAME_TIMEOUT_MS / 1000);
      this.trace("relay_video_wait", "pending", (mode || "transport") + " up to " + seconds + "s");
      var self = this;
      this._setTimer("relayVideoWatchdog", this.limits.FIRST_VIDEO_FRAME_TIMEOUT_MS, function () {
        self._runRelayVideoWatchdog(epoch, mode).catch(function () {});
      });
    }

    _stillWaitingForVideo(epoch, mode) {
      return (
        epoch === this.relayVideoWatchdogEpoch &&
        !this.stopped &&
        this.role === "initiator" &&
        this.mode === mode &&
        !this._traceHasFirstFrame()
      );
    }

    async _runRelayVideoWatchdog(epoch, mode) {
      if (!this._stillWaitingForVideo(epoch, mode)) return;
      var sessionId = this.sessionId();
      var metrics = null;
      try {
        metrics = await this.call("get_session_metrics", { sessionId: sessionId });
      } catch (_) {
        metrics = null;
      }
      if (!this._stillWaitingForVideo(epoch, mode)) return;
      var m = isObject(metrics) ? metrics : null;
      var detail = "no first frame";
      if (m) {
        detail +=
          " (" + mode + ": packets=" + countOf(m.video_packets_received) + ", decoded=" + countOf(m.frames_decoded) +
          ", errors=" + countOf(m.decode_errors) + ", decrypt_failed=" + countOf(m.crypto_decrypt_failed) +
          ", received=" + countOf(m.transport_bytes_received) + ")";
      }
      this.trace("relay_video_wait", "fail", detail);
      try {
        await this.call("refresh_native_remote_view", { sessionId: sessionId });
      } catch (err) {
        this.trace("relay_video", "fail", "refresh: " + errorText(err));
      }
      if (!this._stillWaitingForVideo(epoch, mode)) return;
      if (m && countOf(m.frames_decoded) > 0) {
        // A presentation problem never moves a working link to the relay.
        this.trace("relay_video_wait", "info", mode + ": transport healthy, keep connection");
        this.scheduleRelayVideoWatchdog();
        return;
      }
      // Decrypt failures mean traffic under another key generation, which
      // waiting cannot repair; otherwise give a starting capture its time.
      if (!m || countOf(m.crypto_decrypt_failed) === 0) {
        var now = this.now();
        var grace = this.limits.CAPTURE_STARTUP_GRACE_MS;
        var left = null;
        if (this.remoteCaptureState === "starting" && now - this.remoteCaptureStateAt < grace) {
          left = grace - (now - this.remoteCaptureStateAt);
        } else if (
          this.remoteCaptureState === null &&
          (!m || countOf(m.video_packets_received) === 0) &&
          now - this.relayVideoWaitStartedAt < grace
        ) {
          left = grace - (now - this.relayVideoWaitStartedAt);
        }
        if (left !== null) {
          this.trace("relay_video_wait", "pending", "waiting for host capture to start (" + Math.ceil(left / 1000) + "s)");
          this.scheduleRelayVideoWatchdog();
          return;
        }
      }
      var self = this;
      this._setTimer("relayVideoWatchdog", this.limits.FIRST_VIDEO_RECOVERY_DELAY_MS, function () {
        if (!self._stillWaitingForVideo(epoch, mode)) return;
        self.trace("relay_video_wait", "fail", mode + ": recovery failed");
        self.attemptTransportReconnect("video_stale").catch(function () {});
      });
    }

    startRelayHealthWatchdog() {
      this._clearInterval("relayHealth");
      if (this.stopped) return;
      var self = this;
      this._setInterval("relayHealth", this.limits.RELAY_HEALTH_POLL_MS, function () {
        self.checkRelayHealth().catch(function () {});
      });
    }

    async checkRelayHealth() {
      if (this.stopped || !this.connectedNotified || this.reconnecting || this._healthCheckRunning) return;
      var watched = this.mode === "relay" || (this.role === "initiator" && this.mode === "p2p");
      if (!watched) return;
      this._healthCheckRunning = true;
      try {
        if (this.role === "initiator") await this._checkViewerVideo();
        else if (this.role === "target") await this._checkHostTransport();
      } finally {
        this._healthCheckRunning = false;
      }
    }

    _requestKeyframe() {
      return this.call("relay_request_keyframe", { sessionId: this.sessionId() }).catch(function () {});
    }

    async _checkViewerVideo() {
      var m = await this.call("get_session_metrics", { sessionId: this.sessionId() });
      if (!isObject(m) || this.stopped) return;
      var L = this.limits;
      var now = this.now();
      var packets = countOf(m.video_packets_received);
      var decoded = countOf(m.frames_decoded);
      var errors = countOf(m.decode_errors);
      var packetsFlowing = packets > this.lastRelayVideoPackets;
      var decodeStalled = packetsFlowing && decoded === this.lastRelayFramesDecoded;
      var errorsRising = errors > this.lastRelayDecodeErrors;
      var frameAge = finiteNumber(m.last_frame_age_ms);
      var presentedAge = finiteNumber(m.last_presented_age_ms);
      var presentLagging = frameAge !== null && presentedAge !== null && frameAge <= L.STALE_FRAME_MS && presentedAge > L.STALE_FRAME_MS;
      this.lastRelayVideoPackets = packets;
      this.lastRelayFramesDecoded = decoded;
      this.lastRelayDecodeErrors = errors;
      if (presentLagging) {
        // Decoding is fine and only the picture lags: a keyframe, never a
        // transport reconnect.
        if (this.presentLagKeyframeAt === null || now - this.presentLagKeyframeAt > L.PRESENT_LAG_KEYFRAME_MS) {
          this.presentLagKeyframeAt = now;
          this.trace("relay_video", "fail", "present lag " + presentedAge + "ms (decode " + frameAge + "ms): keyframe");
          await this._requestKeyframe();
        }
      }
      if (frameAge === null || frameAge <= L.STALE_FRAME_MS) {
        if (this.staleKeyframeRequestedAt !== null) {
          this.trace("relay_video", "ok", "video resumed (" + (frameAge === null ? 0 : frameAge) + "ms)");
        }
        this.staleKeyframeRequestedAt = null;
        return;
      }
      if (this.staleKeyframeRequestedAt === null) {
        this.staleKeyframeRequestedAt = now;
        this.trace("relay_video", "fail", "stale " + frameAge + "ms: keyframe");
        await this._requestKeyframe();
        return;
      }
      if (now - this.staleKeyframeRequestedAt <= L.VIDEO_LANE_RECOVERY_GRACE_MS) return;
      if (!packetsFlowing || errorsRising) {
        // Only the video lanes: a full reconnect would drop control and input.
        this.staleKeyframeRequestedAt = now;
        var why = errorsRising ? "decode_errors" : "video_stale";
        this.trace("relay_video", "pending", "stale " + frameAge + "ms: reconnect video-lane (" + why + ")");
        try {
          await this.call("reconnect_video_lanes", { sessionId: this.sessionId() });
          this.trace("relay_video", "ok", "video-lane reconnect requested");
        } catch (err) {
          this.trace("relay_video", "fail", "video-lane reconnect: " + errorText(err));
        }
      } else if (decodeStalled) {
        this.staleKeyframeRequestedAt = now;
        this.trace("relay_video", "fail", "stale " + frameAge + "ms: keyframe (decode_stalled, no reconnect)");
        await this._requestKeyframe();
      }
    }

    async _checkHostTransport() {
      var health = await this.call("is_transport_healthy", { sessionId: this.sessionId() });
      if (!isObject(health) || this.stopped) return;
      if (health.signaling_ok !== true) this.repairSignaling("signaling_stale").catch(function () {});
      if (health.relay_ok === true) return;
      // A relay host still waiting for its viewer is not broken.
      if (this.relayHostStarted && !this.relayHostBridged) return;
      var now = this.now();
      if (this.lastRelayReconnectAt !== null && now - this.lastRelayReconnectAt < this.limits.MIN_RELAY_RECONNECT_INTERVAL_MS) return;
      this.lastRelayReconnectAt = now;
      this.trace("relay_closed", "fail", "host relay unhealthy");
      await this.attemptTransportReconnect("relay_stale");
    }

    // Re-opens the signaling connection alone; never touches the media.
    repairSignaling(reason) {
      return this._repairSignaling(reason, false);
    }

    async _repairSignaling(reason, isRetry) {
      if (this.stopped || !this.session) return false;
      if (this.reconnectPromise) {
        // A transport reconnect ensures signaling itself.
        await this.reconnectPromise.catch(function () {});
        return !this.stopped;
      }
      if (!isRetry) this._clearTimer("signalingRepairRetry");
      if (this.signalingRepairPromise) return this.signalingRepairPromise;
      var self = this;
      var running = (async function () {
        self.trace("reconnect", "pending", reason + " (signaling only)");
        try {
          await self.call("reconnect_signaling", { sessionId: self.sessionId() });
        } catch (err) {
          if (self.stopped || self.retireSupersededTransport(err)) return false;
          var terminal = terminalSessionMessage(err);
          if (terminal !== null) {
            self._notify("onSessionTerminated", terminal || undefined);
            return false;
          }
          self.trace("reconnect", "fail", reason + ": " + errorText(err));
          // One retry; the target's health check keeps watching after it.
          if (!isRetry && !self._hasTimer("signalingRepairRetry")) {
            self._setTimer("signalingRepairRetry", self.limits.SIGNALING_REPAIR_RETRY_MS, function () {
              self._repairSignaling(reason, true).catch(function () {});
            });
          }
          return false;
        }
        self.trace("reconnect", "ok", reason + " (signaling restored)");
        if (self.connectedNotified && !self.stopped) {
          self._sendSignalingQuietly("connected", { mode: self.mode || "relay", reconnected: true });
        }
        return true;
      })();
      this.signalingRepairPromise = running;
      var done = function () {
        if (self.signalingRepairPromise === running) self.signalingRepairPromise = null;
      };
      running.then(done, done);
      return running;
    }

    async _readHealth() {
      var health = await this.call("is_transport_healthy", { sessionId: this.sessionId() });
      return isObject(health) ? health : {};
    }

    async attemptTransportReconnectIfNeeded(reason) {
      if (this.stopped || !this.session || !this.connectedNotified) return false;
      if (reason === "peer_reconnect" || this.relayResyncRequired) return this.attemptTransportReconnect(reason);
      var health = null;
      try {
        health = await this._readHealth();
      } catch (_) {
        health = null;
      }
      if (this.stopped) return false;
      if (health && this.retireSupersededTransport(health)) return false;
      if (health && health.signaling_ok === true && health.relay_ok === true) {
        this._sendSignalingQuietly("reconnect_ack", {});
        if (this.relayReconnectCycles !== 0) {
          this.relayReconnectCycles = 0;
          this.trace("reconnect", "info", "transport healthy: reset reconnect budget");
        }
        this._clearTimer("stableReset");
        this.trace("reconnect", "skip", reason + " (transport healthy)");
        return true;
      }
      return this.attemptTransportReconnect(reason);
    }

    // Whether the service reports the session over: its status is read a few
    // times, a moment apart, since a hangup may land just after a close.
    async isSessionTerminated() {
      var sessionId = this.sessionId();
      for (var poll = 0; poll < PEER_HANGUP_MAX_POLLS; poll++) {
        if (this.stopped) return false;
        try {
          var record = await this.call("get_connect_status", { sessionId: sessionId });
          if (contains(TERMINAL_POLL_STATUSES, lowerText(pick(record, "status", "Status")))) return true;
        } catch (_) {
          // An unreadable status is no end.
        }
        if (poll + 1 < PEER_HANGUP_MAX_POLLS && !this.stopped) await this.sleep(this.limits.PEER_HANGUP_POLL_MS);
      }
      return false;
    }

    async attemptRelayClosedReconnect() {
      if (this.stopped || !this.session || !this.connectedNotified) return;
      // A late hangup wins over a reconnect.
      var terminated = await this.isSessionTerminated();
      if (this.stopped) return;
      if (terminated) {
        this._notify("onSessionTerminated");
        return;
      }
      if (this.reconnecting) {
        this.trace("reconnect", "skip", "relay_closed (reconnect in progress)");
        return;
      }
      try {
        var health = await this._readHealth();
        if (this.retireSupersededTransport(health)) return;
        if (health.signaling_ok === true && health.relay_ok === true) {
          // A sibling trigger already rebuilt the link.
          this.relayResyncRequired = false;
          this.relayReconnectCycles = 0;
          this._clearTimer("stableReset");
          this.trace("reconnect", "skip", "relay_closed (transport recovered)");
          return;
        }
      } catch (_) {
        // Without a health answer the reconnect decides.
      }
      if (this.stopped) return;
      var now = this.now();
      var recent = this.lastRelayReconnectAt !== null && now - this.lastRelayReconnectAt < this.limits.MIN_RELAY_RECONNECT_INTERVAL_MS;
      if (this.role === "target") {
        if (recent) {
          this.trace("reconnect", "skip", "relay_closed (debounced after relay_stale)");
          return;
        }
        this.lastRelayReconnectAt = now;
        this.relayReconnectCycles++;
        if (this.relayReconnectCycles > MAX_TARGET_RELAY_RECONNECT_CYCLES) {
          this.relayReconnectCycles = 0;
          this.trace("reconnect", "fail", "relay_closed: target give up after " + MAX_TARGET_RELAY_RECONNECT_CYCLES + " cycles");
          this._notify("onReconnectExhausted");
          return;
        }
        await this.attemptTransportReconnect("relay_closed");
        return;
      }
      if (recent) {
        this.trace("reconnect", "skip", "relay_closed (debounced)");
        return;
      }
      this.relayReconnectCycles++;
      if (this.relayReconnectCycles > MAX_RELAY_RECONNECT_CYCLES) {
        this._clearTimer("stableReset");
        this.relayReconnectCycles = 0;
        this.trace("reconnect", "fail", "relay_closed: give up after " + MAX_RELAY_RECONNECT_CYCLES + " cycles");
        this._notify("onReconnectExhausted");
        return;
      }
      this.lastRelayReconnectAt = now;
      this.trace("reconnect", "info", "relay_closed cycle " + this.relayReconnectCycles + "/" + MAX_RELAY_RECONNECT_CYCLES);
      await this.sleep(this.limits.RELAY_RECONNECT_COOLDOWN_MS);
      if (this.stopped || this.reconnecting) return;
      await this.attemptTransportReconnect("relay_closed");
    }

    attemptTransportReconnect(reason) {
      if (this.stopped || !this.session || !this.connectedNotified) return Promise.resolve(false);
      if (this.reconnectPromise) return this.reconnectPromise;
      var self = this;
      var running = this._runTransportReconnect(reason).catch(function () {
        return false;
      });
      this.reconnectPromise = running;
      running.then(function () {
        if (self.reconnectPromise === running) self.reconnectPromise = null;
      });
      return running;
    }

    _reconnectBudget() {
      if (this.role === "target") {
        return { attempts: MAX_TARGET_RECONNECT_ATTEMPTS, deadline: this.limits.TARGET_RECONNECT_DEADLINE_MS };
      }
      return { attempts: MAX_INITIATOR_RECONNECT_ATTEMPTS, deadline: this.limits.INITIATOR_RECONNECT_DEADLINE_MS };
    }

    async _runTransportReconnect(reason) {
      if (this.signalingRepairPromise) await this.signalingRepairPromise.catch(function () {});
      if (this.stopped || !this.session) return false;
      if (this.mode === "p2p") return this._reconnectLan(reason);
      return this._reconnectRelay(reason);
    }

    // Handles a failed attempt: answers "stop" when the run must end, or
    // waits out the next delay and answers the delay after it.
    async _afterFailedAttempt(err, reason, attempt, delay, startedAt, budget, lanPath) {
      if (this.stopped || this.retireSupersededTransport(err)) {
        this.reconnecting = false;
        return null;
      }
      var message = errorText(err);
      var terminal = terminalSessionMessage(err);
      if (terminal !== null) {
        this.reconnecting = false;
        this._notify("onSessionTerminated", terminal || undefined);
        return null;
      }
      if (!lanPath && message.indexOf("already ended") !== -1) {
        this.reconnecting = false;
        this._notify("onSessionTerminated");
        return null;
      }
      if (lanPath && this.role === "target" && message.indexOf("relay session not found") !== -1) {
        this.reconnecting = false;
        this.trace("reconnect", "fail", reason + ": relay session not found \u2014 ending session");
        this._notify("onSessionTerminated", TEXT.relaySessionNotFound);
        return null;
      }
      this.trace("reconnect", "fail", reason + ": " + message);
      if (attempt >= budget.attempts || this.now() + delay - startedAt > budget.deadline) {
        this.reconnecting = false;
        // The give-up is the one report; the peer deadline armed for the
        // re-attach must not report it a second time.
        this._clearTimer("hostBridge");
        this.trace("reconnect", "fail", reason + ": give up after " + attempt + " attempts");
        this._notify("onReconnectExhausted");
        return null;
      }
      await this.sleep(delay);
      if (this.stopped) {
        this.reconnecting = false;
        return null;
      }
      return Math.min(Math.round(delay * RECONNECT_DELAY_GROWTH), this.limits.RECONNECT_MAX_DELAY_MS);
    }

    // The transport reconnect knows only the relay: a direct LAN session
    // keeps its link when only signaling dropped, else moves to the relay.
    async _reconnectLan(reason) {
      this.trace("reconnect", "info", reason + ": p2p \u2192 relay fallback");
      var signalingLost = contains(SIGNALING_REASONS, reason);
      var budget = this._reconnectBudget();
      var startedAt = this.now();
      var delay = this.limits.RECONNECT_FIRST_DELAY_MS;
      this.reconnecting = true;
      this.status("reconnecting");
      for (var attempt = 1; ; attempt++) {
        try {
          var health = await this._readHealth();
          if (this.retireSupersededTransport(health)) return false;
          if (signalingLost || health.signaling_ok !== true) {
            this.trace("reconnect", "pending", reason + " (signaling first)");
            await this.call("reconnect_signaling", { sessionId: this.sessionId() });
            this.trace("reconnect", "ok", reason + " (signaling restored)");
            health = await this._readHealth();
            if (this.retireSupersededTransport(health)) return false;
            if (health.relay_ok === true && reason !== "video_stale" && reason !== "decode_errors") {
              this._sendSignalingQuietly("reconnect_ack", {});
              this.reconnecting = false;
              this.status("active");
              this.trace("reconnect", "ok", reason + " (p2p preserved)");
              return true;
            }
          }
          if (this.stopped) return false;
          this.mode = null;
          this.relayViewerStarted = false;
          this.relayHostStarted = false;
          this.relayHostBridged = false;
          this.relayStartPromise = null;
          this.connectedNotified = false;
          await this.tryRelayFallback("p2p_" + reason);
          this.reconnecting = false;
          return true;
        } catch (err) {
          var next = await this._afterFailedAttempt(err, reason, attempt, delay, startedAt, budget, true);
          if (next === null) return false;
          delay = next;
        }
      }
    }

    async _reconnectRelay(reason) {
      var signalingOnly = contains(SIGNALING_REASONS, reason);
      var forceRelay = contains(FORCE_RELAY_REASONS, reason);
      var budget = this._reconnectBudget();
      var startedAt = this.now();
      var delay = reason === "peer_reconnect" ? this.limits.PEER_RECONNECT_FIRST_DELAY_MS : this.limits.RECONNECT_FIRST_DELAY_MS;
      var initiator = this.role === "initiator";
      var freshSlotPending = initiator && reason !== "peer_reconnect";
      this.reconnecting = true;
      this.status("reconnecting");
      this.trace("reconnect", "pending", reason);
      for (var attempt = 1; ; attempt++) {
        try {
          var sessionId = this.sessionId();
          if (signalingOnly) {
            await this.call("reconnect_signaling", { sessionId: sessionId });
            var health = await this._readHealth();
            if (this.retireSupersededTransport(health)) return false;
            if (health.signaling_ok === true && health.relay_ok === true) {
              this._sendSignalingQuietly("reconnect_ack", {});
              this.reconnecting = false;
              this.status("active");
              this._clearTimer("stableReset");
              this.scheduleRelayVideoWatchdog();
              this.trace("reconnect", "ok", reason + " (signaling only)");
              return true;
            }
          }
          if (this.stopped) return false;
          var refreshRelaySlot = freshSlotPending;
          freshSlotPending = false;
          var reattach = this.role === "target" && (forceRelay || !signalingOnly);
          if (reattach) {
            this.relayHostBridged = false;
            this.armHostBridgeWatchdog();
          }
          await this.call("reconnect_transport", {
            sessionId: sessionId,
            forceRelay: forceRelay || !signalingOnly,
            refreshRelaySlot: refreshRelaySlot,
          });
          if (this.stopped) return false;
          if (reattach) this.relayHostStarted = true;
          if (initiator && this.mode === "relay") this._requestKeyframe();
          this._sendSignalingQuietly("reconnect_ack", {});
          this._sendSignalingQuietly("connected", { mode: this.mode || "relay", reconnected: true });
          // Never answer a peer's request with a request, and never make a
          // bridged relay peer attach again.
          if (reason !== "peer_reconnect" && this.mode !== "relay") {
            this._sendSignalingQuietly("reconnect_request", { reason: "transport_lost" });
          }
          this.reconnecting = false;
          this.relayResyncRequired = false;
          var waitingForPeer = this.role === "target" && !this.relayHostBridged;
          this.status(waitingForPeer ? "reconnecting" : "active");
          this.startRelayHealthWatchdog();
          this.lastRelayVideoPackets = 0;
          this.lastRelayFramesDecoded = 0;
          this.lastRelayDecodeErrors = 0;
          this.staleKeyframeRequestedAt = null;
          this._clearTimer("stableReset");
          if (initiator && this.mode === "relay") {
            this.scheduleRelayVideoWatchdog();
            var self = this;
            this._setTimer("stableReset", this.limits.RELAY_RECONNECT_STABLE_MS, function () {
              if (self.relayReconnectCycles !== 0) {
                self.relayReconnectCycles = 0;
                self.trace("reconnect", "info", "relay stable: reset reconnect budget");
              }
            });
          }
          this.trace("reconnect", "ok", reason);
          return true;
        } catch (err) {
          var next = await this._afterFailedAttempt(err, reason, attempt, delay, startedAt, budget, false);
          if (next === null) return false;
          delay = next;
        }
      }
    }

    // A host transport that another process took over: this instance steps
    // aside without telling anyone, the replacement owns the session.
    retireSupersededTransport(errorOrHealth) {
      if (this.role !== "target") return false;
      var superseded = false;
      if (isObject(errorOrHealth) && errorOrHealth.host_transport_superseded === true) superseded = true;
      else if (errorText(errorOrHealth).indexOf("host_transport_superseded") !== -1) superseded = true;
      if (!superseded) return false;
      if (this.stopped) return true;
      this.stopped = true;
      this.reconnecting = false;
      this.releaseLocalResources({ skipBackend: true });
      this.trace("host_transport", "skip", "ownership transferred to another process");
      this._notify("onTransportSuperseded", this);
      return true;
    }

    async handleSignalingReplaced() {
      if (this.role !== "target") return;
      if (this.reconnectPromise) await this.reconnectPromise.catch(function () {});
      if (this.signalingRepairPromise) await this.signalingRepairPromise.catch(function () {});
      if (this.stopped) return;
      try {
        this.retireSupersededTransport(await this._readHealth());
      } catch (_) {
        // Nothing to retire without an answer.
      }
    }

    // ---- Input and clipboard ----

    // The back end synchronises the clipboard itself on native platforms;
    // the page only applies what it hands over.
    startClipboardSync() {}

    _ridesNativeTransport() {
      return this.mode === "relay" || (this.mode === "p2p" && this.hasNativeTransport());
    }

    _dropQueuedInput() {
      this.relayInputQueue = [];
      this.relayPendingMouseMove = null;
    }

    sendInput(event) {
      if (this.stopped || this.role !== "initiator" || !this.session || !isObject(event)) return;
      if (!this.sasPresentationComplete) return;
      if (!this._ridesNativeTransport()) return;
      if (event.type === "mousemove") {
        this.relayPendingMouseMove = event;
      } else {
        // A release never waits behind a trail of stale movements.
        if (this.relayPendingMouseMove) {
          this.relayInputQueue.push(this.relayPendingMouseMove);
          this.relayPendingMouseMove = null;
        }
        this.relayInputQueue.push(event);
      }
      this._flushRelayInput();
    }

    async _flushRelayInput() {
      if (this.relayInputSending) return;
      this.relayInputSending = true;
      try {
        for (;;) {
          if (this.stopped || !this.sasPresentationComplete) {
            this._dropQueuedInput();
            return;
          }
          var next = this.relayInputQueue.shift();
          if (!next) {
            next = this.relayPendingMouseMove;
            this.relayPendingMouseMove = null;
          }
          if (!next) return;
          try {
            await this.call("relay_send_input", { data: base64OfJson(next), sessionId: this.sessionId() });
          } catch (_) {
            // The host releases stuck keys and buttons at its teardown.
          }
        }
      } finally {
        this.relayInputSending = false;
      }
    }

    _frameCanvas() {
      var win = this._win;
      return win && isObject(win.KavludFrameCanvas) ? win.KavludFrameCanvas : null;
    }

    _mediaSize(media) {
      if (!media) return null;
      var canvas = this._frameCanvas();
      if (canvas && typeof canvas.readMediaSize === "function") {
        try {
          var read = canvas.readMediaSize(media);
          if (read && read.width > 0 && read.height > 0) return { width: read.width, height: read.height };
        } catch (_) {
          // Fall back to the element's own size.
        }
      }
      var data = media.dataset || {};
      var pairs = [
        [Number(data.frameWidth), Number(data.frameHeight)],
        [media.videoWidth, media.videoHeight],
        [media.naturalWidth, media.naturalHeight],
        [media.width, media.height],
      ];
      for (var i = 0; i < pairs.length; i++) {
        var w = pairs[i][0];
        var h = pairs[i][1];
        if (typeof w === "number" && typeof h === "number" && w > 0 && h > 0) return { width: w, height: h };
      }
      return null;
    }

    // The pointer position as 0..1 of the remote picture, or null.
    normalizeCoords(event, container, mediaElement) {
      if (!event || !container) return null;
      var canvas = this._frameCanvas();
      if (canvas && typeof canvas.normalizeContainedCoords === "function") {
        try {
          var given = canvas.normalizeContainedCoords(event, container, mediaElement);
          if (given && finiteNumber(given.x) !== null && finiteNumber(given.y) !== null) return { x: given.x, y: given.y };
        } catch (_) {
          // Fall back to the box of the container.
        }
      }
      var rect = container.getBoundingClientRect();
      if (!rect || !(rect.width > 0) || !(rect.height > 0)) return null;
      var x = (event.clientX - rect.left) / rect.width;
      var y = (event.clientY - rect.top) / rect.height;
      var size = this._mediaSize(mediaElement);
      if (size) {
        var boxAspect = rect.width / rect.height;
        var mediaAspect = size.width / size.height;
        if (Math.abs(boxAspect - mediaAspect) > 1e-6) {
          if (mediaAspect > boxAspect) {
            var shownHeight = rect.width / mediaAspect;
            y = (event.clientY - rect.top - (rect.height - shownHeight) / 2) / shownHeight;
          } else {
            var shownWidth = rect.height * mediaAspect;
            x = (event.clientX - rect.left - (rect.width - shownWidth) / 2) / shownWidth;
          }
        }
      }
      if (canvas && typeof canvas.clampNormalizedCoords === "function") {
        try {
          var clamped = canvas.clampNormalizedCoords({ x: x, y: y });
          if (clamped && finiteNumber(clamped.x) !== null && finiteNumber(clamped.y) !== null) return clamped;
        } catch (_) {
          // The plain clamp below.
        }
      }
      return { x: clamp01(x), y: clamp01(y) };
    }

    _wheelDeltas(event) {
      var win = this._win;
      var scroll = win && isObject(win.KavludScroll) ? win.KavludScroll : null;
      if (scroll && typeof scroll.wheelDeltasForWire === "function") {
        var wire = scroll.wheelDeltasForWire(event);
        if (wire && finiteNumber(wire.delta_x) !== null && finiteNumber(wire.delta_y) !== null) {
          // The relay's receiver negates wheel deltas again.
          if (this.mode === "relay") return { delta_x: -wire.delta_x, delta_y: -wire.delta_y };
          return { delta_x: wire.delta_x, delta_y: wire.delta_y };
        }
      }
      return { delta_x: countOf(event.deltaX), delta_y: countOf(event.deltaY) };
    }

    // Binds the in-page view: the surface takes focus and sends its mouse,
    // wheel and keyboard input. Once per instance.
    attachRemoteControl(container, mediaElement) {
      if (this.role !== "initiator" || !container || this.controlSurface) return;
      var self = this;
      var doc = container.ownerDocument || null;
      var view = doc && doc.defaultView ? doc.defaultView : this._win;
      var buttons = new Map();
      var keys = new Map();
      var lastPosition = null;
      var listeners = [];
      var on = function (target, type, fn, opts) {
        if (!target || typeof target.addEventListener !== "function") return;
        target.addEventListener(type, fn, opts);
        listeners.push([target, type, fn, opts]);
      };
      var position = function (event) {
        var p = self.normalizeCoords(event, container, mediaElement);
        if (p) lastPosition = p;
        return p;
      };
      var releaseButtons = function () {
        buttons.forEach(function (at, button) {
          self.sendInput({ type: "mouseup", x: at.x, y: at.y, button: button });
        });
        buttons.clear();
      };
      var releaseKeys = function () {
        keys.forEach(function (key) {
          self.sendInput({ type: "keyup", key: key.key, code: key.code });
        });
        keys.clear();
      };
      var buttonOf = function (event) {
        var b = event.button;
        return Number.isInteger(b) && b >= 0 && b <= 4 ? b : null;
      };
      if (typeof container.tabIndex === "number" && container.tabIndex < 0) container.tabIndex = 0;
      on(container, "contextmenu", function (e) {
        e.preventDefault();
      });
      on(container, "auxclick", function (e) {
        e.preventDefault();
      });
      on(container, "pointerdown", function (e) {
        if (typeof container.setPointerCapture === "function" && e.pointerId !== undefined) {
          try {
            container.setPointerCapture(e.pointerId);
          } catch (_) {
            // Capture is a convenience.
          }
        }
      });
      on(container, "mousemove", function (e) {
        var p = position(e);
        if (!p) return;
        buttons.forEach(function (_, button) {
          buttons.set(button, p);
        });
        var held = buttons.size ? buttons.keys().next().value : 0;
        self.sendInput({ type: "mousemove", x: p.x, y: p.y, button: held });
      });
      on(container, "mousedown", function (e) {
        var button = buttonOf(e);
        if (button === null) return;
        var p = position(e);
        if (!p) return;
        if (typeof container.focus === "function") container.focus();
        buttons.set(button, p);
        self.sendInput({ type: "mousedown", x: p.x, y: p.y, button: button });
      });
      var up = function (e) {
        var button = buttonOf(e);
        if (button === null || !buttons.has(button)) return;
        if (button === 3 || button === 4) e.preventDefault();
        var p = position(e) || buttons.get(button) || lastPosition;
        buttons.delete(button);
        if (!p) return;
        self.sendInput({ type: "mouseup", x: p.x, y: p.y, button: button });
      };
      on(container, "mouseup", up);
      on(container, "pointerup", up);
      on(container, "pointercancel", releaseButtons);
      on(container, "lostpointercapture", releaseButtons);
      on(
        container,
        "wheel",
        function (e) {
          e.preventDefault();
          var d = self._wheelDeltas(e);
          self.sendInput({ type: "wheel", delta_x: d.delta_x, delta_y: d.delta_y });
        },
        { passive: false }
      );
      on(container, "keydown", function (e) {
        if (e.key === "Tab") e.preventDefault();
        keys.set(e.code || e.key, { key: e.key, code: e.code });
        self.sendInput({ type: "keydown", key: e.key, code: e.code });
      });
      on(container, "keyup", function (e) {
        keys.delete(e.code || e.key);
        self.sendInput({ type: "keyup", key: e.key, code: e.code });
      });
      on(container, "blur", releaseKeys);
      on(view, "blur", function () {
        releaseButtons();
        releaseKeys();
      });
      on(doc, "visibilitychange", function () {
        if (doc.hidden) {
          releaseButtons();
          releaseKeys();
        }
      });
      this.controlSurface = container;
      this.controlVideo = mediaElement || null;
      this._controlListeners = listeners;
    }

    _detachRemoteControl() {
      (this._controlListeners || []).forEach(function (entry) {
        entry[0].removeEventListener(entry[1], entry[2], entry[3]);
      });
      this._controlListeners = [];
      this.controlSurface = null;
      this.controlVideo = null;
    }

    async handleRemoteClipboard(text) {
      if (this.stopped || typeof text !== "string" || text === "") return false;
      if (text === this.lastRemoteClipboard || text.length > CLIPBOARD_MAX_TEXT) return false;
      try {
        var applied = await this.call("apply_remote_clipboard", { text: text });
        if (applied === true) {
          this.lastRemoteClipboard = text;
          this.lastSentClipboard = text;
          return true;
        }
      } catch (_) {
        // The next clipboard change tries again.
      }
      return false;
    }

    parseClipboardPayload(raw) {
      return parseClipboardPayload(raw);
    }

    // ---- File channel ----

    fileChannelReady() {
      return !this.stopped && this.session !== null && (this.mode === "relay" || this.mode === "p2p");
    }

    async sendFileControl(message) {
      if (!this.fileChannelReady()) throw new Error(TEXT.fileChannelNotReady);
      var word = FILE_FRAME_WORDS[message.type] || "meta";
      await this.call("relay_send_file", { msgType: word, data: base64OfJson(message), sessionId: this.sessionId() });
    }

    _sendFileControlQuietly(message) {
      return this.sendFileControl(message).catch(function () {});
    }

    async sendFileChunk(id, offset, data) {
      if (!this.fileChannelReady()) throw new Error(TEXT.fileChannelNotReady);
      var frame = encodeFileChunk(id, offset, data);
      await this.call("relay_send_file", { msgType: "chunk", data: bytesToBase64(frame), sessionId: this.sessionId() });
    }

    emitFileUi(event, payload) {
      return this.call("emit_file_transfer_event", { event: event, payload: payload }).catch(function () {});
    }

    _emitFileProgress(id, t) {
      return this.emitFileUi("file-transfer-progress", {
        id: id,
        name: t.name,
        size: t.size,
        direction: t.direction,
        transferred: t.transferred,
        status: t.status,
      });
    }

    _emitFileError(id, message) {
      return this.emitFileUi("file-transfer-error", { id: id, message: message });
    }

    _newTransfer(fields) {
      var now = this.now();
      return Object.assign(
        {
          name: "file",
          size: 0,
          direction: "receive",
          transferred: 0,
          status: "preparing",
          waitingAck: false,
          waitingAckSince: now,
          nextOffset: 0,
          ackedOffset: 0,
          lastAckAt: now,
          lastAckSent: 0,
          lastAckEmitAt: now,
          destDir: null,
          relativePath: null,
        },
        fields
      );
    }

    _dropHeldChunks(id) {
      var held = this.pendingFileChunks.get(id);
      if (held) {
        var self = this;
        held.forEach(function (data) {
          self._heldChunkBytes -= data.length;
        });
      }
      this.pendingFileChunks.delete(id);
    }

    _forgetTransfer(id) {
      this._dropHeldChunks(id);
      this.fileTransfers.delete(id);
      this.fileReceiveQueues.delete(id);
    }

    _rejectFsRequests() {
      var self = this;
      var pending = this.fileFsPending || new Map();
      pending.forEach(function (entry) {
        self._clock.clearTimeout(entry.timer);
        entry.reject(new Error(TEXT.sessionEnded));
      });
      pending.clear();
    }

    // The folders the local user chose as copy destinations: a file that
    // the peer announces is stored in its named folder only when it is one
    // of these; otherwise the back end picks the Downloads folder.
    _rememberChosenDestination(folder) {
      var list = this._chosenDestinations.filter(function (f) {
        return f !== folder;
      });
      list.push(folder);
      if (list.length > MAX_CHOSEN_DESTINATIONS) list = list.slice(list.length - MAX_CHOSEN_DESTINATIONS);
      this._chosenDestinations = list;
    }

    _chosenDestination(folder) {
      return typeof folder === "string" && contains(this._chosenDestinations, folder) ? folder : null;
    }

    // The host answers the peer's file-system requests only while its user
    // lets this session reach the files.
    fileAccessAllowed() {
      if (this.role !== "target" || this.stopped || !this.session) return false;
      if (typeof this.isFileAccessAllowed === "function") {
        try {
          return this.isFileAccessAllowed(this) === true;
        } catch (_) {
          return false;
        }
      }
      var allowed = pick(this.session, "can_control", "canControl");
      return allowed !== false;
    }

    // The back-end events "file-transfer-meta", "-ack", "-done", "-cancel".
    handleRelayFileMeta(raw) {
      var message = raw;
      if (typeof raw === "string") {
        try {
          message = JSON.parse(raw);
        } catch (_) {
          return Promise.resolve();
        }
      }
      if (!isObject(message) || typeof message.type !== "string") return Promise.resolve();
      var running = this._handleFileControl(message);
      running.catch(function () {});
      return running;
    }

    async _handleFileControl(msg) {
      if (this.stopped) return;
      switch (msg.type) {
        case "file-transfer-window-close":
          if (this.role === "target") await this.call("close_file_transfer_window", {}).catch(function () {});
          return;
        case "file-meta":
          return this._onFileMeta(msg);
        case "file-ack":
          this._onFileAck(msg);
          return;
        case "file-done":
          return this._onFileDone(msg);
        case "file-cancel":
        case "file-reject":
          return this._onPeerCancel(msg);
        case "fs-list":
        case "fs-roots":
        case "fs-walk":
          return this._serveFsRequest(msg);
        case "fs-list-result":
        case "fs-roots-result":
        case "fs-walk-result":
          this._settleFsRequest(msg.id, msg, typeof msg.error === "string" && msg.error !== "" ? msg.error : null);
          return;
        case "fs-fetch":
          return this._serveFsFetch(msg);
        case "fs-fetch-accepted":
          this._settleFsRequest(msg.requestId, msg, null);
          return;
        case "fs-fetch-start":
          this._onFetchStart(msg);
          return;
        case "fs-fetch-error":
          this._settleFsRequest(msg.requestId, msg, nonEmptyText(msg.message) || TEXT.startCopyFailed);
          this._emitFileError(nonEmptyText(msg.requestId), nonEmptyText(msg.message) || TEXT.remoteStartCopyFailed);
          return;
        default:
          return;
      }
    }

    // The back-end event "file-transfer-chunk", as chunk frame bytes.
    handleRelayFileChunk(bytes) {
      var chunk = parseFileChunk(bytes);
      if (!chunk || this.stopped) return Promise.resolve(false);
      var t = this.fileTransfers.get(chunk.id);
      // Only a transfer that this side registered for receiving takes data.
      if (!t || t.direction !== "receive") return Promise.resolve(false);
      var self = this;
      var previous = this.fileReceiveQueues.get(chunk.id) || Promise.resolve();
      var next = previous.then(function () {
        return self._processChunk(chunk);
      });
      var queued = next.catch(function () {});
      this.fileReceiveQueues.set(chunk.id, queued);
      return queued.then(function () {
        return true;
      });
    }

    _holdChunk(chunk) {
      var held = this.pendingFileChunks.get(chunk.id);
      if (!held) {
        held = new Map();
        this.pendingFileChunks.set(chunk.id, held);
      }
      if (held.has(chunk.offset)) return;
      if (held.size >= MAX_PENDING_CHUNKS_PER_ID) return;
      if (this._heldChunkBytes + chunk.data.length > MAX_HELD_CHUNK_BYTES) return;
      // A copy: the event's buffer is not ours to keep.
      held.set(chunk.offset, chunk.data.slice());
      this._heldChunkBytes += chunk.data.length;
    }

    _takeHeldChunk(id, offset) {
      var held = this.pendingFileChunks.get(id);
      if (!held || !held.has(offset)) return null;
      var data = held.get(offset);
      held.delete(offset);
      this._heldChunkBytes -= data.length;
      if (held.size === 0) this.pendingFileChunks.delete(id);
      return { id: id, offset: offset, data: data };
    }

    async _processChunk(chunk) {
      var t = this.fileTransfers.get(chunk.id);
      if (!t || t.direction !== "receive" || this.stopped) return;
      if (t.status === "preparing") {
        this._holdChunk(chunk);
        return;
      }
      if (t.status !== "transferring") return;
      // File lanes are independent streams and may overtake each other.
      if (chunk.offset > t.transferred) {
        this._holdChunk(chunk);
        return;
      }
      if (chunk.offset < t.transferred) return;
      var current = chunk;
      while (current) {
        var ok = await this._writeChunk(t, current);
        if (!ok) return;
        current = this._takeHeldChunk(current.id, t.transferred);
      }
    }

    async _writeChunk(t, chunk) {
      var id = chunk.id;
      var written;
      try {
        written = await this.call("file_transfer_write_chunk", { id: id, offset: chunk.offset, data: bytesToBase64(chunk.data) });
      } catch (err) {
        if (this.fileTransfers.get(id) !== t || t.status !== "transferring") return false;
        t.status = "error";
        this._dropHeldChunks(id);
        this._sendFileControlQuietly({ type: "file-cancel", id: id, reason: "write_failed" });
        this.call("file_transfer_cancel", { id: id }).catch(function () {});
        this._emitFileError(id, errorText(err) || TEXT.writeFailed);
        return false;
      }
      if (this.fileTransfers.get(id) !== t || t.status !== "transferring") return false;
      var count = finiteNumber(written);
      t.transferred = count !== null ? count : chunk.offset + chunk.data.length;
      var now = this.now();
      var complete = t.size > 0 && t.transferred >= t.size;
      if (complete || t.transferred - t.lastAckSent >= FILE_ACK_STRIDE || now - t.lastAckAt >= this.limits.FILE_ACK_INTERVAL_MS) {
        t.lastAckSent = t.transferred;
        t.lastAckAt = now;
        this._sendFileControlQuietly({ type: "file-ack", id: id, offset: t.transferred });
        this._emitFileProgress(id, t);
      }
      return true;
    }

    async _onFileMeta(msg) {
      var id = nonEmptyText(msg.id);
      if (!id) return;
      // An id that is already in use is refused rather than reused.
      if (this.fileTransfers.has(id)) return;
      var name = nonEmptyText(msg.name) || "file";
      var size = finiteNumber(msg.size);
      size = size !== null && size >= 0 ? Math.floor(size) : 0;
      var destDir = this._chosenDestination(msg.destDir);
      var relativePath = nonEmptyText(msg.relativePath);
      // Registered at once, so chunks that overtake the preparation are held.
      var t = this._newTransfer({ name: name, size: size, direction: "receive", status: "preparing", destDir: destDir, relativePath: relativePath });
      this.fileTransfers.set(id, t);
      try {
        await this.call("file_transfer_prepare_receive", {
          id: id,
          name: name,
          size: size,
          destDir: destDir,
          relativePath: relativePath,
        });
      } catch (err) {
        // A cancel meanwhile has told the peer and the page already.
        if (t.status === "cancelled") return;
        if (this.fileTransfers.get(id) === t) this._forgetTransfer(id);
        this._sendFileControlQuietly({ type: "file-cancel", id: id, reason: "prepare_failed" });
        this._emitFileError(id, errorText(err) || TEXT.prepareFailed);
        return;
      }
      if (this.fileTransfers.get(id) !== t || t.status !== "preparing" || this.stopped) return;
      t.status = "transferring";
      t.lastAckSent = 0;
      t.lastAckAt = this.now();
      // Kept chunks go first, in offset order; the readiness follows them.
      var self = this;
      var previous = this.fileReceiveQueues.get(id) || Promise.resolve();
      var drained = previous.then(function () {
        var first = self._takeHeldChunk(id, t.transferred);
        return first ? self._processChunk(first) : undefined;
      });
      var queued = drained.catch(function () {});
      this.fileReceiveQueues.set(id, queued);
      await queued;
      if (this.fileTransfers.get(id) !== t || t.status !== "transferring") return;
      this._sendFileControlQuietly({ type: "file-ack", id: id, offset: 0 });
      this.call("open_file_transfer_window", { sessionId: this.sessionId() }).catch(function () {});
      this.emitFileUi("file-transfer-incoming", {
        id: id,
        name: name,
        size: size,
        destDir: destDir,
        relativePath: relativePath,
      });
    }

    _onFileAck(msg) {
      var id = nonEmptyText(msg.id);
      var t = id ? this.fileTransfers.get(id) : null;
      if (!t || t.direction !== "send") return;
      t.waitingAck = false;
      var offset = finiteNumber(msg.offset);
      if (offset === null) return;
      if (offset > t.ackedOffset) t.ackedOffset = offset;
      if (offset > t.transferred) t.transferred = Math.min(offset, t.size);
      t.lastAckAt = this.now();
      this._emitFileProgress(id, t);
    }

    async _onFileDone(msg) {
      var id = nonEmptyText(msg.id);
      var t = id ? this.fileTransfers.get(id) : null;
      if (!t || t.direction !== "receive") return;
      var self = this;
      var previous = this.fileReceiveQueues.get(id) || Promise.resolve();
      var finishing = previous.then(async function () {
        if (self.fileTransfers.get(id) !== t || t.status !== "transferring") return;
        try {
          var path = await self.call("file_transfer_finish_receive", { id: id });
          if (self.fileTransfers.get(id) !== t) return;
          t.status = "completed";
          t.transferred = t.size;
          self.emitFileUi("file-transfer-complete", { id: id, name: t.name, size: t.size, direction: "receive", path: path });
        } catch (err) {
          if (t.status === "cancelled") return;
          t.status = "error";
          self._emitFileError(id, errorText(err) || TEXT.saveFailed);
        }
        self._forgetTransfer(id);
      });
      var queued = finishing.catch(function () {});
      this.fileReceiveQueues.set(id, queued);
      await queued;
    }

    async _onPeerCancel(msg) {
      var id = nonEmptyText(msg.id);
      var t = id ? this.fileTransfers.get(id) : null;
      if (!t) return;
      t.status = "cancelled";
      this._forgetTransfer(id);
      await this.call("file_transfer_cancel", { id: id }).catch(function () {});
      this._emitFileError(id, TEXT.transferCanceled);
    }

    async cancelFileTransfer(id) {
      var key = nonEmptyText(id);
      if (!key) return;
      var t = this.fileTransfers.get(key);
      if (t) t.status = "cancelled";
      this._forgetTransfer(key);
      await this.call("file_transfer_cancel", { id: key }).catch(function () {});
      await this._sendFileControlQuietly({ type: "file-cancel", id: key });
    }

    async notifyFileTransferWindowClosed() {
      if (this.role !== "initiator") return;
      await this._sendFileControlQuietly({ type: "file-transfer-window-close" });
    }

    handleNativeFileProgress(payload) {
      var id = isObject(payload) ? nonEmptyText(payload.id) : null;
      var offset = isObject(payload) ? finiteNumber(payload.offset) : null;
      var t = id ? this.fileTransfers.get(id) : null;
      if (!t || t.direction !== "receive" || offset === null) return;
      if (offset > t.transferred) t.transferred = offset;
      this._sendFileControlQuietly({ type: "file-ack", id: id, offset: offset });
      this._emitFileProgress(id, t);
    }

    handleNativeFileError(payload) {
      var id = isObject(payload) ? nonEmptyText(payload.id) : null;
      var message = nonEmptyText(pick(payload, "message", "error")) || TEXT.nativeWriteFailed;
      if (id) {
        var t = this.fileTransfers.get(id);
        if (t) t.status = "error";
        this._forgetTransfer(id);
        this._sendFileControlQuietly({ type: "file-cancel", id: id, reason: "write_failed" });
        this.call("file_transfer_cancel", { id: id }).catch(function () {});
      }
      this._emitFileError(id, message);
    }

    // Sends one file-system request to the peer and waits for its answer.
    requestFsRpc(type, payload, timeout) {
      var self = this;
      var id = String(this._randomId());
      return new Promise(function (resolve, reject) {
        var entry = { resolve: resolve, reject: reject, timer: null };
        entry.timer = self._clock.setTimeout(function () {
          if (self.fileFsPending.get(id) !== entry) return;
          self.fileFsPending.delete(id);
          reject(new Error(TEXT.fsTimeout));
        }, timeout);
        self.fileFsPending.set(id, entry);
        self.sendFileControl(Object.assign({ type: type, id: id }, payload || {})).catch(function (err) {
          if (self.fileFsPending.get(id) !== entry) return;
          self.fileFsPending.delete(id);
          self._clock.clearTimeout(entry.timer);
          reject(toError(err));
        });
      });
    }

    _settleFsRequest(id, msg, error) {
      var key = nonEmptyText(id);
      var entry = key ? this.fileFsPending.get(key) : null;
      if (!entry) return;
      this.fileFsPending.delete(key);
      this._clock.clearTimeout(entry.timer);
      if (error !== null) entry.reject(new Error(error));
      else entry.resolve(msg);
    }

    async requestRemoteFsList(path) {
      var answer = await this.requestFsRpc("fs-list", { path: typeof path === "string" ? path : "" }, this.limits.FS_REQUEST_TIMEOUT_MS);
      return {
        path: present(answer.path) ? answer.path : path || "",
        parent: present(answer.parent) ? answer.parent : null,
        entries: Array.isArray(answer.entries) ? answer.entries : [],
      };
    }

    async requestRemoteFsRoots() {
      var answer = await this.requestFsRpc("fs-roots", {}, this.limits.FS_REQUEST_TIMEOUT_MS);
      return Array.isArray(answer.roots) ? answer.roots : [];
    }

    async requestRemoteFsWalk(paths) {
      var list = Array.isArray(paths) ? paths.filter(nonEmptyText) : [];
      var answer = await this.requestFsRpc("fs-walk", { paths: list }, this.limits.FS_WALK_TIMEOUT_MS);
      return Array.isArray(answer.files) ? answer.files : [];
    }

    async _serveFsRequest(msg) {
      var id = nonEmptyText(msg.id);
      // Only a host serves its files; a viewer never answers for its own.
      if (!id || this.role !== "target") return;
      var answerType = msg.type + "-result";
      var empty = { "fs-list": "entries", "fs-roots": "roots", "fs-walk": "files" }[msg.type];
      var fallback = { "fs-list": "list_failed", "fs-roots": "roots_failed", "fs-walk": "walk_failed" }[msg.type];
      var answer = { type: answerType, id: id };
      if (!this.fileAccessAllowed()) {
        answer[empty] = [];
        answer.error = TEXT.fileAccessNotAllowed;
        await this._sendFileControlQuietly(answer);
        return;
      }
      try {
        if (msg.type === "fs-list") {
          var listing = await this.call("file_transfer_list_dir", { path: nonEmptyText(msg.path) });
          listing = isObject(listing) ? listing : {};
          answer.path = present(listing.path) ? listing.path : null;
          answer.parent = present(listing.parent) ? listing.parent : null;
          answer.entries = Array.isArray(listing.entries) ? listing.entries : [];
        } else if (msg.type === "fs-roots") {
          var roots = await this.call("file_transfer_local_roots", {});
          answer.roots = Array.isArray(roots) ? roots : [];
        } else {
          var paths = Array.isArray(msg.paths) ? msg.paths.filter(nonEmptyText) : [];
          var files = await this.call("file_transfer_walk_paths", { paths: paths });
          answer.files = Array.isArray(files) ? files : [];
        }
      } catch (err) {
        answer = { type: answerType, id: id };
        answer[empty] = [];
        answer.error = errorText(err) || fallback;
      }
      if (!this.fileAccessAllowed()) {
        answer = { type: answerType, id: id };
        answer[empty] = [];
        answer.error = TEXT.fileAccessNotAllowed;
      }
      await this._sendFileControlQuietly(answer);
    }

    _enqueueFileSend(task) {
      var generation = this._fileChannelGeneration;
      var self = this;
      var next = this.fileSendQueue.then(function () {
        if (self._fileChannelGeneration !== generation || self.stopped) return undefined;
        return task();
      });
      this.fileSendQueue = next.catch(function () {});
      return next;
    }

    async _serveFsFetch(msg) {
      var requestId = nonEmptyText(msg.id);
      if (!requestId || this.role !== "target") return;
      var fetchError = function (message) {
        return { type: "fs-fetch-error", requestId: requestId, message: message };
      };
      if (!this.fileAccessAllowed()) {
        await this._sendFileControlQuietly(fetchError(TEXT.fileAccessNotAllowed));
        return;
      }
      var destDir = nonEmptyText(msg.destDir);
      var paths = Array.isArray(msg.paths) ? msg.paths.filter(nonEmptyText) : [];
      if (!destDir || paths.length === 0) {
        await this._sendFileControlQuietly(fetchError(TEXT.nothingToCopy));
        return;
      }
      await this._sendFileControlQuietly({ type: "fs-fetch-accepted", requestId: requestId });
      var files;
      try {
        files = await this.call("file_transfer_walk_paths", { paths: paths });
      } catch (err) {
        var text = errorText(err) || TEXT.readRemoteFailed;
        this._emitFileError(requestId, text);
        await this._sendFileControlQuietly(fetchError(text));
        return;
      }
      files = Array.isArray(files) ? files.filter(isObject) : [];
      if (files.length === 0) {
        await this._sendFileControlQuietly(fetchError(TEXT.noRemoteFiles));
        return;
      }
      var self = this;
      files.forEach(function (file) {
        self._enqueueFileSend(async function () {
          // Access may be withdrawn while the queue runs.
          if (!self.fileAccessAllowed()) {
            await self._sendFileControlQuietly(fetchError(TEXT.fileAccessNotAllowed));
            return;
          }
          try {
            var prepared = await self.call("file_transfer_prepare_send", { path: file.path, id: null });
            var relativePath = nonEmptyText(file.relativePath);
            await self.sendFileControl({
              type: "fs-fetch-start",
              requestId: requestId,
              id: prepared.id,
              name: relativePath || prepared.name,
              size: prepared.size,
            });
            await self.runOutgoingFileTransfer({
              id: prepared.id,
              name: prepared.name,
              size: prepared.size,
              destDir: destDir,
              relativePath: relativePath,
            });
          } catch (err) {
            var text = errorText(err) || TEXT.sendFileFailed;
            self._emitFileError(requestId, text);
            await self._sendFileControlQuietly(fetchError(text));
          }
        });
      });
    }

    _onFetchStart(msg) {
      this._settleFsRequest(msg.requestId, msg, null);
      var id = nonEmptyText(msg.id);
      if (!id) return;
      var size = finiteNumber(msg.size);
      this.emitFileUi("file-transfer-progress", {
        id: id,
        name: nonEmptyText(msg.name) || "file",
        size: size !== null ? size : 0,
        direction: "receive",
        transferred: 0,
        status: "pending",
      });
    }

    async fetchRemotePathsToLocal(request) {
      request = isObject(request) ? request : {};
      var paths = Array.isArray(request.paths) ? request.paths.filter(nonEmptyText) : [];
      var destDir = nonEmptyText(request.destDir);
      if (paths.length === 0 || !destDir) throw new Error(TEXT.nothingToCopy);
      this._rememberChosenDestination(destDir);
      return this.requestFsRpc("fs-fetch", { destDir: destDir, paths: paths }, this.limits.FS_REQUEST_TIMEOUT_MS);
    }

    async sendLocalPathsToRemote(request) {
      request = isObject(request) ? request : {};
      var paths = Array.isArray(request.paths) ? request.paths.filter(nonEmptyText) : [];
      var destDir = nonEmptyText(request.destDir);
      if (paths.length === 0 || !destDir) throw new Error(TEXT.nothingToCopy);
      var files;
      try {
        files = await this.call("file_transfer_walk_paths", { paths: paths });
      } catch (err) {
        throw new Error(errorText(err) || TEXT.readLocalFailed);
      }
      files = Array.isArray(files) ? files.filter(isObject) : [];
      if (files.length === 0) throw new Error(TEXT.noLocalFiles);
      var self = this;
      files.forEach(function (file) {
        self._enqueueFileSend(async function () {
          try {
            var prepared = await self.call("file_transfer_prepare_send", { path: file.path, id: null });
            var relativePath = nonEmptyText(file.relativePath);
            self.emitFileUi("file-transfer-progress", {
              id: prepared.id,
              name: relativePath || prepared.name,
              size: prepared.size,
              direction: "send",
              transferred: 0,
              status: "transferring",
            });
            await self.runOutgoingFileTransfer({
              id: prepared.id,
              name: prepared.name,
              size: prepared.size,
              destDir: destDir,
              relativePath: relativePath,
            });
          } catch (err) {
            self._emitFileError(null, errorText(err) || TEXT.sendFileFailed);
          }
        });
      });
    }

    // Queues one prepared outgoing file on the send chain.
    startOutgoingFileTransfer(file) {
      var self = this;
      return this._enqueueFileSend(function () {
        return self.runOutgoingFileTransfer(file);
      });
    }

    async runOutgoingFileTransfer(file) {
      var id = nonEmptyText(file && file.id);
      if (!id) throw new Error(TEXT.sendFileFailed);
      var L = this.limits;
      var size = finiteNumber(file.size);
      size = size !== null && size >= 0 ? size : 0;
      var name = nonEmptyText(file.name) || "file";
      var t = this._newTransfer({
        name: name,
        size: size,
        direction: "send",
        status: "transferring",
        waitingAck: true,
        destDir: nonEmptyText(file.destDir),
        relativePath: nonEmptyText(file.relativePath),
      });
      this.fileTransfers.set(id, t);
      var self = this;
      var live = function () {
        return !self.stopped && t.status === "transferring" && self.fileTransfers.get(id) === t;
      };
      var fail = function (message, reason) {
        t.status = "error";
        self._emitFileError(id, message);
        if (reason) self._sendFileControlQuietly({ type: "file-cancel", id: id, reason: reason });
        self.call("file_transfer_cancel", { id: id }).catch(function () {});
        self._forgetTransfer(id);
      };
      var meta = { type: "file-meta", id: id, name: name, size: size };
      if (t.destDir) meta.destDir = t.destDir;
      if (t.relativePath) meta.relativePath = t.relativePath;
      try {
        await this.sendFileControl(meta);
      } catch (err) {
        fail(errorText(err) || TEXT.streamFailed, null);
        throw err;
      }
      t.waitingAckSince = this.now();
      while (t.waitingAck) {
        if (!live()) return;
        if (this.now() - t.waitingAckSince >= L.FILE_READY_TIMEOUT_MS) {
          fail(TEXT.notReady, "ready_timeout");
          return;
        }
        await this.sleep(L.FILE_READY_POLL_MS);
      }
      if (!live()) return;
      var streamed;
      try {
        streamed = await this.call("relay_stream_file", { id: id, sessionId: this.sessionId() });
      } catch (err) {
        if (!live()) return;
        var text = errorText(err);
        fail(text || TEXT.streamFailed, text || "stream_failed");
        return;
      }
      if (isObject(streamed) && streamed.cancelled === true) return;
      if (!live()) return;
      var queued = isObject(streamed) ? finiteNumber(streamed.bytesQueued) : null;
      t.nextOffset = queued !== null ? queued : size;
      for (;;) {
        if (!live()) return;
        if (t.ackedOffset >= t.nextOffset) {
          // Nothing is in flight any more: only now is the file done.
          this._sendFileControlQuietly({ type: "file-done", id: id });
          t.status = "completed";
          t.transferred = size;
          this.emitFileUi("file-transfer-complete", { id: id, name: name, size: size, direction: "send" });
          this.call("file_transfer_cancel", { id: id }).catch(function () {});
          this._forgetTransfer(id);
          return;
        }
        if (this.now() - t.lastAckAt > L.FILE_ACK_TIMEOUT_MS) {
          fail(TEXT.ackTimeout, "ack_timeout");
          return;
        }
        await this.sleep(L.FILE_ACK_POLL_MS);
      }
    }
  }

  RemoteSessionManager.LIMITS = LIMITS;
  RemoteSessionManager.TEXT = TEXT;

  var exported = {
    LIMITS: LIMITS,
    TEXT: TEXT,
    MAX_LAN_CANDIDATES: MAX_LAN_CANDIDATES,
    MAX_PENDING_CHUNKS_PER_ID: MAX_PENDING_CHUNKS_PER_ID,
    MAX_HELD_CHUNK_BYTES: MAX_HELD_CHUNK_BYTES,
    FILE_ACK_STRIDE: FILE_ACK_STRIDE,
    CLIPBOARD_MAX_TEXT: CLIPBOARD_MAX_TEXT,
    TERMINAL_SESSION_ERROR_PREFIX: TERMINAL_SESSION_ERROR_PREFIX,
    RemoteSessionManager: RemoteSessionManager,
    encodeFileChunk: encodeFileChunk,
    parseFileChunk: parseFileChunk,
    isDialableLanAddress: isDialableLanAddress,
    readP2pCandidates: readP2pCandidates,
    relayOnlyInitiatorReason: relayOnlyInitiatorReason,
    isNativeInitiator: isNativeInitiator,
    isBrowserHostTarget: isBrowserHostTarget,
    relayFallbackPayload: relayFallbackPayload,
    parseClipboardPayload: parseClipboardPayload,
    terminalSessionMessage: terminalSessionMessage,
  };

  Module.publish(typeof module === "object" ? module : null, exported, function (win) {
    win.KavludSessionManager = RemoteSessionManager;
  }, { document: false });
})();
