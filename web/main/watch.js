// Main window: the connection watch and the session status watch.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { END_REASON_TRACE_CHARS, SESSION_CONNECT_FAILED_MESSAGE, idText, isObject, isTerminalStatus, oneLine,
    present, terminalSessionNoticeMessage, textOf } = common;

  function install(ctx) {
    const { L, clock, S } = ctx;

    function managerStatus(manager) {
      if (manager && isObject(manager.session) && present(manager.session.status)) return manager.session.status;
      return S.activeSession ? S.activeSession.status : null;
    }

    function isManagerLinkEstablished(manager) {
      if (!manager || manager.stopped || S.sessionEnding) return false;
      if (ctx.isViewerManager(manager)) return (Boolean(manager.connectedNotified) && present(manager.mode)) || ctx.remoteWindowActive();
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
      if (!ctx.isSessionPanelVisible() || S.sessionEnding) return;
      const target = registeredManagerFor(ctx.activeSessionId()) || S.sessionManager;
      const coveredBySibling = (map) => map.size > 1 && [...map.values()].some(isManagerLinkEstablished) && [...map.values()].includes(target) && isManagerLinkEstablished(target);
      if (coveredBySibling(S.initiatorSessionManagers) || coveredBySibling(S.hostSessionManagers)) return;
      S.sessionConnectStartedAt = clock.now();
      S.sessionConnectionTimer = clock.setTimeout(() => {
        S.sessionConnectionTimer = null;
        checkSessionConnectionTimeout();
      }, L.SESSION_CONNECTION_TIMEOUT_MS);
    }

    function checkSessionConnectionTimeout() {
      if (S.sessionConnectStartedAt === null || S.sessionEnding || !ctx.isSessionPanelVisible()) return;
      if (isSessionLinkEstablished()) {
        finishSessionConnectionWatch();
        return;
      }
      if (clock.now() - S.sessionConnectStartedAt < L.SESSION_CONNECTION_TIMEOUT_MS) return;
      finishSessionConnectionWatch();
      ctx.traceLog("connect_timeout", "fail", SESSION_CONNECT_FAILED_MESSAGE);
      const sid = ctx.activeSessionId();
      const viewer = sid !== null ? S.initiatorSessionManagers.get(sid) : null;
      if (viewer && S.initiatorSessionManagers.size > 1) {
        ctx.quietly(ctx.tearDownInitiatorSession(sid, { notifyHangup: true, closeRemoteView: true, errorMessage: SESSION_CONNECT_FAILED_MESSAGE }));
        return;
      }
      const host = sid !== null ? S.hostSessionManagers.get(sid) : null;
      if (host && (S.hostSessionManagers.size > 1 || [...S.hostViewers.keys()].some((id) => id !== sid))) {
        if (host.stopped) {
          S.hostSessionManagers.delete(sid);
          ctx.removeHostViewer(sid);
          ctx.updateSessionHostView();
        } else {
          ctx.callManager(host, "stop", true);
        }
        return;
      }
      ctx.quietly(ctx.tearDownSession({ notifyHangup: true, errorMessage: SESSION_CONNECT_FAILED_MESSAGE }));
    }

    function noteSessionConnected(manager) {
      const m = manager || S.sessionManager;
      if (!isManagerLinkEstablished(m) && !isSessionLinkEstablished()) return;
      if (m && (m === S.sessionManager || (ctx.managerSessionId(m) !== null && ctx.managerSessionId(m) === ctx.activeSessionId()))) finishSessionConnectionWatch();
      if (m && m.notedEstablished) return;
      if (!m && S.sessionEstablished) return;
      if (m) m.notedEstablished = true;
      const hadEstablished = S.sessionEstablished;
      S.sessionEstablished = true;
      S.establishedSessionCount += 1;
      const panel = ctx.metrics();
      if (panel && typeof panel.start === "function") {
        try {
          ctx.quietly(panel.start((command, args) => ctx.invoke(command, args), () => ctx.managerSessionId(m) || ctx.activeSessionId()));
        } catch (_) {
          // Diagnostics only.
        }
      }
      const viewer = ctx.isViewerManager(m || S.sessionManager);
      if (viewer) {
        S.connectedAsInitiator = true;
        S.initiatorEstablishedCount += 1;
        ctx.quietly(ctx.rememberRecentSuccessfulConnection(m || S.sessionManager));
      }
      ctx.updateEstablishedLayout();
      if (!hadEstablished && S.establishedSessionCount === 1 && viewer) {
        if (ctx.shouldDeferSessionMinimize(m || S.sessionManager)) S.pendingMinimizeAfterSas = true;
        else ctx.quietly(ctx.minimizeAppWindow(m || S.sessionManager));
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
      ctx.updateEstablishedLayout();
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
        ctx.updateEstablishedLayout();
      }
      if (wasEstablished && S.establishedSessionCount === 0) ctx.quietly(ctx.focusAppWindow());
    }

    function startActiveSessionWatch() {
      stopActiveSessionWatch();
      S.sessionWatchTimer = clock.setInterval(() => ctx.quietly(watchActiveSessionStatus()), L.STATUS_WATCH_MS);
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
      const sid = ctx.sessionIdOf(session);
      if (sid === null) return;
      const answer = await ctx.invoke("get_connect_status", { sessionId: sid });
      if (S.activeSession !== session || !isObject(answer)) return;
      if (present(answer.connection_mode)) session.connection_mode = answer.connection_mode;
      const status = textOf(answer.status);
      const manager = ctx.resolveManagerForSession(sid);
      if (status === "active" && ctx.isHostManager(manager) && !manager.connectedNotified && !manager.stopped) {
        const mode = present(answer.connection_mode) ? answer.connection_mode : manager.mode;
        if (mode === "p2p") {
          ctx.callManager(manager, "markConnected", "p2p", "server_status");
        } else if (mode === "relay") {
          const health = await ctx.invoke("is_transport_healthy", { sessionId: sid });
          if (isObject(health) && health.relay_ok === true && !manager.stopped) ctx.callManager(manager, "onRelayHostReady", "server_status");
        }
      }
      if (!isTerminalStatus(status)) return;
      if ((S.pendingSessionId !== null || S.pendingConnectId !== null) && S.pendingSessionId !== sid) {
        ctx.traceLog("session_end", "skip", "stale active-session watch while connect pending");
        return;
      }
      if (S.hostKickInFlight.has(sid)) return;
      const reason = answer.end_reason;
      const message = terminalSessionNoticeMessage(answer);
      if (status === "failed" || status === "rejected") {
        ctx.traceLog("session_end", "fail", oneLine(status + ": " + (present(reason) ? reason : "no end_reason"), END_REASON_TRACE_CHARS));
      }
      const hostManager = S.hostSessionManagers.get(sid) || null;
      if (hostManager || S.hostViewers.has(sid)) {
        ctx.quietly(ctx.submitSessionDebugReport(sid));
        if (hostManager && !hostManager.stopped) {
          ctx.callManager(hostManager, "stop", false);
          return;
        }
        S.hostSessionManagers.delete(sid);
        ctx.removeHostViewer(sid);
        if (hostManager && S.sessionManager === hostManager) S.sessionManager = ctx.firstValue(S.hostSessionManagers);
        if (S.hostSessionManagers.size === 0 && S.hostViewers.size === 0) {
          hostSideEnded({ teardown: true, errorMessage: message, notifyHangup: false });
        } else {
          if (ctx.activeSessionId() === sid) {
            const current = S.sessionManager && isObject(S.sessionManager.session) ? S.sessionManager.session : null;
            const firstViewer = ctx.firstValue(S.hostViewers);
            ctx.makeSessionActive(current || (firstViewer ? firstViewer.session : null));
          }
          ctx.updateSessionHostView();
        }
        return;
      }
      if (S.initiatorSessionManagers.has(sid)) {
        await ctx.tearDownInitiatorSession(sid, { notifyHangup: false, closeRemoteView: true, errorMessage: message });
        return;
      }
      await ctx.tearDownSession({ notifyHangup: false, manager: S.sessionManager, errorMessage: message });
      if (status === "failed" && reason === "connection_timeout") ctx.traceLog("connect_timeout", "fail", "server connection_timeout");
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
        ctx.quietly(ctx.tearDownSession({ notifyHangup: Boolean(opts.notifyHangup), errorMessage: opts.errorMessage }));
        return;
      }
      if (opts.closeRemote) ctx.quietly(ctx.closeInitiatorRemoteDesktop());
      // A manager's stop ends only once the back end answered; its session's
      // 'session-ended' may have taken the window home meanwhile, and the
      // notice that end showed stays.
      ctx.teardownSessionUi({ skipRemoteView: true, keepNotice: ctx.isHomeIdle() });
      S.sessionManager = null;
      S.sessionEnding = false;
    }

    function handPanelToViewerSessions() {
      const manager = ctx.firstValue(S.initiatorSessionManagers);
      S.sessionManager = manager;
      S.sessionLayoutRole = "initiator";
      ctx.clearTargetSurfaceLayout();
      if (manager && isObject(manager.session)) ctx.makeSessionActive(manager.session);
      ctx.applySessionLayout("initiator");
      ctx.updateSessionHostView();
    }

    Object.assign(ctx, { isManagerLinkEstablished, isSessionLinkEstablished, finishSessionConnectionWatch,
      beginSessionConnectionWatch, checkSessionConnectionTimeout, noteSessionConnected, noteInitiatorSessionEnded,
      noteSessionDisconnected, startActiveSessionWatch, stopActiveSessionWatch, watchActiveSessionStatus,
      hostSideEnded, handPanelToViewerSessions });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["watch"] = part;
  });
})();
