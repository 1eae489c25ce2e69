// Tests of the page's relay video decoding: packet parsing, sequences, keyframes and tile batches.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { FakeClock, settle } = require("./helpers");
const RVD = require("../relay-video-decoder.js");

function u16(n) {
  return [(n >> 8) & 0xff, n & 0xff];
}
function u32(n) {
  return [(n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff];
}
const ascii = (s) => [...s].map((c) => c.charCodeAt(0));

function framePacket({ codec = "RVP9", keyframe = false, seq = 1, w = 64, h = 32, data = [1, 2, 3] } = {}) {
  return Uint8Array.from([...ascii(codec), keyframe ? 1 : 0, ...u32(seq), ...u16(w), ...u16(h), ...data]);
}

// tiles: [{x, y, w, h, data}]
function tileBatch({ seq = 1, w = 64, h = 32, tiles = [{ x: 0, y: 0, w: 64, h: 32, data: [9] }], count, trailing = [] } = {}) {
  const out = [...ascii("RVFB"), 0, ...u32(seq), ...u16(w), ...u16(h), ...u16(count === undefined ? tiles.length : count)];
  for (const t of tiles) out.push(...u16(t.x), ...u16(t.y), ...u16(t.w), ...u16(t.h), ...u32(t.data.length), ...t.data);
  return Uint8Array.from([...out, ...trailing]);
}

test("packets parse as the host writes them; short, empty or overrunning ones do not", () => {
  const whole = RVD.parseRelayVideoPacket(framePacket({ keyframe: true, seq: 0xfffffffe, w: 1920, h: 1080, data: [7, 8] }));
  assert.deepEqual({ ...whole, data: [...whole.data] }, {
    codec: "vp9", keyframe: true, sequence: 0xfffffffe, width: 1920, height: 1080, data: [7, 8],
  });
  assert.equal(RVD.parseRelayVideoPacket(framePacket({ codec: "RVP8" })).codec, "vp8");
  assert.equal(RVD.parseRelayVideoPacket(framePacket({ data: [] })), null, "no bitstream");
  assert.equal(RVD.parseRelayVideoPacket(Uint8Array.from(ascii("RVP9"))), null);
  assert.equal(RVD.isRelayVp9Packet(framePacket({ codec: "RVP8" })), false);
  assert.equal(RVD.isRelayVp9Packet(framePacket()), true);

  const batch = RVD.parseRelayTileBatch(tileBatch({ seq: 5, tiles: [{ x: 0, y: 0, w: 32, h: 32, data: [1] }, { x: 32, y: 0, w: 32, h: 32, data: [2, 3] }], trailing: [0, 0] }));
  assert.equal(batch.sequence, 5);
  assert.deepEqual(batch.tiles.map((t) => [t.x, t.w, [...t.data]]), [[0, 32, [1]], [32, 32, [2, 3]]]);
  assert.equal(RVD.parseRelayTileBatch(tileBatch({ count: 2 })), null, "a tile runs past the end");
  assert.equal(RVD.parseRelayTileBatch(tileBatch({ tiles: [{ x: 0, y: 0, w: 64, h: 32, data: [] }] }).slice(0, 20)), null);
  assert.deepEqual(RVD.parseRelayTileBatch(tileBatch({ tiles: [] })).tiles, [], "a count of 0 parses");
  const fragment = Uint8Array.from([...ascii("RVFF"), ...new Array(30).fill(0)]);
  assert.equal(RVD.isRelayVideoPacket(fragment), false, "single tiles are not the page's");
  assert.equal(RVD.isRelayVideoPacket([0xff, 0xd8, 0xff, 0xd9]), false);
});

test("a full-frame batch is full-height strips that cover the width without gap or overlap", () => {
  const strip = (x, w, extra = {}) => Object.assign({ x, y: 0, w, h: 32, data: [1] }, extra);
  const cases = [
    [[strip(0, 64)], true],
    [[strip(32, 32), strip(0, 32)], true],
    [[strip(0, 30), strip(32, 32)], false], // gap
    [[strip(0, 40), strip(32, 32)], false], // overlap
    [[strip(0, 32)], false], // short of the width
    [[strip(0, 64, { h: 16 })], false],
    [[strip(0, 64, { y: 1 })], false],
    [[], false],
  ];
  for (const [tiles, full] of cases) {
    const bytes = tileBatch({ tiles });
    assert.equal(RVD.isFullFrameTileBatch(RVD.parseRelayTileBatch(bytes)), full, JSON.stringify(tiles.map((t) => [t.x, t.w])));
    assert.equal(RVD.isFullRefreshPacket(bytes), full);
  }
  assert.equal(RVD.isFullRefreshPacket(framePacket({ keyframe: true })), true);
  assert.equal(RVD.isFullRefreshPacket(framePacket()), false);
});

test("sequences compare on the 32-bit circle; a full refresh is taken once a sequence was accepted", () => {
  const cases = [
    [1, 0, false, true],
    [0, 0, true, false], // the first packet of a canvas may not be 0
    [5, 9, false, false],
    [5, 9, true, true], // the host restarted its capture
    [3, 0xfffffffe, false, true], // wrapped
    [0x80000000, 0, false, false],
    [0x7fffffff, 0, false, true],
  ];
  for (const [seq, last, full, accepted] of cases) {
    assert.equal(RVD.isAcceptedSequence(seq, last, full), accepted, `${seq} after ${last}`);
  }
});

// A scripted WebCodecs: every decoder answers each chunk with a frame of the
// configured size, unless told to stay silent or to fail.
function fakeWebCodecs(clock, behaviour = {}) {
  const decoders = [];
  class VideoDecoder {
    constructor({ output, error }) {
      this.output = output;
      this.error = error;
      this.configs = [];
      this.chunks = [];
      this.closed = false;
      decoders.push(this);
    }
    configure(config) {
      this.configs.push(config);
    }
    decode(chunk) {
      this.chunks.push(chunk);
      const mode = behaviour.mode ? behaviour.mode(this, chunk) : "answer";
      if (mode === "throw") throw new Error("decode refused");
      if (mode === "silent") return;
      const config = this.configs[this.configs.length - 1];
      queueMicrotask(() => {
        if (this.closed) return;
        if (mode === "error") return this.error(new Error("decoder broke"));
        const width = behaviour.wrongSize ? config.codedWidth + 1 : config.codedWidth;
        this.output({ timestamp: chunk.timestamp, displayWidth: width, displayHeight: config.codedHeight, closed: false, close() { this.closed = true; } });
      });
    }
    flush() {
      return Promise.resolve();
    }
    close() {
      this.closed = true;
    }
  }
  class EncodedVideoChunk {
    constructor(init) {
      Object.assign(this, init);
    }
  }
  const drawn = [];
  class OffscreenCanvas {
    constructor(width, height) {
      this.width = width;
      this.height = height;
    }
    getContext() {
      return { drawImage: (frame, x, y) => drawn.push([frame.displayWidth, x, y]) };
    }
  }
  const presented = [];
  const frameCanvas = {
    drawVideoFrameContained: (canvas, frame) => presented.push(["frame", frame.timestamp]),
    drawBitmapContained: (canvas, bitmap) => presented.push(["bitmap", bitmap.width, bitmap.height]),
    clearPresentation: () => presented.push(["cleared"]),
  };
  const globals = {
    VideoDecoder,
    EncodedVideoChunk,
    OffscreenCanvas,
    createImageBitmap: async (store) => ({ width: store.width, height: store.height, close() {} }),
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    KavludFrameCanvas: frameCanvas,
  };
  return { globals, decoders, drawn, presented };
}

function recorder() {
  const events = [];
  return {
    events,
    callbacks: {
      onDrawn: () => events.push("drawn"),
      onError: (e) => events.push("error:" + e.message),
      onNeedKeyframe: () => events.push("keyframe"),
    },
  };
}

test("whole frames: a delta before any keyframe asks for one; keyframes configure; old ones are dropped", async () => {
  const clock = new FakeClock();
  const wc = fakeWebCodecs(clock);
  const dec = RVD.createRelayVideoDecoder(wc.globals);
  const canvas = {};
  const run = async (packet) => {
    const r = recorder();
    assert.equal(dec.decodeRelayVideo(packet, canvas, r.callbacks), true);
    await settle();
    return r.events;
  };
  assert.deepEqual(await run(framePacket({ seq: 1 })), ["keyframe", "drawn"], "not configured yet");
  assert.deepEqual(await run(framePacket({ seq: 2, keyframe: true })), ["drawn"]);
  assert.deepEqual(wc.decoders[0].configs[0], {
    codec: "vp09.00.10.08", codedWidth: 64, codedHeight: 32,
    colorSpace: { primaries: "smpte170m", transfer: "smpte170m", matrix: "smpte170m", fullRange: false },
    optimizeForLatency: true,
  });
  assert.deepEqual(await run(framePacket({ seq: 3 })), ["drawn"]);
  assert.deepEqual(await run(framePacket({ seq: 3 })), ["keyframe", "drawn"], "not newer");
  assert.deepEqual(await run(framePacket({ seq: 1, keyframe: true })), ["drawn"], "a restarted host's keyframe");
  assert.equal(wc.decoders[0].chunks.length, 3);
  assert.deepEqual(wc.decoders[0].chunks.map((c) => [c.type, c.timestamp]), [["key", 2], ["delta", 3], ["key", 1]]);
  assert.deepEqual(await run(framePacket({ codec: "RVP8", seq: 2, keyframe: true })), ["drawn"]);
  assert.equal(wc.decoders[0].configs.pop().codec, "vp8");
  assert.equal(dec.decodeRelayVideo([1, 2, 3, 4, 5], canvas, {}), false, "no video packet");
});

test("a decoder error or a refused chunk unconfigures it and asks for a keyframe", async () => {
  const clock = new FakeClock();
  let mode = "answer";
  const wc = fakeWebCodecs(clock, { mode: () => mode });
  const dec = RVD.createRelayVideoDecoder(wc.globals);
  const canvas = {};
  const r = recorder();
  dec.decodeRelayVideo(framePacket({ seq: 1, keyframe: true }), canvas, r.callbacks);
  await settle();
  mode = "error";
  dec.decodeRelayVideo(framePacket({ seq: 2 }), canvas, r.callbacks);
  await settle();
  mode = "answer";
  dec.decodeRelayVideo(framePacket({ seq: 3 }), canvas, r.callbacks);
  await settle();
  assert.deepEqual(r.events, ["drawn", "error:decoder broke", "keyframe", "keyframe", "drawn"]);
  mode = "throw";
  dec.decodeRelayVideo(framePacket({ seq: 4, keyframe: true }), canvas, r.callbacks);
  await settle();
  assert.deepEqual(r.events.slice(5), ["error:decode refused", "keyframe"]);

  const none = RVD.createRelayVideoDecoder({ setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout, KavludFrameCanvas: wc.globals.KavludFrameCanvas });
  const r2 = recorder();
  none.decodeRelayVideo(framePacket({ seq: 1, keyframe: true }), {}, r2.callbacks);
  assert.deepEqual(r2.events, ["error:WebCodecs unavailable"]);
  assert.equal(await none.supportsVp9(), false);
});

test("tile batches: partial ones wait for a full refresh; tiles land at their places in one bitmap", async () => {
  const clock = new FakeClock();
  const wc = fakeWebCodecs(clock);
  const dec = RVD.createRelayVideoDecoder(wc.globals);
  const canvas = {};
  const run = async (bytes) => {
    const r = recorder();
    dec.decodeRelayVideo(bytes, canvas, r.callbacks);
    await settle();
    return r.events;
  };
  const partial = (seq) => tileBatch({ seq, tiles: [{ x: 16, y: 8, w: 16, h: 8, data: [1] }] });
  const full = (seq) => tileBatch({ seq, tiles: [{ x: 32, y: 0, w: 32, h: 32, data: [1] }, { x: 0, y: 0, w: 32, h: 32, data: [2] }] });
  assert.deepEqual(await run(partial(1)), ["keyframe", "drawn"]);
  assert.equal(wc.decoders.length, 0, "nothing decoded");
  assert.deepEqual(await run(full(2)), ["drawn"]);
  assert.deepEqual(wc.drawn, [[32, 32, 0], [32, 0, 0]]);
  assert.deepEqual(wc.presented.pop(), ["bitmap", 64, 32]);
  assert.ok(wc.decoders.every((d) => d.closed && d.configs[0].codedWidth === 32 && d.chunks[0].type === "key"));
  assert.deepEqual(await run(partial(3)), ["drawn"]);
  assert.deepEqual(await run(partial(3)), ["keyframe", "drawn"], "an old partial batch");
  assert.deepEqual(await run(tileBatch({ seq: 4, tiles: [] })), ["drawn"], "an empty batch is not decoded");

  // After a reset the canvas waits for a full refresh again.
  dec.resetCanvas(canvas);
  assert.deepEqual(wc.presented.pop(), ["cleared"]);
  assert.deepEqual(await run(partial(9)), ["keyframe", "drawn"]);
});

test("a tile that never decodes times out after 1.5 s; a wrong size fails; the store stays as it was", async () => {
  const clock = new FakeClock();
  const silent = fakeWebCodecs(clock, { mode: (decoder) => (decoder.configs[0].codedWidth === 32 ? "silent" : "answer") });
  const dec = RVD.createRelayVideoDecoder(silent.globals);
  const r = recorder();
  dec.decodeRelayVideo(
    tileBatch({ seq: 1, tiles: [{ x: 0, y: 0, w: 32, h: 32, data: [1] }, { x: 32, y: 0, w: 32, h: 32, data: [2] }] }),
    {},
    r.callbacks
  );
  await settle();
  assert.deepEqual(r.events, []);
  await clock.advance(RVD.TILE_TIMEOUT_MS - 1);
  assert.deepEqual(r.events, []);
  await clock.advance(1);
  assert.deepEqual(r.events, ["error:Tile decode timeout", "keyframe"]);
  assert.deepEqual(silent.drawn, []);
  assert.ok(silent.decoders.every((d) => d.closed));

  const wrong = fakeWebCodecs(clock, { wrongSize: true });
  const dec2 = RVD.createRelayVideoDecoder(wrong.globals);
  const r2 = recorder();
  dec2.decodeRelayVideo(tileBatch({ seq: 1 }), {}, r2.callbacks);
  await settle();
  assert.deepEqual(r2.events, ["error:Tile VP9 dimensions mismatch", "keyframe"]);
  assert.deepEqual(wrong.drawn, []);
});
