// Main window: makes, registers and finds the session managers of host and viewer sessions.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { CAPTURE_FAILED_MESSAGE, RELAY_RECONNECT_FAILED_MESSAGE, errorText, idText, isObject, present,
    terminalSessionNoticeMessage } = common;

  function install(ctx) {
    const { win, clock, S, managerKinds } = ctx;

    // The callbacks each manager was made with, for the calls that the
    // controller makes on the manager's behalf.
    const managerCallbacks = new WeakMap();

    function callManager(manager, name, ...args) {
      if (!manager || typeof manager[name] !== "function") return undefined;
      let result;
      try {
        result = manager[name](...args);
      } catch (err) {
        const failed = Promise.reject(err);
        failed.catch(() => {});
        return failed;
      }
      if (result && typeof result.then === "function") result.then(undefined, () => {});
      return result;
    }

    function clearRelayClosedTimer(manager) {
      if (manager && manager.relayClosedTimer !== null && manager.relayClosedTimer !== undefined) {
        clock.clearTimeout(manager.relayClosedTimer);
      }
      if (manager) manager.relayClosedTimer = null;
    }

    function createManager(kind, buildCallbacks) {
      const Manager = win.KavludSessionManager;
      if (typeof Manager !== "function") return null;
      let self = null;
      const callbacks = buildCallbacks(() => self);
      try {
        self = new Manager(Object.assign({ invoke: (command, args) => ctx.invoke(command, args) }, callbacks));
      } catch (err) {
        ctx.traceLog("error", "fail", errorText(err));
        return null;
      }
      managerKinds.set(self, kind);
      managerCallbacks.set(self, callbacks);
      return self;
    }

    function isRegisteredViewer(manager, sid) {
      return Boolean(manager) && sid !== null && S.initiatorSessionManagers.get(sid) === manager;
    }

    function isRegisteredHost(manager, sid) {
      return Boolean(manager) && sid !== null && S.hostSessionManagers.get(sid) === manager;
    }

    async function sessionTerminalNotice(sessionId) {
      const sid = idText(sessionId);
      if (sid === null) return null;
      try {
        return terminalSessionNoticeMessage(await ctx.invokeTimed("get_connect_status", { sessionId: sid }));
      } catch (_) {
        return null;
      }
    }

    async function openRemoteDesktopWithRetry(session, stillValid) {
      if (await ctx.openInitiatorRemoteDesktop({ mode: "relay", focus: true, session })) return true;
      if (stillValid && !stillValid()) return false;
      ctx.traceLog("remote_view", "fail", "could not open window, retrying");
      const opened = await ctx.openInitiatorRemoteDesktop({ mode: "relay", focus: true, session });
      if (!opened) ctx.traceLog("remote_view", "fail", "could not open window");
      return opened;
    }

    async function presentRemote(manager, mode, session, viewer) {
      ctx.views.sessionLayout.showHostView(false);
      ctx.views.sessionLayout.showRemotePanel(false);
      ctx.views.sessionLayout.showRemoteSurface("frame");
      await ctx.openInitiatorRemoteDesktop({ mode: present(mode) ? mode : "relay", session: session || undefined });
      ctx.maintainSessionFocus();
      if (!viewer || (session && ctx.activeSessionId() === ctx.sessionIdOf(session))) ctx.renderSessionStatus("active");
      if (viewer) {
        if (ctx.isManagerLinkEstablished(manager)) ctx.noteSessionConnected(manager);
      } else if (ctx.isSessionLinkEstablished()) {
        ctx.noteSessionConnected(S.sessionManager);
      }
    }

    function statusIsTerminalEnd(status) {
      return status === "failed" || status === "ended" || status === "rejected";
    }

    function showCaptureFailedText() {
      ctx.views.sessionStatus.setPeerMessage(CAPTURE_FAILED_MESSAGE);
    }

    function unregisteredCallbacks(self) {
      return {
        onRelayViewerStarted: () => {
          if (ctx.shouldUseExternalRemoteWindow() && S.activeSession) ctx.quietly(openRemoteDesktopWithRetry(undefined, null));
        },
        onPeerHangup: () => {
          const sid = ctx.managerSessionId(S.sessionManager);
          if (sid !== null && S.initiatorSessionManagers.has(sid)) {
            ctx.quietly(ctx.tearDownInitiatorSession(sid, { notifyHangup: false, closeRemoteView: true }));
          } else {
            ctx.quietly(ctx.closeInitiatorRemoteDesktop());
          }
        },
        onStatus: (status) => {
          if (S.activeSession) S.activeSession.status = status;
          ctx.renderSessionStatus(status);
          if ((status === "active" || status === "connected") && ctx.isSessionLinkEstablished()) ctx.noteSessionConnected(S.sessionManager);
          if (statusIsTerminalEnd(status)) ctx.finishSessionConnectionWatch();
          if (status === "failed" && S.sessionManager && S.sessionManager.role === "target") showCaptureFailedText();
          ctx.maintainSessionFocus({ role: S.sessionLayoutRole });
        },
        onRemoteReady: (ready) => ctx.quietly(presentRemote(self(), isObject(ready) ? ready.mode : null, null, false)),
        onEnded: (notice) => {
          if (present(notice)) ctx.queueHomeNotice(notice);
          ctx.quietly(ctx.closeInitiatorRemoteDesktop());
          ctx.teardownSessionUi({ skipRemoteView: true });
          S.sessionManager = null;
          S.sessionEnding = false;
        },
        onError: (message) => {
          ctx.traceLog("error", "fail", errorText(message));
          ctx.showSessionError(message);
        },
        onReconnectExhausted: () => ctx.quietly(ctx.tearDownSession({ notifyHangup: true, errorMessage: RELAY_RECONNECT_FAILED_MESSAGE })),
        onTransportSuperseded: (manager) => ctx.mirrorSupersededHostTransport(manager || self()),
        onSessionTerminated: (message) => {
          ctx.quietly(
            (async () => {
              let text = present(message) ? message : null;
              if (text === null) text = await sessionTerminalNotice(ctx.activeSessionId() || ctx.managerSessionId(S.sessionManager));
              await ctx.tearDownSession({ notifyHangup: false, errorMessage: text });
            })()
          );
        },
      };
    }

    function hostCallbacks(self, session) {
      const sid = ctx.sessionIdOf(session);
      const sessionRecord = () => {
        const m = self();
        return m && isObject(m.session) ? m.session : session;
      };
      return {
        onPeerHangup: () => {},
        onStatus: (status) => {
          const m = self();
          const record = sessionRecord();
          if (isObject(record)) record.status = status;
          if (ctx.activeSessionId() === sid) {
            S.activeSession.status = status;
            ctx.renderSessionStatus(status);
          }
          if (ctx.isManagerLinkEstablished(m)) ctx.noteSessionConnected(m);
          if ((status === "active" || status === "connected") && ctx.isSessionLinkEstablished()) ctx.noteSessionConnected(S.sessionManager);
          if (statusIsTerminalEnd(status)) ctx.finishSessionConnectionWatch();
          if (status === "failed" && ctx.activeSessionId() === sid) showCaptureFailedText();
          ctx.maintainSessionFocus({ role: "target" });
        },
        onRemoteReady: () => {
          ctx.updateSessionHostView();
          if (ctx.activeSessionId() === sid) ctx.renderSessionStatus("active");
          if (ctx.isSessionLinkEstablished()) ctx.noteSessionConnected(S.sessionManager);
        },
        onEnded: () => {
          const m = self();
          ctx.quietly(ctx.submitSessionDebugReport(sid));
          const wasCurrent = S.sessionManager === m;
          const wasActive = ctx.activeSessionId() === sid;
          if (isRegisteredHost(m, sid)) S.hostSessionManagers.delete(sid);
          ctx.removeHostViewer(sid);
          if (wasCurrent || wasActive) {
            const next = ctx.firstValue(S.hostSessionManagers);
            if (wasCurrent) S.sessionManager = next;
            if (next && isObject(next.session)) {
              S.sessionManager = next;
              ctx.makeSessionActive(next.session);
            } else {
              const viewer = ctx.firstValue(S.hostViewers);
              if (viewer) ctx.makeSessionActive(viewer.session);
              else S.activeSession = null;
            }
          }
          if (S.hostSessionManagers.size === 0 && S.hostViewers.size === 0) {
            ctx.hostSideEnded({ closeRemote: true });
          } else {
            ctx.updateSessionHostView();
          }
        },
        onError: (message) => {
          ctx.traceLog("error", "fail", errorText(message));
          if (ctx.activeSessionId() === sid) ctx.showSessionError(message);
        },
        onReconnectExhausted: () => callManager(self(), "stop", true),
        onTransportSuperseded: (manager) => ctx.mirrorSupersededHostTransport(manager || self()),
        onSessionTerminated: () => callManager(self(), "stop", false),
      };
    }

    function viewerCallbacks(self, session) {
      const sid = ctx.sessionIdOf(session);
      const live = () => {
        const m = self();
        return ctx.isLive(m) && isRegisteredViewer(m, sid);
      };
      const sessionRecord = () => {
        const m = self();
        return m && isObject(m.session) ? m.session : session;
      };
      const makeCurrent = () => {
        S.sessionManager = self();
        S.activeSession = sessionRecord();
      };
      return {
        onRelayViewerStarted: () => {
          if (!live()) return;
          makeCurrent();
          if (ctx.shouldUseExternalRemoteWindow()) ctx.quietly(openRemoteDesktopWithRetry(sessionRecord(), live));
        },
        onPeerHangup: () => {},
        onStatus: (status) => {
          const m = self();
          const record = sessionRecord();
          if (isObject(record)) record.status = status;
          const isActive = ctx.activeSessionId() === sid;
          if (isActive) {
            S.activeSession.status = status;
            ctx.renderSessionStatus(status);
          }
          if ((status === "active" || status === "connected") && ctx.isManagerLinkEstablished(m)) ctx.noteSessionConnected(m);
          if (statusIsTerminalEnd(status) && isActive) ctx.finishSessionConnectionWatch();
          if (status === "reconnecting" || status === "active" || status === "connected") ctx.remoteWindowCall("notifyViewerStatus", sid, status);
          ctx.maintainSessionFocus({ role: "initiator" });
        },
        onRemoteReady: (ready) => {
          if (!live()) return;
          makeCurrent();
          S.sessionLayoutRole = "initiator";
          ctx.quietly(presentRemote(self(), isObject(ready) ? ready.mode : null, sessionRecord(), true));
        },
        onEnded: (notice) => {
          if (!isRegisteredViewer(self(), sid)) return;
          ctx.quietly(ctx.tearDownInitiatorSession(sid, { notifyHangup: false, closeRemoteView: true, notice }));
        },
        onError: (message) => {
          ctx.traceLog("error", "fail", errorText(message));
          if (ctx.activeSessionId() === sid) ctx.showSessionError(message);
        },
        onReconnectExhausted: () => {
          if (!live()) return;
          ctx.quietly(ctx.tearDownInitiatorSession(sid, { notifyHangup: true, closeRemoteView: true, errorMessage: RELAY_RECONNECT_FAILED_MESSAGE }));
        },
        onSessionTerminated: (message) => {
          if (!live()) return;
          ctx.quietly(
            (async () => {
              const text = present(message) ? message : await sessionTerminalNotice(sid);
              if (!live()) return;
              await ctx.tearDownInitiatorSession(sid, { notifyHangup: false, closeRemoteView: true, errorMessage: text });
            })()
          );
        },
      };
    }

    function ensureSessionManager() {
      const current = S.sessionManager;
      if (current && current.stopped) {
        for (const [sid, manager] of S.hostSessionManagers) if (manager === current) S.hostSessionManagers.delete(sid);
        S.sessionManager = null;
      }
      if (S.sessionManager) return S.sessionManager;
      const manager = createManager("unregistered", (self) => unregisteredCallbacks(self));
      S.sessionManager = manager;
      return manager;
    }

    // A session's live manager from `registry`; a stopped one is forgotten.
    function liveRegisteredManager(registry, sid) {
      const existing = registry.get(sid);
      if (existing && !existing.stopped) return existing;
      if (existing) registry.delete(sid);
      return null;
    }

    function ensureHostSessionManager(session) {
      const sid = ctx.sessionIdOf(session);
      if (sid === null) return ensureSessionManager();
      const existing = liveRegisteredManager(S.hostSessionManagers, sid);
      if (existing) return existing;
      const manager = createManager("host", (self) => hostCallbacks(self, session));
      if (!manager) return null;
      S.hostSessionManagers.set(sid, manager);
      if (!S.sessionManager || S.sessionManager.stopped) S.sessionManager = manager;
      return manager;
    }

    function ensureInitiatorSessionManager(session) {
      const sid = ctx.sessionIdOf(session);
      if (sid === null) return ensureSessionManager();
      const existing = liveRegisteredManager(S.initiatorSessionManagers, sid);
      if (existing) return existing;
      const manager = createManager("viewer", (self) => viewerCallbacks(self, session));
      if (!manager) return null;
      S.initiatorSessionManagers.set(sid, manager);
      S.sessionManager = manager;
      ctx.updateSessionHostView();
      ctx.renderInitiatorSessions();
      if (S.activeSession) ctx.renderSessionMeta(S.activeSession);
      return manager;
    }

    function releaseManagerLocally(manager) {
      if (!manager || manager.stopped) return;
      manager.stopped = true;
      callManager(manager, "releaseLocalResources");
    }

    function clearHostSessionManagers() {
      for (const manager of S.hostSessionManagers.values()) releaseManagerLocally(manager);
      S.hostSessionManagers.clear();
    }

    function clearInitiatorSessionManagers(options) {
      if (options && options.stop) for (const manager of S.initiatorSessionManagers.values()) releaseManagerLocally(manager);
      S.initiatorSessionManagers.clear();
    }

    Object.assign(ctx, { managerCallbacks, callManager, clearRelayClosedTimer, ensureSessionManager,
      ensureHostSessionManager, ensureInitiatorSessionManager, releaseManagerLocally, clearHostSessionManagers,
      clearInitiatorSessionManagers });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["managers"] = part;
  });
})();
