// The session manager's health watch and recovery: video watchdogs, relay health, signaling repair, reconnects.
//
// The fields it owns, cleared by _resetHealthState at every session reset:
// reconnecting, reconnectPromise, signalingRepairPromise, relayReconnectCycles, lastRelayReconnectAt,
//   relayResyncRequired, staleKeyframeRequestedAt, presentLagKeyframeAt, lastRelayVideoPackets,
//   lastRelayFramesDecoded, lastRelayDecodeErrors, relayVideoWatchdogEpoch, relayVideoWaitStartedAt,
//   _healthCheckRunning.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const Common = typeof require === "function" ? require("./common.js") : window.KavludSessionCommon;
  const { MAX_RELAY_RECONNECT_CYCLES, MAX_TARGET_RELAY_RECONNECT_CYCLES, MAX_TARGET_RECONNECT_ATTEMPTS,
    MAX_INITIATOR_RECONNECT_ATTEMPTS, PEER_HANGUP_MAX_POLLS, RECONNECT_DELAY_GROWTH, TERMINAL_POLL_STATUSES, TEXT,
    SIGNALING_REASONS, FORCE_RELAY_REASONS, isObject, pick, lowerText, finiteNumber, countOf, contains, errorText,
    terminalSessionMessage } = Common;

  class HealthPart {
    // ---- Health and recovery ----

    // The fields of this part, cleared at every session reset.
    _resetHealthState() {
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
      this._healthCheckRunning = false;
    }

    clearRelayVideoWatchdog() {
      this.relayVideoWatchdogEpoch++;
      this._clearTimer("relayVideoWatchdog");
    }

    scheduleRelayVideoWatchdog() {
      if (this.stopped || this.role !== "initiator") return;
      this.clearRelayVideoWatchdog();
      const epoch = this.relayVideoWatchdogEpoch;
      const mode = this.mode;
      if (this.relayVideoWaitStartedAt === null) this.relayVideoWaitStartedAt = this.now();
      const seconds = Math.round(this.limits.FIRST_VIDEO_FRAME_TIMEOUT_MS / 1000);
      this.trace("relay_video_wait", "pending", (mode || "transport") + " up to " + seconds + "s");
      const self = this;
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
      const sessionId = this.sessionId();
      let metrics = null;
      try {
        metrics = await this.call("get_session_metrics", { sessionId: sessionId });
      } catch (_) {
        metrics = null;
      }
      if (!this._stillWaitingForVideo(epoch, mode)) return;
      const m = isObject(metrics) ? metrics : null;
      let detail = "no first frame";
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
        const now = this.now();
        const grace = this.limits.CAPTURE_STARTUP_GRACE_MS;
        let left = null;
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
      const self = this;
      this._setTimer("relayVideoWatchdog", this.limits.FIRST_VIDEO_RECOVERY_DELAY_MS, function () {
        if (!self._stillWaitingForVideo(epoch, mode)) return;
        self.trace("relay_video_wait", "fail", mode + ": recovery failed");
        self.attemptTransportReconnect("video_stale").catch(function () {});
      });
    }

    startRelayHealthWatchdog() {
      this._clearInterval("relayHealth");
      if (this.stopped) return;
      const self = this;
      this._setInterval("relayHealth", this.limits.RELAY_HEALTH_POLL_MS, function () {
        self.checkRelayHealth().catch(function () {});
      });
    }

    async checkRelayHealth() {
      if (this.stopped || !this.connectedNotified || this.reconnecting || this._healthCheckRunning) return;
      const watched = this.mode === "relay" || (this.role === "initiator" && this.mode === "p2p");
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
      const m = await this.call("get_session_metrics", { sessionId: this.sessionId() });
      if (!isObject(m) || this.stopped) return;
      const L = this.limits;
      const now = this.now();
      const packets = countOf(m.video_packets_received);
      const decoded = countOf(m.frames_decoded);
      const errors = countOf(m.decode_errors);
      const packetsFlowing = packets > this.lastRelayVideoPackets;
      const decodeStalled = packetsFlowing && decoded === this.lastRelayFramesDecoded;
      const errorsRising = errors > this.lastRelayDecodeErrors;
      const frameAge = finiteNumber(m.last_frame_age_ms);
      const presentedAge = finiteNumber(m.last_presented_age_ms);
      const presentLagging = frameAge !== null && presentedAge !== null && frameAge <= L.STALE_FRAME_MS && presentedAge > L.STALE_FRAME_MS;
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
        const why = errorsRising ? "decode_errors" : "video_stale";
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
      const health = await this.call("is_transport_healthy", { sessionId: this.sessionId() });
      if (!isObject(health) || this.stopped) return;
      if (health.signaling_ok !== true) this.repairSignaling("signaling_stale").catch(function () {});
      if (health.relay_ok === true) return;
      // A relay host still waiting for its viewer is not broken.
      if (this.relayHostStarted && !this.relayHostBridged) return;
      const now = this.now();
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
      const self = this;
      const running = (async function () {
        self.trace("reconnect", "pending", reason + " (signaling only)");
        try {
          await self.call("reconnect_signaling", { sessionId: self.sessionId() });
        } catch (err) {
          if (self.stopped || self.retireSupersededTransport(err)) return false;
          const terminal = terminalSessionMessage(err);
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
      const done = function () {
        if (self.signalingRepairPromise === running) self.signalingRepairPromise = null;
      };
      running.then(done, done);
      return running;
    }

    async _readHealth() {
      const health = await this.call("is_transport_healthy", { sessionId: this.sessionId() });
      return isObject(health) ? health : {};
    }

    async attemptTransportReconnectIfNeeded(reason) {
      if (this.stopped || !this.session || !this.connectedNotified) return false;
      if (reason === "peer_reconnect" || this.relayResyncRequired) return this.attemptTransportReconnect(reason);
      let health = null;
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
      const sessionId = this.sessionId();
      for (let poll = 0; poll < PEER_HANGUP_MAX_POLLS; poll++) {
        if (this.stopped) return false;
        try {
          const record = await this.call("get_connect_status", { sessionId: sessionId });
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
      const terminated = await this.isSessionTerminated();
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
        const health = await this._readHealth();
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
      const now = this.now();
      const recent = this.lastRelayReconnectAt !== null && now - this.lastRelayReconnectAt < this.limits.MIN_RELAY_RECONNECT_INTERVAL_MS;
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
      const self = this;
      const running = this._runTransportReconnect(reason).catch(function () {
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
      const message = errorText(err);
      const terminal = terminalSessionMessage(err);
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
      const signalingLost = contains(SIGNALING_REASONS, reason);
      const budget = this._reconnectBudget();
      const startedAt = this.now();
      let delay = this.limits.RECONNECT_FIRST_DELAY_MS;
      this.reconnecting = true;
      this.status("reconnecting");
      for (let attempt = 1; ; attempt++) {
        try {
          let health = await this._readHealth();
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
          const next = await this._afterFailedAttempt(err, reason, attempt, delay, startedAt, budget, true);
          if (next === null) return false;
          delay = next;
        }
      }
    }

    async _reconnectRelay(reason) {
      const signalingOnly = contains(SIGNALING_REASONS, reason);
      const forceRelay = contains(FORCE_RELAY_REASONS, reason);
      const budget = this._reconnectBudget();
      const startedAt = this.now();
      let delay = reason === "peer_reconnect" ? this.limits.PEER_RECONNECT_FIRST_DELAY_MS : this.limits.RECONNECT_FIRST_DELAY_MS;
      const initiator = this.role === "initiator";
      let freshSlotPending = initiator && reason !== "peer_reconnect";
      this.reconnecting = true;
      this.status("reconnecting");
      this.trace("reconnect", "pending", reason);
      for (let attempt = 1; ; attempt++) {
        try {
          const sessionId = this.sessionId();
          if (signalingOnly) {
            await this.call("reconnect_signaling", { sessionId: sessionId });
            const health = await this._readHealth();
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
          const refreshRelaySlot = freshSlotPending;
          freshSlotPending = false;
          const reattach = this.role === "target" && (forceRelay || !signalingOnly);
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
          const waitingForPeer = this.role === "target" && !this.relayHostBridged;
          this.status(waitingForPeer ? "reconnecting" : "active");
          this.startRelayHealthWatchdog();
          this.lastRelayVideoPackets = 0;
          this.lastRelayFramesDecoded = 0;
          this.lastRelayDecodeErrors = 0;
          this.staleKeyframeRequestedAt = null;
          this._clearTimer("stableReset");
          if (initiator && this.mode === "relay") {
            this.scheduleRelayVideoWatchdog();
            const self = this;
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
          const next = await this._afterFailedAttempt(err, reason, attempt, delay, startedAt, budget, false);
          if (next === null) return false;
          delay = next;
        }
      }
    }

    // A host transport that another process took over: this instance steps
    // aside without telling anyone, the replacement owns the session.
    retireSupersededTransport(errorOrHealth) {
      if (this.role !== "target") return false;
      let superseded = false;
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
  }

  function install(Manager) {
    return Common.installPart(HealthPart, Manager);
  }

  Module.publish(typeof module === "object" ? module : null, { install: install }, function (win) {
    install(win.KavludSessionManager);
  }, { document: false });
})();
