// The remote-view page's picture: the loading layer and the frames the page paints while the native view is closed.
//
// install(ctx) defines them over the page's shared context and answers
// the functions the other parts call through it.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const Common = typeof require === "function" ? require("./common.js") : window.KavludRemoteViewParts.common;
  const { PROBE_SIZE, NOISE_CELL_PX, noop, trimmed, extractFrameBytes, isJpegBytes, validFrameId } = Common;

  function install(ctx) {
    const { win, doc, limits, clock, raf, FC, Decoder, tabs, page, call, emitApp } = ctx;

    let probeCanvas = null;

    // ---- Picture state ----

    function setPictureOverlay(tab, visible, reason) {
      const blocked = tab.sasVisible !== false;
      if (blocked && !tab.sasInputBlocked) {
        // Input is refused from here on: what waits is dropped and what is
        // held is forgotten, without release records that would be refused too.
        ctx.dropInput(tab);
        ctx.forgetHeldInput(tab);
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
      if (ctx.isActive(tab) && page.nativeVideo) call("set_native_video_overlay_active", { active: visible }).catch(noop);
      ctx.refreshTitle();
    }

    function syncNativeOverlayFlag() {
      const tab = ctx.activeTab();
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
      return !tab.displayPreferenceApplied && (ctx.storedChoice(tab.targetDeviceId) !== null || !tab.targetDeviceId);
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
      if (page.nativeVideo || !ctx.isActive(tab)) return;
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
        tab = ctx.activeTab();
        if (!tab || (tab.mode !== "relay" && tab.mode !== "p2p")) return;
        source = tab.mode;
      } else {
        const id = trimmed(body.sessionId !== undefined ? body.sessionId : body.session_id);
        tab = id ? ctx.tabFor(id) : ctx.activeTab();
        if (!tab && id) {
          const frameId = validFrameId(body.frameId);
          if (frameId !== null) call("linux_relay_frame_presented", { sessionId: id, frameId }).catch(noop);
          return;
        }
        source = name === "remote-tab-relay-frame" && tab ? tab.mode : "p2p";
      }
      showFrame(tab, source, bytes, validFrameId(body.frameId));
    }

    return { setPictureOverlay, syncNativeOverlayFlag, markTabActive, waitForPicture, markNativePictureStarted,
      paintNoise, requestKeyframe, probePicture, onFrameEvent };
  }

  Module.publish(typeof module === "object" ? module : null, { install }, (win) => {
    win.KavludRemoteViewParts = win.KavludRemoteViewParts || {};
    win.KavludRemoteViewParts['page-video'] = { install };
  });
})();
