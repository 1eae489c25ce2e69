// Main window: the verification code display and the pinning of the main window while it shows.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { errorText, eventSessionId, formatComputerLabel, formatSessionSas, idText, isObject, pick, present } = common;

  function install(ctx) {
    const { win, L, clock, S } = ctx;

    // Only the service's own session record may waive the code. A peer's
    // name, host name or platform is chosen by that peer and never turns
    // the comparison off: a stranger in the middle could call itself
    // anything.
    function sessionSkipsSasOnHost(session) {
      return isObject(session) && session.sas_required === false;
    }

    function shouldShowSessionSas(options) {
      const o = options || {};
      const session = isObject(o.session) ? o.session : S.activeSession;
      return !(isObject(session) && session.sas_required === false);
    }

    function sasRole(role) {
      if (present(role)) return role;
      const resolved = ctx.resolveSessionRole();
      if (present(resolved)) return resolved;
      return S.sessionManager ? S.sessionManager.role : null;
    }

    function clearSessionSasTimer() {
      if (S.sessionSasHideTimer !== null) {
        clock.clearTimeout(S.sessionSasHideTimer);
        S.sessionSasHideTimer = null;
      }
    }

    function scheduleSessionSasHide() {
      clearSessionSasTimer();
      S.sessionSasHideTimer = clock.setTimeout(() => {
        S.sessionSasHideTimer = null;
        ctx.quietly(expireSessionSas());
      }, L.SESSION_SAS_VISIBLE_MS);
    }

    function showSessionSasForSession(code, options) {
      const o = options || {};
      const session = isObject(o.session) ? o.session : S.activeSession;
      const role = sasRole(o.role);
      if (!shouldShowSessionSas({ role, session })) return;
      const formatted = formatSessionSas(code);
      if (!formatted) {
        ctx.quietly(hideSessionSas());
        return;
      }
      const sid = ctx.sessionIdOf(session);
      const host = role === "target";
      if (host) {
        // Once per session, recorded before the screen changes, so repeated
        // key events during a signaling repair can neither show nor extend it.
        if (sid !== null && S.targetSasPresentedSessions.has(sid)) return;
        if (sid !== null) S.targetSasPresentedSessions.add(sid);
      }
      ctx.clearConnectTargetInput();
      if (!host) {
        if (S.sessionSasOwnerId !== null && S.sessionSasOwnerId !== sid) {
          ctx.quietly(ctx.invokeTimed("set_viewer_sas_visible", { sessionId: S.sessionSasOwnerId, visible: false }));
        }
        S.sessionSasOwnerId = sid;
        const manager = sid !== null ? S.initiatorSessionManagers.get(sid) : null;
        if (manager) manager.sasPresentationComplete = false;
        if (sid !== null) ctx.quietly(ctx.invokeTimed("set_viewer_sas_visible", { sessionId: sid, visible: true }));
      }
      S.sessionSasVisible = true;
      if (S.activeSession) ctx.renderSessionStatus(S.sessionStatusShown);
      if (host) ctx.setTargetHeroHidden(true);
      ctx.views.securityCode.show(formatted);
      if (host) startSessionSasCaptureMask();
      else showInitiatorSasOverlay();
      scheduleSessionSasHide();
      // The code itself never enters the trace: the panel can be captured.
      ctx.traceLog("session_sas", "ok", "code presented");
    }

    function showInitiatorSasOverlay() {
      if (!ctx.shouldUseExternalRemoteWindow()) return;
      const connecting = ctx.views.connecting;
      connecting.setTexts("Compare the security code: " + formatComputerLabel(ctx.resolveRemotePeer(S.activeSession)), "The code must match on both computers.");
      connecting.showCode(true);
      connecting.setOpen(true);
      ctx.quietly(ctx.focusAppWindow());
      S.mainWindowPinnedForSas = true;
      ctx.quietly(syncMainWindowAlwaysOnTop());
    }

    async function dismissInitiatorSasOverlay() {
      S.mainWindowPinnedForSas = false;
      await syncMainWindowAlwaysOnTop();
      // A new request owns the connecting overlay when one is pending.
      if (ctx.isSessionPanelVisible() && ctx.resolveSessionRole() === "initiator" && ctx.shouldUseExternalRemoteWindow() && S.pendingConnectId === null) {
        ctx.hideConnectingOverlay();
      }
    }

    async function expireSessionSas() {
      if (!S.sessionSasVisible) return;
      const waiting = S.pendingMinimizeAfterSas;
      S.pendingMinimizeAfterSas = false;
      await hideSessionSas();
      if ((waiting || S.pendingMinimizeAfterSas) && ctx.isViewerManager(S.sessionManager) && !S.sessionSasVisible && !S.mainWindowPinnedForSas) {
        S.pendingMinimizeAfterSas = false;
        await ctx.minimizeAppWindow(S.sessionManager);
      }
    }

    function hideSessionSas() {
      if (!S.sessionSasVisible && S.sessionSasHideInFlight) return S.sessionSasHideInFlight;
      clearSessionSasTimer();
      stopSessionSasCaptureMask();
      S.sessionSasVisible = false;
      if (S.activeSession) ctx.renderSessionStatus(S.sessionStatusShown);
      const owner = S.sessionSasOwnerId;
      S.sessionSasOwnerId = null;
      S.pendingMinimizeAfterSas = false;
      ctx.views.securityCode.hide();
      const takenOver = () => S.sessionSasVisible && S.sessionSasOwnerId === owner;
      const hide = (async () => {
        try {
          if (owner !== null && ctx.pageVisible()) {
            // Paint once more while the window is still pinned.
            await ctx.nextFrame();
            await ctx.nextFrame();
          }
          if (!S.sessionSasVisible) await dismissInitiatorSasOverlay();
          if (!S.sessionSasVisible) ctx.setTargetHeroHidden(false);
          if (owner === null || takenOver()) return;
          try {
            await ctx.invokeTimed("set_viewer_sas_visible", { sessionId: owner, visible: false });
          } catch (err) {
            ctx.traceLog("session_sas", "fail", errorText(err));
            return;
          }
          const manager = S.initiatorSessionManagers.get(owner);
          if (manager && !takenOver()) {
            manager.sasPresentationComplete = true;
            ctx.traceLog("session_sas", "ok", "hidden; viewer released");
          }
        } catch (_) {
          // A hide never fails its callers.
        }
      })();
      S.sessionSasHideInFlight = hide;
      hide.then(() => {
        if (S.sessionSasHideInFlight === hide) S.sessionSasHideInFlight = null;
      });
      return hide;
    }

    function queueCaptureMask(args) {
      S.sessionSasCaptureMaskQueue = S.sessionSasCaptureMaskQueue.then(
        () => ctx.invokeTimed("set_sas_capture_mask", args).then(undefined, () => {}),
        () => {}
      );
      return S.sessionSasCaptureMaskQueue;
    }

    function startSessionSasCaptureMask() {
      if (S.sessionSasCaptureMaskTimer !== null) {
        clock.clearInterval(S.sessionSasCaptureMaskTimer);
        S.sessionSasCaptureMaskTimer = null;
      }
      syncSessionSasCaptureMask();
      S.sessionSasCaptureMaskTimer = clock.setInterval(syncSessionSasCaptureMask, L.SAS_CAPTURE_MASK_MS);
    }

    function syncSessionSasCaptureMask() {
      if (!S.sessionSasVisible) {
        stopSessionSasCaptureMask();
        return;
      }
      const rect = ctx.views.securityCode.visibleRect();
      // A covered code keeps the last plate where it is.
      if (!rect) return;
      ctx.quietly(queueCaptureMask({ visible: true, x: rect.left - 14, y: rect.top - 8, width: rect.width + 28, height: rect.height + 16 }));
    }

    function stopSessionSasCaptureMask() {
      const wasRunning = S.sessionSasCaptureMaskTimer !== null;
      if (wasRunning) {
        clock.clearInterval(S.sessionSasCaptureMaskTimer);
        S.sessionSasCaptureMaskTimer = null;
      }
      if (wasRunning) ctx.quietly(queueCaptureMask({ visible: false, x: 0, y: 0, width: 0, height: 0 }));
    }

    async function setMainWindowAlwaysOnTop(on) {
      try {
        await ctx.invokeTimed("set_main_window_always_on_top", { alwaysOnTop: Boolean(on) });
      } catch (_) {
        await ctx.windowOp("setAlwaysOnTop", Boolean(on));
      }
    }

    function syncMainWindowAlwaysOnTop() {
      S.mainWindowAlwaysOnTopQueue = S.mainWindowAlwaysOnTopQueue.then(
        () => setMainWindowAlwaysOnTop(S.mainWindowPinnedForSas),
        () => setMainWindowAlwaysOnTop(S.mainWindowPinnedForSas)
      );
      return S.mainWindowAlwaysOnTopQueue;
    }

    // A one-shot raise: staying on top for the whole prompt would keep
    // covering the user's other windows.
    function raiseMainWindowForIncoming() {
      S.mainWindowAlwaysOnTopQueue = S.mainWindowAlwaysOnTopQueue.then(async () => {
        await setMainWindowAlwaysOnTop(true);
        await ctx.focusAppWindow();
        await setMainWindowAlwaysOnTop(S.mainWindowPinnedForSas);
      });
      return S.mainWindowAlwaysOnTopQueue;
    }

    function setIncomingOverlayVisible(visible) {
      ctx.views.incoming.setOpen(Boolean(visible));
    }

    function liveSessionsOtherThan(sid) {
      for (const [id, manager] of S.initiatorSessionManagers) if (id !== sid && !manager.stopped) return true;
      for (const [id, manager] of S.hostSessionManagers) if (id !== sid && !manager.stopped) return true;
      for (const id of S.hostViewers.keys()) if (id !== sid) return true;
      return false;
    }

    // Asks for the code of one session. An answer that names another
    // session is refused; a bare code (which the back end takes from its
    // current session) is taken only when no other session is live, so one
    // session can never show another's code.
    async function fetchSessionSas(manager, sid, role, session) {
      let answer;
      try {
        answer = await ctx.invokeTimed("get_session_sas", { sessionId: sid });
      } catch (_) {
        return;
      }
      if (manager.stopped || ctx.resolveManagerForSession(sid) !== manager) return;
      let code = answer;
      if (isObject(answer)) {
        const named = idText(pick(answer, "session_id", "sessionId"));
        if (named !== null && named !== sid) return;
        if (named === null && liveSessionsOtherThan(sid)) return;
        code = pick(answer, "session_sas", "sessionSas");
        if (!present(code)) code = pick(answer, "sas", "code");
      } else if (liveSessionsOtherThan(sid)) {
        return;
      }
      if (present(code)) showSessionSasForSession(code, { role, session });
    }

    function handleSessionCryptoReady(payload, replayed) {
      const p = isObject(payload) ? payload : {};
      if (!replayed) ctx.traceLog("session_crypto", "ok", "session-crypto-ready");
      const sid = eventSessionId(p);
      const manager = sid !== null ? ctx.resolveManagerForSession(sid) : S.sessionManager;
      if (!manager) {
        if (ctx.signalingPausedFor(sid)) {
          ctx.keepSessionSetupEvent(sid, () => handleSessionCryptoReady(payload, true));
          return;
        }
        ctx.traceLog("session_crypto", "skip", "stale session id");
        return;
      }
      if (p.peer_replaced === true) {
        manager.parallelTransportStarted = false;
        manager.parallelCommitted = false;
      }
      if (manager.stopped) return;
      const role = present(manager.role) ? manager.role : ctx.resolveSessionRole();
      const session = isObject(manager.session) ? manager.session : S.activeSession;
      const sessionId = ctx.sessionIdOf(session) || sid;
      if (shouldShowSessionSas({ role, session })) {
        const code = pick(p, "session_sas", "sessionSas");
        if (present(code)) showSessionSasForSession(code, { role, session });
        else if (sessionId !== null) ctx.quietly(fetchSessionSas(manager, sessionId, role, session));
      }
      ctx.callManager(manager, "markSessionCryptoReady", p.parallel_transport_v1 === true);
      try {
        win.dispatchEvent(new win.CustomEvent("kavlud-session-crypto-ready", { detail: { sessionId: sessionId } }));
      } catch (_) {
        // The managers also learn it from the call above.
      }
    }

    Object.assign(ctx, { sessionSkipsSasOnHost, shouldShowSessionSas, showSessionSasForSession,
      showInitiatorSasOverlay, dismissInitiatorSasOverlay, expireSessionSas, hideSessionSas,
      syncSessionSasCaptureMask, setMainWindowAlwaysOnTop, syncMainWindowAlwaysOnTop, raiseMainWindowForIncoming,
      setIncomingOverlayVisible, handleSessionCryptoReady });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["sas"] = part;
  });
})();
