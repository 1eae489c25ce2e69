// Main window: handlers of the back end's transport, signaling and capture events.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { errorText, eventSessionId, isObject, pick, present, signalingSocketWasReplaced, textOf } = common;

  function install(ctx) {
    const { S } = ctx;

    function payloadOf(event) {
      return isObject(event) && "payload" in event ? event.payload : event;
    }

    function errorField(payload, fallback) {
      if (typeof payload === "string" && payload.trim()) return payload;
      const text = isObject(payload) ? pick(payload, "error", "message") : null;
      return present(text) ? String(text) : fallback;
    }

    function diagnosticText(eventName, payload) {
      const t = ctx.trace();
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
      const manager = ctx.resolveManagerForTransportEvent(eventSessionId(payload));
      if (!ctx.isHostManager(manager)) return;
      ctx.traceLog("lan_p2p", "ok", "host peer connected");
      if (!present(manager.mode)) manager.mode = "p2p";
      ctx.callManager(manager, "ensureRelayCapture", "p2p_host_ready", { markConnected: false, verify: true });
      if (!manager.connectedNotified) ctx.callManager(manager, "markConnected", "p2p", "p2p_host_ready");
    }

    function onP2pHostFailed(payload) {
      const error = errorField(payload, "host failed");
      ctx.traceLog("lan_p2p", "fail", error);
      const manager = ctx.resolveManagerForTransportEvent(eventSessionId(payload));
      if (!ctx.isLive(manager) || (present(manager.mode) && manager.mode !== "p2p")) return;
      manager.mode = null;
      const attempt = ctx.callManager(manager, "tryRelayFallback", "p2p_host_failed");
      if (attempt && typeof attempt.then === "function") attempt.then(undefined, (err) => ctx.traceLog("lan_p2p", "fail", errorText(err)));
    }

    function onRelayHostReady(payload) {
      const sid = eventSessionId(payload);
      const manager = ctx.resolveManagerForTransportEvent(sid);
      if (!ctx.isLive(manager) || !ctx.isHostManager(manager)) return;
      ctx.callManager(manager, "onRelayHostReady", sid !== null ? "relay_host_ready " + sid : "relay_host_ready");
    }

    function onRelayHostFailed(payload) {
      const error = errorField(payload, "host failed");
      const manager = ctx.resolveManagerForTransportEvent(eventSessionId(payload));
      if (ctx.isLive(manager) && ctx.isHostManager(manager)) ctx.callManager(manager, "onRelayHostFailed", error);
      else ctx.traceLog("relay_host", "fail", error);
    }

    function onParallelTransportActive(payload) {
      const p = isObject(payload) ? payload : {};
      const manager = ctx.resolveManagerForSession(eventSessionId(p));
      const mode = textOf(p.mode);
      if (!ctx.isLive(manager) || (mode !== "relay" && mode !== "p2p")) return;
      manager.parallelTransport = true;
      manager.parallelTransportStarted = true;
      manager.parallelCommitted = true;
      if (ctx.isViewerManager(manager)) {
        manager.relayViewerStarted = true;
        ctx.callManager(manager, "markConnected", mode, "parallel_selected");
        ctx.callManager(manager, "scheduleRelayVideoWatchdog");
      } else {
        manager.relayHostStarted = true;
        manager.relayHostBridged = true;
        ctx.callManager(manager, "markConnected", mode, "parallel_selected");
      }
      ctx.traceLog("transport_election", "ok", mode);
    }

    function onParallelTransportFailed(payload) {
      const manager = ctx.resolveManagerForSession(eventSessionId(payload));
      if (ctx.isLive(manager)) ctx.callManager(manager, "failViewerSession", errorField(payload, "The computer did not send its screen"));
    }

    function onRelayViewerFailed(payload) {
      const sid = eventSessionId(payload);
      if (sid === null) return;
      const manager = ctx.resolveManagerForTransportEvent(sid);
      if (!ctx.isLive(manager) || !ctx.isViewerManager(manager) || !ctx.managerMatchesSessionId(manager, sid)) return;
      ctx.callManager(manager, "failViewerSession", errorField(payload, "The computer did not send its screen"));
    }

    // The host's capture waits for (or got) its user's answer in the
    // desktop's sharing dialog: every hosted session's manager hears it.
    function onCapturePermissionWait(payload) {
      const waiting = isObject(payload) && payload.waiting === true;
      const managers = new Set(S.hostSessionManagers.values());
      if (ctx.isHostManager(S.sessionManager)) managers.add(S.sessionManager);
      managers.forEach((manager) => {
        if (ctx.isLive(manager)) ctx.callManager(manager, "onCapturePermissionWait", waiting);
      });
    }

    function onRelayCaptureStopped(payload) {
      const sid = eventSessionId(payload);
      const manager = sid !== null ? ctx.resolveManagerForSession(sid) : ctx.isHostManager(S.sessionManager) ? S.sessionManager : null;
      const error = errorField(payload, "Screen capture stopped");
      ctx.traceLog("screen_capture", "fail", error);
      // The back end's texts are sentences without their full stop.
      const sentence = /[.!?]$/.test(error) ? error : error + ".";
      if (ctx.isHostManager(manager)) {
        manager.relayCaptureStarted = false;
        ctx.showSessionError(error);
        // A capture that could not start ends the session at once: the
        // home screen it returns to still says why.
        ctx.queueHomeNotice(sentence);
      } else if (sid !== null && ctx.isHomeIdle()) {
        // The page had already ended the session the failure ended: the
        // home screen says why all the same.
        ctx.showConnectNotice(sentence);
      }
    }

    function onRelayClosed(payload) {
      const sid = eventSessionId(payload);
      if (ctx.isBrokeredHostTransportEvent(sid)) {
        ctx.traceLog("relay_closed", "skip", "passive host mirror");
        return;
      }
      ctx.traceLog("relay_closed", "fail", sid !== null ? "relay-closed " + sid : "relay-closed event");
      if (S.initiatorConnectInProgress) {
        ctx.traceLog("relay_closed", "skip", "connect in progress");
        return;
      }
      if (S.pendingConnectId !== null || S.pendingSessionId !== null) {
        if (!ctx.remoteWindowHasLiveSessions()) ctx.quietly(ctx.ensureRemoteViewClosed());
        return;
      }
      if (sid !== null && S.initiatorTearDownInFlight.has(sid)) return;
      const manager = ctx.resolveManagerForTransportEvent(sid);
      if (!manager) {
        if (S.hostSessionManagers.size + S.initiatorSessionManagers.size > 0) return;
        ctx.quietly(ctx.tearDownSession({ notifyHangup: false, manager: S.sessionManager }));
        return;
      }
      ctx.handleManagerRelayClosed(manager);
    }

    function repairAll(reason) {
      const seen = new Set();
      for (const manager of [...S.hostSessionManagers.values(), ...S.initiatorSessionManagers.values(), S.sessionManager]) {
        if (!ctx.isLive(manager) || seen.has(manager)) continue;
        seen.add(manager);
        ctx.callManager(manager, "repairSignaling", reason);
      }
    }

    function onSignalingError(payload) {
      const sid = eventSessionId(payload);
      ctx.traceLog("signaling_lost", "fail", diagnosticText("signaling-error", payload));
      if (sid !== null && S.initiatorTearDownInFlight.has(sid)) return;
      const manager = ctx.resolveManagerForTransportEvent(sid);
      if (ctx.isLive(manager)) ctx.callManager(manager, "repairSignaling", "signaling_error");
      else if (sid === null) repairAll("signaling_error");
    }

    function onSignalingClosed(payload) {
      const sid = eventSessionId(payload);
      if (ctx.isBrokeredHostTransportEvent(sid)) {
        ctx.traceLog("signaling_lost", "skip", "passive host mirror");
        return;
      }
      if (signalingSocketWasReplaced(payload)) {
        // The close belongs to the old socket; reconnecting here would
        // replace the healthy one again without end.
        ctx.traceLog("signaling_lost", "skip", "stale socket replaced");
        const manager = ctx.resolveManagerForTransportEvent(sid);
        if (manager) ctx.callManager(manager, "handleSignalingReplaced");
        return;
      }
      ctx.traceLog("signaling_lost", "fail", diagnosticText("signaling-closed", payload));
      if (S.initiatorConnectInProgress) {
        ctx.traceLog("signaling_lost", "skip", "connect in progress");
        return;
      }
      if ((S.pendingConnectId !== null || S.pendingSessionId !== null) && (sid === null || sid !== S.pendingSessionId)) {
        ctx.traceLog("signaling_lost", "skip", "stale close while connect pending");
        return;
      }
      if (sid !== null && S.initiatorTearDownInFlight.has(sid)) return;
      const manager = ctx.resolveManagerForTransportEvent(sid);
      if (!ctx.isLive(manager)) {
        if (S.hostSessionManagers.size + S.initiatorSessionManagers.size > 0) return;
        ctx.quietly(ctx.tearDownSession({ notifyHangup: false }));
        return;
      }
      // Only the socket: the media link may be live while signaling is down.
      ctx.callManager(manager, "repairSignaling", "signaling_closed");
    }

    function onViewerPictureState(payload) {
      const p = isObject(payload) ? payload : {};
      const manager = ctx.resolveManagerForSession(eventSessionId(p));
      if (!ctx.isLive(manager)) return;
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
      ctx.traceLog("viewer_picture", "info", text);
    }

    function onRemoteInputStatus(payload) {
      const p = isObject(payload) ? payload : {};
      const ok = p.ok === true;
      const text = present(p.message) ? String(p.message) : "The remote computer declined mouse and keyboard control";
      ctx.traceLog("remote_input", ok ? "ok" : "fail", text);
      if (!ok) ctx.queueHomeNotice(text);
    }

    Object.assign(ctx, { payloadOf, onP2pHostReady, onP2pHostFailed, onRelayHostReady, onRelayHostFailed,
      onParallelTransportActive, onParallelTransportFailed, onRelayViewerFailed, onCapturePermissionWait,
      onRelayCaptureStopped, onRelayClosed, onSignalingError, onSignalingClosed, onViewerPictureState,
      onRemoteInputStatus });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["transport-events"] = part;
  });
})();
