// The remote-view window's page: its state and plumbing, its events and its start, with the parts beside it.
//
// The remote-view window's page: one tab per viewer session, the tool bar
// and its actions, the per-tab loading layer, the display buttons, the
// screen mode and the toasts. The native video view paints the active
// session under this page's transparent picture area; the page keeps that
// view aligned with its layout, mirrors the view transform to it and takes
// the user's mouse, wheel and keyboard for the host. The page paints frames
// itself only while the native view is closed.
//
// The main window's controller drives it with events; the back end calls
// the host object KavludRemoteViewHost when it withdraws or resumes the
// window. Every command goes through one wrapper that fails at once while
// the page is withdrawn and after 8 s when the back end does not answer.
//
// A peer's texts (tab labels, display labels) reach the document only as
// text content or attribute values, and its cursor kind only through a fixed
// set of CSS cursor names.
//
// The parts (tabs, input, displays, view-transform, page-video, toolbar,
// toasts) each install their functions over one shared context; common.js
// holds the limits, names and pure helpers.
//
// In node the pure parts and the factory are exported for the tests; in the
// page the factory runs once against the real window.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const Bridge = Module.kit("bridge");
  const Clock = Module.kit("clock");
  const Text = Module.kit("text");
  const Common = typeof require === "function" ? require("./common.js") : window.KavludRemoteViewParts.common;
  const { LIMITS, UNAVAILABLE, STORAGE_KEY, CURSOR_NAMES, CHORDS, noop, loadModule, trimmed, domSafeId, tabDomIds,
     cursorForUpdate, encodeInputRecord, connectionText, extractFrameBytes, isJpegBytes, parseDisplayEvent,
     normalizeDisplays, displayTitle, resizeDirection, computeVideoBounds, parseAddress } = Common;

  // The parts in their order; under node each one is required here.
  const PART_NAMES = ["tabs", "input", "displays", "view-transform", "page-video", "toolbar", "toasts"];

  function parts() {
    if (typeof require === "function") return PART_NAMES.map((name) => require("./" + name + ".js"));
    const loaded = window.KavludRemoteViewParts || {};
    return PART_NAMES.map((name) => loaded[name]);
  }

  // ---- The page ----


  // env: { window, document?, clock?, requestAnimationFrame?, limits? }.
  function createRemoteView(env) {
    const win = env.window;
    const doc = env.document || win.document;
    const limits = Object.assign({}, LIMITS, env.limits || {});
    const clock = env.clock || Clock.of(win);
    const raf =
      env.requestAnimationFrame ||
      ((fn) =>
        typeof win.requestAnimationFrame === "function"
          ? win.requestAnimationFrame(fn)
          : clock.setTimeout(() => fn(clock.now()), 16));
    const FC = win.KavludFrameCanvas || loadModule("../remote-frame-canvas.js");
    const Decoder = win.KavludRelayVideoDecoder || loadModule("../relay-video-decoder.js");
    const Scroll = win.KavludScroll || loadModule("../scroll-wheel.js");
    const $ = (id) => doc.getElementById(id);

    const tabs = new Map();
    const page = {
      activeTabId: null,
      nativeVideo: false,
      // The frame size and layout of the picture the native view drew last,
      // whichever tab was active (or none yet): a tab opened or made active
      // after it starts from them.
      nativePicture: { width: 0, height: 0, layout: null },
      ipcSuspended: false,
      maximized: false,
      readyEmitted: false,
      backendActiveId: null,
      disconnecting: false,
      addressSessionId: null,
      keyframeAt: -Infinity,
      jpegFallbackStarted: false,
      windowTitle: null,
      menuOpen: false,
      tooltipsHidden: false,
      started: false,
    };
    const screen = { active: false, desired: false, changing: false, f11Held: false };
    const timers = { status: null, display: null, bounds: null, present: null, fullscreen: null };
    const bounds = { running: false, queued: false };
    const toast = { message: null, variant: null, firstDeadline: 0, generation: 0, timer: null, domTimer: null };
    const nativeScale = { pending: null, scheduled: false };
    const unsubscribers = [];

    function log(...parts) {
      if (win.console && typeof win.console.warn === "function") win.console.warn(...parts);
    }

    // ---- Texts ----

    function i18n() {
      return win.KavludI18n || null;
    }

    const { t, format: formatText, error: translateError } = Text.translator(win);

    // ---- The shell's bridge ----

    const bridge = Bridge.create(win, { unavailable: UNAVAILABLE, clock });

    function currentWindow() {
      try {
        return bridge.currentWindow();
      } catch (_) {
        // No window handle.
      }
      return null;
    }

    // Every command of the page: refused while the page is withdrawn, and
    // failed after the time limit when the back end stays silent.
    function call(command, args) {
      if (page.ipcSuspended) return Promise.reject(new Error("remote-view IPC suspended"));
      return bridge.invokeTimed(command, args, limits.COMMAND_TIMEOUT_MS);
    }

    // A global emission (best effort) and, unless withdrawn, the same event
    // to the main window; true only when that reached it.
    function emitApp(event, payload) {
      const events = bridge.emitter();
      if (events && typeof events.emit === "function") {
        try {
          Promise.resolve(events.emit(event, payload)).catch(noop);
        } catch (_) {
          // The main window still hears it below.
        }
      }
      if (page.ipcSuspended) return Promise.resolve(false);
      return call("emit_to_main_window", { event, payload }).then(
        (answer) => answer === true,
        () => false
      );
    }

    // Without events the page still works from its address.
    function listen(name, handler) {
      bridge
        .follow(name, handler, (error) => log("remote-view: handler of", name, "failed", error))
        .then((stop) => {
          if (stop) unsubscribers.push(stop);
        });
    }

    // The context the parts share: the page's state and plumbing, then
    // each part's functions.
    const ctx = { win, doc, limits, clock, raf, FC, Decoder, Scroll, $, tabs, page, screen, timers, bounds, toast,
      nativeScale, unsubscribers, log, i18n, t, formatText, translateError, bridge, currentWindow, call, emitApp,
      listen };
    Object.assign(ctx, { maybeEmitRemoteReady, refreshTitle, restartPolling, startPolling, stopPolling });
    for (const part of parts()) Object.assign(ctx, part.install(ctx));

    // ---- Readiness and presentation ----

    function requestPresentation() {
      if (page.ipcSuspended) return;
      const present = () => {
        if (!page.ipcSuspended) call("present_remote_view_window").catch(noop);
      };
      raf(() => raf(present));
      clock.clearTimeout(timers.present);
      timers.present = clock.setTimeout(() => {
        timers.present = null;
        present();
      }, limits.PRESENT_RETRY_MS);
    }

    function maybeEmitRemoteReady() {
      if (tabs.size === 0) return;
      requestPresentation();
      if (page.readyEmitted) return;
      page.readyEmitted = true;
      win.__KAVLUD_REMOTE_BOOTED__ = true;
      win.__KAVLUD_REMOTE_READY_EMITTED__ = true;
      emitApp("remote-view-ready", {});
    }

    // ---- Status and title ----

    function refreshTitle() {
      const tab = ctx.activeTab();
      const parts = [t("Remote desktop")];
      if (tab) {
        // The transport the session was opened with, until the session's
        // record names its own (a reused window's next session has none yet).
        const status = tab.lastStatus && typeof tab.lastStatus === "object" ? tab.lastStatus : {};
        const named = status.connection_mode ? status : Object.assign({}, status, { connection_mode: tab.mode });
        const connection = connectionText(named);
        if (connection) parts.push(formatText(connection));
        if (tab.pictureState === "waiting") parts.push(t("no video"));
      }
      const title = parts.join(" \u00b7 ");
      if (doc.title !== title) doc.title = title;
      if (title !== page.windowTitle) {
        page.windowTitle = title;
        const current = currentWindow();
        if (current && typeof current.setTitle === "function") {
          try {
            Promise.resolve(current.setTitle(title)).catch(noop);
          } catch (_) {
            // The window keeps its title.
          }
        }
      }
    }

    async function pollStatus() {
      const tab = ctx.activeTab();
      if (!tab || page.ipcSuspended) return;
      tab.statusRequestSequence += 1;
      const sequence = tab.statusRequestSequence;
      const before = {
        sas: tab.sasVisibilityRevision,
        native: tab.nativePictureRevision,
        display: tab.displayRevision,
        pending: tab.displaySelectPending,
        reconnect: tab.reconnectWaiting,
      };
      let status;
      try {
        status = await call("get_remote_viewer_status", { sessionId: tab.id });
      } catch (_) {
        return;
      }
      if (!ctx.isActive(tab) || sequence < tab.statusAppliedSequence) return;
      if (!status || typeof status !== "object") return;
      tab.statusAppliedSequence = sequence;
      tab.lastStatus = status;
      if (tab.sasVisibilityRevision === before.sas && typeof status.sas_visible === "boolean") {
        tab.sasVisible = status.sas_visible;
      }
      const undisturbed =
        tab.nativePictureRevision === before.native &&
        tab.displayRevision === before.display &&
        !before.pending &&
        !tab.displaySelectPending &&
        !before.reconnect &&
        !tab.reconnectWaiting;
      if (page.nativeVideo && undisturbed && typeof status.native_frame_black === "boolean") {
        ctx.markNativePictureStarted(tab, status.native_frame_black, { overlay: false });
      }
      ctx.setPictureOverlay(tab, tab.pictureState === "waiting", "status_poll");
      refreshTitle();
      ctx.syncNativeOverlayFlag();
    }

    function pollDisplays() {
      for (const tab of tabs.values()) {
        if (tab.id === page.activeTabId || tab.displaySelectPending || !tab.hasActiveDisplay) {
          call("relay_request_display_list", { sessionId: tab.id }).catch(noop);
        }
      }
    }

    function restartPolling() {
      if (tabs.size === 0) return;
      if (timers.status !== null) clock.clearInterval(timers.status);
      timers.status = clock.setInterval(pollStatus, limits.STATUS_POLL_MS);
      pollStatus();
    }

    function startPolling() {
      if (timers.display === null) {
        timers.display = clock.setInterval(pollDisplays, limits.DISPLAY_POLL_MS);
        pollDisplays();
      }
      restartPolling();
    }

    function stopPolling() {
      if (timers.status !== null) clock.clearInterval(timers.status);
      if (timers.display !== null) clock.clearInterval(timers.display);
      timers.status = null;
      timers.display = null;
      const group = $("remote-display-buttons");
      if (group) {
        group.textContent = "";
        group.hidden = true;
      }
    }

    // ---- Withdraw and close ----

    function beginWithdraw() {
      ctx.dismissToast();
      for (const node of [doc.documentElement, doc.body]) if (node) node.classList.add("remote-view-withdrawing");
      ctx.closeMenus();
    }

    function resumePresentation() {
      for (const node of [doc.documentElement, doc.body]) if (node) node.classList.remove("remote-view-withdrawing");
      page.ipcSuspended = false;
    }

    function prepareClose() {
      beginWithdraw();
      page.ipcSuspended = true;
      ctx.leaveScreenModeInPage();
      stopPolling();
      for (const name of ["bounds", "fullscreen", "present"]) {
        if (timers[name] !== null) clock.clearTimeout(timers[name]);
        timers[name] = null;
      }
      bounds.queued = false;
      try {
        if (typeof win.stop === "function") win.stop();
      } catch (_) {
        // Nothing was loading.
      }
    }

    function hostOpenTab(options) {
      page.ipcSuspended = false;
      const opened = ctx.openTab(options);
      ctx.checkNativeVideoMode();
      return opened;
    }

    // ---- Events ----

    function sessionIdOf(payload) {
      if (!payload || typeof payload !== "object") return "";
      return trimmed(payload.sessionId !== undefined ? payload.sessionId : payload.session_id);
    }

    function framedTabs() {
      const tab = ctx.activeTab();
      return tab ? [tab] : Array.from(tabs.values());
    }

    function subscribe() {
      listen("remote-view-tab-open", (p) => {
        ctx.openTab(p);
        ctx.checkNativeVideoMode();
      });
      listen("remote-view-tab-activate", (p) => ctx.activateTab(sessionIdOf(p)));
      listen("remote-view-tab-close", (p) => ctx.removeTab(sessionIdOf(p)));
      listen("remote-view-tabs-reset", () => ctx.removeAllTabs());
      listen("remote-view-session-status", (p) => {
        const tab = ctx.tabFor(sessionIdOf(p));
        if (!tab || !p) return;
        if (p.status === "reconnecting") {
          tab.reconnectWaiting = true;
          ctx.waitForPicture(tab, "transport_reconnecting");
        } else if ((p.status === "active" || p.status === "connected") && tab.reconnectWaiting) {
          tab.reconnectWaiting = false;
          ctx.markNativePictureStarted(tab, false);
        }
      });
      listen("remote-view-ready", () => {
        page.ipcSuspended = false;
        ctx.checkNativeVideoMode();
      });
      listen("remote-view-closing", () => prepareClose());
      listen("remote-video-resync", () => {
        ctx.readMaximized();
        ctx.syncNativeVideoBounds();
      });
      listen("remote-view-maximize-changed", (p) => {
        const maximized = Boolean(p && p.maximized === true);
        if (maximized === page.maximized) return;
        page.maximized = maximized;
        ctx.syncNativeVideoBounds();
      });
      listen("remote-view-exit-screen", () => ctx.setScreenMode(false));
      listen("viewer-sas-visibility", (p) => {
        const tab = ctx.tabFor(sessionIdOf(p));
        if (!tab) return;
        tab.sasVisible = p.visible === true;
        tab.sasVisibilityRevision += 1;
        ctx.setPictureOverlay(tab, tab.pictureState === "waiting", "sas_visibility");
      });
      listen("session-crypto-ready", (p) => {
        const tab = ctx.tabFor(sessionIdOf(p)) || ctx.activeTab() || ctx.tabFor(page.addressSessionId);
        if (tab) ctx.applySavedDisplayEarly(tab);
      });
      listen("relay-native-frame", (p) => {
        const body = p && typeof p === "object" ? p : {};
        const width = Number(body.width);
        const height = Number(body.height);
        const targets = framedTabs();
        if (width > 0 && height > 0) Object.assign(page.nativePicture, { width, height });
        for (const tab of targets) {
          if (width > 0 && height > 0) {
            tab.nativeFrameWidth = width;
            tab.nativeFrameHeight = height;
          }
          ctx.markTabActive(tab);
          ctx.applyViewState(tab, tab.viewState);
        }
        ctx.checkNativeVideoMode().then(() => ctx.syncNativeVideoBounds());
        for (const tab of targets) ctx.markNativePictureStarted(tab, body.black === true);
      });
      listen("native-frame-blackness", (p) => {
        const tab = ctx.activeTab();
        if (tab && page.nativeVideo) ctx.markNativePictureStarted(tab, Boolean(p && p.black === true));
      });
      listen("native-video-layout", (p) => ctx.storeLayout(p));
      listen("native-view-transform-changed", (p) => ctx.adoptNativeTransform(p));
      listen("native-video-focus-surface", () => ctx.focusSurface(ctx.activeTab()));
      listen("native-video-pointer-entered", () => ctx.hideToolbarTooltips());
      listen("relay-display", (p) => ctx.applyDisplayEvent(p));
      listen("relay-cursor", (p) => {
        const tab = ctx.activeTab();
        if (!tab) return;
        tab.remoteCursor = cursorForUpdate(p);
        ctx.showSurfaceCursor(tab);
      });
      for (const name of ["remote-tab-relay-frame", "relay-video-chunk", "remote-tab-p2p-frame", "remote-p2p-frame"]) {
        listen(name, (p) => ctx.onFrameEvent(name, p));
      }
      listen("remote-view-init", (p) => {
        if (!p || typeof p !== "object") return;
        ctx.openTab({ sessionId: p.sessionId, peerLabel: p.peerLabel, mode: p.mode, activate: true });
      });
    }

    function watchPage() {
      win.addEventListener("kavlud-language-changed", () => {
        refreshTitle();
        if (toast.message) ctx.presentToast();
      });
      win.addEventListener("kavlud-remote-chrome-resync", () => {
        ctx.checkNativeVideoMode();
        maybeEmitRemoteReady();
      });
      win.addEventListener("resize", () => {
        ctx.scheduleBoundsSync();
        const tab = ctx.activeTab();
        if (tab) ctx.applyViewState(tab, tab.viewState);
        ctx.scheduleFullscreenCheck();
      });
      for (const id of ["remote-desktop-toolbar", "remote-panels"]) {
        const node = $(id);
        if (node) FC.observeResize(node, ctx.scheduleBoundsSync);
      }
      win.addEventListener("pagehide", prepareClose);
      win.addEventListener("beforeunload", prepareClose);
      win.addEventListener("blur", () => {
        for (const tab of tabs.values()) ctx.releaseEverything(tab);
      });
      doc.addEventListener("visibilitychange", () => {
        if (doc.visibilityState === "hidden") for (const tab of tabs.values()) ctx.releaseEverything(tab);
      });
      // F11 belongs to the screen mode while it is on; otherwise it reaches
      // the host like any other key.
      win.addEventListener(
        "keydown",
        (event) => {
          if (ctx.isF11(event) && (screen.active || screen.desired || screen.f11Held)) {
            event.preventDefault();
            event.stopPropagation();
            if (!event.repeat && !screen.f11Held) {
              screen.f11Held = true;
              ctx.setScreenMode(false);
            }
            return;
          }
          if (event.key === "Escape" && page.menuOpen) ctx.closeMenus();
        },
        true
      );
      win.addEventListener(
        "keyup",
        (event) => {
          if (!ctx.isF11(event) || !(screen.active || screen.desired || screen.f11Held)) return;
          event.preventDefault();
          event.stopPropagation();
          screen.f11Held = false;
        },
        true
      );
      doc.addEventListener("mousemove", (event) => {
        const tab = ctx.activeTab();
        if (tab) ctx.updateEdgePan(tab, event.clientX, event.clientY);
      });
      doc.addEventListener("mouseleave", () => {
        const tab = ctx.activeTab();
        if (tab) ctx.stopEdgePan(tab);
      });
      doc.addEventListener(
        "mousedown",
        (event) => {
          const tab = ctx.activeTab();
          if (tab && !tab.dom.surface.contains(event.target)) ctx.stopEdgePan(tab);
          if (page.menuOpen) {
            const menu = $("menu-remote-special");
            const button = $("btn-remote-special");
            const inside = (menu && menu.contains(event.target)) || (button && button.contains(event.target));
            if (!inside) ctx.closeMenus();
          }
        },
        true
      );
      doc.addEventListener("selectstart", (event) => {
        const target = event.target && event.target.nodeType === 1 ? event.target : event.target && event.target.parentElement;
        if (!target || !target.closest("input, textarea, [contenteditable]")) event.preventDefault();
      });
      doc.addEventListener("contextmenu", (event) => event.preventDefault());
    }

    const host = Object.freeze({
      beginWithdraw,
      prepareClose,
      resumePresentation,
      openTab: hostOpenTab,
      tabCount: () => tabs.size,
      hasSession: (sessionId) => tabs.has(trimmed(sessionId)),
    });

    function start() {
      if (page.started) return host;
      page.started = true;
      win.__KAVLUD_REMOTE_BOOTED__ = false;
      win.__KAVLUD_REMOTE_READY_EMITTED__ = false;
      win.KavludRemoteViewHost = host;
      const address = parseAddress(win.location ? win.location.search : "");
      if (address) {
        page.addressSessionId = address.sessionId;
        ctx.openTab(Object.assign({ activate: true }, address));
      }
      subscribe();
      ctx.setUpToolbar();
      FC.setScaleMode("fit");
      call("set_remote_view_scale", { mode: "fit" }).catch(noop);
      emitApp("remote-view-preferences-ready", {});
      ctx.offerStoredChoices();
      ctx.readMaximized();
      ctx.checkNativeVideoMode();
      watchPage();
      maybeEmitRemoteReady();
      return host;
    }

    return {
      start,
      host,
      // For the tests: the page's state and a few internals.
      state: { tabs, page, screen, toast },
      normalizeCoords: (sessionId, x, y) => ctx.normalizeCoords(ctx.tabFor(sessionId), x, y),
      selectDisplay: ctx.selectDisplay,
      showToast: ctx.showToast,
    };
  }

  const exported = {
    LIMITS,
    STORAGE_KEY,
    CHORDS,
    CURSOR_NAMES,
    domSafeId,
    tabDomIds,
    cursorForUpdate,
    encodeInputRecord,
    connectionText,
    extractFrameBytes,
    isJpegBytes,
    parseDisplayEvent,
    normalizeDisplays,
    displayTitle,
    resizeDirection,
    computeVideoBounds,
    parseAddress,
    createRemoteView,
  };

  Module.publish(typeof module === "object" ? module : null, exported, (win) => {
    createRemoteView({ window: win, document: win.document }).start();
  });
})();

