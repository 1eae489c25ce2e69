// The remote-view page's native video bounds and view transform: fit, zoom and pan, mirrored to the native view.
//
// install(ctx) defines them over the page's shared context and answers
// the functions the other parts call through it.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const Common = typeof require === "function" ? require("./common.js") : window.KavludRemoteViewParts.common;
  const { WHEEL_ZOOM_RATE, noop, errorText, finiteNumber, resizeDirection, computeVideoBounds } = Common;

  function install(ctx) {
    const { win, doc, limits, clock, raf, FC, $, tabs, page, screen, timers, bounds, nativeScale, log,
       currentWindow, call } = ctx;

    // ---- Native video mode and bounds ----

    const NATIVE_CLASSES = ["native-video-host", "native-video-host-web-input", "native-video-host-static-overlays"];

    function setNativeMode(open) {
      page.nativeVideo = open;
      for (const node of [doc.documentElement, doc.body]) {
        if (!node) continue;
        for (const name of NATIVE_CLASSES) node.classList.toggle(name, open);
      }
      if (!open) return;
      const tab = ctx.activeTab();
      if (tab) applyViewState(tab, tab.viewState);
      syncNativeVideoBounds();
      raf(() => syncNativeVideoBounds());
      ctx.syncNativeOverlayFlag();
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
      const tab = ctx.activeTab();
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
      page.nativePicture.layout = layout;
      if (Number(layout.frameWidth) > 0 && Number(layout.frameHeight) > 0) {
        page.nativePicture.width = Number(layout.frameWidth);
        page.nativePicture.height = Number(layout.frameHeight);
      }
      const targets = ctx.activeTab() ? [ctx.activeTab()] : Array.from(tabs.values());
      for (const tab of targets) {
        tab.videoLayout = layout;
        if (Number(layout.frameWidth) > 0 && Number(layout.frameHeight) > 0) {
          tab.nativeFrameWidth = Number(layout.frameWidth);
          tab.nativeFrameHeight = Number(layout.frameHeight);
        }
      }
    }

    // A tab that knows nothing yet of the native view's picture takes the
    // last one it drew: the events that told it came before the tab was
    // opened or made active, and a desktop that does not change sends no
    // new picture to tell it again. Without it the pointer would be mapped
    // by the idle canvas's own size.
    function adoptNativePicture(tab) {
      const known = page.nativePicture;
      if (!tab || !(known.width > 0) || !(known.height > 0) || tab.nativeFrameWidth > 0) return;
      tab.nativeFrameWidth = known.width;
      tab.nativeFrameHeight = known.height;
      if (!tab.videoLayout && known.layout) tab.videoLayout = known.layout;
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
      if (ctx.isActive(tab)) updateZoomToolbar(tab);
    }

    function mirrorToNative(tab, metrics, view) {
      if (!ctx.isActive(tab) || !page.nativeVideo) return;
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
      const tab = ctx.activeTab();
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
      const tab = ctx.activeTab();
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

    return { checkNativeVideoMode, rectOf, storeLayout, adoptNativePicture, syncNativeVideoBounds, scheduleBoundsSync, readMaximized,
      resizeEdgeAt, startResizeDrag, surfaceRect, viewGeometry, applyViewState, effectiveView, adoptNativeTransform,
      updateZoomToolbar, resetView, zoomBy, zoomAtPointer, panBy };
  }

  Module.publish(typeof module === "object" ? module : null, { install }, (win) => {
    win.KavludRemoteViewParts = win.KavludRemoteViewParts || {};
    win.KavludRemoteViewParts['view-transform'] = { install };
  });
})();
