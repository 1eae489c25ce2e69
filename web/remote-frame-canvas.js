// The picture geometry of a remote screen and the page's own painting of it.
//
// Geometry (pure): a tab's view state {mode "fit" | "manual", zoom, panX,
// panY} turns a frame of w × h source pixels into a draw rectangle inside a
// viewport of W × H CSS pixels; the inverse maps a pointer back to 0..1 of
// the frame. The remote-view page uses it for its own canvas, for the native
// view's transform and for input; the main page uses the clamp and the
// contained mapping.
//
// Presentation: a canvas keeps the last source it was given (a decoded frame
// clone or a bitmap, held without copying) so that a resize or a view change
// repaints without new video. The canvas records the rectangle it drew in its
// data attributes, which input mapping reads back.
//
// Publishes KavludFrameCanvas; in node the same object is exported.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("./kit/module.js") : window.KavludModule;

  const MIN_ZOOM = 0.5;
  const MAX_ZOOM = 4;
  // Within this distance of an edge a normalised coordinate snaps onto it,
  // so a click on the picture's border reaches the host's border pixel.
  const EDGE_SNAP = 0.004;
  const EDGE_PAN_SPEED_PX_PER_S = 640;
  const EDGE_PAN_MAX_STEP_MS = 50;
  const EDGE_PAN_MIN_INTENSITY = 0.15;
  const SCALE_MODES = ["fit", "native", "stretch"];
  const DEFAULT_VIEW = Object.freeze({ mode: "fit", zoom: 1, panX: 0, panY: 0 });

  function finiteOr(value, fallback) {
    const number = Number(value);
    return typeof value !== "boolean" && value !== null && value !== "" && Number.isFinite(number) ? number : fallback;
  }

  function clamp(value, low, high) {
    return Math.min(high, Math.max(low, value));
  }

  function clampZoom(zoom) {
    return clamp(finiteOr(zoom, 1), MIN_ZOOM, MAX_ZOOM);
  }

  function normalizeViewState(state) {
    const source = state && typeof state === "object" ? state : {};
    return {
      mode: source.mode === "manual" ? "manual" : "fit",
      zoom: clampZoom(source.zoom),
      panX: finiteOr(source.panX, 0),
      panY: finiteOr(source.panY, 0),
    };
  }

  function positive(value) {
    return typeof value === "number" && Number.isFinite(value) && value > 0;
  }

  // The draw rectangle of a w × h frame in a W × H viewport, or null when a
  // size is missing. In "fit" the zoom is 1 and the pan 0 whatever the state
  // holds; in "manual" the pan is held so the picture never leaves a gap
  // that could be closed.
  function computeViewMetrics(viewportWidth, viewportHeight, frameWidth, frameHeight, state) {
    if (![viewportWidth, viewportHeight, frameWidth, frameHeight].every(positive)) return null;
    const view = normalizeViewState(state);
    const manual = view.mode === "manual";
    const fitScale = Math.min(viewportWidth / frameWidth, viewportHeight / frameHeight);
    const zoom = manual ? view.zoom : 1;
    const drawWidth = frameWidth * fitScale * zoom;
    const drawHeight = frameHeight * fitScale * zoom;
    const maxPanX = Math.max(0, (drawWidth - viewportWidth) / 2);
    const maxPanY = Math.max(0, (drawHeight - viewportHeight) / 2);
    const panX = manual ? clamp(view.panX, -maxPanX, maxPanX) : 0;
    const panY = manual ? clamp(view.panY, -maxPanY, maxPanY) : 0;
    return {
      mode: view.mode,
      viewportWidth,
      viewportHeight,
      frameWidth,
      frameHeight,
      fitScale,
      zoom,
      drawWidth,
      drawHeight,
      maxPanX,
      maxPanY,
      panX,
      panY,
      offsetX: (viewportWidth - drawWidth) / 2 + panX,
      offsetY: (viewportHeight - drawHeight) / 2 + panY,
    };
  }

  function clampUnit(value) {
    const v = clamp(finiteOr(value, 0), 0, 1);
    if (v <= EDGE_SNAP) return 0;
    if (v >= 1 - EDGE_SNAP) return 1;
    return v;
  }

  // Accepts (x, y) or ({x, y}); answers {x, y} held within 0..1 with the
  // edges snapped.
  function clampNormalizedCoords(x, y) {
    if (x !== null && typeof x === "object") return { x: clampUnit(x.x), y: clampUnit(x.y) };
    return { x: clampUnit(x), y: clampUnit(y) };
  }

  // A viewport point (CSS pixels from the viewport's top left) as 0..1 of
  // the frame; null without metrics.
  function inverseViewPoint(metrics, px, py) {
    if (!metrics || !positive(metrics.drawWidth) || !positive(metrics.drawHeight)) return null;
    return clampNormalizedCoords((px - metrics.offsetX) / metrics.drawWidth, (py - metrics.offsetY) / metrics.drawHeight);
  }

  // Zooms to `zoom` keeping the frame point under the anchor (viewport
  // coordinates) where it is, as far as the pan limits allow.
  function stateForAnchoredZoom(state, zoom, anchorX, anchorY, viewportWidth, viewportHeight, frameWidth, frameHeight) {
    const nextZoom = clampZoom(zoom);
    const before = computeViewMetrics(viewportWidth, viewportHeight, frameWidth, frameHeight, state);
    if (!before) return { mode: "manual", zoom: nextZoom, panX: 0, panY: 0 };
    const sourceX = (anchorX - before.offsetX) / before.drawWidth;
    const sourceY = (anchorY - before.offsetY) / before.drawHeight;
    const drawn = computeViewMetrics(viewportWidth, viewportHeight, frameWidth, frameHeight, {
      mode: "manual",
      zoom: nextZoom,
    });
    const wanted = {
      mode: "manual",
      zoom: nextZoom,
      panX: anchorX - viewportWidth / 2 - (sourceX - 0.5) * drawn.drawWidth,
      panY: anchorY - viewportHeight / 2 - (sourceY - 0.5) * drawn.drawHeight,
    };
    const after = computeViewMetrics(viewportWidth, viewportHeight, frameWidth, frameHeight, wanted);
    return { mode: "manual", zoom: nextZoom, panX: after.panX, panY: after.panY };
  }

  // Moves the picture by (dx, dy) CSS pixels. Starting from "fit" the view
  // becomes "manual" at the zoom it showed (1).
  function stateForPan(state, dx, dy, viewportWidth, viewportHeight, frameWidth, frameHeight) {
    const view = normalizeViewState(state);
    const base = view.mode === "manual" ? view : { mode: "manual", zoom: 1, panX: 0, panY: 0 };
    const wanted = {
      mode: "manual",
      zoom: base.zoom,
      panX: base.panX + finiteOr(dx, 0),
      panY: base.panY + finiteOr(dy, 0),
    };
    const metrics = computeViewMetrics(viewportWidth, viewportHeight, frameWidth, frameHeight, wanted);
    if (!metrics) return wanted;
    return { mode: "manual", zoom: wanted.zoom, panX: metrics.panX, panY: metrics.panY };
  }

  // The pan step of one axis for a pointer at `position` of a viewport of
  // `size`, `elapsedMs` after the previous step: positive near the start
  // (the picture moves towards the far side), negative near the end, zero in
  // the middle. The speed grows towards the edge, never below 15 % inside
  // the band.
  function edgePanDelta(position, size, elapsedMs) {
    if (!positive(size)) return 0;
    const band = clamp(Math.min(160, Math.max(96, size * 0.1)), 1, size / 2);
    let direction = 0;
    let intensity = 0;
    if (position < band) {
      direction = 1;
      intensity = 1 - position / band;
    } else if (position > size - band) {
      direction = -1;
      intensity = 1 - (size - position) / band;
    } else {
      return 0;
    }
    intensity = clamp(intensity, EDGE_PAN_MIN_INTENSITY, 1);
    const step = Math.min(EDGE_PAN_MAX_STEP_MS, Math.max(0, finiteOr(elapsedMs, 0)));
    return (direction * intensity * EDGE_PAN_SPEED_PX_PER_S * step) / 1000;
  }

  function pointInsideViewport(px, py, width, height) {
    return positive(width) && positive(height) && px >= 0 && py >= 0 && px <= width && py <= height;
  }

  // ---- Elements ----

  function dataNumber(element, name) {
    if (!element || !element.dataset) return 0;
    const value = Number(element.dataset[name]);
    return Number.isFinite(value) && value > 0 ? value : 0;
  }

  // The source size of a canvas (the frame it last drew, else its store), a
  // video or an image; null when unknown.
  function readMediaSize(media) {
    if (!media) return null;
    let width = 0;
    let height = 0;
    const tag = String(media.tagName || "").toUpperCase();
    if (tag === "CANVAS") {
      width = dataNumber(media, "frameWidth") || media.width;
      height = dataNumber(media, "frameHeight") || media.height;
    } else if (tag === "VIDEO") {
      width = media.videoWidth;
      height = media.videoHeight;
    } else if (tag === "IMG") {
      width = media.naturalWidth;
      height = media.naturalHeight;
    } else {
      width = media.width;
      height = media.height;
    }
    return positive(width) && positive(height) ? { width, height } : null;
  }

  // The area a canvas paints into: its parent's box in CSS pixels, or the
  // canvas's own client size when the parent has none.
  function resolveViewport(canvas) {
    const parent = canvas && canvas.parentElement;
    if (parent && typeof parent.getBoundingClientRect === "function") {
      const rect = parent.getBoundingClientRect();
      if (rect.width > 0 && rect.height > 0) {
        return { left: rect.left, top: rect.top, width: rect.width, height: rect.height };
      }
    }
    if (canvas) {
      const rect = typeof canvas.getBoundingClientRect === "function" ? canvas.getBoundingClientRect() : null;
      const width = canvas.clientWidth || 0;
      const height = canvas.clientHeight || 0;
      return { left: rect ? rect.left : 0, top: rect ? rect.top : 0, width, height };
    }
    return { left: 0, top: 0, width: 0, height: 0 };
  }

  // A pointer (client coordinates) as 0..1 of the rectangle the canvas last
  // drew; null when it drew nothing. Accepts (clientX, clientY, canvas) or
  // (event, canvas).
  function normalizeContainedCoords(a, b, c) {
    let clientX = a;
    let clientY = b;
    let canvas = c;
    if (a !== null && typeof a === "object") {
      clientX = a.clientX;
      clientY = a.clientY;
      canvas = b;
    }
    const drawWidth = dataNumber(canvas, "drawWidth");
    const drawHeight = dataNumber(canvas, "drawHeight");
    if (!drawWidth || !drawHeight) return null;
    const viewport = resolveViewport(canvas);
    const offsetX = Number(canvas.dataset.drawOffsetX) || 0;
    const offsetY = Number(canvas.dataset.drawOffsetY) || 0;
    return clampNormalizedCoords(
      (Number(clientX) - viewport.left - offsetX) / drawWidth,
      (Number(clientY) - viewport.top - offsetY) / drawHeight
    );
  }

  // Calls `callback` when the element's size changes; answers the function
  // that stops watching.
  function observeResize(element, callback) {
    const view = element && element.ownerDocument && element.ownerDocument.defaultView;
    if (view && typeof view.ResizeObserver === "function") {
      const observer = new view.ResizeObserver(() => callback());
      observer.observe(element);
      return () => observer.disconnect();
    }
    if (view) {
      view.addEventListener("resize", callback);
      return () => view.removeEventListener("resize", callback);
    }
    return () => {};
  }

  // ---- Presentation ----

  let scaleMode = "fit";
  // canvas -> { source, width, height, release, viewState }
  const presentations = new WeakMap();

  function setScaleMode(mode) {
    if (SCALE_MODES.includes(mode)) scaleMode = mode;
    return scaleMode;
  }

  function getScaleMode() {
    return scaleMode;
  }

  function entryOf(canvas) {
    let entry = presentations.get(canvas);
    if (!entry) {
      entry = { source: null, width: 0, height: 0, release: null, viewState: null };
      presentations.set(canvas, entry);
    }
    return entry;
  }

  function releaseSource(entry) {
    if (entry.release) {
      try {
        entry.release();
      } catch (_) {
        // Already closed.
      }
    }
    entry.source = null;
    entry.release = null;
    entry.width = 0;
    entry.height = 0;
  }

  function drawRectangle(width, height, frameWidth, frameHeight, viewState) {
    if (viewState) {
      const m = computeViewMetrics(width, height, frameWidth, frameHeight, viewState);
      return m && { x: m.offsetX, y: m.offsetY, w: m.drawWidth, h: m.drawHeight };
    }
    if (scaleMode === "stretch") return { x: 0, y: 0, w: width, h: height };
    if (scaleMode === "native") {
      return {
        x: Math.max(0, (width - frameWidth) / 2),
        y: Math.max(0, (height - frameHeight) / 2),
        w: frameWidth,
        h: frameHeight,
      };
    }
    const m = computeViewMetrics(width, height, frameWidth, frameHeight, DEFAULT_VIEW);
    return m && { x: m.offsetX, y: m.offsetY, w: m.drawWidth, h: m.drawHeight };
  }

  // Paints the held source fitted into the viewport; false when nothing was
  // drawn (no source, an empty viewport, no 2D context).
  function renderPresentation(canvas) {
    const entry = presentations.get(canvas);
    if (!entry || !entry.source || !entry.width || !entry.height) return false;
    const viewport = resolveViewport(canvas);
    if (!(viewport.width > 0 && viewport.height > 0)) return false;
    const view = canvas.ownerDocument && canvas.ownerDocument.defaultView;
    const ratio = view && Number(view.devicePixelRatio) > 0 ? Number(view.devicePixelRatio) : 1;
    const storeWidth = Math.max(1, Math.round(viewport.width * ratio));
    const storeHeight = Math.max(1, Math.round(viewport.height * ratio));
    // Resizing reallocates the store: only when the size really changed.
    if (canvas.width !== storeWidth) canvas.width = storeWidth;
    if (canvas.height !== storeHeight) canvas.height = storeHeight;
    const context = canvas.getContext("2d");
    if (!context) return false;
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.clearRect(0, 0, storeWidth, storeHeight);
    const rect = drawRectangle(viewport.width, viewport.height, entry.width, entry.height, entry.viewState);
    if (!rect) return false;
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.imageSmoothingEnabled = true;
    context.imageSmoothingQuality = "high";
    context.drawImage(entry.source, rect.x, rect.y, rect.w, rect.h);
    const data = canvas.dataset;
    data.frameWidth = String(entry.width);
    data.frameHeight = String(entry.height);
    data.viewportWidth = String(viewport.width);
    data.viewportHeight = String(viewport.height);
    data.drawWidth = String(rect.w);
    data.drawHeight = String(rect.h);
    data.drawOffsetX = String(rect.x);
    data.drawOffsetY = String(rect.y);
    return true;
  }

  // A decoded video frame: the canvas keeps a clone, so the caller closes
  // its own frame as usual.
  function drawVideoFrameContained(canvas, frame) {
    if (!canvas || !frame) return false;
    const clone = typeof frame.clone === "function" ? frame.clone() : frame;
    const entry = entryOf(canvas);
    releaseSource(entry);
    entry.source = clone;
    entry.width = clone.displayWidth || clone.codedWidth || clone.width || 0;
    entry.height = clone.displayHeight || clone.codedHeight || clone.height || 0;
    entry.release = typeof clone.close === "function" ? () => clone.close() : null;
    return renderPresentation(canvas);
  }

  // An image bitmap, whose ownership passes to the canvas.
  function drawBitmapContained(canvas, bitmap) {
    if (!canvas || !bitmap) return false;
    const entry = entryOf(canvas);
    releaseSource(entry);
    entry.source = bitmap;
    entry.width = bitmap.width || 0;
    entry.height = bitmap.height || 0;
    entry.release = typeof bitmap.close === "function" ? () => bitmap.close() : null;
    return renderPresentation(canvas);
  }

  function redrawLastFrame(canvas) {
    return canvas ? renderPresentation(canvas) : false;
  }

  function setViewState(canvas, state) {
    if (!canvas) return false;
    entryOf(canvas).viewState = state ? normalizeViewState(state) : null;
    return renderPresentation(canvas);
  }

  function hasPresentation(canvas) {
    const entry = canvas ? presentations.get(canvas) : null;
    return Boolean(entry && entry.source);
  }

  // Releases the held source, empties the canvas and forgets what it drew.
  function clearPresentation(canvas) {
    if (!canvas) return;
    const entry = presentations.get(canvas);
    if (entry) releaseSource(entry);
    const context = typeof canvas.getContext === "function" ? canvas.getContext("2d") : null;
    if (context) {
      context.setTransform(1, 0, 0, 1, 0, 0);
      context.clearRect(0, 0, canvas.width, canvas.height);
    }
    for (const name of [
      "frameWidth", "frameHeight", "viewportWidth", "viewportHeight", "drawWidth", "drawHeight", "drawOffsetX", "drawOffsetY",
    ]) {
      delete canvas.dataset[name];
    }
  }

  // The black-picture decision over probe samples. A locked host screen is
  // never black: its lock screen is the picture. A frame with almost no lit
  // sample is black; otherwise only a dark, flat one without bright spots.
  function isBlackFrameBySamples(total, nonBlack, bright, lumaSum, screenLocked, lumaSquaredSum) {
    if (!(total > 0)) return true;
    if (screenLocked) return false;
    if (nonBlack / total < 0.01) return true;
    const mean = lumaSum / total;
    if (mean >= 60 || bright / total >= 0.05) return false;
    if (lumaSquaredSum === undefined || lumaSquaredSum === null) return true;
    const variance = Math.max(0, lumaSquaredSum / total - mean * mean);
    return Math.sqrt(variance) < 8;
  }

  const api = Object.freeze({
    MIN_ZOOM,
    MAX_ZOOM,
    DEFAULT_VIEW,
    clampZoom,
    normalizeViewState,
    computeViewMetrics,
    inverseViewPoint,
    stateForAnchoredZoom,
    stateForPan,
    edgePanDelta,
    pointInsideViewport,
    clampNormalizedCoords,
    normalizeContainedCoords,
    readMediaSize,
    resolveViewport,
    observeResize,
    setScaleMode,
    getScaleMode,
    drawVideoFrameContained,
    drawBitmapContained,
    redrawLastFrame,
    setViewState,
    hasPresentation,
    clearPresentation,
    isBlackFrameBySamples,
  });

  Module.publish(typeof module === "object" ? module : null, api, (win) => {
    win.KavludFrameCanvas = api;
  }, { document: false });
})();
