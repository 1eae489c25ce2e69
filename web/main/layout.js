// Main window: the session layout classes and the window presentation around a session.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { TARGET_SURFACE_HOME, isObject, present } = common;

  function install(ctx) {
    const { win, S } = ctx;
    const view = ctx.views.sessionLayout;

    function isSessionPanelVisible() {
      return view.panelVisible();
    }
    const isSessionUiActive = isSessionPanelVisible;

    function setTargetHeroHidden(hidden) {
      view.setRootClass("session-target-hero-hidden", Boolean(hidden));
    }

    function applyTargetSurfaceLayout() {
      if (!isSessionPanelVisible()) return;
      view.applyHostSurface(TARGET_SURFACE_HOME);
      updateInitiatorOutgoingLayout();
      updateSessionHostView();
    }

    function clearTargetSurfaceLayout() {
      view.clearRoleAttribute();
      setTargetHeroHidden(false);
      view.clearHostSurface(TARGET_SURFACE_HOME);
    }

    function ensureTargetLayoutRefreshListener() {
      if (S.targetLayoutRefreshBound) return;
      S.targetLayoutRefreshBound = true;
      win.addEventListener("resize", () => {
        if (S.sessionLayoutRole === "target" && isSessionPanelVisible()) applyTargetSurfaceLayout();
      });
    }

    function applySessionLayout(explicitRole) {
      if (!isSessionPanelVisible()) return;
      const role = ctx.resolveSessionRole(explicitRole);
      if (role === "target") {
        applyTargetSurfaceLayout();
        return;
      }
      clearTargetSurfaceLayout();
      view.setActiveRole(role === "initiator" ? "initiator" : null);
      updateInitiatorOutgoingLayout();
      updateSessionHostView();
    }

    async function presentSessionUi(role) {
      const r = role === undefined ? S.sessionLayoutRole : role;
      if (!present(r) || !isSessionPanelVisible()) return;
      const host = r === "target";
      if (host) applyTargetSurfaceLayout();
      else applySessionLayout(r);
      maintainSessionFocus({ role: r });
      await ctx.nextFrame();
      if (host) applyTargetSurfaceLayout();
      else maintainSessionFocus({ role: r });
      await focusAppWindow();
      maintainSessionFocus({ focusWindow: true, role: r });
      if (host) applyTargetSurfaceLayout();
    }

    function maintainSessionFocus(options) {
      const opts = options || {};
      if (!isSessionPanelVisible()) return;
      applySessionLayout(opts.role || null);
      if (!ctx.remoteWindowActive() && !ctx.isViewerManager(S.sessionManager)) view.focusPanel();
      if (opts.focusWindow) ctx.quietly(focusAppWindow());
    }

    async function focusAppWindow() {
      await ctx.windowOp("show");
      await ctx.windowOp("unminimize");
      await ctx.windowOp("setFocus");
    }

    function isInitiatorOutgoingActive() {
      return (
        S.pendingConnectId !== null ||
        S.pendingSessionId !== null ||
        S.initiatorEstablishedCount > 0 ||
        S.initiatorSessionManagers.size > 0 ||
        (isSessionPanelVisible() && ctx.resolveSessionRole() === "initiator")
      );
    }

    function updateInitiatorOutgoingLayout() {
      view.setRootClass("initiator-outgoing-active", isInitiatorOutgoingActive());
      if (S.permissionsCache) ctx.updatePermissionUiState(S.permissionsCache);
      if (ctx.resolveSessionRole() === "initiator" || S.initiatorSessionManagers.size > 0) ctx.renderInitiatorSessions();
    }

    function updateEstablishedLayout() {
      view.setRootClass("session-established-initiator", S.initiatorEstablishedCount > 0);
      updateInitiatorOutgoingLayout();
    }

    function updateSessionHostView() {
      const role = ctx.resolveSessionRole();
      const visible = isSessionPanelVisible();
      if (visible && role === "target") {
        view.showHostView(true);
        ctx.renderHostViewers();
      } else if (visible && role === "initiator" && S.initiatorSessionManagers.size > 0) {
        view.showHostView(true);
        ctx.renderInitiatorSessions();
      } else {
        view.showHostView(false);
      }
    }

    function shouldUseExternalRemoteWindow() {
      return ctx.isLocalInitiatorSession() && ctx.remoteWindowCall("isSupported") === true;
    }

    function shouldDeferSessionMinimize(manager) {
      const m = manager === undefined ? S.sessionManager : manager;
      if (S.sessionSasVisible || S.mainWindowPinnedForSas || S.sessionSasHideInFlight) return true;
      if (ctx.isViewerManager(m) && m.sasPresentationComplete !== true) {
        const session = isObject(m.session) ? m.session : S.activeSession;
        if (!ctx.sessionSkipsSasOnHost(session) && ctx.shouldShowSessionSas({ role: "initiator", session })) return true;
      }
      return false;
    }

    async function minimizeAppWindow(manager) {
      const m = manager === undefined ? S.sessionManager : manager;
      if (!m || m.stopped || S.sessionEnding) return;
      if (shouldDeferSessionMinimize(m)) {
        S.pendingMinimizeAfterSas = true;
        return;
      }
      S.pendingMinimizeAfterRemoteView = m;
      try {
        const done = await ctx.invokeTimed("minimize_main_window_for_remote_view", {});
        if (done === true && S.pendingMinimizeAfterRemoteView === m) S.pendingMinimizeAfterRemoteView = null;
      } catch (_) {
        // The window stays as it is; the presented event retries.
      }
    }

    function resumeMinimizeAfterRemoteView() {
      const m = S.pendingMinimizeAfterRemoteView;
      if (!m) return Promise.resolve();
      const sid = ctx.managerSessionId(m);
      if (S.sessionEnding || m.stopped || sid === null || S.initiatorSessionManagers.get(sid) !== m) {
        S.pendingMinimizeAfterRemoteView = null;
        return Promise.resolve();
      }
      return minimizeAppWindow(m);
    }

    Object.assign(ctx, { isSessionPanelVisible, isSessionUiActive, setTargetHeroHidden, applyTargetSurfaceLayout,
      clearTargetSurfaceLayout, ensureTargetLayoutRefreshListener, applySessionLayout, presentSessionUi,
      maintainSessionFocus, focusAppWindow, isInitiatorOutgoingActive, updateInitiatorOutgoingLayout,
      updateEstablishedLayout, updateSessionHostView, shouldUseExternalRemoteWindow, shouldDeferSessionMinimize,
      minimizeAppWindow, resumeMinimizeAfterRemoteView });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["layout"] = part;
  });
})();
