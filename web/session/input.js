// The session manager's input and clipboard: the viewer's mouse, wheel and keys, and the remote clipboard.
//
// The fields it owns that the constructor sets up once:
// relayInputQueue, relayPendingMouseMove, relayInputSending, controlSurface, controlVideo, lastSentClipboard,
//   lastRemoteClipboard, _controlListeners.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const Common = typeof require === "function" ? require("./common.js") : window.KavludSessionCommon;
  const { CLIPBOARD_MAX_TEXT, isObject, finiteNumber, countOf, base64OfJson, parseClipboardPayload, clamp01 } = Common;

  class InputPart {
    // ---- Input and clipboard ----

    // The back end synchronises the clipboard itself on native platforms;
    // the page only applies what it hands over.
    startClipboardSync() {}

    _ridesNativeTransport() {
      return this.mode === "relay" || (this.mode === "p2p" && this.hasNativeTransport());
    }

    _dropQueuedInput() {
      this.relayInputQueue = [];
      this.relayPendingMouseMove = null;
    }

    sendInput(event) {
      if (this.stopped || this.role !== "initiator" || !this.session || !isObject(event)) return;
      if (!this.sasPresentationComplete) return;
      if (!this._ridesNativeTransport()) return;
      if (event.type === "mousemove") {
        this.relayPendingMouseMove = event;
      } else {
        // A release never waits behind a trail of stale movements.
        if (this.relayPendingMouseMove) {
          this.relayInputQueue.push(this.relayPendingMouseMove);
          this.relayPendingMouseMove = null;
        }
        this.relayInputQueue.push(event);
      }
      this._flushRelayInput();
    }

    async _flushRelayInput() {
      if (this.relayInputSending) return;
      this.relayInputSending = true;
      try {
        for (;;) {
          if (this.stopped || !this.sasPresentationComplete) {
            this._dropQueuedInput();
            return;
          }
          let next = this.relayInputQueue.shift();
          if (!next) {
            next = this.relayPendingMouseMove;
            this.relayPendingMouseMove = null;
          }
          if (!next) return;
          try {
            await this.call("relay_send_input", { data: base64OfJson(next), sessionId: this.sessionId() });
          } catch (_) {
            // The host releases stuck keys and buttons at its teardown.
          }
        }
      } finally {
        this.relayInputSending = false;
      }
    }

    _frameCanvas() {
      const win = this._win;
      return win && isObject(win.KavludFrameCanvas) ? win.KavludFrameCanvas : null;
    }

    _mediaSize(media) {
      if (!media) return null;
      const canvas = this._frameCanvas();
      if (canvas && typeof canvas.readMediaSize === "function") {
        try {
          const read = canvas.readMediaSize(media);
          if (read && read.width > 0 && read.height > 0) return { width: read.width, height: read.height };
        } catch (_) {
          // Fall back to the element's own size.
        }
      }
      const data = media.dataset || {};
      const pairs = [
        [Number(data.frameWidth), Number(data.frameHeight)],
        [media.videoWidth, media.videoHeight],
        [media.naturalWidth, media.naturalHeight],
        [media.width, media.height],
      ];
      for (let i = 0; i < pairs.length; i++) {
        const w = pairs[i][0];
        const h = pairs[i][1];
        if (typeof w === "number" && typeof h === "number" && w > 0 && h > 0) return { width: w, height: h };
      }
      return null;
    }

    // The pointer position as 0..1 of the remote picture, or null.
    normalizeCoords(event, container, mediaElement) {
      if (!event || !container) return null;
      const canvas = this._frameCanvas();
      if (canvas && typeof canvas.normalizeContainedCoords === "function") {
        try {
          const given = canvas.normalizeContainedCoords(event, container, mediaElement);
          if (given && finiteNumber(given.x) !== null && finiteNumber(given.y) !== null) return { x: given.x, y: given.y };
        } catch (_) {
          // Fall back to the box of the container.
        }
      }
      const rect = container.getBoundingClientRect();
      if (!rect || !(rect.width > 0) || !(rect.height > 0)) return null;
      let x = (event.clientX - rect.left) / rect.width;
      let y = (event.clientY - rect.top) / rect.height;
      const size = this._mediaSize(mediaElement);
      if (size) {
        const boxAspect = rect.width / rect.height;
        const mediaAspect = size.width / size.height;
        if (Math.abs(boxAspect - mediaAspect) > 1e-6) {
          if (mediaAspect > boxAspect) {
            const shownHeight = rect.width / mediaAspect;
            y = (event.clientY - rect.top - (rect.height - shownHeight) / 2) / shownHeight;
          } else {
            const shownWidth = rect.height * mediaAspect;
            x = (event.clientX - rect.left - (rect.width - shownWidth) / 2) / shownWidth;
          }
        }
      }
      if (canvas && typeof canvas.clampNormalizedCoords === "function") {
        try {
          const clamped = canvas.clampNormalizedCoords({ x: x, y: y });
          if (clamped && finiteNumber(clamped.x) !== null && finiteNumber(clamped.y) !== null) return clamped;
        } catch (_) {
          // The plain clamp below.
        }
      }
      return { x: clamp01(x), y: clamp01(y) };
    }

    _wheelDeltas(event) {
      const win = this._win;
      const scroll = win && isObject(win.KavludScroll) ? win.KavludScroll : null;
      if (scroll && typeof scroll.wheelDeltasForWire === "function") {
        const wire = scroll.wheelDeltasForWire(event);
        if (wire && finiteNumber(wire.delta_x) !== null && finiteNumber(wire.delta_y) !== null) {
          // The relay's receiver negates wheel deltas again.
          if (this.mode === "relay") return { delta_x: -wire.delta_x, delta_y: -wire.delta_y };
          return { delta_x: wire.delta_x, delta_y: wire.delta_y };
        }
      }
      return { delta_x: countOf(event.deltaX), delta_y: countOf(event.deltaY) };
    }

    // Binds the in-page view: the surface takes focus and sends its mouse,
    // wheel and keyboard input. Once per instance.
    attachRemoteControl(container, mediaElement) {
      if (this.role !== "initiator" || !container || this.controlSurface) return;
      const self = this;
      const doc = container.ownerDocument || null;
      const view = doc && doc.defaultView ? doc.defaultView : this._win;
      const buttons = new Map();
      const keys = new Map();
      let lastPosition = null;
      const listeners = [];
      const on = function (target, type, fn, opts) {
        if (!target || typeof target.addEventListener !== "function") return;
        target.addEventListener(type, fn, opts);
        listeners.push([target, type, fn, opts]);
      };
      const position = function (event) {
        const p = self.normalizeCoords(event, container, mediaElement);
        if (p) lastPosition = p;
        return p;
      };
      const releaseButtons = function () {
        buttons.forEach(function (at, button) {
          self.sendInput({ type: "mouseup", x: at.x, y: at.y, button: button });
        });
        buttons.clear();
      };
      const releaseKeys = function () {
        keys.forEach(function (key) {
          self.sendInput({ type: "keyup", key: key.key, code: key.code });
        });
        keys.clear();
      };
      const buttonOf = function (event) {
        const b = event.button;
        return Number.isInteger(b) && b >= 0 && b <= 4 ? b : null;
      };
      if (typeof container.tabIndex === "number" && container.tabIndex < 0) container.tabIndex = 0;
      on(container, "contextmenu", function (e) {
        e.preventDefault();
      });
      on(container, "auxclick", function (e) {
        e.preventDefault();
      });
      on(container, "pointerdown", function (e) {
        if (typeof container.setPointerCapture === "function" && e.pointerId !== undefined) {
          try {
            container.setPointerCapture(e.pointerId);
          } catch (_) {
            // Capture is a convenience.
          }
        }
      });
      on(container, "mousemove", function (e) {
        const p = position(e);
        if (!p) return;
        buttons.forEach(function (_, button) {
          buttons.set(button, p);
        });
        const held = buttons.size ? buttons.keys().next().value : 0;
        self.sendInput({ type: "mousemove", x: p.x, y: p.y, button: held });
      });
      on(container, "mousedown", function (e) {
        const button = buttonOf(e);
        if (button === null) return;
        const p = position(e);
        if (!p) return;
        if (typeof container.focus === "function") container.focus();
        buttons.set(button, p);
        self.sendInput({ type: "mousedown", x: p.x, y: p.y, button: button });
      });
      const up = function (e) {
        const button = buttonOf(e);
        if (button === null || !buttons.has(button)) return;
        if (button === 3 || button === 4) e.preventDefault();
        const p = position(e) || buttons.get(button) || lastPosition;
        buttons.delete(button);
        if (!p) return;
        self.sendInput({ type: "mouseup", x: p.x, y: p.y, button: button });
      };
      on(container, "mouseup", up);
      on(container, "pointerup", up);
      on(container, "pointercancel", releaseButtons);
      on(container, "lostpointercapture", releaseButtons);
      on(
        container,
        "wheel",
        function (e) {
          e.preventDefault();
          const d = self._wheelDeltas(e);
          self.sendInput({ type: "wheel", delta_x: d.delta_x, delta_y: d.delta_y });
        },
        { passive: false }
      );
      on(container, "keydown", function (e) {
        if (e.key === "Tab") e.preventDefault();
        keys.set(e.code || e.key, { key: e.key, code: e.code });
        self.sendInput({ type: "keydown", key: e.key, code: e.code });
      });
      on(container, "keyup", function (e) {
        keys.delete(e.code || e.key);
        self.sendInput({ type: "keyup", key: e.key, code: e.code });
      });
      on(container, "blur", releaseKeys);
      on(view, "blur", function () {
        releaseButtons();
        releaseKeys();
      });
      on(doc, "visibilitychange", function () {
        if (doc.hidden) {
          releaseButtons();
          releaseKeys();
        }
      });
      this.controlSurface = container;
      this.controlVideo = mediaElement || null;
      this._controlListeners = listeners;
    }

    _detachRemoteControl() {
      (this._controlListeners || []).forEach(function (entry) {
        entry[0].removeEventListener(entry[1], entry[2], entry[3]);
      });
      this._controlListeners = [];
      this.controlSurface = null;
      this.controlVideo = null;
    }

    async handleRemoteClipboard(text) {
      if (this.stopped || typeof text !== "string" || text === "") return false;
      if (text === this.lastRemoteClipboard || text.length > CLIPBOARD_MAX_TEXT) return false;
      try {
        const applied = await this.call("apply_remote_clipboard", { text: text });
        if (applied === true) {
          this.lastRemoteClipboard = text;
          this.lastSentClipboard = text;
          return true;
        }
      } catch (_) {
        // The next clipboard change tries again.
      }
      return false;
    }

    parseClipboardPayload(raw) {
      return parseClipboardPayload(raw);
    }
  }

  function install(Manager) {
    return Common.installPart(InputPart, Manager);
  }

  Module.publish(typeof module === "object" ? module : null, { install: install }, function (win) {
    install(win.KavludSessionManager);
  }, { document: false });
})();
