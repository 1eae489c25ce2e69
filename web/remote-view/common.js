// The remote-view page's limits, names and pure helpers, which its parts share.
//
// Publishes KavludRemoteViewParts.common; node gets the same object.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const Text = Module.kit("text");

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

  const { trimmed, finiteNumber } = Text;
  const errorText = Text.messageOf;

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

  const exported = { LIMITS, UNAVAILABLE, STORAGE_KEY, DOM_PREFIX, DEFAULT_LABEL, RESIZE_EDGE_PX, MIN_RESIZABLE_PX, DEFAULT_TOOLBAR_HEIGHT, DEFAULT_CHROME_OFFSET, MAX_FRAME_BYTES, PROBE_SIZE, NOISE_CELL_PX, ZOOM_STEP, WHEEL_ZOOM_RATE, CURSOR_NAMES, CHORDS, RESIZE_CURSORS, SVG_NS, noop, loadModule, trimmed, errorText, finiteNumber, domSafeId, tabDomIds, cursorForUpdate, encodeInputRecord, formatFps, formatFrameAge, connectionText, asByteArray, extractFrameBytes, isJpegBytes, validFrameId, isDisplayIndex, parseDisplayEvent, normalizeDisplays, displayTitle, resizeDirection, computeVideoBounds, parseAddress };

  Module.publish(typeof module === "object" ? module : null, exported, (win) => {
    win.KavludRemoteViewParts = win.KavludRemoteViewParts || {};
    win.KavludRemoteViewParts.common = exported;
  });
})();
