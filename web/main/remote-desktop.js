// Main window: opens, activates and closes the remote desktop window of viewer sessions.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { eventSessionId, formatComputerLabel, isObject, pick, present, textOf } = common;

  function install(ctx) {
    const { win, S } = ctx;

    async function openInitiatorRemoteDesktop(options) {
      const o = options || {};
      const mode = present(o.mode) ? o.mode : "relay";
      const focus = Boolean(o.focus);
      const session = isObject(o.session) ? o.session : S.activeSession;
      const sid = ctx.sessionIdOf(session);
      if (sid === null || S.sessionEnding || ctx.remoteWindowCall("isSupported") !== true) return false;
      const liveManager = () => {
        const m = S.initiatorSessionManagers.get(sid);
        return m && !m.stopped ? m : null;
      };
      const manager = liveManager();
      if (!manager) return false;
      // The window opens with the first decoded picture, never empty.
      if (!manager.firstFrameReceived) return true;
      if (S.initiatorRemoteDesktopClosing) {
        try {
          await S.initiatorRemoteDesktopClosing;
        } catch (_) {
          // A failed close does not block the open.
        }
        if (liveManager() !== manager) return false;
      }
      const activate = () => {
        ctx.quietly(ctx.invokeTimed("set_active_viewer_session", { sessionId: sid }));
        ctx.quietly(ctx.remoteWindowCall("activateTab", sid));
        if (focus && !S.sessionSasVisible) ctx.quietly(ctx.remoteWindowCall("focus"));
        S.initiatorRemoteDesktopSessionId = sid;
        return true;
      };
      if (ctx.remoteWindowOpen() && (ctx.remoteWindowCall("hasTab", sid) === true || S.initiatorRemoteDesktopSessionId === sid)) return activate();
      const label = formatComputerLabel(ctx.resolveRemotePeer(session));
      const targetDeviceId = textOf(pick(session, "target_device_id", "targetDeviceId"));
      while (S.initiatorRemoteDesktopOpening) {
        const inFlight = S.initiatorRemoteDesktopOpening;
        try {
          await inFlight;
        } catch (_) {
          // Its failure is its own.
        }
        if (S.initiatorRemoteDesktopOpening === inFlight) break;
      }
      if (liveManager() !== manager || S.sessionEnding) return false;
      if (ctx.remoteWindowCall("hasTab", sid) === true || (S.initiatorRemoteDesktopSessionId === sid && ctx.remoteWindowOpen())) return activate();
      const epoch = S.initiatorRemoteDesktopOpenEpoch;
      const opening = (async () => {
        let opened = false;
        try {
          opened = (await ctx.remoteWindowCall("open", { sessionId: sid, mode, peerLabel: label, targetDeviceId, activate: true })) === true;
        } catch (_) {
          opened = false;
        }
        const stale = S.initiatorRemoteDesktopOpenEpoch !== epoch || S.sessionEnding || liveManager() === null;
        if (!opened || stale) {
          if (opened) {
            try {
              await ctx.remoteWindowCall("closeTab", sid, { closeWindowIfEmpty: S.initiatorSessionManagers.size === 0 });
            } catch (_) {
              // The next close cleans up.
            }
          }
          return false;
        }
        S.initiatorRemoteDesktopSessionId = sid;
        ctx.views.sessionLayout.setRootClass("remote-in-external-window", true);
        ctx.views.sessionLayout.showRemotePanel(false);
        ctx.quietly(ctx.invokeTimed("set_active_viewer_session", { sessionId: sid }));
        const video = ctx.views.sessionLayout.remoteVideo();
        if (mode === "p2p" && video && video.srcObject) ctx.remoteWindowCall("startP2pFrameForward", sid, video);
        if (S.sessionSasVisible) ctx.showInitiatorSasOverlay();
        else if (focus) ctx.quietly(ctx.remoteWindowCall("focus"));
        return true;
      })();
      S.initiatorRemoteDesktopOpening = opening;
      try {
        return await opening;
      } finally {
        if (S.initiatorRemoteDesktopOpening === opening) S.initiatorRemoteDesktopOpening = null;
      }
    }

    // Closes the window and all its tabs; concurrent calls share one close,
    // and every close makes the opens that straddle it stale.
    function ensureRemoteViewClosed() {
      if (S.initiatorRemoteDesktopClosing) return S.initiatorRemoteDesktopClosing;
      const closing = (async () => {
        const sid = S.initiatorRemoteDesktopSessionId;
        S.initiatorRemoteDesktopOpenEpoch += 1;
        S.initiatorRemoteDesktopSessionId = null;
        S.initiatorRemoteDesktopOpening = null;
        if (sid !== null) ctx.remoteWindowCall("stopP2pFrameForward", sid);
        try {
          await ctx.remoteWindowCall("close");
        } catch (_) {
          // A failed close never blocks a later open.
        } finally {
          ctx.views.sessionLayout.setRootClass("remote-in-external-window", false);
        }
      })();
      S.initiatorRemoteDesktopClosing = closing;
      closing.then(() => {
        if (S.initiatorRemoteDesktopClosing === closing) S.initiatorRemoteDesktopClosing = null;
      });
      return closing;
    }
    const closeInitiatorRemoteDesktop = ensureRemoteViewClosed;

    function resetInlineRemotePanel() {
      const canvas = ctx.views.sessionLayout.remoteFrame();
      const decoder = win.KavludRelayVideoDecoder;
      if (canvas && decoder && typeof decoder.resetCanvas === "function") {
        try {
          decoder.resetCanvas(canvas);
        } catch (_) {
          // The canvas is hidden anyway.
        }
      }
      ctx.views.sessionLayout.showRemotePanel(false);
      ctx.views.sessionLayout.showRemoteSurface(null);
      ctx.views.sessionLayout.releaseRemoteVideo();
    }

    function hideRemoteView() {
      ctx.quietly(ensureRemoteViewClosed());
      resetInlineRemotePanel();
    }

    function noteFirstFrame(source) {
      const t = ctx.trace();
      if (t && typeof t.noteFirstFrame === "function") {
        try {
          t.noteFirstFrame(source);
        } catch (_) {
          // Diagnostics only.
        }
      }
    }

    function frameManager(payload, replay) {
      const sid = eventSessionId(payload);
      const manager = ctx.resolveManagerForSession(sid);
      if (!manager && ctx.signalingPausedFor(sid)) {
        ctx.keepSessionSetupEvent(sid, replay);
        return null;
      }
      if (!manager || manager.stopped || !ctx.isViewerManager(manager)) return null;
      return manager;
    }

    function handleViewerFrameReady(payload) {
      const manager = frameManager(payload, () => handleViewerFrameReady(payload));
      if (!manager) return;
      manager.firstFrameReceived = true;
      const mode = present(manager.mode) ? manager.mode : "relay";
      noteFirstFrame(mode);
      ctx.quietly(openInitiatorRemoteDesktop({ mode, session: manager.session }));
    }

    function handleParallelFrameReady(payload) {
      const manager = frameManager(payload, () => handleParallelFrameReady(payload));
      if (!manager) return;
      const mode = isObject(payload) && present(payload.mode) ? String(payload.mode) : present(manager.mode) ? manager.mode : "relay";
      manager.parallelTransport = true;
      manager.parallelTransportStarted = true;
      manager.firstFrameReceived = true;
      ctx.traceLog("transport_candidate", "ok", mode);
      noteFirstFrame(mode);
      ctx.quietly(openInitiatorRemoteDesktop({ mode, session: manager.session }));
    }

    function handleRelayNativeFrame(payload) {
      if (!ctx.isLocalInitiatorSession()) return;
      const manager = ctx.resolveManagerForTransportEvent(eventSessionId(payload));
      if (!manager || manager.stopped || !ctx.isViewerManager(manager)) return;
      manager.firstFrameReceived = true;
      const connectMode = manager.mode === "p2p" ? "p2p" : "relay";
      if (manager !== S.sessionManager) {
        if (!manager.connectedNotified) ctx.callManager(manager, "markConnected", connectMode, "native-frame");
        return;
      }
      const p = isObject(payload) ? payload : {};
      ctx.traceLog("relay_video", "info", "native " + (Number(p.width) || 0) + "x" + (Number(p.height) || 0));
      noteFirstFrame("relay");
      ctx.callManager(manager, "clearRelayVideoWatchdog");
      if (Number(manager.relayReconnectCycles) > 0) {
        manager.relayReconnectCycles = 0;
        ctx.traceLog("reconnect", "info", "first frame, reset reconnect budget");
      }
      ctx.renderSessionStatus("active");
      if (!manager.connectedNotified && (!manager.parallelTransport || manager.parallelCommitted)) {
        ctx.callManager(manager, "markConnected", connectMode, "native-frame");
      }
      if (!ctx.remoteWindowOpen()) ctx.quietly(openInitiatorRemoteDesktop({ mode: "relay" }));
      if (S.sessionSasVisible) ctx.showInitiatorSasOverlay();
      if (ctx.isSessionLinkEstablished()) ctx.noteSessionConnected();
    }

    async function handleRemoteViewClosing() {
      const ids = [...S.initiatorSessionManagers.keys()];
      if (ids.length === 0) return;
      await Promise.all(ids.map((id) => ctx.tearDownInitiatorSession(id, { notifyHangup: true, closeRemoteView: true }).catch(() => {})));
      await ctx.focusAppWindow();
    }

    function handleRemoteViewClosed() {
      ctx.remoteWindowCall("onClosed");
    }

    function handleRemoteViewActivateTab(payload) {
      const sid = eventSessionId(payload);
      const manager = sid !== null ? S.initiatorSessionManagers.get(sid) : null;
      if (!manager || manager.stopped) return;
      S.sessionManager = manager;
      if (isObject(manager.session)) S.activeSession = manager.session;
      S.sessionLayoutRole = "initiator";
      ctx.renderSessionMeta(S.activeSession);
      ctx.renderSessionStatus(S.activeSession && present(S.activeSession.status) ? S.activeSession.status : "active");
      S.initiatorRemoteDesktopSessionId = sid;
      ctx.quietly(ctx.invokeTimed("set_active_viewer_session", { sessionId: sid }));
    }

    async function handleRemoteViewCloseTab(payload) {
      const sid = eventSessionId(payload);
      if (sid === null) return;
      // An unfinished teardown must never turn this request into nothing.
      S.sessionEnding = false;
      if (S.initiatorTearDownInFlight.has(sid)) return;
      if (!S.initiatorSessionManagers.has(sid)) {
        try {
          await ctx.remoteWindowCall("closeTab", sid, { closeWindowIfEmpty: true });
        } catch (_) {
          // The window may be gone already.
        }
        return;
      }
      await ctx.tearDownInitiatorSession(sid, { notifyHangup: true, closeRemoteView: true });
    }

    function handleRemoteViewInput(payload) {
      let sid = null;
      let input = payload;
      if (isObject(payload) && present(payload.sessionId)) {
        sid = String(payload.sessionId);
        input = payload.input !== undefined ? payload.input : payload;
      } else {
        sid = ctx.activeSessionId();
      }
      if (sid === null) return;
      let manager = S.initiatorSessionManagers.get(sid) || null;
      if (!manager && ctx.isViewerManager(S.sessionManager) && ctx.managerSessionId(S.sessionManager) === sid) manager = S.sessionManager;
      if (!manager || manager.stopped || !ctx.isViewerManager(manager)) return;
      if (typeof input === "string") {
        try {
          input = JSON.parse(input);
        } catch (_) {
          return;
        }
      }
      if (!isObject(input)) return;
      ctx.callManager(manager, "sendInput", input);
    }

    Object.assign(ctx, { openInitiatorRemoteDesktop, ensureRemoteViewClosed, closeInitiatorRemoteDesktop,
      resetInlineRemotePanel, hideRemoteView, handleViewerFrameReady, handleParallelFrameReady,
      handleRelayNativeFrame, handleRemoteViewClosing, handleRemoteViewClosed, handleRemoteViewActivateTab,
      handleRemoteViewCloseTab, handleRemoteViewInput });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["remote-desktop"] = part;
  });
})();
