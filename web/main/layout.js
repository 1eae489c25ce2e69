// Main window: the session layout classes and the window presentation around a session.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { TARGET_SURFACE_HOME, isObject, present } = common;

  function install(ctx) {
    const { win, doc, els, S } = ctx;

    function isSessionPanelVisible() {
      return Boolean(els["session-panel"]) && !els["session-panel"].classList.contains("hidden");
    }
    const isSessionUiActive = isSessionPanelVisible;

    function setTargetHeroHidden(hidden) {
      if (els.app) els.app.classList.toggle("session-target-hero-hidden", Boolean(hidden));
    }

    function contentArea() {
      return els.app ? els.app.querySelector(".content") : null;
    }

    function setStyles(el, styles) {
      if (!el) return;
      for (const name of Object.keys(styles)) el.style.setProperty(name, styles[name]);
    }

    function clearStyles(el, names) {
      if (!el) return;
      for (const name of names) el.style.removeProperty(name);
    }

    function applyTargetSurfaceLayout() {
      if (!isSessionPanelVisible()) return;
      const app = els.app;
      if (app) {
        app.setAttribute("data-session-role", "target");
        app.classList.add("session-active", "session-active-target");
        app.classList.remove("session-active-initiator");
      }
      for (const el of doc.querySelectorAll(TARGET_SURFACE_HOME)) el.style.setProperty("display", "none", "important");
      setStyles(contentArea(), { flex: "1", display: "flex", "flex-direction": "column", "min-height": "0", overflow: "hidden" });
      setStyles(els["active-sessions"], { flex: "1", display: "flex", "flex-direction": "column", "min-height": "0" });
      setStyles(els["session-panel"], { flex: "1", display: "flex", "flex-direction": "column", "min-height": "0", "overflow-y": "auto" });
      updateInitiatorOutgoingLayout();
      updateSessionHostView();
    }

    function clearTargetSurfaceLayout() {
      if (els.app) els.app.removeAttribute("data-session-role");
      setTargetHeroHidden(false);
      for (const el of doc.querySelectorAll(TARGET_SURFACE_HOME)) el.style.removeProperty("display");
      const names = ["flex", "display", "flex-direction", "min-height", "overflow", "overflow-y"];
      clearStyles(contentArea(), names);
      clearStyles(els["active-sessions"], names);
      clearStyles(els["session-panel"], names);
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
      if (els.app) {
        els.app.classList.remove("session-active", "session-active-initiator", "session-active-target");
        els.app.classList.add("session-active");
        if (role === "initiator") els.app.classList.add("session-active-initiator");
      }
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
      const panel = els["session-panel"];
      if (!ctx.remoteWindowActive() && !ctx.isViewerManager(S.sessionManager) && panel) {
        try {
          if (typeof panel.scrollIntoView === "function") panel.scrollIntoView({ block: "nearest", behavior: "smooth" });
          if (typeof panel.focus === "function") panel.focus({ preventScroll: true });
        } catch (_) {
          // Focus is a courtesy.
        }
      }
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
      if (els.app) els.app.classList.toggle("initiator-outgoing-active", isInitiatorOutgoingActive());
      if (S.permissionsCache) ctx.updatePermissionUiState(S.permissionsCache);
      if (ctx.resolveSessionRole() === "initiator" || S.initiatorSessionManagers.size > 0) ctx.renderInitiatorSessions();
    }

    function updateEstablishedLayout() {
      if (els.app) els.app.classList.toggle("session-established-initiator", S.initiatorEstablishedCount > 0);
      updateInitiatorOutgoingLayout();
    }

    function updateSessionHostView() {
      const role = ctx.resolveSessionRole();
      const visible = isSessionPanelVisible();
      if (visible && role === "target") {
        ctx.show(els["session-host-view"], true);
        ctx.renderHostViewers();
      } else if (visible && role === "initiator" && S.initiatorSessionManagers.size > 0) {
        ctx.show(els["session-host-view"], true);
        ctx.renderInitiatorSessions();
      } else {
        ctx.show(els["session-host-view"], false);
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
