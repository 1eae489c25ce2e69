// The session manager of the main window: its state and plumbing, the start, the signaling messages and the end.
//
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
// The parts beside it add the rest of the class's methods, each owning
// its fields: election.js (the transport election), health.js (watchdogs
// and recovery), input.js (input and clipboard) and files.js (the file
// channel); common.js holds the limits, texts and pure helpers. The
// fields this file owns: session, role, mode, unattended, stopped,
// endNotice, the callbacks of `deps`, the clock and environment, the
// timers, the key wait (cryptoWaitGeneration, cryptoWaiters,
// sessionCryptoReady), the accept and connect flags (connectedNotified,
// handlingSessionAccept, pendingSessionAccept, initiatorMediaStarted,
// firstFrameReceived), the host's capture state (remoteCaptureState,
// remoteCaptureStateAt), _traceOnce, _reported, relayClosedTimer,
// lastPictureTraceSequence and _sasPresentationComplete.
//
// In node the class (with its parts) and its pure helpers are exported
// for the tests; in the page the class is published as
// `window.KavludSessionManager`, and each part's script adds itself.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const Clock = Module.kit("clock");
  const Common = typeof require === "function" ? require("./common.js") : window.KavludSessionCommon;
  const { LIMITS, CLIPBOARD_MAX_TEXT, MAX_LAN_CANDIDATES, FILE_ACK_STRIDE, MAX_PENDING_CHUNKS_PER_ID,
    MAX_HELD_CHUNK_BYTES, TERMINAL_SESSION_ERROR_PREFIX, NATIVE_PLATFORMS, CRYPTO_READY_EVENT, TEXT, isObject,
    present, pick, lowerText, contains, errorText, toError, terminalSessionMessage, encodeFileChunk, parseFileChunk,
    isDialableLanAddress, readP2pCandidates, relayOnlyInitiatorReason, isNativeInitiator, isBrowserHostTarget,
    relayFallbackPayload, parseClipboardPayload, randomRequestId, sessionIdOfRecord } = Common;

  // ---- The manager ----

  class RemoteSessionManager {
    // deps: {invoke, onStatus, onEnded, onRemoteReady?, onRelayViewerStarted?,
    // onPeerHangup?, onError?, onReconnectExhausted?, onSessionTerminated?,
    // onTransportSuperseded?, isFileAccessAllowed?, env?}. `env` replaces
    // the page for tests: {window, clock, trace, platform, limits, storage,
    // randomId}.
    constructor(deps) {
      deps = deps || {};
      const env = deps.env || {};
      const win = env.window || (typeof window === "object" && window ? window : null);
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
      this.firstFrameReceived = false;
      this.handlingSessionAccept = false;
      this.initiatorMediaStarted = false;
      this.pendingSessionAccept = false;
      this.remoteCaptureState = null;
      this.remoteCaptureStateAt = null;
      this._traceOnce = {};
      this._resetElectionState();
      this._resetHealthState();
      this._resetFileState();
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
      const win = this._win;
      return win && win.KavludConnectionTrace ? win.KavludConnectionTrace : null;
    }

    trace(step, status, detail) {
      const trace = this._trace();
      if (!trace || typeof trace.log !== "function") return;
      try {
        trace.log(step, status, detail === undefined || detail === null ? "" : errorText(detail));
      } catch (_) {
        // The log is a diagnostic aid; it never breaks a session.
      }
    }

    _traceHasFirstFrame() {
      const trace = this._trace();
      try {
        return Boolean(trace && typeof trace.hasFirstFrame === "function" && trace.hasFirstFrame());
      } catch (_) {
        return false;
      }
    }

    platform() {
      if (this._platform) return this._platform;
      const win = this._win;
      const word = win && typeof win.__KAVLUD_PLATFORM__ === "string" ? win.__KAVLUD_PLATFORM__ : "linux";
      return word.toLowerCase();
    }

    hasNativeTransport() {
      return contains(NATIVE_PLATFORMS, this.platform());
    }

    _notify(name) {
      const fn = this[name];
      if (typeof fn !== "function") return undefined;
      const args = Array.prototype.slice.call(arguments, 1);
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
      const invoke = this.invoke;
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
      const clock = this._clock;
      return new Promise(function (resolve) {
        clock.setTimeout(resolve, ms);
      });
    }

    _setTimer(name, ms, fn) {
      this._clearTimer(name);
      const self = this;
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
      const self = this;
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
      const self = this;
      const sessionId = this.sessionId();
      const generation = this.cryptoWaitGeneration;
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
      const self = this;
      this._setTimer("p2pTimeout", this.limits.P2P_TIMEOUT_MS, function () {
        if (!self.stopped && !self.mode) self.tryRelayFallback("p2p_timeout").catch(function () {});
      });
    }

    _startSessionRequestRetry() {
      const self = this;
      const send = function () {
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
      const same = this.role === "target" && this.sessionId() !== null && this.sessionId() === sessionIdOfRecord(session);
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
      const self = this;
      this._setTimer("connectTimeout", this.limits.SESSION_CONNECT_TIMEOUT_MS, function () {
        if (self.connectedNotified || self.stopped) return;
        const keyWaitPending = self.cryptoWaiters.size > 0 && !self.sessionCryptoReady;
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
      const self = this;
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
      const reason = relayOnlyInitiatorReason(this.session);
      if (reason) this.tryRelayFallback(reason).catch(function () {});
      else this.beginTargetLanP2p().catch(function () {});
    }

    // Waits for the session keys. Fails with "Session ended" when the
    // instance stops, the keys are released or the session changes first.
    waitForSessionCrypto(timeout) {
      if (timeout === undefined) timeout = this.limits.CRYPTO_TIMEOUT_MS;
      if (this.stopped) return Promise.reject(new Error(TEXT.sessionEnded));
      if (this.sessionCryptoReady) return Promise.resolve();
      const self = this;
      const sessionId = this.sessionId();
      const isCurrent = this._currentGuard();
      return new Promise(function (resolve, reject) {
        let settled = false;
        let timer = null;
        const win = self._win;
        const settle = function (error) {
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
        const cancel = function () {
          settle(new Error(TEXT.sessionEnded));
        };
        const probe = function () {
          if (settled || !isCurrent()) return;
          self.call("is_session_crypto_ready", { sessionId: sessionId }).then(
            function (ready) {
              if (ready === true) settle(null);
            },
            function () {}
          );
        };
        const onEvent = function (event) {
          const detail = event && isObject(event.detail) ? event.detail : {};
          const id = detail.sessionId;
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
      const running = this._handleSignalingMessage(isObject(event) ? event : {});
      // The page does not wait; a failure that is re-raised for waiting
      // callers must not surface as an unhandled rejection.
      running.catch(function () {});
      return running;
    }

    async _handleSignalingMessage(event) {
      let type = pick(event, "event_type", "eventType");
      type = typeof type === "string" ? type : "";
      const label = type === "" ? "?" : type;
      const named = pick(event, "session_id", "sessionId");
      const payload = present(event.payload) ? event.payload : null;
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
      const self = this;
      this._setTimer("mediaTimeout", this.limits.MEDIA_TIMEOUT_MS, function () {
        if (!self.stopped && !self.mode && !self.firstFrameReceived) {
          self.tryRelayFallback("media_timeout").catch(function () {});
        }
      });
      const isCurrent = this._currentGuard();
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
        const pending = this.pendingRelayFallback;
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
      const announced = lowerText(pick(payload, "mode", "Mode"));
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
      const state = lowerText(pick(payload, "state", "State"));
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
      const terminated = await this.isSessionTerminated();
      if (terminated && !this.stopped) this._notify("onSessionTerminated");
    }

    async _onReconnectRequest() {
      this._clearRelayClosedTimer();
      this.trace("reconnect", "info", "peer reconnect_request");
      if (this.reconnecting) {
        this.trace("reconnect", "skip", "peer reconnect_request (reconnect in progress)");
        return;
      }
      const now = this.now();
      if (this.lastRelayReconnectAt !== null && now - this.lastRelayReconnectAt < this.limits.MIN_RELAY_RECONNECT_INTERVAL_MS) {
        this.trace("reconnect", "skip", "peer reconnect_request (debounced)");
        return;
      }
      this.lastRelayReconnectAt = now;
      this.relayResyncRequired = true;
      await this.attemptTransportReconnect("peer_reconnect");
    }

    async _onHangup(payload) {
      const reason = lowerText(pick(payload, "reason", "Reason"));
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
      const id = present(sessionId) && sessionId !== "" ? String(sessionId) : this.sessionId();
      try {
        await this.call("respond_session", { sessionId: id, accept: false });
      } finally {
        await this.stop(false);
      }
    }

    // ---- Connected and end ----

    async markConnected(mode, reason) {
      if (this.stopped || this.parallelUncommitted()) return;
      const sessionId = this.sessionId();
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
      const notice = this.endNotice;
      this.endNotice = null;
      const sessionId = this.sessionId();
      const hadSession = this.session !== null;
      this.releaseLocalResources();
      if (hadSession) {
        const ending = this.call("end_active_session", { sendHangup: notifyBackend === true, sessionId: sessionId }).catch(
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
      const keepBackend = options && options.skipBackend === true;
      const sessionId = this.sessionId();
      this.cryptoWaitGeneration++;
      const waiters = Array.from(this.cryptoWaiters);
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
  }

  RemoteSessionManager.LIMITS = LIMITS;
  RemoteSessionManager.TEXT = TEXT;

  // Under node the parts join the class here; in the page each part's own
  // script, listed after this one, adds itself.
  const PARTS = ["./election.js", "./health.js", "./input.js", "./files.js"];
  if (typeof module === "object" && module && module.exports) {
    PARTS.forEach(function (path) {
      require(path).install(RemoteSessionManager);
    });
  }

  const exported = {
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
