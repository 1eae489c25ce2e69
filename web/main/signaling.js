// Main window: holds signaling for managers not ready yet and routes transport events to their sessions.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { SETUP_EVENTS_MAX, SIGNALING_BUFFER_PER_SESSION, SIGNALING_BUFFER_SESSIONS, errorText, eventSessionId,
    idText, isObject, isTerminalStatus, normalizeSignalingEvent, sessionIdsOfSession } = common;

  function install(ctx) {
    const { L, clock, S, managerCallbacks } = ctx;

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
      const only = registered === 1 ? ctx.firstValue(S.hostSessionManagers) || ctx.firstValue(S.initiatorSessionManagers) : S.sessionManager;
      return only && !only.stopped ? only : null;
    }

    function resolveFileTransferManager(payload) {
      const sid = eventSessionId(payload);
      const found = resolveManagerForSession(sid);
      if (found) return found;
      if (S.hostSessionManagers.size === 1) return ctx.firstValue(S.hostSessionManagers);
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
      ctx.callManager(manager, "onSignalingMessage", record);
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
      const forActive = S.activeSession !== null && (sid === null || sid === ctx.activeSessionId());
      if (forActive && record.event_type) {
        ctx.renderSessionStatus(record.event_type);
        if (TRACED_SIGNALING_TYPES.includes(record.event_type)) ctx.traceLog("signaling_msg", "info", record.event_type);
      }
      if (signalingPausedFor(sid)) {
        bufferSignalingMessage(record);
        return;
      }
      const manager = sid === null ? S.sessionManager || ctx.ensureSessionManager() : resolveManagerForSession(sid);
      if (!manager) {
        bufferSignalingMessage(record);
        return;
      }
      deliverSignaling(manager, record);
    }

    function isBrokeredHostTransportEvent(sessionId) {
      const sid = idText(sessionId) || ctx.activeSessionId();
      const entry = sid !== null ? S.hostViewers.get(sid) : null;
      return Boolean(entry && entry.brokered);
    }

    function mirrorSupersededHostTransport(manager) {
      const sid = ctx.managerSessionId(manager);
      if (sid === null) return;
      if (S.hostSessionManagers.get(sid) === manager) S.hostSessionManagers.delete(sid);
      if (S.sessionManager === manager) S.sessionManager = null;
      if (ctx.activeSessionId() === sid) ctx.finishSessionConnectionWatch();
      ctx.handleBrokeredHostSessionEvent({ payload: { session: manager.session, role: "target" } });
    }

    function resetRelayViewer(manager) {
      manager.relayViewerStarted = false;
      manager.mode = null;
      manager.relayStartPromise = null;
    }

    function relayRetry(manager) {
      const attempt = ctx.callManager(manager, "tryRelayFallback", "relay_retry");
      if (attempt && typeof attempt.then === "function") attempt.then(undefined, (err) => ctx.traceLog("relay_retry", "fail", errorText(err)));
    }

    function handleManagerRelayClosed(manager) {
      if (!manager || manager.stopped) {
        if (S.hostSessionManagers.size + S.initiatorSessionManagers.size > 0) return;
        ctx.quietly(ctx.tearDownSession({ notifyHangup: false }));
        return;
      }
      if (manager.reconnecting && manager.mode !== "relay") {
        ctx.traceLog("relay_closed", "skip", "p2p fallback already in progress");
        return;
      }
      if (!manager.connectedNotified) {
        const viewer = ctx.isViewerManager(manager);
        if (viewer && manager.sessionCryptoReady) {
          if (manager.mode === "p2p") {
            ctx.traceLog("relay_closed", "skip", "p2p connect in progress");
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
            ctx.callManager(manager, "attemptRelayClosedReconnect");
          } else {
            ctx.traceLog("relay_closed", "info", "host PeerWait, retry attach");
            manager.relayHostStarted = false;
            manager.relayHostBridged = false;
            manager.mode = null;
            manager.relayStartPromise = null;
            relayRetry(manager);
          }
          return;
        }
        if (!viewer && S.hostSessionManagers.size > 1) {
          ctx.callManager(manager, "stop", false);
          return;
        }
        if (viewer && S.initiatorSessionManagers.size > 1) {
          resetRelayViewer(manager);
          relayRetry(manager);
          return;
        }
        ctx.quietly(ctx.tearDownSession({ notifyHangup: false }));
        return;
      }
      ctx.quietly(
        (async () => {
          const sid = ctx.managerSessionId(manager) || ctx.activeSessionId();
          if (sid !== null) {
            try {
              const answer = await ctx.invokeTimed("get_connect_status", { sessionId: sid });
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
            ctx.traceLog("relay_closed", "skip", "reconnect already in progress");
            return;
          }
          manager.relayResyncRequired = true;
          if (ctx.isViewerManager(manager)) {
            ctx.callManager(manager, "attemptRelayClosedReconnect");
            return;
          }
          ctx.clearRelayClosedTimer(manager);
          manager.relayClosedTimer = clock.setTimeout(() => {
            manager.relayClosedTimer = null;
            if (!manager.stopped && !manager.reconnecting) ctx.callManager(manager, "attemptRelayClosedReconnect");
          }, L.HOST_RELAY_CLOSED_DELAY_MS);
        })()
      );
    }

    Object.assign(ctx, { sessionIdsForManager, managerMatchesSessionId, resolveManagerForSession,
      resolveManagerForTransportEvent, resolveFileTransferManager, signalingPausedFor, bufferedSignalingCount,
      keepSessionSetupEvent, pauseSignalingDrain, resetSignalingBuffers, discardSignalingForSession,
      drainSignalingBuffer, dispatchSignalingMessage, isBrokeredHostTransportEvent, mirrorSupersededHostTransport,
      handleManagerRelayClosed });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["signaling"] = part;
  });
})();
