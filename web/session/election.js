// The session manager's transport election: the parallel transport, the direct LAN link and the relay.
//
// The fields it owns, cleared by _resetElectionState at every session reset:
// parallelTransport, parallelTransportStarted, parallelCommitted, pendingRelayFallback, relayStartPromise,
//   relayViewerStartPromise, relayViewerStarted, relayHostStarted, relayHostBridged, relayCaptureStarted,
//   relayCaptureStartPromise, relayCaptureStartVerifiesProgress, lanP2pWaiting, lanP2pDialing, lanP2pStarted,
//   pendingP2pCandidates, _parallelAttempt, _lanDialGeneration.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const Common = typeof require === "function" ? require("./common.js") : window.KavludSessionCommon;
  const { DISPLAY_PREFERENCE_KEY, TEXT, isObject, pick, lowerText, nonEmptyText, finiteNumber, errorText, toError,
    readP2pCandidates, relayOnlyInitiatorReason, isNativeInitiator, relayFallbackRecord, relayFallbackPayload } = Common;

  class ElectionPart {
    // ---- Transport election ----

    // The fields of this part, cleared at every session reset.
    _resetElectionState() {
      this.parallelTransport = false;
      this.parallelTransportStarted = false;
      this.parallelCommitted = false;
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
      this._parallelAttempt = null;
      this._lanDialGeneration = (this._lanDialGeneration || 0) + 1;
    }

    tryParallelTransport() {
      if (this.stopped || !this.sessionCryptoReady) return Promise.resolve(false);
      if (this.parallelTransportStarted) return Promise.resolve(true);
      if (this._parallelAttempt) return this._parallelAttempt;
      const self = this;
      const sessionId = this.sessionId();
      const attempt = (async function () {
        try {
          const answer = await self.call("start_parallel_transport", { sessionId: sessionId });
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
        const early = this.pendingP2pCandidates;
        this.pendingP2pCandidates = null;
        await this.handleP2pCandidates(early);
      }
    }

    async beginTargetLanP2p() {
      if (this._parallelTookOver()) return;
      if (this.role !== "target" || this.lanP2pStarted || this.stopped || this.mode) return;
      const relayOnly = relayOnlyInitiatorReason(this.session);
      if (relayOnly) {
        await this.tryRelayFallback(relayOnly);
        return;
      }
      this.lanP2pStarted = true;
      const self = this;
      const gone = function () {
        return self.stopped || Boolean(self.mode);
      };
      const unmark = function () {
        self.lanP2pStarted = false;
      };
      const sessionId = this.sessionId();
      let timedOut = false;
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
        const offer = await this.call("start_p2p_listener", { sessionId: sessionId });
        if (this.stopped || this.mode === "relay") {
          this.call("stop_p2p_listener_cmd", { sessionId: sessionId }).catch(function () {});
          unmark();
          return;
        }
        const port = isObject(offer) ? finiteNumber(offer.port) : null;
        const addresses = isObject(offer) && Array.isArray(offer.addresses) ? offer.addresses.filter(nonEmptyText) : [];
        if (port === null || addresses.length === 0) throw new Error(TEXT.listenerNoAddress);
        this.trace("lan_p2p", "ok", "listen :" + port + " (" + addresses.join(", ") + ")");
        const deadline = this.now() + this.limits.LAN_P2P_PEER_TIMEOUT_MS;
        let nextAdvert = this.now();
        let advertised = false;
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
      const candidates = readP2pCandidates(payload);
      if (!candidates) {
        await this.tryRelayFallback("lan_p2p_bad_candidates").catch(function () {});
        return;
      }
      if (candidates.refused > 0) {
        this.trace("lan_p2p", "skip", candidates.refused + " address(es) outside the local network");
      }
      const self = this;
      const generation = ++this._lanDialGeneration;
      this.lanP2pDialing = true;
      const aborted = function () {
        return self.stopped || Boolean(self.mode) || !self.lanP2pDialing || self._lanDialGeneration !== generation;
      };
      const port = candidates.port;
      for (let i = 0; i < candidates.addresses.length; i++) {
        const host = candidates.addresses[i];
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
        const newer = this.pendingP2pCandidates;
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
      const record = relayFallbackRecord(this.session);
      if (!record) {
        this.trace("relay_fallback", "fail", "session has no relay_fallback");
        await this.stop(false);
        return;
      }
      const payload = relayFallbackPayload(this.session, record);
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
      const self = this;
      const running = this._startRelay(isObject(payload) ? payload : {}, reason);
      this.relayStartPromise = running;
      const done = function () {
        if (self.relayStartPromise === running) self.relayStartPromise = null;
      };
      running.then(done, done);
      return running;
    }

    async _startRelay(payload, reason) {
      if (this.parallelUncommitted() || this.stopped) return;
      const isCurrent = this._currentGuard();
      const initiator = this.role === "initiator";
      const handoff = payload.handoff_rekey === true || payload.handoffRekey === true;
      const up = initiator ? this.relayViewerStarted : this.relayHostStarted;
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
        const message = errorText(err);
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
      const self = this;
      const running = (async function () {
        const isCurrent = self._currentGuard();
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
      const done = function () {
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
      let target = pick(this.session, "target_device_id", "targetDeviceId");
      target = typeof target === "string" ? target.trim() : "";
      if (target === "") return;
      const storage = this._storageArea();
      if (!storage) return;
      let index;
      try {
        const table = JSON.parse(storage.getItem(DISPLAY_PREFERENCE_KEY) || "null");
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
      const markConnected = options.markConnected !== false;
      const verify = options.verify === true;
      if (this.role !== "target" || this.stopped) return;
      let joinedVerified = false;
      while (this.relayCaptureStartPromise) {
        const joined = this.relayCaptureStartPromise;
        joinedVerified = joinedVerified || this.relayCaptureStartVerifiesProgress;
        await joined.catch(function () {});
        if (this.relayCaptureStartPromise === joined) break;
      }
      if (this.stopped) return;
      const needed = verify ? !joinedVerified : !this.relayCaptureStarted;
      if (needed) {
        this.relayCaptureStarted = true;
        this.relayCaptureStartVerifiesProgress = verify;
        const starting = this.startRelayCapture({ verifyProgress: verify });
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
      const verifyProgress = Boolean(options && options.verifyProgress);
      if (!this.hasNativeTransport()) {
        this.status("failed");
        this._notify("onError", TEXT.noNativeCapture);
        await this.stop();
        return false;
      }
      const sessionId = this.sessionId();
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
      const self = this;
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
      const capture = this.ensureRelayCapture("p2p_host_ready", { markConnected: false, verify: true });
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
      const mode = lowerText(pick(payload, "mode", "Mode"));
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
      const error = isObject(payload) ? payload.error : payload;
      return this.failViewerSession(toError(errorText(error) || "Could not select a connection transport."));
    }
  }

  function install(Manager) {
    return Common.installPart(ElectionPart, Manager);
  }

  Module.publish(typeof module === "object" ? module : null, { install: install }, function (win) {
    install(win.KavludSessionManager);
  }, { document: false });
})();
