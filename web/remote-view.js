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
// In node the pure parts and the factory are exported for the tests; in the
// page the factory runs once against the real window.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("./kit/module.js") : window.KavludModule;
  const Bridge = Module.kit("bridge");
  const Clock = Module.kit("clock");

  const LIMITS = {
    COMMAND_TIMEOUT_MS: 8000,
    STATUS_POLL_MS: 1000,
    DISPLAY_POLL_MS: 3000,
    BOUNDS_DEBOUNCE_MS: 50,
    PRESENT_RETRY_MS: 120,
    REMOVAL_WATCHDOG_MS: 2500,
    TOAST_MS: 3200,
    FULLSCREEN_CHECK_MS: 300,
    SPACE_DEFER_MS: 180,
    KEYFRAME_THROTTLE_MS: 1000,
    SELECT_RETRY_MS: [400, 800],
  };

  const UNAVAILABLE = "Desktop runtime is unavailable";
  const STORAGE_KEY = "kavlud.viewerDisplayByTarget";
  const DOM_PREFIX = {
    tab: "remote-tab-",
    wrap: "remote-panel-wrap-",
    panel: "remote-panel-",
    video: "remote-video-",
    frame: "remote-frame-",
  };
  const DEFAULT_LABEL = "Connecting";
  const RESIZE_EDGE_PX = 8;
  const MIN_RESIZABLE_PX = 16;
  const DEFAULT_TOOLBAR_HEIGHT = 39;
  const DEFAULT_CHROME_OFFSET = 32;
  const MAX_FRAME_BYTES = 8 * 1024 * 1024;
  const PROBE_SIZE = 48;
  const NOISE_CELL_PX = 12;
  const ZOOM_STEP = 0.25;
  const WHEEL_ZOOM_RATE = 0.002;

  // The CSS names the host's cursor may take; anything else shows "default".
  const CURSOR_NAMES = new Set([
    "default", "text", "pointer", "grab", "grabbing", "move", "wait", "progress", "crosshair", "cell", "copy", "alias",
    "none", "not-allowed", "n-resize", "s-resize", "w-resize", "e-resize", "ew-resize", "ns-resize", "nw-resize",
    "ne-resize", "sw-resize", "se-resize", "nesw-resize", "nwse-resize",
  ]);

  const CHORDS = Object.freeze({
    "ctrl-alt-del": ["ControlLeft", "AltLeft", "Delete"],
    win: ["MetaLeft"],
    "alt-tab": ["AltLeft", "Tab"],
    "print-screen": ["PrintScreen"],
    escape: ["Escape"],
  });

  const RESIZE_CURSORS = Object.freeze({
    North: "n-resize",
    South: "s-resize",
    East: "e-resize",
    West: "w-resize",
    NorthEast: "ne-resize",
    NorthWest: "nw-resize",
    SouthEast: "se-resize",
    SouthWest: "sw-resize",
  });

  const SVG_NS = "http://www.w3.org/2000/svg";

  function noop() {}

  function loadModule(path) {
    return typeof require === "function" ? require(path) : null;
  }

  function trimmed(value) {
    return value === null || value === undefined ? "" : String(value).trim();
  }

  function errorText(error) {
    if (error === null || error === undefined) return "";
    if (typeof error === "string") return error;
    if (typeof error.message === "string") return error.message;
    return String(error);
  }

  function finiteNumber(value) {
    return typeof value === "number" && Number.isFinite(value) ? value : null;
  }

  // ---- Pure helpers ----

  function domSafeId(sessionId) {
    return String(sessionId).replace(/[^a-zA-Z0-9_-]/g, "_");
  }

  function tabDomIds(sessionId) {
    const safe = domSafeId(sessionId);
    return {
      tab: DOM_PREFIX.tab + safe,
      wrap: DOM_PREFIX.wrap + safe,
      panel: DOM_PREFIX.panel + safe,
      video: DOM_PREFIX.video + safe,
      frame: DOM_PREFIX.frame + safe,
    };
  }

  function cursorForUpdate(update) {
    if (!update || typeof update !== "object" || update.visible === false) return "default";
    const kind = typeof update.kind === "string" ? update.kind : "";
    if (kind === "none" || !CURSOR_NAMES.has(kind)) return "default";
    return kind;
  }

  // The UTF-8 JSON of one input record as standard Base64.
  function encodeInputRecord(record) {
    const bytes = new TextEncoder().encode(JSON.stringify(record));
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  function formatFps(fps) {
    return (fps >= 10 ? String(Math.round(fps)) : fps.toFixed(1)) + " fps";
  }

  function formatFrameAge(ms) {
    return ms < 1000 ? Math.round(ms) + "ms" : (ms / 1000).toFixed(1) + "s";
  }

  // "Relay · 24 fps · 40ms" from a viewer status answer; empty without one.
  function connectionText(status) {
    if (!status || typeof status !== "object") return "";
    const mode = status.connection_mode;
    let modeText = "\u2026";
    if (mode === "p2p") modeText = "Direct";
    else if (mode === "relay") {
      modeText = typeof status.relay_node_id === "string" && status.relay_node_id.startsWith("own:") ? "Private" : "Relay";
    } else if (typeof mode === "string" && mode) modeText = mode.toUpperCase();
    const parts = [modeText];
    const metrics = status.metrics && typeof status.metrics === "object" ? status.metrics : {};
    const fps = finiteNumber(metrics.rolling_fps);
    if (fps !== null && fps > 0) parts.push(formatFps(fps));
    const age = finiteNumber(metrics.last_frame_age_ms);
    if (age !== null && age >= 0) parts.push(formatFrameAge(age));
    return parts.join(" \u00b7 ");
  }

  function asByteArray(value) {
    if (value instanceof Uint8Array) return value.length <= MAX_FRAME_BYTES ? value : null;
    if (value instanceof ArrayBuffer) return value.byteLength <= MAX_FRAME_BYTES ? new Uint8Array(value) : null;
    if (ArrayBuffer.isView(value)) {
      return value.byteLength <= MAX_FRAME_BYTES ? new Uint8Array(value.buffer, value.byteOffset, value.byteLength) : null;
    }
    if (Array.isArray(value)) {
      if (value.length > MAX_FRAME_BYTES) return null;
      const out = new Uint8Array(value.length);
      for (let i = 0; i < value.length; i++) {
        const v = value[i];
        if (typeof v !== "number" || !(v >= 0 && v <= 255)) return null;
        out[i] = v;
      }
      return out;
    }
    return null;
  }

  // The frame bytes of an event payload: bytes themselves, or an object
  // holding them under bytes, data, payload or frame, searched in that order.
  function extractFrameBytes(value, depth) {
    const level = depth || 0;
    const direct = asByteArray(value);
    if (direct) return direct;
    if (!value || typeof value !== "object" || level >= 4) return null;
    for (const key of ["bytes", "data", "payload", "frame"]) {
      if (Object.prototype.hasOwnProperty.call(value, key)) {
        const found = extractFrameBytes(value[key], level + 1);
        if (found) return found;
      }
    }
    return null;
  }

  function isJpegBytes(bytes) {
    if (!bytes || bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return false;
    for (let i = 2; i + 1 < bytes.length; i++) if (bytes[i] === 0xff && bytes[i + 1] === 0xd9) return true;
    return false;
  }

  function validFrameId(value) {
    return Number.isSafeInteger(value) && value > 0 ? value : null;
  }

  function isDisplayIndex(value) {
    return Number.isInteger(value) && value >= 0 && value <= 0xffffffff;
  }

  // A "relay-display" payload as {sessionId, message} when it carries a
  // display list for a session; null otherwise.
  function parseDisplayEvent(payload) {
    let outer = payload;
    if (typeof outer === "string") {
      try {
        outer = JSON.parse(outer);
      } catch (_) {
        return null;
      }
    }
    if (!outer || typeof outer !== "object" || Array.isArray(outer)) return null;
    let message = outer;
    if (outer.type === undefined && typeof outer.payload === "string") {
      try {
        message = JSON.parse(outer.payload);
      } catch (_) {
        return null;
      }
    }
    if (!message || typeof message !== "object" || message.type !== "display_list" || !Array.isArray(message.displays)) {
      return null;
    }
    const sessionId =
      trimmed(outer.sessionId) || trimmed(outer.session_id) || trimmed(message.sessionId) || trimmed(message.session_id);
    if (!sessionId) return null;
    return { sessionId, message };
  }

  function normalizeDisplays(list) {
    return list.map((raw, position) => {
      const d = raw && typeof raw === "object" ? raw : {};
      const index = isDisplayIndex(d.index) ? d.index : position;
      const label = typeof d.label === "string" && d.label.trim() ? d.label : "Display " + (position + 1);
      return {
        index,
        listedIndex: isDisplayIndex(d.index) ? d.index : null,
        label,
        width: Number(d.width) > 0 ? Number(d.width) : 0,
        height: Number(d.height) > 0 ? Number(d.height) : 0,
        originX: Number.isFinite(Number(d.origin_x)) ? Number(d.origin_x) : 0,
        originY: Number.isFinite(Number(d.origin_y)) ? Number(d.origin_y) : 0,
        primary: d.primary === true,
      };
    });
  }

  function displayTitle(display) {
    const parts = [display.label];
    if (display.width > 0 && display.height > 0) parts.push(display.width + "\u00d7" + display.height);
    if (display.primary) parts.push("primary");
    return parts.join(" \u00b7 ");
  }

  // The shell's resize direction for a pointer near a window edge, or null.
  function resizeDirection(x, y, width, height) {
    if (!(width > MIN_RESIZABLE_PX && height > MIN_RESIZABLE_PX)) return null;
    const north = y < RESIZE_EDGE_PX;
    const south = y >= height - RESIZE_EDGE_PX;
    const west = x < RESIZE_EDGE_PX;
    const east = x >= width - RESIZE_EDGE_PX;
    const vertical = north ? "North" : south ? "South" : "";
    const horizontal = west ? "West" : east ? "East" : "";
    return vertical + horizontal || null;
  }

  // The picture area's bounds for the native view, in CSS pixels relative to
  // the shell element; `m` holds the measured rectangles (null when absent).
  function computeVideoBounds(m) {
    if (!m.shell || !m.panels) {
      let toolbarHeight = DEFAULT_TOOLBAR_HEIGHT;
      if (m.toolbar) toolbarHeight = Math.max(1, Math.round(m.toolbar.bottom - (m.shell ? m.shell.top : 0)));
      return { toolbarHeight, chromeHidden: false };
    }
    const rel = (y) => y - m.shell.top;
    const shellWidth = Math.max(1, Math.round(m.shell.width));
    if (m.screenMode) {
      const panelY = Math.max(0, Math.round(m.surface ? rel(m.surface.top) : 0));
      return {
        toolbarHeight: 0,
        panelX: 0,
        panelY,
        panelWidth: shellWidth,
        panelHeight: Math.max(1, Math.round(m.shell.height - panelY)),
        chromeHidden: panelY <= 0,
      };
    }
    const candidates = [m.panelsOffsetTop, rel(m.panels.top)];
    if (m.toolbar) candidates.push(rel(m.toolbar.bottom));
    if (m.tabs) candidates.push(rel(m.tabs.bottom));
    if (m.surface) candidates.push(rel(m.surface.top));
    let bottom = Math.max(...candidates.filter(Number.isFinite).map(Math.round));
    let least = DEFAULT_TOOLBAR_HEIGHT;
    if (m.toolbar) least = Math.max(1, Math.round(rel(m.toolbar.bottom)));
    else if (Number.isFinite(m.panelsOffsetTop)) least = m.panelsOffsetTop;
    bottom = Math.max(bottom, least);
    return {
      toolbarHeight: bottom,
      panelX: 0,
      panelY: bottom,
      panelWidth: shellWidth,
      panelHeight: Math.max(1, Math.round(m.shell.height - bottom)),
      chromeHidden: false,
    };
  }

  // The page address's tab: {sessionId, mode, peerLabel, targetDeviceId}.
  function parseAddress(search) {
    let params;
    try {
      params = new URLSearchParams(search || "");
    } catch (_) {
      return null;
    }
    const sessionId = trimmed(params.get("session"));
    if (!sessionId) return null;
    return {
      sessionId,
      mode: params.get("mode") === "p2p" ? "p2p" : "relay",
      peerLabel: trimmed(params.get("peer")),
      targetDeviceId: trimmed(params.get("target")),
    };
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
    const FC = win.KavludFrameCanvas || loadModule("./remote-frame-canvas.js");
    const Decoder = win.KavludRelayVideoDecoder || loadModule("./relay-video-decoder.js");
    const Scroll = win.KavludScroll || loadModule("./scroll-wheel.js");
    const $ = (id) => doc.getElementById(id);

    const tabs = new Map();
    const page = {
      activeTabId: null,
      nativeVideo: false,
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
    let probeCanvas = null;

    function log(...parts) {
      if (win.console && typeof win.console.warn === "function") win.console.warn(...parts);
    }

    // ---- Texts ----

    function i18n() {
      return win.KavludI18n || null;
    }

    function t(text, params) {
      const runtime = i18n();
      if (runtime && typeof runtime.t === "function") return runtime.t(text, params);
      return text;
    }

    function formatText(text) {
      const runtime = i18n();
      return runtime && typeof runtime.format === "function" ? runtime.format(text) : text;
    }

    function translateError(text) {
      const runtime = i18n();
      return runtime && typeof runtime.error === "function" ? runtime.error(text) : text;
    }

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

    function listen(name, handler) {
      const events = bridge.emitter();
      if (!events || typeof events.listen !== "function") return;
      const wrapped = (event) => {
        const payload = event && typeof event === "object" && "payload" in event ? event.payload : event;
        try {
          handler(payload);
        } catch (error) {
          log("remote-view: handler of", name, "failed", error);
        }
      };
      try {
        Promise.resolve(events.listen(name, wrapped)).then(
          (stop) => {
            if (typeof stop === "function") unsubscribers.push(stop);
          },
          noop
        );
      } catch (_) {
        // Without events the page still works from its address.
      }
    }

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
        paintNoise(tab);
        if (page.nativeVideo) scheduleBoundsSync();
        else applyViewState(tab, tab.viewState);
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
        applySavedDisplayEarly(tab);
        maybeEmitRemoteReady();
        return true;
      }

      tab = newTabRecord(id, mode, peerLabel, target);
      tabs.set(id, tab);
      buildTabDom(tab);
      attachInput(tab);
      setPictureOverlay(tab, true, "tab_open");
      if (tabs.size === 1) startPolling();
      const actions = $("remote-actions");
      if (actions) actions.hidden = false;
      if (activate || !page.activeTabId) activateTab(id);
      applySavedDisplayEarly(tab);
      raf(() =>
        raf(() => {
          if (!tabs.has(id)) return;
          paintNoise(tab);
          checkNativeVideoMode();
        })
      );
      maybeEmitRemoteReady();
      return true;
    }

    function activateTab(sessionId) {
      const tab = tabFor(sessionId);
      if (!tab) return false;
      if (page.activeTabId !== tab.id) dismissToast();
      page.activeTabId = tab.id;
      for (const other of tabs.values()) {
        const on = other === tab;
        other.dom.button.classList.toggle("is-active", on);
        other.dom.button.setAttribute("aria-selected", on ? "true" : "false");
        other.dom.wrap.classList.toggle("is-active", on);
      }
      focusSurface(tab);
      restartPolling();
      refreshTitle();
      scheduleBoundsSync();
      renderDisplayButtons();
      applyViewState(tab, tab.viewState);
      if (FC.redrawLastFrame(tab.dom.canvas)) probePicture(tab);
      syncNativeOverlayFlag();
      // The back end is told once per change of the active tab: it resets the
      // native picture and asks the host for a keyframe each time.
      if (page.backendActiveId !== tab.id) {
        page.backendActiveId = tab.id;
        call("set_active_viewer_session", { sessionId: tab.id }).catch(noop);
        emitApp("remote-view-activate-tab", { sessionId: tab.id });
      }
      applySavedDisplayForTab(tab);
      return true;
    }

    function removeTab(sessionId) {
      const tab = tabFor(sessionId);
      if (!tab) return;
      if (tab.stopWatchingSize) tab.stopWatchingSize();
      if (tab.releaseControlInput) tab.releaseControlInput();
      dropInput(tab);
      forgetHeldInput(tab);
      stopEdgePan(tab);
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
        stopPolling();
        const actions = $("remote-actions");
        if (actions) actions.hidden = true;
        refreshTitle();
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
      const tab = activeTab();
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
      const tab = activeTab();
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
      if (!isActive(tab) || sequence < tab.statusAppliedSequence) return;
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
        markNativePictureStarted(tab, status.native_frame_black, { overlay: false });
      }
      setPictureOverlay(tab, tab.pictureState === "waiting", "status_poll");
      refreshTitle();
      syncNativeOverlayFlag();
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

    // ---- Picture state ----

    function setPictureOverlay(tab, visible, reason) {
      const blocked = tab.sasVisible !== false;
      if (blocked && !tab.sasInputBlocked) {
        // Input is refused from here on: what waits is dropped and what is
        // held is forgotten, without release records that would be refused too.
        dropInput(tab);
        forgetHeldInput(tab);
      }
      tab.sasInputBlocked = blocked;
      tab.dom.wrap.classList.toggle("is-sas-preview", blocked);
      if (visible !== tab.pictureOverlayVisible) {
        tab.pictureOverlayVisible = visible;
        tab.pictureTraceSequence += 1;
        emitApp("viewer-picture-state", {
          session_id: tab.id,
          sequence: tab.pictureTraceSequence,
          visible,
          reason,
          picture_state: tab.pictureState,
          sas_visible: tab.sasVisible === true,
        });
      }
      tab.dom.loading.classList.toggle("is-hidden", !visible);
      if (visible) paintNoise(tab);
      if (isActive(tab) && page.nativeVideo) call("set_native_video_overlay_active", { active: visible }).catch(noop);
      refreshTitle();
    }

    function syncNativeOverlayFlag() {
      const tab = activeTab();
      if (!tab || !page.nativeVideo) return;
      call("set_native_video_overlay_active", { active: tab.pictureState === "waiting" }).catch(noop);
    }

    function markTabActive(tab) {
      if (tab.status === "active") return;
      tab.status = "active";
      tab.dom.button.classList.remove("is-connecting");
    }

    // A frame the page painted itself.
    function applyPictureState(tab, black) {
      if (black) {
        tab.blackStreak += 1;
        if (tab.blackStreak >= 2 && tab.pictureState === "showing") tab.pictureState = "waiting";
      } else {
        tab.blackStreak = 0;
        tab.pictureState = "showing";
      }
      setPictureOverlay(tab, tab.pictureState === "waiting", black ? "frame_black" : "frame_shown");
    }

    function waitForPicture(tab, reason) {
      tab.blackStreak = 2;
      tab.pictureState = "waiting";
      setPictureOverlay(tab, true, reason);
    }

    function markNativePictureStarted(tab, black, options) {
      tab.nativePictureRevision += 1;
      if (black) {
        tab.blackStreak = 2;
        tab.pictureState = "waiting";
      } else {
        tab.blackStreak = 0;
        tab.pictureState = "showing";
        markTabActive(tab);
      }
      if (!options || options.overlay !== false) setPictureOverlay(tab, tab.pictureState === "waiting", "native_frame");
    }

    function paintNoise(tab) {
      if (!tab.dom || tab.dom.loading.classList.contains("is-hidden")) return;
      const rect = tab.dom.wrap.getBoundingClientRect();
      if (!(rect.width > 0 && rect.height > 0)) return;
      const ratio = Number(win.devicePixelRatio) > 0 ? Number(win.devicePixelRatio) : 1;
      const columns = Math.max(2, Math.ceil(rect.width / NOISE_CELL_PX));
      const rows = Math.max(2, Math.ceil(rect.height / NOISE_CELL_PX));
      const cells = doc.createElement("canvas");
      cells.width = columns;
      cells.height = rows;
      const cellContext = cells.getContext("2d");
      const noise = tab.dom.noise;
      if (!cellContext) return;
      const image = cellContext.createImageData(columns, rows);
      for (let i = 0; i < columns * rows; i++) {
        const gray = 24 + Math.floor(Math.random() * 58);
        image.data[i * 4] = gray;
        image.data[i * 4 + 1] = gray;
        image.data[i * 4 + 2] = gray + 10;
        image.data[i * 4 + 3] = 255;
      }
      cellContext.putImageData(image, 0, 0);
      noise.width = Math.max(1, Math.round(rect.width * ratio));
      noise.height = Math.max(1, Math.round(rect.height * ratio));
      const context = noise.getContext("2d");
      if (!context) return;
      context.imageSmoothingEnabled = true;
      context.imageSmoothingQuality = "high";
      context.drawImage(cells, 0, 0, noise.width, noise.height);
    }

    // ---- Native video mode and bounds ----

    const NATIVE_CLASSES = ["native-video-host", "native-video-host-web-input", "native-video-host-static-overlays"];

    function setNativeMode(open) {
      page.nativeVideo = open;
      for (const node of [doc.documentElement, doc.body]) {
        if (!node) continue;
        for (const name of NATIVE_CLASSES) node.classList.toggle(name, open);
      }
      if (!open) return;
      const tab = activeTab();
      if (tab) applyViewState(tab, tab.viewState);
      syncNativeVideoBounds();
      raf(() => syncNativeVideoBounds());
      syncNativeOverlayFlag();
    }

    async function checkNativeVideoMode() {
      let open = false;
      try {
        open = (await call("is_native_remote_view_open")) === true;
      } catch (_) {
        open = false;
      }
      setNativeMode(open);
      return open;
    }

    function rectOf(node) {
      return node && typeof node.getBoundingClientRect === "function" ? node.getBoundingClientRect() : null;
    }

    function measureVideoBounds() {
      const shell = doc.querySelector(".remote-desktop-shell");
      const panels = $("remote-panels");
      const tab = activeTab();
      return computeVideoBounds({
        shell: rectOf(shell),
        panels: panels ? rectOf(panels) : null,
        panelsOffsetTop: panels ? panels.offsetTop : NaN,
        toolbar: rectOf($("remote-desktop-toolbar")),
        tabs: rectOf($("remote-tabs")),
        surface: tab ? rectOf(tab.dom.surface) : null,
        screenMode: Boolean(doc.body && doc.body.classList.contains("is-remote-screen")),
      });
    }

    function storeLayout(layout) {
      if (!layout || typeof layout !== "object" || !(Number(layout.drawW) > 0)) return;
      const targets = activeTab() ? [activeTab()] : Array.from(tabs.values());
      for (const tab of targets) {
        tab.videoLayout = layout;
        if (Number(layout.frameWidth) > 0 && Number(layout.frameHeight) > 0) {
          tab.nativeFrameWidth = Number(layout.frameWidth);
          tab.nativeFrameHeight = Number(layout.frameHeight);
        }
      }
    }

    async function syncNativeVideoBounds() {
      if (page.ipcSuspended) return;
      if (bounds.running) {
        bounds.queued = true;
        return;
      }
      bounds.running = true;
      try {
        const open = (await call("is_native_remote_view_open")) === true;
        if (open) {
          if (!page.nativeVideo) setNativeMode(true);
          await call("sync_remote_video_bounds", { args: measureVideoBounds() });
          storeLayout(await call("get_native_video_layout"));
        }
      } catch (error) {
        if (!page.ipcSuspended) log("sync_remote_video_bounds failed", errorText(error));
      } finally {
        bounds.running = false;
        if (bounds.queued) {
          bounds.queued = false;
          scheduleBoundsSync();
        }
      }
    }

    function scheduleBoundsSync() {
      if (timers.bounds !== null) clock.clearTimeout(timers.bounds);
      timers.bounds = clock.setTimeout(() => {
        timers.bounds = null;
        syncNativeVideoBounds();
      }, limits.BOUNDS_DEBOUNCE_MS);
    }

    function readMaximized() {
      const current = currentWindow();
      if (!current || typeof current.isMaximized !== "function") return Promise.resolve(page.maximized);
      return Promise.resolve()
        .then(() => current.isMaximized())
        .then(
          (value) => {
            if (typeof value === "boolean") page.maximized = value;
            return page.maximized;
          },
          () => page.maximized
        );
    }

    function resizeEdgeAt(clientX, clientY) {
      if (!page.nativeVideo || page.maximized || screen.active || screen.desired) return null;
      return resizeDirection(clientX, clientY, win.innerWidth, win.innerHeight);
    }

    function startResizeDrag(direction) {
      const current = currentWindow();
      if (!current || typeof current.startResizeDragging !== "function") return;
      try {
        Promise.resolve(current.startResizeDragging(direction)).catch(noop);
      } catch (_) {
        // The window keeps its size.
      }
    }

    // ---- View transform ----

    function surfaceRect(tab) {
      const rect = rectOf(tab.dom.surface);
      return rect && rect.width > 0 && rect.height > 0 ? rect : null;
    }

    function frameSizeOf(tab) {
      if (page.nativeVideo && tab.nativeFrameWidth > 0 && tab.nativeFrameHeight > 0) {
        return { width: tab.nativeFrameWidth, height: tab.nativeFrameHeight };
      }
      const canvas = tab.dom.canvas;
      const width = Number(canvas.dataset.frameWidth);
      const height = Number(canvas.dataset.frameHeight);
      if (width > 0 && height > 0) return { width, height };
      if (tab.nativeFrameWidth > 0 && tab.nativeFrameHeight > 0) {
        return { width: tab.nativeFrameWidth, height: tab.nativeFrameHeight };
      }
      return null;
    }

    function viewGeometry(tab) {
      const rect = surfaceRect(tab);
      const size = frameSizeOf(tab);
      return {
        rect,
        left: rect ? rect.left : 0,
        top: rect ? rect.top : 0,
        W: rect ? rect.width : 0,
        H: rect ? rect.height : 0,
        w: size ? size.width : 0,
        h: size ? size.height : 0,
      };
    }

    function applyViewState(tab, state, options) {
      const view = FC.normalizeViewState(state);
      const g = viewGeometry(tab);
      const metrics = FC.computeViewMetrics(g.W, g.H, g.w, g.h, view);
      if (metrics && view.mode === "manual") {
        view.panX = metrics.panX;
        view.panY = metrics.panY;
      }
      tab.viewState = view;
      tab.dom.wrap.setAttribute("data-view-mode", view.mode);
      FC.setViewState(tab.dom.canvas, view);
      if (!options || options.mirror !== false) mirrorToNative(tab, metrics, view);
      if (isActive(tab)) updateZoomToolbar(tab);
    }

    function mirrorToNative(tab, metrics, view) {
      if (!isActive(tab) || !page.nativeVideo) return;
      let args = null;
      if (metrics) {
        args = {
          mode: view.mode,
          zoom: metrics.zoom,
          centerX: 0.5 - metrics.panX / metrics.drawWidth,
          centerY: 0.5 - metrics.panY / metrics.drawHeight,
        };
      } else if (view.mode === "fit") {
        args = { mode: "fit", zoom: 1, centerX: 0.5, centerY: 0.5 };
      }
      if (!args) return;
      nativeScale.pending = args;
      if (nativeScale.scheduled) return;
      nativeScale.scheduled = true;
      raf(() => {
        nativeScale.scheduled = false;
        const latest = nativeScale.pending;
        nativeScale.pending = null;
        if (latest && !page.ipcSuspended) call("set_remote_view_scale", latest).catch(noop);
      });
    }

    function effectiveView(view) {
      const v = FC.normalizeViewState(view);
      return v.mode === "manual" ? v : { mode: "fit", zoom: 1, panX: 0, panY: 0 };
    }

    // The native view reports its transform (also as the echo of ours);
    // taken over without mirroring it back.
    function adoptNativeTransform(payload) {
      const tab = activeTab();
      if (!tab || !payload || typeof payload !== "object") return;
      const g = viewGeometry(tab);
      if (!g.rect || !g.w || !g.h) return;
      const mode = payload.mode === "manual" ? "manual" : "fit";
      const zoom = FC.clampZoom(payload.zoom);
      const pick = (a, b) => {
        const value = finiteNumber(a) !== null ? a : finiteNumber(b);
        return value === null ? 0.5 : value;
      };
      const centerX = pick(payload.centerX, payload.center_x);
      const centerY = pick(payload.centerY, payload.center_y);
      const metrics = FC.computeViewMetrics(g.W, g.H, g.w, g.h, { mode, zoom, panX: 0, panY: 0 });
      const next = {
        mode,
        zoom,
        panX: mode === "manual" ? (0.5 - centerX) * metrics.drawWidth : 0,
        panY: mode === "manual" ? (0.5 - centerY) * metrics.drawHeight : 0,
      };
      const current = effectiveView(tab.viewState);
      const wanted = effectiveView(next);
      if (
        current.mode === wanted.mode &&
        Math.abs(current.zoom - wanted.zoom) < 0.0001 &&
        Math.abs(current.panX - wanted.panX) < 0.5 &&
        Math.abs(current.panY - wanted.panY) < 0.5
      ) {
        return;
      }
      applyViewState(tab, next, { mirror: false });
    }

    function updateZoomToolbar(tab) {
      const view = tab ? effectiveView(tab.viewState) : { mode: "fit", zoom: 1 };
      const manual = view.mode === "manual";
      const press = (id, on) => {
        const button = $(id);
        if (!button) return;
        button.classList.toggle("is-active", on);
        button.setAttribute("aria-pressed", on ? "true" : "false");
      };
      press("btn-remote-view-fit", !manual);
      press("btn-remote-view-manual", manual);
      const zoomOut = $("btn-remote-zoom-out");
      const zoomIn = $("btn-remote-zoom-in");
      const reset = $("btn-remote-zoom-reset");
      if (zoomOut) zoomOut.disabled = !(manual && view.zoom > FC.MIN_ZOOM + 1e-9);
      if (zoomIn) zoomIn.disabled = !(manual && view.zoom < FC.MAX_ZOOM - 1e-9);
      if (reset) {
        reset.disabled = !manual;
        reset.textContent = Math.round(view.zoom * 100) + "%";
      }
    }

    function resetView(tab) {
      applyViewState(tab, { mode: tab.viewState.mode, zoom: 1, panX: 0, panY: 0 });
    }

    function zoomBy(step) {
      const tab = activeTab();
      if (!tab) return;
      const view = effectiveView(tab.viewState);
      if (view.mode !== "manual") return;
      const g = viewGeometry(tab);
      applyViewState(tab, FC.stateForAnchoredZoom(view, view.zoom + step, g.W / 2, g.H / 2, g.W, g.H, g.w, g.h));
    }

    function zoomAtPointer(tab, event) {
      let delta = Number(event.deltaY) || 0;
      if (event.deltaMode === 1) delta *= 16;
      else if (event.deltaMode === 2) delta *= 100;
      const view = effectiveView(tab.viewState);
      const g = viewGeometry(tab);
      const zoom = view.zoom * Math.exp(-WHEEL_ZOOM_RATE * delta);
      applyViewState(
        tab,
        FC.stateForAnchoredZoom(view, zoom, event.clientX - g.left, event.clientY - g.top, g.W, g.H, g.w, g.h)
      );
    }

    function panBy(tab, dx, dy) {
      const g = viewGeometry(tab);
      applyViewState(tab, FC.stateForPan(tab.viewState, dx, dy, g.W, g.H, g.w, g.h));
    }

    // ---- Input ----

    // A pointer in client coordinates as 0..1 of the remote frame; null on an
    // empty surface.
    function normalizeCoords(tab, clientX, clientY) {
      const rect = surfaceRect(tab);
      if (!rect) return null;
      const px = clientX - rect.left;
      const py = clientY - rect.top;
      const view = FC.normalizeViewState(tab.viewState);
      if (page.nativeVideo) {
        const nw = tab.nativeFrameWidth;
        const nh = tab.nativeFrameHeight;
        if (view.mode === "manual" && nw > 0 && nh > 0) {
          return FC.inverseViewPoint(FC.computeViewMetrics(rect.width, rect.height, nw, nh, view), px, py);
        }
        const layout = tab.videoLayout;
        if (layout && Number(layout.drawW) > 0 && Number(layout.viewportWidth) > 0 && Number(layout.viewportHeight) > 0) {
          const scaleX = rect.width / Number(layout.viewportWidth);
          const scaleY = rect.height / Number(layout.viewportHeight);
          const drawWidth = Number(layout.drawW) * scaleX;
          const drawHeight = Number(layout.drawH) * scaleY;
          if (drawWidth > 0 && drawHeight > 0) {
            return FC.clampNormalizedCoords(
              (px - Number(layout.drawX || 0) * scaleX) / drawWidth,
              (py - Number(layout.drawY || 0) * scaleY) / drawHeight
            );
          }
        }
        if (nw > 0 && nh > 0) {
          return FC.inverseViewPoint(FC.computeViewMetrics(rect.width, rect.height, nw, nh, FC.DEFAULT_VIEW), px, py);
        }
      }
      const canvas = tab.dom.canvas;
      const fw = Number(canvas.dataset.frameWidth);
      const fh = Number(canvas.dataset.frameHeight);
      if (fw > 0 && fh > 0) {
        const point = FC.inverseViewPoint(FC.computeViewMetrics(rect.width, rect.height, fw, fh, view), px, py);
        if (point) return point;
      }
      const contained = FC.normalizeContainedCoords(clientX, clientY, canvas);
      if (contained) return contained;
      const media = FC.readMediaSize(tab.dom.video) || FC.readMediaSize(canvas);
      if (media) {
        return FC.inverseViewPoint(
          FC.computeViewMetrics(rect.width, rect.height, media.width, media.height, FC.DEFAULT_VIEW),
          px,
          py
        );
      }
      return FC.clampNormalizedCoords(px / rect.width, py / rect.height);
    }

    function sendInput(tab, record) {
      if (!tab || tab.sasVisible !== false || !tabs.has(tab.id)) return;
      if (record.type === "mousemove") {
        tab.relayPendingMouseMove = record;
      } else {
        if (tab.relayPendingMouseMove) tab.relayInputQueue.push(tab.relayPendingMouseMove);
        tab.relayPendingMouseMove = null;
        tab.relayInputQueue.push(record);
      }
      pumpInput(tab);
    }

    // One sender per tab, one record at a time, in order; only mouse moves
    // are coalesced (the pending one is always the newest).
    async function pumpInput(tab) {
      if (tab.relayInputSending) return;
      tab.relayInputSending = true;
      try {
        for (;;) {
          if (tabs.get(tab.id) !== tab || tab.sasVisible !== false) {
            dropInput(tab);
            break;
          }
          let record = null;
          if (tab.relayInputQueue.length > 0) record = tab.relayInputQueue.shift();
          else if (tab.relayPendingMouseMove) {
            record = tab.relayPendingMouseMove;
            tab.relayPendingMouseMove = null;
          }
          if (!record) break;
          try {
            await call("relay_send_input", { data: encodeInputRecord(record), sessionId: tab.id });
          } catch (_) {
            // The host releases stuck input itself at teardown.
          }
        }
      } finally {
        tab.relayInputSending = false;
      }
    }

    function dropInput(tab) {
      tab.relayInputQueue = [];
      tab.relayPendingMouseMove = null;
    }

    function cancelDeferredSpace(tab) {
      const space = tab.input.space;
      if (space && space.timer !== null) clock.clearTimeout(space.timer);
      tab.input.space = null;
    }

    function endPan(tab, clientX, clientY, cancelled) {
      const pan = tab.input.pan;
      if (!pan) return;
      tab.input.pan = null;
      tab.dom.surface.classList.remove("is-panning");
      if (!cancelled && pan.button === 1 && !pan.moved) {
        const coords = normalizeCoords(tab, clientX, clientY);
        if (coords) {
          sendInput(tab, { type: "mousedown", x: coords.x, y: coords.y, button: 1 });
          sendInput(tab, { type: "mouseup", x: coords.x, y: coords.y, button: 1 });
        }
      }
      if (!cancelled) updateEdgePan(tab, clientX, clientY);
    }

    function forgetHeldInput(tab) {
      tab.input.buttons.clear();
      tab.input.keys.clear();
      cancelDeferredSpace(tab);
      endPan(tab, 0, 0, true);
    }

    function releaseButtons(tab) {
      const held = Array.from(tab.input.buttons);
      tab.input.buttons.clear();
      for (const [button, coords] of held) sendInput(tab, { type: "mouseup", x: coords.x, y: coords.y, button });
    }

    function releaseKeys(tab) {
      const space = tab.input.space;
      if (space && !space.sent) cancelDeferredSpace(tab);
      else tab.input.space = null;
      const held = Array.from(tab.input.keys.values());
      tab.input.keys.clear();
      for (const key of held) sendInput(tab, { type: "keyup", key: key.key, code: key.code });
    }

    function releaseEverything(tab) {
      endPan(tab, 0, 0, true);
      releaseButtons(tab);
      releaseKeys(tab);
      stopEdgePan(tab);
    }

    function startPan(tab, button, clientX, clientY) {
      stopEdgePan(tab);
      tab.input.pan = { button, moved: false, lastX: clientX, lastY: clientY };
      tab.dom.surface.classList.add("is-panning");
      if (tab.viewState.mode !== "manual") applyViewState(tab, { mode: "manual", zoom: 1, panX: 0, panY: 0 });
    }

    function isSpace(event) {
      return event.code === "Space" || event.key === " ";
    }

    function keyId(event) {
      return event.code || event.key || "";
    }

    function flushDeferredSpace(tab) {
      const space = tab.input.space;
      if (!space || space.sent || space.usedForPan) return;
      if (space.timer !== null) clock.clearTimeout(space.timer);
      space.timer = null;
      space.sent = true;
      tab.input.keys.set(space.id, { key: space.key, code: space.code });
      sendInput(tab, { type: "keydown", key: space.key, code: space.code });
    }

    function showSurfaceCursor(tab) {
      tab.dom.surface.style.cursor = tab.input.onResizeEdge ? tab.input.onResizeEdge : tab.remoteCursor;
    }

    function stopEdgePan(tab) {
      tab.input.edge.running = false;
      tab.input.edge.last = null;
    }

    // Tracks the pointer for edge panning; starts the loop inside an edge band.
    function updateEdgePan(tab, clientX, clientY) {
      const g = viewGeometry(tab);
      const inside = g.rect && FC.pointInsideViewport(clientX - g.left, clientY - g.top, g.W, g.H);
      if (tab.viewState.mode !== "manual" || tab.input.pan || !inside) {
        stopEdgePan(tab);
        return;
      }
      const edge = tab.input.edge;
      edge.x = clientX;
      edge.y = clientY;
      if (edge.running) return;
      edge.running = true;
      edge.last = null;
      raf((time) => edgePanTick(tab, time));
    }

    function edgePanTick(tab, time) {
      const edge = tab.input.edge;
      if (!edge.running || !isActive(tab) || tab.input.pan || tab.viewState.mode !== "manual") {
        stopEdgePan(tab);
        return;
      }
      const now = Number.isFinite(time) ? time : clock.now();
      const elapsed = edge.last === null ? 1000 / 60 : now - edge.last;
      edge.last = now;
      const g = viewGeometry(tab);
      const metrics = FC.computeViewMetrics(g.W, g.H, g.w, g.h, tab.viewState);
      if (!metrics) {
        stopEdgePan(tab);
        return;
      }
      const dx = metrics.maxPanX > 0 ? FC.edgePanDelta(edge.x - g.left, g.W, elapsed) : 0;
      const dy = metrics.maxPanY > 0 ? FC.edgePanDelta(edge.y - g.top, g.H, elapsed) : 0;
      const before = tab.viewState;
      const next = FC.stateForPan(before, dx, dy, g.W, g.H, g.w, g.h);
      if (next.panX === before.panX && next.panY === before.panY) {
        stopEdgePan(tab);
        return;
      }
      applyViewState(tab, next);
      const coords = normalizeCoords(tab, edge.x, edge.y);
      if (coords) sendInput(tab, { type: "mousemove", x: coords.x, y: coords.y, button: 0 });
      raf((t2) => edgePanTick(tab, t2));
    }

    function attachInput(tab) {
      const surface = tab.dom.surface;
      const st = tab.input;
      const handlers = [];
      const on = (target, name, handler, options) => {
        target.addEventListener(name, handler, options);
        handlers.push(() => target.removeEventListener(name, handler, options));
      };

      on(surface, "pointerdown", (event) => {
        if (!isActive(tab)) return;
        if (event.button === 0 && resizeEdgeAt(event.clientX, event.clientY)) return;
        try {
          surface.setPointerCapture(event.pointerId);
        } catch (_) {
          // Not every pointer can be captured.
        }
      });

      on(surface, "mousemove", (event) => {
        if (!isActive(tab)) return;
        if (st.pan) {
          const dx = event.clientX - st.pan.lastX;
          const dy = event.clientY - st.pan.lastY;
          st.pan.lastX = event.clientX;
          st.pan.lastY = event.clientY;
          if (dx || dy) {
            st.pan.moved = true;
            panBy(tab, dx, dy);
          }
          return;
        }
        const edge = resizeEdgeAt(event.clientX, event.clientY);
        const edgeCursor = edge ? RESIZE_CURSORS[edge] : false;
        if (edgeCursor !== st.onResizeEdge) {
          st.onResizeEdge = edgeCursor;
          showSurfaceCursor(tab);
        }
        if (edge) return;
        const coords = normalizeCoords(tab, event.clientX, event.clientY);
        if (!coords) return;
        for (const button of st.buttons.keys()) st.buttons.set(button, coords);
        sendInput(tab, { type: "mousemove", x: coords.x, y: coords.y, button: event.button });
      });

      on(surface, "mousedown", (event) => {
        if (!isActive(tab)) return;
        const button = event.button;
        if (!(button >= 0 && button <= 4)) return;
        if (button === 3 || button === 4) event.preventDefault();
        const spaceDeferred = st.space && !st.space.sent && !st.space.usedForPan;
        if (button === 1 || (button === 0 && spaceDeferred)) {
          event.preventDefault();
          if (button === 0) {
            st.space.usedForPan = true;
            if (st.space.timer !== null) clock.clearTimeout(st.space.timer);
            st.space.timer = null;
          }
          startPan(tab, button, event.clientX, event.clientY);
          return;
        }
        if (button === 0) {
          const edge = resizeEdgeAt(event.clientX, event.clientY);
          if (edge) {
            event.preventDefault();
            startResizeDrag(edge);
            return;
          }
        }
        focusSurface(tab);
        const coords = normalizeCoords(tab, event.clientX, event.clientY);
        if (!coords) return;
        st.buttons.set(button, coords);
        sendInput(tab, { type: "mousedown", x: coords.x, y: coords.y, button });
      });

      const onUp = (event) => {
        if (st.pan && st.pan.button === event.button) {
          endPan(tab, event.clientX, event.clientY, false);
          return;
        }
        if (!st.buttons.has(event.button)) return;
        const coords = normalizeCoords(tab, event.clientX, event.clientY) || st.buttons.get(event.button);
        st.buttons.delete(event.button);
        sendInput(tab, { type: "mouseup", x: coords.x, y: coords.y, button: event.button });
      };
      on(surface, "mouseup", onUp);
      on(surface, "pointerup", onUp);

      const onCancel = () => {
        endPan(tab, 0, 0, true);
        releaseButtons(tab);
      };
      on(surface, "pointercancel", onCancel);
      on(surface, "lostpointercapture", onCancel);

      on(surface, "pointerenter", () => hideToolbarTooltips());
      on(surface, "contextmenu", (event) => event.preventDefault());
      on(surface, "auxclick", (event) => event.preventDefault());

      on(
        surface,
        "wheel",
        (event) => {
          event.preventDefault();
          if (!isActive(tab)) return;
          if (event.ctrlKey || event.metaKey) {
            zoomAtPointer(tab, event);
            return;
          }
          const deltas = Scroll.wheelDeltasForWire(event);
          sendInput(tab, { type: "wheel", delta_x: -deltas.delta_x, delta_y: -deltas.delta_y });
        },
        { passive: false }
      );

      on(surface, "keydown", (event) => {
        if (!isActive(tab) || tab.sasVisible !== false) return;
        if (isSpace(event)) {
          event.preventDefault();
          if (st.space) {
            if (st.space.sent && event.repeat) sendInput(tab, { type: "keydown", key: event.key, code: event.code });
            return;
          }
          st.space = {
            id: keyId(event),
            key: event.key,
            code: event.code,
            sent: false,
            usedForPan: false,
            timer: clock.setTimeout(() => flushDeferredSpace(tab), limits.SPACE_DEFER_MS),
          };
          return;
        }
        flushDeferredSpace(tab);
        if (event.key === "Tab") event.preventDefault();
        st.keys.set(keyId(event), { key: event.key, code: event.code });
        sendInput(tab, { type: "keydown", key: event.key, code: event.code });
      });

      on(surface, "keyup", (event) => {
        if (!isActive(tab) || tab.sasVisible !== false) return;
        if (isSpace(event)) {
          event.preventDefault();
          const space = st.space;
          st.space = null;
          if (space && space.timer !== null) clock.clearTimeout(space.timer);
          if (space && space.usedForPan) return;
          if (space && !space.sent) {
            sendInput(tab, { type: "keydown", key: event.key, code: event.code });
            sendInput(tab, { type: "keyup", key: event.key, code: event.code });
            return;
          }
          st.keys.delete(keyId(event));
          sendInput(tab, { type: "keyup", key: event.key, code: event.code });
          return;
        }
        st.keys.delete(keyId(event));
        sendInput(tab, { type: "keyup", key: event.key, code: event.code });
      });

      on(surface, "blur", () => releaseKeys(tab));

      tab.controlAttached = true;
      tab.releaseControlInput = () => {
        for (const remove of handlers.splice(0)) remove();
        tab.controlAttached = false;
      };
    }

    function sendChord(preset) {
      const codes = Object.prototype.hasOwnProperty.call(CHORDS, preset) ? CHORDS[preset] : null;
      const tab = activeTab();
      if (!codes || !tab) return;
      sendInput(tab, { type: "chord", codes: codes.slice() });
      showToast("Sent to the remote computer");
    }

    // ---- Tooltips ----

    function hideToolbarTooltips() {
      const toolbar = $("remote-desktop-toolbar");
      if (!toolbar || page.tooltipsHidden) return;
      page.tooltipsHidden = true;
      for (const node of toolbar.querySelectorAll("[title]")) {
        node.setAttribute("data-kavlud-tooltip-title", node.getAttribute("title"));
        node.removeAttribute("title");
      }
    }

    function restoreToolbarTooltips() {
      const toolbar = $("remote-desktop-toolbar");
      if (!toolbar || !page.tooltipsHidden) return;
      page.tooltipsHidden = false;
      for (const node of toolbar.querySelectorAll("[data-kavlud-tooltip-title]")) {
        node.setAttribute("title", node.getAttribute("data-kavlud-tooltip-title"));
        node.removeAttribute("data-kavlud-tooltip-title");
      }
    }

    // ---- Display selection ----

    function storage() {
      try {
        return win.localStorage || null;
      } catch (_) {
        return null;
      }
    }

    // The saved choices as a map without a prototype, so no device id can
    // reach an object's built-in members.
    function readChoices() {
      const out = Object.create(null);
      try {
        const store = storage();
        const raw = store ? store.getItem(STORAGE_KEY) : null;
        const parsed = raw ? JSON.parse(raw) : null;
        if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
          for (const key of Object.keys(parsed)) out[key] = parsed[key];
        }
      } catch (_) {
        // Unreadable: no choices.
      }
      return out;
    }

    function storedChoice(target) {
      if (!target) return null;
      const value = readChoices()[target];
      return isDisplayIndex(value) ? value : null;
    }

    function offerChoice(target, index) {
      call("save_viewer_display_preference", { targetDeviceId: target, index }).catch(noop);
    }

    function storeChoice(target, index) {
      if (!target || !isDisplayIndex(index)) return;
      const all = readChoices();
      all[target] = index;
      try {
        const store = storage();
        if (store) store.setItem(STORAGE_KEY, JSON.stringify(all));
      } catch (_) {
        // The back end's copy below still holds it.
      }
      offerChoice(target, index);
    }

    function offerStoredChoices() {
      const all = readChoices();
      for (const target of Object.keys(all)) if (isDisplayIndex(all[target])) offerChoice(target, all[target]);
    }

    function markDisplayPreferenceApplied(tab) {
      if (tab.displayPreferenceApplied) return;
      tab.displayPreferenceApplied = true;
      tab.displaySelectPending = false;
      if (storedChoice(tab.targetDeviceId) === null) {
        call("set_viewer_display_preference", { index: null, sessionId: tab.id }).catch(noop);
      }
      FC.redrawLastFrame(tab.dom.canvas);
    }

    function applySavedDisplayEarly(tab) {
      if (tab.displayPreferenceApplied || !tab.targetDeviceId) return;
      const stored = storedChoice(tab.targetDeviceId);
      if (stored === null) {
        markDisplayPreferenceApplied(tab);
        return;
      }
      tab.activeDisplayIndex = stored;
      if (isActive(tab)) renderDisplayButtons();
    }

    function applySavedDisplayForTab(tab) {
      if (!tab.targetDeviceId || tab.displaySelectPending || !tab.hasActiveDisplay) return;
      if (tab.displayPreferenceApplied) {
        if (tab.hostDisplayIndex !== null) tab.activeDisplayIndex = tab.hostDisplayIndex;
        return;
      }
      const stored = storedChoice(tab.targetDeviceId);
      if (stored === null) {
        markDisplayPreferenceApplied(tab);
        return;
      }
      const listed = tab.availableDisplays.find((d) => d.index === stored && d.width > 0 && d.height > 0);
      if (!listed) return;
      const hostShows = tab.hostDisplayIndex !== null ? tab.hostDisplayIndex : tab.activeDisplayIndex;
      if (stored === hostShows) {
        tab.activeDisplayIndex = stored;
        markDisplayPreferenceApplied(tab);
        return;
      }
      tab.activeDisplayIndex = stored;
      selectDisplay(stored, true, tab.id);
    }

    function applyDisplayEvent(payload) {
      const parsed = parseDisplayEvent(payload);
      if (!parsed) return;
      const tab = tabFor(parsed.sessionId);
      if (tab) applyDisplayList(tab, parsed.message);
    }

    function applyDisplayList(tab, message) {
      const displays = normalizeDisplays(message.displays);
      tab.availableDisplays = displays;
      const hostActive = finiteNumber(message.active) !== null ? message.active : 0;
      const locked = message.screen_locked === true;
      const activeDisplay = displays.find((d) => d.listedIndex === hostActive && d.width > 0 && d.height > 0) || null;
      tab.hasActiveDisplay = activeDisplay !== null;

      let floor = null;
      if (Number.isInteger(message.frame_sequence_floor)) floor = message.frame_sequence_floor;
      else if (tab.hostDisplayIndex === hostActive && tab.screenLocked === locked) floor = tab.frameSequenceFloor;

      const key = JSON.stringify([
        hostActive,
        locked,
        floor,
        activeDisplay ? activeDisplay.width : null,
        activeDisplay ? activeDisplay.height : null,
        activeDisplay ? activeDisplay.originX : null,
        activeDisplay ? activeDisplay.originY : null,
      ]);
      const firstList = tab.displayStateKey === null;
      if (key !== tab.displayStateKey) {
        tab.displayRevision += 1;
        const keepsPicture = firstList && tab.pictureState === "showing" && !tab.reconnectWaiting;
        if (!keepsPicture) waitForPicture(tab, "display_state_changed");
      }
      tab.displayStateKey = key;
      tab.hostDisplayIndex = hostActive;
      tab.screenLocked = locked;
      tab.frameSequenceFloor = floor;

      const shownBefore = tab.activeDisplayIndex;
      if (tab.displayPreferenceApplied && hostActive !== shownBefore) resetView(tab);

      const stored = storedChoice(tab.targetDeviceId);
      let wanted = null;
      if (!tab.displayPreferenceApplied) wanted = stored;
      else if (tab.displaySelectPending) wanted = shownBefore;

      if (activeDisplay && (wanted === null || wanted === hostActive)) {
        tab.displaySelectPending = false;
        tab.activeDisplayIndex = hostActive;
        if (tab.displayPreferenceApplied && stored !== hostActive) storeChoice(tab.targetDeviceId, hostActive);
        markDisplayPreferenceApplied(tab);
      } else {
        tab.activeDisplayIndex = wanted !== null ? wanted : hostActive;
        tab.pictureState = "waiting";
        setPictureOverlay(tab, true, "display_selection");
      }
      applySavedDisplayForTab(tab);
      if (isActive(tab)) renderDisplayButtons();
    }

    function monitorIcon() {
      const svg = doc.createElementNS(SVG_NS, "svg");
      svg.setAttribute("viewBox", "0 0 24 24");
      svg.setAttribute("width", "16");
      svg.setAttribute("height", "16");
      svg.setAttribute("fill", "none");
      svg.setAttribute("stroke", "currentColor");
      svg.setAttribute("stroke-width", "1.8");
      svg.setAttribute("stroke-linecap", "round");
      svg.setAttribute("stroke-linejoin", "round");
      svg.setAttribute("aria-hidden", "true");
      const screenRect = doc.createElementNS(SVG_NS, "rect");
      for (const [k, v] of [["x", "3"], ["y", "4"], ["width", "18"], ["height", "12"], ["rx", "1.5"]]) screenRect.setAttribute(k, v);
      const stand = doc.createElementNS(SVG_NS, "path");
      stand.setAttribute("d", "M9 20h6M12 16v4");
      svg.append(screenRect, stand);
      return svg;
    }

    function renderDisplayButtons() {
      const group = $("remote-display-buttons");
      if (!group) return;
      group.textContent = "";
      const tab = activeTab();
      const list = tab ? tab.availableDisplays.slice().sort((a, b) => a.index - b.index) : [];
      const shown = tab ? tab.activeDisplayIndex : null;
      if (list.length === 0 || (list.length === 1 && list[0].index === shown)) {
        group.hidden = true;
        return;
      }
      group.hidden = false;
      for (const display of list) {
        const button = element("button", "remote-action-btn remote-display-btn");
        button.type = "button";
        const title = displayTitle(display);
        button.title = title;
        button.setAttribute("aria-label", title);
        const number = element("span", "remote-display-number");
        number.textContent = String(display.index + 1);
        button.append(monitorIcon(), number);
        const on = display.index === shown;
        button.classList.toggle("is-active", on);
        button.setAttribute("aria-pressed", on ? "true" : "false");
        button.addEventListener("click", () => selectDisplay(display.index, false, tab.id));
        group.append(button);
      }
    }

    // A retry carries the sequence of its first attempt and gives up once a
    // newer select of the tab has started, so it cannot undo the user's later pick.
    async function selectDisplay(index, silent, sessionId, attempt, sequence) {
      const tab = tabFor(sessionId || page.activeTabId);
      if (!tab || !isDisplayIndex(index)) return;
      const round = attempt || 0;
      if (round === 0) tab.displaySelectSequence += 1;
      else if (sequence !== tab.displaySelectSequence) return;
      const current = tab.displaySelectSequence;
      if (round === 0 && index !== tab.activeDisplayIndex) resetView(tab);
      tab.displaySelectPending = true;
      tab.activeDisplayIndex = index;
      if (isActive(tab)) renderDisplayButtons();
      try {
        await call("relay_send_display_select", { index, sessionId: tab.id });
        storeChoice(tab.targetDeviceId, index);
        Decoder.resetCanvas(tab.dom.canvas);
        applyViewState(tab, tab.viewState);
        page.keyframeAt = -Infinity;
        requestKeyframe(tab);
        call("relay_request_display_list", { sessionId: tab.id }).catch(noop);
        scheduleBoundsSync();
        if (isActive(tab)) focusSurface(tab);
        if (!silent) {
          const display = tab.availableDisplays.find((d) => d.index === index);
          showToast("Switched to " + (display ? display.label : "Display " + (index + 1)));
        }
      } catch (error) {
        if (tabs.get(tab.id) !== tab || tab.displaySelectSequence !== current) return;
        if (round < limits.SELECT_RETRY_MS.length) {
          clock.setTimeout(() => selectDisplay(index, silent, tab.id, round + 1, current), limits.SELECT_RETRY_MS[round]);
          return;
        }
        tab.displaySelectPending = false;
        if (!silent) showToast(errorText(error) || "Could not switch display");
      }
    }

    // ---- The page's own video ----

    function requestKeyframe(tab) {
      const now = clock.now();
      if (now - page.keyframeAt < limits.KEYFRAME_THROTTLE_MS) return;
      page.keyframeAt = now;
      call("relay_request_keyframe", tab ? { sessionId: tab.id } : {}).catch(noop);
    }

    function startJpegFallback(tab) {
      if (page.jpegFallbackStarted) return;
      page.jpegFallbackStarted = true;
      call("set_linux_webview_vp9_enabled", { enabled: false })
        .catch(noop)
        .then(() => call("relay_request_keyframe", tab ? { sessionId: tab.id } : {}).catch(noop));
    }

    function acknowledge(tab, frameId) {
      if (tab && frameId !== null) call("linux_relay_frame_presented", { sessionId: tab.id, frameId }).catch(noop);
    }

    function paintsBlocked(tab) {
      return !tab.displayPreferenceApplied && (storedChoice(tab.targetDeviceId) !== null || !tab.targetDeviceId);
    }

    function showFrame(tab, source, bytes, frameId) {
      if (!tab) return;
      const kind = isJpegBytes(bytes) ? "jpeg" : Decoder.isRelayVideoPacket(bytes) ? "video" : null;
      if (paintsBlocked(tab) || (source === "relay" && page.nativeVideo) || !kind) {
        acknowledge(tab, frameId);
        return;
      }
      markTabActive(tab);
      tab.dom.video.hidden = true;
      tab.dom.canvas.hidden = false;
      if (kind === "video") {
        const waiting = tab.frameQueue.filter((item) => item.kind === "video").length;
        if (waiting >= 2) {
          for (const item of tab.frameQueue) acknowledge(tab, item.frameId);
          tab.frameQueue = [];
          Decoder.resetCanvas(tab.dom.canvas);
          startJpegFallback(tab);
          requestKeyframe(tab);
          // A decoder closed with work in flight never reports back.
          tab.paintGeneration += 1;
          tab.framePainting = false;
          if (!Decoder.isFullRefreshPacket(bytes)) {
            acknowledge(tab, frameId);
            return;
          }
        }
        tab.frameQueue.push({ kind, bytes, frameId });
      } else {
        for (const item of tab.frameQueue) acknowledge(tab, item.frameId);
        tab.frameQueue = [{ kind, bytes, frameId }];
      }
      if (!tab.framePainting) paintNextFrame(tab);
    }

    function finishFramePaint(tab, generation) {
      if (tab.paintGeneration !== generation) return;
      tab.framePainting = false;
      if (tab.frameQueue.length > 0 && tabs.get(tab.id) === tab) paintNextFrame(tab);
    }

    function paintNextFrame(tab) {
      const item = tab.frameQueue.shift();
      if (!item) return;
      tab.framePainting = true;
      const generation = tab.paintGeneration;
      const canvas = tab.dom.canvas;
      if (item.kind === "video") {
        tab.lastFrameBytes = item.bytes.slice();
        let finished = false;
        const finish = () => {
          if (finished) return false;
          finished = true;
          acknowledge(tab, item.frameId);
          finishFramePaint(tab, generation);
          return true;
        };
        const started = Decoder.decodeRelayVideo(item.bytes, canvas, {
          onDrawn: () => {
            if (finish()) probePicture(tab);
          },
          onError: () => {
            if (tab.paintGeneration === generation) {
              tab.frameQueue = [];
              tab.framePainting = false;
            }
            startJpegFallback(tab);
            requestKeyframe(tab);
            finish();
          },
          onNeedKeyframe: () => requestKeyframe(tab),
        });
        if (!started) finish();
        return;
      }
      paintJpeg(tab, item, generation);
    }

    async function paintJpeg(tab, item, generation) {
      const canvas = tab.dom.canvas;
      try {
        if (typeof win.createImageBitmap !== "function" || typeof win.Blob !== "function") {
          throw new Error("Image decoding unavailable");
        }
        const bitmap = await win.createImageBitmap(new win.Blob([item.bytes], { type: "image/jpeg" }));
        if (tabs.get(tab.id) !== tab || tab.paintGeneration !== generation) {
          if (typeof bitmap.close === "function") bitmap.close();
        } else if (FC.drawBitmapContained(canvas, bitmap)) {
          probePicture(tab);
        } else {
          retryHiddenDraw(tab, generation);
        }
      } catch (_) {
        if (tab.paintGeneration === generation) tab.framePainting = false;
        requestKeyframe(tab);
      } finally {
        acknowledge(tab, item.frameId);
        finishFramePaint(tab, generation);
      }
    }

    // A picture that could not be drawn (a hidden panel has no size) is drawn
    // again on the next animation frames, but only while its panel is active.
    function retryHiddenDraw(tab, generation) {
      raf(() => {
        if (tabs.get(tab.id) !== tab || tab.paintGeneration !== generation) return;
        if (!tab.dom.wrap.classList.contains("is-active")) return;
        if (FC.redrawLastFrame(tab.dom.canvas)) probePicture(tab);
        else retryHiddenDraw(tab, generation);
      });
    }

    function probePicture(tab) {
      if (page.nativeVideo || !isActive(tab)) return;
      const canvas = tab.dom.canvas;
      if (canvas.hidden || !FC.hasPresentation(canvas)) return;
      let black = true;
      if (canvas.width > 1 || canvas.height > 1) {
        if (!probeCanvas) {
          probeCanvas = doc.createElement("canvas");
          probeCanvas.width = PROBE_SIZE;
          probeCanvas.height = PROBE_SIZE;
        }
        const context = probeCanvas.getContext("2d", { willReadFrequently: true });
        if (!context) return;
        context.clearRect(0, 0, PROBE_SIZE, PROBE_SIZE);
        context.drawImage(canvas, 0, 0, PROBE_SIZE, PROBE_SIZE);
        const data = context.getImageData(0, 0, PROBE_SIZE, PROBE_SIZE).data;
        let nonBlack = 0;
        let bright = 0;
        let lumaSum = 0;
        let lumaSquaredSum = 0;
        const total = PROBE_SIZE * PROBE_SIZE;
        for (let i = 0; i < total; i++) {
          const r = data[i * 4];
          const g = data[i * 4 + 1];
          const b = data[i * 4 + 2];
          const max = Math.max(r, g, b);
          if (max > 20) nonBlack += 1;
          if (max > 140) bright += 1;
          const luma = (299 * r + 587 * g + 114 * b) / 1000;
          lumaSum += luma;
          lumaSquaredSum += luma * luma;
        }
        black = FC.isBlackFrameBySamples(total, nonBlack, bright, lumaSum, tab.screenLocked, lumaSquaredSum);
      }
      applyPictureState(tab, black);
    }

    function onFrameEvent(name, payload) {
      const body = payload && typeof payload === "object" && !Array.isArray(payload) ? payload : {};
      const bytes = extractFrameBytes(payload);
      if (!bytes || bytes.length < 4) return;
      let tab;
      let source;
      if (name === "relay-video-chunk") {
        tab = activeTab();
        if (!tab || (tab.mode !== "relay" && tab.mode !== "p2p")) return;
        source = tab.mode;
      } else {
        const id = trimmed(body.sessionId !== undefined ? body.sessionId : body.session_id);
        tab = id ? tabFor(id) : activeTab();
        if (!tab && id) {
          const frameId = validFrameId(body.frameId);
          if (frameId !== null) call("linux_relay_frame_presented", { sessionId: id, frameId }).catch(noop);
          return;
        }
        source = name === "remote-tab-relay-frame" && tab ? tab.mode : "p2p";
      }
      showFrame(tab, source, bytes, validFrameId(body.frameId));
    }

    // ---- Screen mode ----

    function closeMenus() {
      const menu = $("menu-remote-special");
      const button = $("btn-remote-special");
      if (menu) menu.hidden = true;
      if (button) button.setAttribute("aria-expanded", "false");
      page.menuOpen = false;
    }

    function applyScreenChrome(on) {
      dismissToast();
      if (doc.body) doc.body.classList.toggle("is-remote-screen", on);
      const button = $("btn-remote-screen");
      if (button) {
        button.setAttribute("aria-pressed", on ? "true" : "false");
        button.classList.toggle("is-active", on);
      }
      closeMenus();
      const tab = activeTab();
      if (tab) applyViewState(tab, tab.viewState);
      scheduleBoundsSync();
    }

    function nextAnimationFrame() {
      return new Promise((resolve) => raf(() => resolve()));
    }

    async function reconcileScreenMode() {
      if (screen.changing) return;
      while (screen.desired !== screen.active) {
        const target = screen.desired;
        const previous = screen.active;
        screen.changing = true;
        applyScreenChrome(target);
        try {
          await call("set_remote_screen_mode", { enabled: target });
          screen.active = target;
          await nextAnimationFrame();
          const tab = activeTab();
          if (tab) applyViewState(tab, tab.viewState);
          syncNativeVideoBounds();
          if (target) showToast("Press F11 or Fn + F11 to return", "screen-hint");
        } catch (error) {
          screen.active = previous;
          screen.desired = previous;
          applyScreenChrome(previous);
          showToast(errorText(error) || "Could not change screen mode");
        } finally {
          screen.changing = false;
        }
      }
    }

    function setScreenMode(on) {
      screen.desired = on;
      reconcileScreenMode();
    }

    // The window left full screen by other means: only the page follows.
    function leaveScreenModeInPage() {
      const was = screen.active || screen.desired;
      screen.active = false;
      screen.desired = false;
      if (was || (doc.body && doc.body.classList.contains("is-remote-screen"))) applyScreenChrome(false);
    }

    function scheduleFullscreenCheck() {
      if (!(screen.active || screen.desired)) return;
      if (timers.fullscreen !== null) clock.clearTimeout(timers.fullscreen);
      timers.fullscreen = clock.setTimeout(async () => {
        timers.fullscreen = null;
        if (screen.changing) {
          scheduleFullscreenCheck();
          return;
        }
        if (!screen.active) return;
        const current = currentWindow();
        if (!current || typeof current.isFullscreen !== "function") return;
        let full;
        try {
          full = await current.isFullscreen();
        } catch (_) {
          return;
        }
        if (full === false && screen.active && !screen.changing) leaveScreenModeInPage();
      }, limits.FULLSCREEN_CHECK_MS);
    }

    function isF11(event) {
      return event.key === "F11" || event.code === "F11";
    }

    // ---- Toasts ----

    function domToast() {
      let node = doc.querySelector(".remote-desktop-toast");
      if (!node && doc.body) {
        node = element("div", "remote-desktop-toast");
        node.setAttribute("role", "status");
        doc.body.append(node);
      }
      return node;
    }

    function hideDomToast() {
      if (toast.domTimer !== null) clock.clearTimeout(toast.domTimer);
      toast.domTimer = null;
      const node = doc.querySelector(".remote-desktop-toast");
      if (node) node.classList.remove("is-visible", "is-screen-hint");
    }

    function showDomToast(text, hint, ms) {
      const node = domToast();
      if (!node) return;
      node.textContent = text;
      node.classList.toggle("is-screen-hint", hint);
      node.classList.add("is-visible");
      if (toast.domTimer !== null) clock.clearTimeout(toast.domTimer);
      toast.domTimer = clock.setTimeout(hideDomToast, ms);
    }

    function presentToast() {
      const generation = toast.generation;
      const remaining = toast.firstDeadline - clock.now();
      if (!toast.message || remaining <= 0) {
        dismissToast();
        return;
      }
      const text = translateError(toast.message);
      const hint = toast.variant === "screen-hint";
      if (toast.timer !== null) clock.clearTimeout(toast.timer);
      toast.timer = clock.setTimeout(() => {
        if (toast.generation === generation) dismissToast();
      }, remaining);
      hideDomToast();
      call("set_remote_toast", { message: text, screenHint: hint }).catch(() => {
        if (toast.generation !== generation) return;
        const left = toast.firstDeadline - clock.now();
        if (left > 0) showDomToast(text, hint, left);
      });
    }

    function showToast(message, variant) {
      if (!message) return;
      toast.generation += 1;
      toast.message = String(message);
      toast.variant = variant || null;
      toast.firstDeadline = clock.now() + limits.TOAST_MS;
      presentToast();
    }

    function dismissToast() {
      const hadToast = toast.message !== null;
      toast.generation += 1;
      toast.message = null;
      if (toast.timer !== null) clock.clearTimeout(toast.timer);
      toast.timer = null;
      hideDomToast();
      if (hadToast) call("set_remote_toast", { message: null, screenHint: false }).catch(noop);
    }

    // ---- Tool bar actions ----

    async function takeScreenshot() {
      try {
        let path;
        if (page.nativeVideo) {
          path = await call("capture_native_screenshot");
        } else {
          const tab = activeTab();
          const canvas = tab ? tab.dom.canvas : null;
          if (!canvas || canvas.hidden) {
            showToast("No image is available for a screenshot");
            return;
          }
          const blob = await new Promise((resolve) => {
            try {
              canvas.toBlob(resolve, "image/png");
            } catch (_) {
              resolve(null);
            }
          });
          if (!blob) {
            showToast("Could not create a screenshot");
            return;
          }
          const bytes = new Uint8Array(await blob.arrayBuffer());
          path = await call("save_screenshot_png", { data: Array.from(bytes) });
        }
        showToast("Screenshot saved: " + path);
      } catch (error) {
        showToast(errorText(error) || "Could not save the screenshot");
      }
    }

    async function openFiles() {
      const tab = activeTab();
      if (!tab) return;
      try {
        await call("open_file_transfer_window", { sessionId: tab.id });
      } catch (error) {
        showToast(errorText(error) || "Could not open file transfer");
      }
    }

    function placeChordMenu() {
      const menu = $("menu-remote-special");
      const button = $("btn-remote-special");
      if (!menu || !button) return null;
      const anchor = button.getBoundingClientRect();
      menu.style.position = "fixed";
      menu.style.zIndex = "1000";
      menu.style.top = Math.round(anchor.bottom + 4) + "px";
      menu.style.left = Math.max(0, Math.round(anchor.right - menu.offsetWidth)) + "px";
      return menu;
    }

    function measureChordMenu() {
      const menu = $("menu-remote-special");
      if (!menu) return { x: 0, y: 0, right: 0 };
      menu.style.visibility = "hidden";
      menu.hidden = false;
      placeChordMenu();
      const rect = menu.getBoundingClientRect();
      menu.hidden = true;
      menu.style.visibility = "";
      return { x: Math.round(rect.left), y: Math.round(rect.top), right: Math.round(rect.right) };
    }

    function chromeOffset() {
      const strip = rectOf($("remote-tabs"));
      if (strip) return Math.max(1, Math.round(strip.height));
      const toolbar = rectOf($("remote-desktop-toolbar"));
      if (toolbar) return Math.max(1, Math.round(toolbar.height));
      return DEFAULT_CHROME_OFFSET;
    }

    function openChordMenu() {
      const menu = placeChordMenu();
      if (!menu) return;
      menu.hidden = false;
      placeChordMenu();
      const button = $("btn-remote-special");
      if (button) button.setAttribute("aria-expanded", "true");
      page.menuOpen = true;
    }

    async function onSpecialKeys() {
      if (page.menuOpen) {
        closeMenus();
        return;
      }
      if (page.nativeVideo) {
        const rect = measureChordMenu();
        try {
          const shown = await call("show_remote_chord_menu", {
            x: rect.x,
            y: rect.y,
            right: rect.right,
            chromeOffset: chromeOffset(),
          });
          if (shown === true) {
            showToast("Sent to the remote computer");
            return;
          }
        } catch (_) {
          // The page's own menu below.
        }
      }
      openChordMenu();
    }

    function newConnection() {
      call("focus_main_window").catch(() => emitApp("remote-view-new-tab", {}));
    }

    function setUpToolbar() {
      const bind = (id, handler) => {
        const node = $(id);
        if (node) node.addEventListener("click", handler);
      };
      bind("btn-remote-tab-add", newConnection);
      bind("btn-remote-screen", () => setScreenMode(true));
      bind("btn-remote-view-fit", () => {
        const tab = activeTab();
        if (tab) applyViewState(tab, { mode: "fit", zoom: 1, panX: 0, panY: 0 });
      });
      bind("btn-remote-view-manual", () => {
        const tab = activeTab();
        if (tab) applyViewState(tab, Object.assign({}, effectiveView(tab.viewState), { mode: "manual" }));
      });
      bind("btn-remote-zoom-out", () => zoomBy(-ZOOM_STEP));
      bind("btn-remote-zoom-in", () => zoomBy(ZOOM_STEP));
      bind("btn-remote-zoom-reset", () => {
        const tab = activeTab();
        if (tab) resetView(tab);
      });
      bind("btn-remote-screenshot", takeScreenshot);
      bind("btn-remote-files", openFiles);
      bind("btn-remote-special", onSpecialKeys);
      bind("btn-remote-disconnect", disconnect);
      const menu = $("menu-remote-special");
      if (menu) {
        menu.addEventListener("click", (event) => {
          const item = event.target && event.target.closest ? event.target.closest("[data-chord]") : null;
          if (!item) return;
          closeMenus();
          sendChord(item.getAttribute("data-chord"));
        });
      }
      const toolbar = $("remote-desktop-toolbar");
      if (toolbar) toolbar.addEventListener("pointerenter", restoreToolbarTooltips);
      updateZoomToolbar(null);
    }

    // ---- Withdraw and close ----

    function beginWithdraw() {
      dismissToast();
      for (const node of [doc.documentElement, doc.body]) if (node) node.classList.add("remote-view-withdrawing");
      closeMenus();
    }

    function resumePresentation() {
      for (const node of [doc.documentElement, doc.body]) if (node) node.classList.remove("remote-view-withdrawing");
      page.ipcSuspended = false;
    }

    function prepareClose() {
      beginWithdraw();
      page.ipcSuspended = true;
      leaveScreenModeInPage();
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
      const opened = openTab(options);
      checkNativeVideoMode();
      return opened;
    }

    // ---- Events ----

    function sessionIdOf(payload) {
      if (!payload || typeof payload !== "object") return "";
      return trimmed(payload.sessionId !== undefined ? payload.sessionId : payload.session_id);
    }

    function framedTabs() {
      const tab = activeTab();
      return tab ? [tab] : Array.from(tabs.values());
    }

    function subscribe() {
      listen("remote-view-tab-open", (p) => {
        openTab(p);
        checkNativeVideoMode();
      });
      listen("remote-view-tab-activate", (p) => activateTab(sessionIdOf(p)));
      listen("remote-view-tab-close", (p) => removeTab(sessionIdOf(p)));
      listen("remote-view-tabs-reset", () => removeAllTabs());
      listen("remote-view-session-status", (p) => {
        const tab = tabFor(sessionIdOf(p));
        if (!tab || !p) return;
        if (p.status === "reconnecting") {
          tab.reconnectWaiting = true;
          waitForPicture(tab, "transport_reconnecting");
        } else if ((p.status === "active" || p.status === "connected") && tab.reconnectWaiting) {
          tab.reconnectWaiting = false;
          markNativePictureStarted(tab, false);
        }
      });
      listen("remote-view-ready", () => {
        page.ipcSuspended = false;
        checkNativeVideoMode();
      });
      listen("remote-view-closing", () => prepareClose());
      listen("remote-video-resync", () => {
        readMaximized();
        syncNativeVideoBounds();
      });
      listen("remote-view-maximize-changed", (p) => {
        const maximized = Boolean(p && p.maximized === true);
        if (maximized === page.maximized) return;
        page.maximized = maximized;
        syncNativeVideoBounds();
      });
      listen("remote-view-exit-screen", () => setScreenMode(false));
      listen("viewer-sas-visibility", (p) => {
        const tab = tabFor(sessionIdOf(p));
        if (!tab) return;
        tab.sasVisible = p.visible === true;
        tab.sasVisibilityRevision += 1;
        setPictureOverlay(tab, tab.pictureState === "waiting", "sas_visibility");
      });
      listen("session-crypto-ready", (p) => {
        const tab = tabFor(sessionIdOf(p)) || activeTab() || tabFor(page.addressSessionId);
        if (tab) applySavedDisplayEarly(tab);
      });
      listen("relay-native-frame", (p) => {
        const body = p && typeof p === "object" ? p : {};
        const width = Number(body.width);
        const height = Number(body.height);
        const targets = framedTabs();
        for (const tab of targets) {
          if (width > 0 && height > 0) {
            tab.nativeFrameWidth = width;
            tab.nativeFrameHeight = height;
          }
          markTabActive(tab);
          applyViewState(tab, tab.viewState);
        }
        checkNativeVideoMode().then(() => syncNativeVideoBounds());
        for (const tab of targets) markNativePictureStarted(tab, body.black === true);
      });
      listen("native-frame-blackness", (p) => {
        const tab = activeTab();
        if (tab && page.nativeVideo) markNativePictureStarted(tab, Boolean(p && p.black === true));
      });
      listen("native-video-layout", (p) => storeLayout(p));
      listen("native-view-transform-changed", (p) => adoptNativeTransform(p));
      listen("native-video-focus-surface", () => focusSurface(activeTab()));
      listen("native-video-pointer-entered", () => hideToolbarTooltips());
      listen("relay-display", (p) => applyDisplayEvent(p));
      listen("relay-cursor", (p) => {
        const tab = activeTab();
        if (!tab) return;
        tab.remoteCursor = cursorForUpdate(p);
        showSurfaceCursor(tab);
      });
      for (const name of ["remote-tab-relay-frame", "relay-video-chunk", "remote-tab-p2p-frame", "remote-p2p-frame"]) {
        listen(name, (p) => onFrameEvent(name, p));
      }
      listen("remote-view-init", (p) => {
        if (!p || typeof p !== "object") return;
        openTab({ sessionId: p.sessionId, peerLabel: p.peerLabel, mode: p.mode, activate: true });
      });
    }

    function watchPage() {
      win.addEventListener("kavlud-language-changed", () => {
        refreshTitle();
        if (toast.message) presentToast();
      });
      win.addEventListener("kavlud-remote-chrome-resync", () => {
        checkNativeVideoMode();
        maybeEmitRemoteReady();
      });
      win.addEventListener("resize", () => {
        scheduleBoundsSync();
        const tab = activeTab();
        if (tab) applyViewState(tab, tab.viewState);
        scheduleFullscreenCheck();
      });
      for (const id of ["remote-desktop-toolbar", "remote-panels"]) {
        const node = $(id);
        if (node) FC.observeResize(node, scheduleBoundsSync);
      }
      win.addEventListener("pagehide", prepareClose);
      win.addEventListener("beforeunload", prepareClose);
      win.addEventListener("blur", () => {
        for (const tab of tabs.values()) releaseEverything(tab);
      });
      doc.addEventListener("visibilitychange", () => {
        if (doc.visibilityState === "hidden") for (const tab of tabs.values()) releaseEverything(tab);
      });
      // F11 belongs to the screen mode while it is on; otherwise it reaches
      // the host like any other key.
      win.addEventListener(
        "keydown",
        (event) => {
          if (isF11(event) && (screen.active || screen.desired || screen.f11Held)) {
            event.preventDefault();
            event.stopPropagation();
            if (!event.repeat && !screen.f11Held) {
              screen.f11Held = true;
              setScreenMode(false);
            }
            return;
          }
          if (event.key === "Escape" && page.menuOpen) closeMenus();
        },
        true
      );
      win.addEventListener(
        "keyup",
        (event) => {
          if (!isF11(event) || !(screen.active || screen.desired || screen.f11Held)) return;
          event.preventDefault();
          event.stopPropagation();
          screen.f11Held = false;
        },
        true
      );
      doc.addEventListener("mousemove", (event) => {
        const tab = activeTab();
        if (tab) updateEdgePan(tab, event.clientX, event.clientY);
      });
      doc.addEventListener("mouseleave", () => {
        const tab = activeTab();
        if (tab) stopEdgePan(tab);
      });
      doc.addEventListener(
        "mousedown",
        (event) => {
          const tab = activeTab();
          if (tab && !tab.dom.surface.contains(event.target)) stopEdgePan(tab);
          if (page.menuOpen) {
            const menu = $("menu-remote-special");
            const button = $("btn-remote-special");
            const inside = (menu && menu.contains(event.target)) || (button && button.contains(event.target));
            if (!inside) closeMenus();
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
        openTab(Object.assign({ activate: true }, address));
      }
      subscribe();
      setUpToolbar();
      FC.setScaleMode("fit");
      call("set_remote_view_scale", { mode: "fit" }).catch(noop);
      emitApp("remote-view-preferences-ready", {});
      offerStoredChoices();
      readMaximized();
      checkNativeVideoMode();
      watchPage();
      maybeEmitRemoteReady();
      return host;
    }

    return {
      start,
      host,
      // For the tests: the page's state and a few internals.
      state: { tabs, page, screen, toast },
      normalizeCoords: (sessionId, x, y) => normalizeCoords(tabFor(sessionId), x, y),
      selectDisplay,
      showToast,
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
