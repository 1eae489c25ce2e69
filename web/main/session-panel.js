// Main window: entering the session panel and tearing sessions down.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { ROOT_SESSION_CLASSES, eventSessionId, idText, isObject, present } = common;

  function install(ctx) {
    const { L, S, closeInitiatorRemoteDesktop } = ctx;

    function showSession(session, options) {
      const o = options || {};
      S.sessionEnding = false;
      ctx.closeAllConnectOverlays();
      S.activeSession = session || null;
      const role = present(o.role) ? o.role : ctx.sessionRoleForLocalDevice(session) || (S.sessionManager ? S.sessionManager.role : null);
      S.sessionLayoutRole = present(role) ? role : null;
      ctx.traceResetFromSession(session, S.sessionLayoutRole);
      ctx.views.sessionLayout.showPanel(true);
      if (S.sessionLayoutRole === "target") {
        ctx.ensureTargetLayoutRefreshListener();
        ctx.applyTargetSurfaceLayout();
      } else {
        ctx.applySessionLayout(S.sessionLayoutRole);
      }
      ctx.renderSessionStatus(session && present(session.status) ? session.status : "connecting");
      ctx.renderSessionMeta(session);
      if (S.sessionLayoutRole === "target") ctx.upsertHostViewer(session || {});
      else ctx.updateSessionHostView();
      ctx.startActiveSessionWatch();
      ctx.beginSessionConnectionWatch();
      if (!o.deferPresentation) ctx.quietly(ctx.presentSessionUi(S.sessionLayoutRole));
    }

    // `keepNotice`: the home screen already shows and its notice (why the
    // last session ended) stays.
    function teardownSessionUi(options) {
      const skipRemoteView = Boolean(options && options.skipRemoteView);
      const keepNotice = Boolean(options && options.keepNotice);
      S.sessionEnding = true;
      ctx.quietly(ctx.submitSessionDebugReport(ctx.activeSessionId()));
      ctx.quietly(ctx.invokeTimed("file_transfer_cancel_all", {}));
      ctx.quietly(ctx.invokeTimed("close_file_transfer_window", {}));
      const panel = ctx.metrics();
      if (panel && typeof panel.stop === "function") {
        try {
          panel.stop();
        } catch (_) {
          // Diagnostics only.
        }
      }
      ctx.finishSessionConnectionWatch();
      ctx.stopActiveSessionWatch();
      ctx.stopPendingSessionPoll();
      ctx.resetSignalingBuffers();
      if (!keepNotice) ctx.clearConnectNotice();
      ctx.hideConnectingOverlay();
      ctx.closePasswordOverlay();
      ctx.quietly(ctx.hideSessionSas());
      S.pendingConnectId = null;
      S.pendingSessionId = null;
      if (skipRemoteView) ctx.resetInlineRemotePanel();
      else ctx.hideRemoteView();
      ctx.noteSessionDisconnected();
      S.sessionEstablished = false;
      S.establishedSessionCount = 0;
      S.initiatorEstablishedCount = 0;
      S.connectedAsInitiator = false;
      ctx.updateEstablishedLayout();
      S.activeSession = null;
      S.recentRecordedSessionId = null;
      S.recentRecordInFlight = false;
      S.recentRecordedWithThumbnail = false;
      ctx.clearPendingRecentBackground();
      S.sessionLayoutRole = null;
      ctx.clearTargetSurfaceLayout();
      ctx.resetIncomingSessionState();
      ctx.views.sessionLayout.clearRootClasses(ROOT_SESSION_CLASSES);
      ctx.views.sessionLayout.showHostView(false);
      ctx.clearHostViewers();
      ctx.clearHostSessionManagers();
      ctx.clearInitiatorSessionManagers({ stop: true });
      ctx.setSessionDiagnosticsOpen(false);
      ctx.views.sessionStatus.setPeerMessage(null);
      ctx.views.sessionLayout.showPanel(false);
      ctx.updateInitiatorOutgoingLayout();
      ctx.restoreLastConnectTargetInput();
      ctx.flushHomeNotice();
      ctx.traceLog("session_end", "info", "UI reset");
      ctx.views.sessionLayout.setEndEnabled(true);
    }

    function enableEndButton() {
      ctx.views.sessionLayout.setEndEnabled(true);
    }

    async function endActiveSessionWithRetry(sessionId, hangup) {
      try {
        await ctx.invokeTimed("end_active_session", { sendHangup: Boolean(hangup), sessionId }, L.END_SESSION_TIMEOUT_MS);
      } catch (_) {
        if (!hangup) return;
        try {
          await ctx.invokeTimed("end_active_session", { sendHangup: false, sessionId }, L.END_SESSION_TIMEOUT_MS);
        } catch (_) {
          // The window is reset already.
        }
      }
    }

    async function cleanupActiveSessionBackend(options) {
      const o = Object.assign({ notifyHangup: true, manager: null, sessionId: null }, options || {});
      const manager = o.manager;
      const sid = idText(o.sessionId) || ctx.managerSessionId(manager);
      try {
        if (manager && !manager.stopped) {
          manager.onEnded = () => {};
          await ctx.callManager(manager, "stop", Boolean(o.notifyHangup), { immediate: true, skipOnEnded: true, skipSignalingHangup: true });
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

    // The home screen shows and the page holds no session, request or
    // manager: an end event now is a late one of a session the page has
    // ended already, whose notice says why it ended.
    function isHomeIdle() {
      return (
        noSessionsRemain() &&
        !S.sessionManager &&
        !S.activeSession &&
        S.pendingConnectId === null &&
        S.pendingSessionId === null &&
        !S.initiatorConnectInProgress &&
        !ctx.isSessionPanelVisible()
      );
    }

    function returnHomeAfterViewer() {
      S.connectWaitToken += 1;
      S.pendingSessionId = null;
      teardownSessionUi({ skipRemoteView: true });
      S.sessionManager = null;
      S.sessionEnding = false;
      enableEndButton();
      ctx.flushHomeNotice();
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
        if (present(message)) ctx.queueHomeNotice(message);
        if (S.pendingSessionId === sid) {
          S.pendingConnectId = null;
          S.pendingSessionId = null;
          S.connectWaitToken += 1;
        }
        ctx.quietly(ctx.remoteWindowCall("closeTab", sid, { closeWindowIfEmpty: false, keepLastTabUntilWindowClose: true }));
        const manager = S.initiatorSessionManagers.get(sid) || null;
        if (manager) {
          ctx.noteInitiatorSessionEnded(manager);
          manager.onEnded = () => {};
          manager.reconnecting = false;
          ctx.clearRelayClosedTimer(manager);
          const needsFinalising = !manager.stopped;
          manager.stopped = true;
          manager.connectedNotified = false;
          S.initiatorSessionManagers.delete(sid);
          ctx.renderInitiatorSessions();
          if (noSessionsRemain()) {
            if (replacement()) {
              ctx.stopActiveSessionWatch();
              ctx.finishSessionConnectionWatch();
              if (S.sessionManager === manager) S.sessionManager = null;
              if (ctx.activeSessionId() === sid) S.activeSession = null;
              ctx.updateEstablishedLayout();
            } else {
              returnHomeAfterViewer();
            }
          }
          teardownToken = S.connectWaitToken;
          if (needsFinalising) {
            ctx.callManager(manager, "releaseLocalResources");
            await endActiveSessionWithRetry(sid, o.notifyHangup);
          } else {
            try {
              await ctx.invokeTimed("end_active_session", { sendHangup: Boolean(o.notifyHangup), sessionId: sid }, L.END_SESSION_TIMEOUT_MS);
            } catch (_) {
              // Already stopped; the back end may have ended it.
            }
          }
        } else {
          if (replacement() && ctx.activeSessionId() === sid && noSessionsRemain()) {
            ctx.stopActiveSessionWatch();
            ctx.finishSessionConnectionWatch();
            if (ctx.managerSessionId(S.sessionManager) === sid) S.sessionManager = null;
            S.activeSession = null;
            ctx.updateEstablishedLayout();
          }
          teardownToken = S.connectWaitToken;
          try {
            await ctx.invokeTimed("end_active_session", { sendHangup: Boolean(o.notifyHangup), sessionId: sid }, L.END_SESSION_TIMEOUT_MS);
          } catch (_) {
            // Nothing more to do for a session without a manager.
          }
        }
        if (S.initiatorRemoteDesktopSessionId === sid) S.initiatorRemoteDesktopSessionId = null;
        const wasCurrent = (manager && S.sessionManager === manager) || ctx.activeSessionId() === sid;
        if (wasCurrent) {
          const next = ctx.firstValue(S.initiatorSessionManagers);
          S.sessionManager = next;
          if (next && isObject(next.session)) {
            S.sessionLayoutRole = "initiator";
            ctx.makeSessionActive(next.session);
            ctx.quietly(ctx.invokeTimed("set_active_viewer_session", { sessionId: ctx.sessionIdOf(next.session) }));
          } else {
            S.activeSession = null;
          }
        } else if (S.activeSession) {
          ctx.renderSessionMeta(S.activeSession);
        }
        const tabsLeft = Number(ctx.remoteWindowCall("tabCount")) || 0;
        if (S.initiatorSessionManagers.size === 0) {
          if (S.connectWaitToken !== teardownToken || replacement()) {
            ctx.traceLog("session_end", "skip", "stale initiator teardown after replacement request");
            ctx.updateEstablishedLayout();
            return;
          }
          S.connectWaitToken += 1;
          const closeToken = S.connectWaitToken;
          S.pendingSessionId = null;
          if (o.closeRemoteView || tabsLeft === 0) await closeInitiatorRemoteDesktop();
          if (S.connectWaitToken !== closeToken || replacement()) {
            ctx.traceLog("session_end", "skip", "replacement started while remote view was closing");
            ctx.updateEstablishedLayout();
            return;
          }
          if (S.hostSessionManagers.size === 0 && S.hostViewers.size === 0) {
            if (ctx.isSessionPanelVisible() || S.activeSession) returnHomeAfterViewer();
          } else {
            S.sessionLayoutRole = "target";
            const host = ctx.firstValue(S.hostSessionManagers);
            const viewer = ctx.firstValue(S.hostViewers);
            if (!S.activeSession) ctx.makeSessionActive(host && isObject(host.session) ? host.session : viewer ? viewer.session : null);
            if (!S.sessionManager && host) S.sessionManager = host;
            ctx.applySessionLayout("target");
            ctx.updateEstablishedLayout();
          }
          return;
        }
        ctx.updateEstablishedLayout();
        ctx.maintainSessionFocus({ role: "initiator" });
      } finally {
        S.initiatorTearDownInFlight.delete(sid);
      }
    }

    async function tearDownSession(options) {
      const o = Object.assign({ notifyHangup: true, manager: null, errorMessage: null, closeRemoteView: true }, options || {});
      const keepNotice = isHomeIdle() && !present(o.errorMessage);
      if (present(o.errorMessage)) ctx.queueHomeNotice(o.errorMessage);
      ctx.finishSessionConnectionWatch();
      S.connectWaitToken += 1;
      const token = S.connectWaitToken;
      ctx.stopPendingSessionPoll();
      S.pendingConnectId = null;
      S.pendingSessionId = null;
      S.initiatorConnectAttempt = null;
      S.initiatorConnectInProgress = false;
      S.passwordSubmitAttempt = null;
      S.passwordSubmitInFlight = false;
      ctx.closeAllConnectOverlays();
      const target = o.manager || S.sessionManager;
      const sid = ctx.managerSessionId(target) || ctx.activeSessionId();
      const viewers = [...S.initiatorSessionManagers.values()];
      S.initiatorSessionManagers.clear();
      // Every other host session ends too: the window goes home, and a
      // session left running at the back end would have no window at all.
      const otherHostSessions = [...new Set([...S.hostSessionManagers.keys(), ...S.hostViewers.keys()])].filter((id) => id !== sid);
      // The back end is ended before the remote-view window closes: closing
      // it first can break the native video teardown.
      teardownSessionUi({ skipRemoteView: true, keepNotice });
      S.sessionManager = null;
      await Promise.all(
        viewers
          .filter((m) => !m.stopped)
          .map(async (m) => {
            try {
              m.onEnded = () => {};
              await ctx.callManager(m, "stop", Boolean(o.notifyHangup), { immediate: true, skipOnEnded: true, skipSignalingHangup: true });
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
          ctx.traceLog("session_end", "skip", "replacement owns remote view");
        }
      }
    }

    function handleEndSessionClick(event) {
      if (event) {
        event.preventDefault();
        event.stopPropagation();
      }
      if (!ctx.isSessionPanelVisible() && !S.activeSession) return Promise.resolve();
      return tearDownSession({ notifyHangup: true });
    }

    async function handleSessionEndedEvent(event) {
      const payload = isObject(event) && "payload" in event ? event.payload : event;
      const sid = eventSessionId(payload);
      ctx.traceLog("session_end", "fail", sid !== null ? "session-ended " + sid : "session-ended");
      ctx.quietly(ctx.submitSessionDebugReport(sid || ctx.activeSessionId()));
      if (sid !== null && S.initiatorTearDownInFlight.has(sid)) {
        ctx.traceLog("session_end", "skip", "owned by initiator teardown");
        return;
      }
      if ((S.pendingConnectId !== null || S.pendingSessionId !== null) && (sid === null || sid !== S.pendingSessionId)) {
        ctx.traceLog("session_end", "skip", "stale session-ended while connect pending");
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
          if (host && !host.stopped) ctx.releaseManagerLocally(host);
          if (host && S.sessionManager === host) S.sessionManager = ctx.firstValue(S.hostSessionManagers);
          ctx.removeHostViewer(sid);
        }
        if (S.hostSessionManagers.size > 0 || S.hostViewers.size > 0) {
          const currentId = ctx.activeSessionId();
          if (currentId === null || currentId === sid || !S.hostSessionManagers.has(currentId)) {
            const current = S.sessionManager && isObject(S.sessionManager.session) ? S.sessionManager.session : null;
            const viewer = ctx.firstValue(S.hostViewers);
            ctx.makeSessionActive(current || (viewer ? viewer.session : null));
          }
          ctx.updateSessionHostView();
          return;
        }
        if (S.initiatorSessionManagers.size > 0) {
          const currentId = ctx.activeSessionId();
          if (currentId === null || currentId === sid) ctx.handPanelToViewerSessions();
          return;
        }
      } else if (S.initiatorSessionManagers.size > 0 || S.hostSessionManagers.size > 0) {
        ctx.traceLog("session_end", "skip", "empty session-ended while siblings live");
        return;
      }
      const keepNotice = isHomeIdle();
      if (keepNotice) ctx.traceLog("session_end", "skip", "home screen already shown");
      const current = S.sessionManager;
      if (current && !current.stopped) {
        current.onEnded = () => {};
        ctx.releaseManagerLocally(current);
      }
      ctx.clearHostSessionManagers();
      ctx.clearInitiatorSessionManagers({ stop: true });
      ctx.quietly(closeInitiatorRemoteDesktop());
      teardownSessionUi({ skipRemoteView: true, keepNotice });
      S.sessionManager = null;
      S.sessionEnding = false;
    }

    Object.assign(ctx, { showSession, teardownSessionUi, isHomeIdle, cleanupActiveSessionBackend, tearDownInitiatorSession,
      tearDownSession, handleEndSessionClick, handleSessionEndedEvent });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["session-panel"] = part;
  });
})();
