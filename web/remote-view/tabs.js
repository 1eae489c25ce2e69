// The remote-view page's tabs: one per viewer session, with its DOM, its opening, activation and removal.
//
// install(ctx) defines them over the page's shared context and answers
// the functions the other parts call through it.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const Common = typeof require === "function" ? require("./common.js") : window.KavludRemoteViewParts.common;
  const { DEFAULT_LABEL, noop, trimmed, tabDomIds } = Common;

  function install(ctx) {
    const { doc, limits, clock, raf, FC, Decoder, $, tabs, page, call, emitApp } = ctx;

    // ---- Tabs ----

    function activeTab() {
      return page.activeTabId ? tabs.get(page.activeTabId) || null : null;
    }

    function isActive(tab) {
      return Boolean(tab) && page.activeTabId === tab.id && tabs.get(tab.id) === tab;
    }

    function tabFor(sessionId) {
      const id = trimmed(sessionId);
      return id ? tabs.get(id) || null : null;
    }

    function newTabRecord(id, mode, peerLabel, targetDeviceId) {
      return {
        id,
        mode,
        peerLabel,
        targetDeviceId,
        status: "connecting",
        availableDisplays: [],
        activeDisplayIndex: null,
        hostDisplayIndex: null,
        hasActiveDisplay: false,
        displayPreferenceApplied: false,
        displaySelectPending: mode === "relay",
        displaySelectSequence: 0,
        displayStateKey: null,
        screenLocked: false,
        frameSequenceFloor: null,
        displayRevision: 0,
        pictureState: "waiting",
        blackStreak: 0,
        reconnectWaiting: false,
        sasVisible: null,
        sasVisibilityRevision: 0,
        nativePictureRevision: 0,
        statusRequestSequence: 0,
        statusAppliedSequence: 0,
        lastStatus: null,
        pictureOverlayVisible: null,
        pictureTraceSequence: 0,
        sasInputBlocked: true,
        nativeFrameWidth: 0,
        nativeFrameHeight: 0,
        videoLayout: null,
        viewState: { mode: "fit", zoom: 1, panX: 0, panY: 0 },
        frameQueue: [],
        framePainting: false,
        paintGeneration: 0,
        lastFrameBytes: null,
        relayInputQueue: [],
        relayPendingMouseMove: null,
        relayInputSending: false,
        controlAttached: false,
        releaseControlInput: null,
        remoteCursor: "default",
        input: {
          buttons: new Map(),
          keys: new Map(),
          pan: null,
          space: null,
          edge: { x: 0, y: 0, running: false, last: null },
          onResizeEdge: false,
        },
        dom: null,
        stopWatchingSize: null,
      };
    }

    function element(tag, className) {
      const node = doc.createElement(tag);
      if (className) node.className = className;
      return node;
    }

    function renderTabLabel(tab) {
      const label = tab.dom.label;
      if (tab.peerLabel) label.removeAttribute("data-i18n-default");
      else label.setAttribute("data-i18n-default", "");
      label.textContent = tab.peerLabel || DEFAULT_LABEL;
      tab.dom.button.title = tab.peerLabel || DEFAULT_LABEL;
    }

    function buildTabDom(tab) {
      const ids = tabDomIds(tab.id);
      const button = element("div", "remote-tab is-connecting");
      button.id = ids.tab;
      button.setAttribute("role", "tab");
      button.setAttribute("tabindex", "0");
      button.setAttribute("aria-selected", "false");
      button.setAttribute("aria-controls", ids.wrap);
      const label = element("span", "remote-tab-label");
      const close = element("button", "remote-tab-close");
      close.type = "button";
      close.setAttribute("aria-label", "Close");
      close.title = "Close";
      close.textContent = "\u2715";
      button.append(label, close);

      const wrap = element("div", "remote-tab-panel is-sas-preview");
      wrap.id = ids.wrap;
      wrap.setAttribute("role", "tabpanel");
      wrap.setAttribute("data-scale", "fit");
      const surface = element("div", "remote-tab-surface");
      surface.id = ids.panel;
      surface.setAttribute("tabindex", "0");
      const video = element("video", "remote-tab-video");
      video.id = ids.video;
      video.hidden = true;
      video.muted = true;
      video.setAttribute("playsinline", "");
      const canvas = element("canvas", "remote-tab-frame");
      canvas.id = ids.frame;
      canvas.hidden = true;
      const loading = element("div", "remote-loading");
      const noise = element("canvas", "remote-loading-noise");
      const spinner = element("div", "remote-loading-spinner");
      loading.append(noise, spinner);
      surface.append(video, canvas, loading);
      wrap.append(surface);

      tab.dom = { button, label, close, wrap, surface, video, canvas, loading, noise };
      renderTabLabel(tab);

      button.addEventListener("click", (event) => {
        if (close.contains(event.target)) return;
        activateTab(tab.id);
      });
      button.addEventListener("keydown", (event) => {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          activateTab(tab.id);
        }
      });
      close.addEventListener("click", (event) => {
        event.stopPropagation();
        requestTabClose(tab.id);
      });
      const strip = $("remote-tabs");
      const panels = $("remote-panels");
      if (strip) strip.append(button);
      if (panels) panels.append(wrap);
      tab.stopWatchingSize = FC.observeResize(surface, () => {
        if (!tabs.has(tab.id)) return;
        ctx.paintNoise(tab);
        if (page.nativeVideo) ctx.scheduleBoundsSync();
        else ctx.applyViewState(tab, tab.viewState);
      });
    }

    function openTab(options) {
      const o = options && typeof options === "object" ? options : {};
      const id = trimmed(o.sessionId !== undefined ? o.sessionId : o.session_id);
      if (!id) return false;
      const mode = o.mode === "p2p" ? "p2p" : "relay";
      const peerLabel = trimmed(o.peerLabel !== undefined ? o.peerLabel : o.peer_label);
      const target = trimmed(o.targetDeviceId !== undefined ? o.targetDeviceId : o.target_device_id);
      const activate = o.activate !== false;

      // A second session to the same computer replaces the old tab.
      if (target) {
        for (const other of Array.from(tabs.values())) {
          if (other.id !== id && other.targetDeviceId === target) removeTab(other.id);
        }
      }

      let tab = tabs.get(id);
      if (tab) {
        if (peerLabel) tab.peerLabel = peerLabel;
        if (target) tab.targetDeviceId = target;
        tab.mode = mode;
        if (mode === "relay") tab.displaySelectPending = true;
        renderTabLabel(tab);
        if (activate || !page.activeTabId) activateTab(id);
        ctx.applySavedDisplayEarly(tab);
        ctx.maybeEmitRemoteReady();
        return true;
      }

      tab = newTabRecord(id, mode, peerLabel, target);
      tabs.set(id, tab);
      buildTabDom(tab);
      ctx.attachInput(tab);
      ctx.setPictureOverlay(tab, true, "tab_open");
      if (tabs.size === 1) ctx.startPolling();
      const actions = $("remote-actions");
      if (actions) actions.hidden = false;
      if (activate || !page.activeTabId) activateTab(id);
      ctx.applySavedDisplayEarly(tab);
      raf(() =>
        raf(() => {
          if (!tabs.has(id)) return;
          ctx.paintNoise(tab);
          ctx.checkNativeVideoMode();
        })
      );
      ctx.maybeEmitRemoteReady();
      return true;
    }

    function activateTab(sessionId) {
      const tab = tabFor(sessionId);
      if (!tab) return false;
      if (page.activeTabId !== tab.id) ctx.dismissToast();
      page.activeTabId = tab.id;
      ctx.adoptNativePicture(tab);
      for (const other of tabs.values()) {
        const on = other === tab;
        other.dom.button.classList.toggle("is-active", on);
        other.dom.button.setAttribute("aria-selected", on ? "true" : "false");
        other.dom.wrap.classList.toggle("is-active", on);
      }
      focusSurface(tab);
      ctx.restartPolling();
      ctx.refreshTitle();
      ctx.scheduleBoundsSync();
      ctx.renderDisplayButtons();
      ctx.applyViewState(tab, tab.viewState);
      if (FC.redrawLastFrame(tab.dom.canvas)) ctx.probePicture(tab);
      ctx.syncNativeOverlayFlag();
      // The back end is told once per change of the active tab: it resets the
      // native picture and asks the host for a keyframe each time.
      if (page.backendActiveId !== tab.id) {
        page.backendActiveId = tab.id;
        call("set_active_viewer_session", { sessionId: tab.id }).catch(noop);
        emitApp("remote-view-activate-tab", { sessionId: tab.id });
      }
      ctx.applySavedDisplayForTab(tab);
      return true;
    }

    function removeTab(sessionId) {
      const tab = tabFor(sessionId);
      if (!tab) return;
      if (tab.stopWatchingSize) tab.stopWatchingSize();
      if (tab.releaseControlInput) tab.releaseControlInput();
      ctx.dropInput(tab);
      ctx.forgetHeldInput(tab);
      ctx.stopEdgePan(tab);
      tab.frameQueue = [];
      tab.paintGeneration += 1;
      Decoder.resetCanvas(tab.dom.canvas);
      FC.clearPresentation(tab.dom.canvas);
      tab.dom.button.remove();
      tab.dom.wrap.remove();
      tabs.delete(tab.id);
      if (page.backendActiveId === tab.id) page.backendActiveId = null;
      if (page.activeTabId === tab.id) {
        page.activeTabId = null;
        const next = tabs.keys().next();
        if (!next.done) activateTab(next.value);
      }
      if (tabs.size === 0) {
        ctx.stopPolling();
        const actions = $("remote-actions");
        if (actions) actions.hidden = true;
        ctx.refreshTitle();
      }
    }

    function removeAllTabs() {
      for (const id of Array.from(tabs.keys())) removeTab(id);
    }

    function startRemovalWatchdog(sessionId) {
      clock.setTimeout(() => {
        if (tabs.has(sessionId)) removeTab(sessionId);
      }, limits.REMOVAL_WATCHDOG_MS);
    }

    function requestTabClose(sessionId) {
      emitApp("remote-view-close-tab", { sessionId });
      startRemovalWatchdog(sessionId);
    }

    async function disconnect() {
      if (page.disconnecting) return;
      const tab = activeTab() || (tabs.size === 1 ? tabs.values().next().value : null);
      if (!tab) return;
      page.disconnecting = true;
      const button = $("btn-remote-disconnect");
      if (button) {
        button.disabled = true;
        button.textContent = "Disconnecting...";
      }
      try {
        const delivered = await emitApp("remote-view-close-tab", { sessionId: tab.id });
        if (!delivered) await call("end_active_session", { sessionId: tab.id, sendHangup: true }).catch(noop);
        startRemovalWatchdog(tab.id);
      } finally {
        if (button) {
          button.disabled = false;
          button.textContent = "Disconnect";
        }
        page.disconnecting = false;
      }
    }

    function focusSurface(tab) {
      if (!tab || !tab.dom) return;
      try {
        tab.dom.surface.focus({ preventScroll: true });
      } catch (_) {
        tab.dom.surface.focus();
      }
    }

    return { activeTab, isActive, tabFor, element, openTab, activateTab, removeTab, removeAllTabs, disconnect,
      focusSurface };
  }

  Module.publish(typeof module === "object" ? module : null, { install }, (win) => {
    win.KavludRemoteViewParts = win.KavludRemoteViewParts || {};
    win.KavludRemoteViewParts['tabs'] = { install };
  });
})();
