// The remote-view page's input: the user's mouse, wheel and keys for the host, the pan and the key chords.
//
// install(ctx) defines them over the page's shared context and answers
// the functions the other parts call through it.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const Common = typeof require === "function" ? require("./common.js") : window.KavludRemoteViewParts.common;
  const { CHORDS, RESIZE_CURSORS, encodeInputRecord } = Common;

  function install(ctx) {
    const { limits, clock, raf, FC, Scroll, tabs, page, call } = ctx;

    // ---- Input ----

    // A pointer in client coordinates as 0..1 of the remote frame; null on an
    // empty surface.
    function normalizeCoords(tab, clientX, clientY) {
      const rect = ctx.surfaceRect(tab);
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
      // Not the canvas's own size: one that never painted a frame has its
      // default 300x150, nothing of the remote screen's.
      const media = FC.readMediaSize(tab.dom.video);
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
      if (tab.viewState.mode !== "manual") ctx.applyViewState(tab, { mode: "manual", zoom: 1, panX: 0, panY: 0 });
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
      const g = ctx.viewGeometry(tab);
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
      if (!edge.running || !ctx.isActive(tab) || tab.input.pan || tab.viewState.mode !== "manual") {
        stopEdgePan(tab);
        return;
      }
      const now = Number.isFinite(time) ? time : clock.now();
      const elapsed = edge.last === null ? 1000 / 60 : now - edge.last;
      edge.last = now;
      const g = ctx.viewGeometry(tab);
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
      ctx.applyViewState(tab, next);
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
        if (!ctx.isActive(tab)) return;
        if (event.button === 0 && ctx.resizeEdgeAt(event.clientX, event.clientY)) return;
        try {
          surface.setPointerCapture(event.pointerId);
        } catch (_) {
          // Not every pointer can be captured.
        }
      });

      on(surface, "mousemove", (event) => {
        if (!ctx.isActive(tab)) return;
        if (st.pan) {
          const dx = event.clientX - st.pan.lastX;
          const dy = event.clientY - st.pan.lastY;
          st.pan.lastX = event.clientX;
          st.pan.lastY = event.clientY;
          if (dx || dy) {
            st.pan.moved = true;
            ctx.panBy(tab, dx, dy);
          }
          return;
        }
        const edge = ctx.resizeEdgeAt(event.clientX, event.clientY);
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
        if (!ctx.isActive(tab)) return;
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
          const edge = ctx.resizeEdgeAt(event.clientX, event.clientY);
          if (edge) {
            event.preventDefault();
            ctx.startResizeDrag(edge);
            return;
          }
        }
        ctx.focusSurface(tab);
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

      on(surface, "pointerenter", () => ctx.hideToolbarTooltips());
      on(surface, "contextmenu", (event) => event.preventDefault());
      on(surface, "auxclick", (event) => event.preventDefault());

      on(
        surface,
        "wheel",
        (event) => {
          event.preventDefault();
          if (!ctx.isActive(tab)) return;
          if (event.ctrlKey || event.metaKey) {
            ctx.zoomAtPointer(tab, event);
            return;
          }
          const deltas = Scroll.wheelDeltasForWire(event);
          sendInput(tab, { type: "wheel", delta_x: -deltas.delta_x, delta_y: -deltas.delta_y });
        },
        { passive: false }
      );

      on(surface, "keydown", (event) => {
        if (!ctx.isActive(tab) || tab.sasVisible !== false) return;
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
        if (!ctx.isActive(tab) || tab.sasVisible !== false) return;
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
      const tab = ctx.activeTab();
      if (!codes || !tab) return;
      sendInput(tab, { type: "chord", codes: codes.slice() });
      ctx.showToast("Sent to the remote computer");
    }

    return { normalizeCoords, dropInput, forgetHeldInput, releaseEverything, showSurfaceCursor, stopEdgePan,
      updateEdgePan, attachInput, sendChord };
  }

  Module.publish(typeof module === "object" ? module : null, { install }, (win) => {
    win.KavludRemoteViewParts = win.KavludRemoteViewParts || {};
    win.KavludRemoteViewParts['input'] = { install };
  });
})();
