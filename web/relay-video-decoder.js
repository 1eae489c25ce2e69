// The page's own decoding of the relay's video packets into a canvas per tab, while the native view is closed.
//
// The page's own video decoding, used only while the native video view is
// closed: it parses the relay's video packets and decodes them with the web
// engine's WebCodecs into a canvas per tab (drawn by KavludFrameCanvas).
//
// Packets (big-endian): "RVP8"/"RVP9" whole frames {flags (bit 0 keyframe),
// u32 sequence, u16 width, u16 height, bitstream} and "RVFB" tile batches
// {byte 4 unused, u32 sequence, u16 frame width, u16 frame height, u16 tile
// count, per tile u16 x, y, w, h, u32 length and a VP9 keyframe}. Sequences
// compare on the 32-bit circle. Every path that cannot draw ends in a
// keyframe request, and every packet that is dropped still reports drawn, so
// the caller's queue never stalls.
//
// Publishes KavludRelayVideoDecoder; node gets the same object plus the
// factory that tests feed with a fake WebCodecs.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("./kit/module.js") : window.KavludModule;

  const FRAME_HEADER = 13;
  const BATCH_HEADER = 15;
  const TILE_HEADER = 12;
  const TILE_TIMEOUT_MS = 1500;
  const VP9_CODEC = "vp09.00.10.08";
  const VP8_CODEC = "vp8";
  const COLOR_SPACE = Object.freeze({ primaries: "smpte170m", transfer: "smpte170m", matrix: "smpte170m", fullRange: false });

  function toBytes(value) {
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    if (Array.isArray(value)) return Uint8Array.from(value);
    return null;
  }

  function hasMagic(bytes, magic) {
    if (!bytes || bytes.length < 4) return false;
    for (let i = 0; i < 4; i++) if (bytes[i] !== magic.charCodeAt(i)) return false;
    return true;
  }

  function u16(bytes, at) {
    return (bytes[at] << 8) | bytes[at + 1];
  }

  function u32(bytes, at) {
    return ((bytes[at] << 24) >>> 0) + ((bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]);
  }

  // A whole-frame packet, or null.
  function parseRelayVideoPacket(input) {
    const bytes = toBytes(input);
    if (!bytes || bytes.length < FRAME_HEADER) return null;
    let codec = null;
    if (hasMagic(bytes, "RVP9")) codec = "vp9";
    else if (hasMagic(bytes, "RVP8")) codec = "vp8";
    else return null;
    const data = bytes.subarray(FRAME_HEADER);
    if (data.length === 0) return null;
    return {
      codec,
      keyframe: (bytes[4] & 1) === 1,
      sequence: u32(bytes, 5),
      width: u16(bytes, 9),
      height: u16(bytes, 11),
      data,
    };
  }

  // A tile batch, or null when any tile runs past the packet.
  function parseRelayTileBatch(input) {
    const bytes = toBytes(input);
    if (!bytes || bytes.length < BATCH_HEADER || !hasMagic(bytes, "RVFB")) return null;
    const count = u16(bytes, 13);
    const tiles = [];
    let at = BATCH_HEADER;
    for (let i = 0; i < count; i++) {
      if (bytes.length - at < TILE_HEADER) return null;
      const length = u32(bytes, at + 8);
      const start = at + TILE_HEADER;
      if (bytes.length - start < length) return null;
      tiles.push({
        x: u16(bytes, at),
        y: u16(bytes, at + 2),
        w: u16(bytes, at + 4),
        h: u16(bytes, at + 6),
        data: bytes.subarray(start, start + length),
      });
      at = start + length;
    }
    return { sequence: u32(bytes, 5), width: u16(bytes, 9), height: u16(bytes, 11), tiles };
  }

  function isRelayVp9Packet(bytes) {
    const packet = parseRelayVideoPacket(bytes);
    return Boolean(packet && packet.codec === "vp9");
  }

  function isRelayTileBatch(bytes) {
    return parseRelayTileBatch(bytes) !== null;
  }

  function isRelayVideoPacket(bytes) {
    return parseRelayVideoPacket(bytes) !== null || parseRelayTileBatch(bytes) !== null;
  }

  // Full-height strips that, in x order, cover the frame width without a
  // gap or an overlap.
  function isFullFrameTileBatch(batch) {
    if (!batch || !Array.isArray(batch.tiles) || batch.tiles.length === 0) return false;
    const strips = batch.tiles.slice().sort((a, b) => a.x - b.x);
    let edge = 0;
    for (const strip of strips) {
      if (strip.x !== edge || strip.y !== 0 || strip.h !== batch.height || !(strip.w > 0)) return false;
      edge += strip.w;
    }
    return edge === batch.width;
  }

  function isFullRefreshPacket(bytes) {
    const batch = parseRelayTileBatch(bytes);
    if (batch) return isFullFrameTileBatch(batch);
    const packet = parseRelayVideoPacket(bytes);
    return Boolean(packet && packet.keyframe);
  }

  // (sequence - last) mod 2^32 in 1 .. 2^31 - 1.
  function isNewerSequence(sequence, last) {
    const distance = (sequence - last) >>> 0;
    return distance >= 1 && distance <= 0x7fffffff;
  }

  // A packet counts when it is newer, or when it is a full refresh after a
  // sequence was accepted (the host restarted its capture and counts anew).
  function isAcceptedSequence(sequence, last, fullRefresh) {
    return isNewerSequence(sequence, last) || (fullRefresh && last !== 0);
  }

  function noop() {}

  // The decoder object over one set of globals (the window in the page).
  function createRelayVideoDecoder(globals) {
    const g = globals || {};
    const frameCanvas = g.KavludFrameCanvas || (typeof require === "function" ? require("./remote-frame-canvas.js") : null);
    const states = new WeakMap();
    let vp9Support = null;

    function hasWebCodecs() {
      return typeof g.VideoDecoder === "function" && typeof g.EncodedVideoChunk === "function";
    }

    function supportsVp9() {
      if (vp9Support) return vp9Support;
      if (
        !hasWebCodecs() ||
        typeof g.OffscreenCanvas !== "function" ||
        typeof g.createImageBitmap !== "function" ||
        typeof g.VideoDecoder.isConfigSupported !== "function"
      ) {
        vp9Support = Promise.resolve(false);
        return vp9Support;
      }
      vp9Support = Promise.resolve()
        .then(() => g.VideoDecoder.isConfigSupported({ codec: VP9_CODEC, codedWidth: 64, codedHeight: 64 }))
        .then((answer) => Boolean(answer && answer.supported))
        .catch(() => false);
      return vp9Support;
    }

    function stateFor(canvas) {
      let state = states.get(canvas);
      if (!state) {
        state = {
          decoder: null,
          codec: null,
          codedWidth: 0,
          codedHeight: 0,
          lastSequence: 0,
          configured: false,
          store: null,
          awaitingFullRefresh: true,
          closed: false,
          // Callbacks of the chunks in the decoder, by timestamp.
          pending: new Map(),
        };
        states.set(canvas, state);
      }
      return state;
    }

    function live(canvas, state) {
      return !state.closed && states.get(canvas) === state;
    }

    function closeQuietly(closable) {
      try {
        if (closable && typeof closable.close === "function") closable.close();
      } catch (_) {
        // Closed already.
      }
    }

    function createWholeFrameDecoder(canvas, state) {
      state.decoder = new g.VideoDecoder({
        output(frame) {
          const timestamp = Number(frame.timestamp) >>> 0;
          const callbacks = state.pending.get(timestamp);
          state.pending.delete(timestamp);
          if (live(canvas, state)) {
            frameCanvas.drawVideoFrameContained(canvas, frame);
            if (isNewerSequence(timestamp, state.lastSequence)) state.lastSequence = timestamp;
          }
          closeQuietly(frame);
          if (callbacks) callbacks.onDrawn();
        },
        error(error) {
          state.configured = false;
          // A decoder that reported an error is closed: the next packet makes a new one.
          state.decoder = null;
          const waiting = Array.from(state.pending.values());
          state.pending.clear();
          for (const callbacks of waiting) {
            callbacks.onError(error);
            callbacks.onNeedKeyframe();
          }
        },
      });
    }

    function decodeVp9(canvas, state, packet, callbacks) {
      if (!isAcceptedSequence(packet.sequence, state.lastSequence, packet.keyframe)) {
        if (!packet.keyframe) callbacks.onNeedKeyframe();
        callbacks.onDrawn();
        return;
      }
      if (!hasWebCodecs()) {
        callbacks.onError(new Error("WebCodecs unavailable"));
        return;
      }
      try {
        if (!state.decoder) createWholeFrameDecoder(canvas, state);
        const codec = packet.codec === "vp8" ? VP8_CODEC : VP9_CODEC;
        const needsConfiguration =
          !state.configured ||
          packet.keyframe ||
          state.codec !== codec ||
          state.codedWidth !== packet.width ||
          state.codedHeight !== packet.height;
        if (needsConfiguration) {
          if (!packet.keyframe && !state.configured) {
            callbacks.onNeedKeyframe();
            callbacks.onDrawn();
            return;
          }
          state.decoder.configure({
            codec,
            codedWidth: packet.width,
            codedHeight: packet.height,
            colorSpace: COLOR_SPACE,
            optimizeForLatency: true,
          });
          state.configured = true;
          state.codec = codec;
          state.codedWidth = packet.width;
          state.codedHeight = packet.height;
        }
        state.pending.set(packet.sequence, callbacks);
        state.decoder.decode(
          new g.EncodedVideoChunk({ type: packet.keyframe ? "key" : "delta", timestamp: packet.sequence, data: packet.data })
        );
      } catch (error) {
        state.pending.delete(packet.sequence);
        state.configured = false;
        callbacks.onError(error);
        callbacks.onNeedKeyframe();
      }
    }

    // One tile: a fresh decoder, one key chunk, its first frame.
    function decodeTile(tile) {
      return new Promise((resolve, reject) => {
        let done = false;
        let decoder = null;
        const timer = g.setTimeout(() => finish(reject, new Error("Tile decode timeout")), TILE_TIMEOUT_MS);
        function finish(settle, value) {
          if (done) {
            if (value && typeof value.close === "function" && settle === resolve) closeQuietly(value);
            return;
          }
          done = true;
          g.clearTimeout(timer);
          closeQuietly(decoder);
          settle(value);
        }
        try {
          decoder = new g.VideoDecoder({
            output: (frame) => finish(resolve, frame),
            error: (error) => finish(reject, error),
          });
          decoder.configure({
            codec: VP9_CODEC,
            codedWidth: tile.w,
            codedHeight: tile.h,
            colorSpace: COLOR_SPACE,
            optimizeForLatency: true,
          });
          decoder.decode(new g.EncodedVideoChunk({ type: "key", timestamp: 0, data: tile.data }));
          const flushed = decoder.flush();
          if (flushed && typeof flushed.catch === "function") flushed.catch(() => {});
        } catch (error) {
          finish(reject, error);
        }
      });
    }

    async function decodeTileBatch(canvas, state, batch, callbacks) {
      const full = isFullFrameTileBatch(batch);
      if (state.awaitingFullRefresh && !full) {
        callbacks.onNeedKeyframe();
        callbacks.onDrawn();
        return;
      }
      if (!isAcceptedSequence(batch.sequence, state.lastSequence, full)) {
        if (!full) callbacks.onNeedKeyframe();
        callbacks.onDrawn();
        return;
      }
      if (batch.tiles.length === 0) {
        callbacks.onDrawn();
        return;
      }
      const frames = [];
      try {
        if (!hasWebCodecs()) throw new Error("WebCodecs unavailable");
        if (!state.store || state.store.width !== batch.width || state.store.height !== batch.height) {
          state.store = typeof g.OffscreenCanvas === "function" ? new g.OffscreenCanvas(batch.width, batch.height) : null;
        }
        const context = state.store ? state.store.getContext("2d") : null;
        if (!context) throw new Error("Tile backing store unavailable");
        const results = await Promise.allSettled(batch.tiles.map(decodeTile));
        for (const result of results) if (result.status === "fulfilled") frames.push(result.value);
        const failed = results.find((result) => result.status === "rejected");
        if (failed) throw failed.reason;
        // Every size first, so a bad tile leaves the store as it was.
        batch.tiles.forEach((tile, i) => {
          const frame = frames[i];
          if (frame.displayWidth !== tile.w || frame.displayHeight !== tile.h) {
            throw new Error("Tile VP9 dimensions mismatch");
          }
        });
        if (!live(canvas, state)) {
          callbacks.onDrawn();
          return;
        }
        batch.tiles.forEach((tile, i) => context.drawImage(frames[i], tile.x, tile.y));
        frames.splice(0).forEach(closeQuietly);
        const bitmap = await g.createImageBitmap(state.store);
        if (!live(canvas, state)) {
          closeQuietly(bitmap);
          callbacks.onDrawn();
          return;
        }
        frameCanvas.drawBitmapContained(canvas, bitmap);
        state.lastSequence = batch.sequence;
        state.codedWidth = batch.width;
        state.codedHeight = batch.height;
        if (full) state.awaitingFullRefresh = false;
        callbacks.onDrawn();
      } catch (error) {
        frames.forEach(closeQuietly);
        callbacks.onError(error);
        callbacks.onNeedKeyframe();
      }
    }

    // Starts decoding `bytes` into `canvas`; false when the bytes are no
    // video packet (nothing is called back then).
    function decodeRelayVideo(bytes, canvas, callbacks) {
      if (!canvas) return false;
      const data = toBytes(bytes);
      if (!data) return false;
      const given = callbacks || {};
      const safe = {
        onDrawn: typeof given.onDrawn === "function" ? given.onDrawn : noop,
        onError: typeof given.onError === "function" ? given.onError : noop,
        onNeedKeyframe: typeof given.onNeedKeyframe === "function" ? given.onNeedKeyframe : noop,
      };
      const batch = parseRelayTileBatch(data);
      if (batch) {
        decodeTileBatch(canvas, stateFor(canvas), batch, safe);
        return true;
      }
      const packet = parseRelayVideoPacket(data);
      if (!packet) return false;
      decodeVp9(canvas, stateFor(canvas), packet, safe);
      return true;
    }

    // Closes and forgets the canvas's decoder and clears its picture; the
    // next packet starts from scratch (waiting for a full refresh).
    function resetCanvas(canvas) {
      if (!canvas) return;
      const state = states.get(canvas);
      if (state) {
        state.closed = true;
        state.pending.clear();
        closeQuietly(state.decoder);
        states.delete(canvas);
      }
      if (frameCanvas) frameCanvas.clearPresentation(canvas);
    }

    return Object.freeze({
      isRelayVideoPacket,
      isRelayVp9Packet,
      isRelayTileBatch,
      parseRelayVideoPacket,
      parseRelayTileBatch,
      isFullFrameTileBatch,
      isFullRefreshPacket,
      isNewerSequence,
      isAcceptedSequence,
      supportsVp9,
      decodeRelayVideo,
      resetCanvas,
    });
  }

  if (typeof module === "object" && module && module.exports) {
    Module.publish(module, Object.assign({ createRelayVideoDecoder, TILE_TIMEOUT_MS }, createRelayVideoDecoder(globalThis)));
  } else {
    Module.publish(null, null, (win) => {
      win.KavludRelayVideoDecoder = createRelayVideoDecoder(win);
    }, { document: false });
  }
})();
