// Tests of the picture geometry and painting: fit and zoom, pointer mapping, pan and the wheel's units.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const FC = require("../remote-frame-canvas.js");
const Scroll = require("../scroll-wheel.js");

const close = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;

test("view metrics: fit letterboxes, manual zooms and holds the pan, a missing size gives nothing", () => {
  const cases = [
    // viewport, frame, state -> draw size, offsets
    { v: [1000, 500], f: [1000, 1000], s: { mode: "fit" }, draw: [500, 500], off: [250, 0] },
    { v: [1000, 500], f: [2000, 500], s: { mode: "fit", zoom: 3, panX: 40 }, draw: [1000, 250], off: [0, 125] },
    { v: [1000, 500], f: [1000, 500], s: { mode: "manual", zoom: 2, panX: 100, panY: -20 }, draw: [2000, 1000], off: [-400, -270] },
    // The pan is held at the largest value that leaves no gap.
    { v: [1000, 500], f: [1000, 500], s: { mode: "manual", zoom: 2, panX: 9999, panY: -9999 }, draw: [2000, 1000], off: [0, -500] },
    // Zoom is clamped to 0.5..4; a zoomed-out picture cannot pan.
    { v: [1000, 500], f: [1000, 500], s: { mode: "manual", zoom: 0.1, panX: 30 }, draw: [500, 250], off: [250, 125] },
    { v: [1000, 500], f: [1000, 500], s: { mode: "manual", zoom: 99 }, draw: [4000, 2000], off: [-1500, -750] },
    // Anything but "manual" is "fit"; non-numbers count as defaults.
    { v: [400, 400], f: [400, 400], s: { mode: "weird", zoom: "x", panX: NaN }, draw: [400, 400], off: [0, 0] },
  ];
  for (const c of cases) {
    const m = FC.computeViewMetrics(...c.v, ...c.f, c.s);
    assert.ok(m, JSON.stringify(c));
    assert.deepEqual([m.drawWidth, m.drawHeight], c.draw, JSON.stringify(c));
    assert.deepEqual([m.offsetX, m.offsetY], c.off, JSON.stringify(c));
  }
  for (const sizes of [[0, 500, 10, 10], [500, 500, 0, 10], [500, NaN, 10, 10]]) {
    assert.equal(FC.computeViewMetrics(...sizes, FC.DEFAULT_VIEW), null);
  }
});

test("a point maps back to 0..1 of the frame; the edges snap and the outside is clamped", () => {
  const m = FC.computeViewMetrics(1000, 500, 1000, 1000, { mode: "fit" }); // 500 × 500 at x 250
  const points = [
    [[250, 0], { x: 0, y: 0 }],
    [[251.5, 1.5], { x: 0, y: 0 }], // 0.003 inside the left and top edges
    [[500, 250], { x: 0.5, y: 0.5 }],
    [[748.5, 499], { x: 1, y: 1 }],
    [[100, -40], { x: 0, y: 0 }],
    [[900, 900], { x: 1, y: 1 }],
    [[375, 125], { x: 0.25, y: 0.25 }],
  ];
  for (const [[px, py], want] of points) assert.deepEqual(FC.inverseViewPoint(m, px, py), want, `${px},${py}`);
  assert.equal(FC.inverseViewPoint(null, 1, 1), null);

  assert.deepEqual(FC.clampNormalizedCoords(0.004, 0.996), { x: 0, y: 1 });
  assert.deepEqual(FC.clampNormalizedCoords(0.005, 0.995), { x: 0.005, y: 0.995 });
  assert.deepEqual(FC.clampNormalizedCoords({ x: -3, y: 7 }), { x: 0, y: 1 });
  assert.deepEqual(FC.clampNormalizedCoords(NaN, undefined), { x: 0, y: 0 });
});

test("zooming at a point keeps that point under the pointer until the largest pan is reached", () => {
  const [W, H, w, h] = [1000, 500, 1920, 1080];
  let state = { mode: "fit", zoom: 1, panX: 0, panY: 0 };
  const anchor = [700, 120];
  const before = FC.inverseViewPoint(FC.computeViewMetrics(W, H, w, h, state), ...anchor);
  for (const zoom of [1.25, 1.5, 2, 3]) {
    state = FC.stateForAnchoredZoom(state, zoom, ...anchor, W, H, w, h);
    assert.equal(state.mode, "manual");
    const after = FC.inverseViewPoint(FC.computeViewMetrics(W, H, w, h, state), ...anchor);
    assert.ok(close(after.x, before.x, 1e-9) && close(after.y, before.y, 1e-9), `zoom ${zoom}: ${JSON.stringify(after)}`);
  }
  // An anchor left of the letterboxed picture wants more pan than there is:
  // the pan stops at its limit.
  const edge = FC.stateForAnchoredZoom({ mode: "fit" }, 1.25, 0, 250, W, H, w, h);
  const limit = FC.computeViewMetrics(W, H, w, h, edge);
  assert.ok(limit.maxPanX > 0 && close(edge.panX, limit.maxPanX), JSON.stringify(edge));
  // Without a frame size the zoom still changes, centred.
  assert.deepEqual(FC.stateForAnchoredZoom(state, 9, 1, 1, W, H, 0, 0), { mode: "manual", zoom: 4, panX: 0, panY: 0 });
});

test("panning adds the movement, holds it within the limits and leaves fit for manual", () => {
  const [W, H, w, h] = [1000, 500, 1000, 500];
  assert.deepEqual(FC.stateForPan({ mode: "manual", zoom: 2, panX: 10, panY: 0 }, 30, -20, W, H, w, h), {
    mode: "manual", zoom: 2, panX: 40, panY: -20,
  });
  assert.deepEqual(FC.stateForPan({ mode: "manual", zoom: 2, panX: 480, panY: 0 }, 100, -400, W, H, w, h), {
    mode: "manual", zoom: 2, panX: 500, panY: -250,
  });
  // From "fit" (which shows zoom 1 whatever its zoom field says) nothing can pan.
  assert.deepEqual(FC.stateForPan({ mode: "fit", zoom: 3 }, 50, 50, W, H, w, h), { mode: "manual", zoom: 1, panX: 0, panY: 0 });
});

test("edge panning speeds up towards the edge, never below 15 % in the band, and stops in the middle", () => {
  const size = 1000; // band 100
  assert.equal(FC.edgePanDelta(500, size, 16), 0);
  assert.ok(close(FC.edgePanDelta(0, size, 1000), 640 * 0.05), "elapsed time counts at most 50 ms");
  assert.ok(close(FC.edgePanDelta(50, size, 20), (0.5 * 640 * 20) / 1000));
  assert.ok(close(FC.edgePanDelta(99, size, 20), (0.15 * 640 * 20) / 1000));
  assert.ok(close(FC.edgePanDelta(950, size, 20), (-0.5 * 640 * 20) / 1000));
  // The band is at least 96 px, at most 160 px, and never more than half the size.
  assert.notEqual(FC.edgePanDelta(95, 500, 20), 0);
  assert.equal(FC.edgePanDelta(161, 4000, 20), 0);
  assert.notEqual(FC.edgePanDelta(159, 4000, 20), 0);
  assert.equal(FC.edgePanDelta(60, 100, 20) < 0, true, "a small viewport is split in two bands");
  assert.equal(FC.edgePanDelta(10, 0, 20), 0);
});

test("the black decision: nothing lit, a dark flat picture or no samples; never a locked screen", () => {
  const cases = [
    [[0, 0, 0, 0], true],
    [[2304, 10, 0, 0], true], // under 1 % lit
    [[2304, 2304, 0, 2304 * 30, false, 2304 * 30 * 30], true], // dark and flat
    [[2304, 2304, 0, 2304 * 30, false, 2304 * (30 * 30 + 400)], false], // dark but textured (deviation 20)
    [[2304, 2304, 0, 2304 * 30], true], // no squared sum: the deviation is not tested
    [[2304, 2304, 200, 2304 * 30, false, 2304 * 30 * 30], false], // bright spots
    [[2304, 2304, 0, 2304 * 90, false, 2304 * 90 * 90], false], // not dark
    [[2304, 10, 0, 0, true], false], // the host reports its lock screen
  ];
  for (const [args, black] of cases) assert.equal(FC.isBlackFrameBySamples(...args), black, JSON.stringify(args));
});

// A canvas as the presentation code uses it, with a context that records.
function fakeCanvas({ width = 200, height = 100, ratio = 2 } = {}) {
  const calls = [];
  let storeWrites = 0;
  const store = { width: 300, height: 150 };
  const context = {
    setTransform: (...a) => calls.push(["setTransform", ...a]),
    clearRect: (...a) => calls.push(["clearRect", ...a]),
    drawImage: (source, ...a) => calls.push(["drawImage", source, ...a]),
  };
  const canvas = {
    tagName: "CANVAS",
    dataset: {},
    parentElement: { getBoundingClientRect: () => ({ left: 10, top: 20, width, height }) },
    ownerDocument: { defaultView: { devicePixelRatio: ratio } },
    getContext: () => context,
    get width() { return store.width; },
    set width(v) { storeWrites++; store.width = v; },
    get height() { return store.height; },
    set height(v) { storeWrites++; store.height = v; },
  };
  return { canvas, calls, writes: () => storeWrites, resize(w, h) { width = w; height = h; } };
}

test("presenting fits the source, records the rectangle and reallocates the store only on a new size", () => {
  const { canvas, calls, writes } = fakeCanvas();
  const bitmap = { width: 400, height: 400, closed: 0, close() { this.closed++; } };
  assert.equal(FC.drawBitmapContained(canvas, bitmap), true);
  assert.deepEqual([canvas.width, canvas.height], [400, 200]);
  assert.deepEqual(calls.find((c) => c[0] === "drawImage"), ["drawImage", bitmap, 50, 0, 100, 100]);
  assert.deepEqual(
    { ...canvas.dataset },
    { frameWidth: "400", frameHeight: "400", viewportWidth: "200", viewportHeight: "100", drawWidth: "100", drawHeight: "100", drawOffsetX: "50", drawOffsetY: "0" }
  );
  // The contained mapping reads that rectangle back (viewport at 10, 20).
  assert.deepEqual(FC.normalizeContainedCoords(10 + 50 + 25, 20 + 75, canvas), { x: 0.25, y: 0.75 });
  assert.deepEqual(FC.normalizeContainedCoords({ clientX: 10 + 150, clientY: 20 }, canvas), { x: 1, y: 0 });

  const writesBefore = writes();
  assert.equal(FC.redrawLastFrame(canvas), true);
  assert.equal(writes(), writesBefore, "same viewport, same store");

  // A view state takes over from the scale mode; the held source is reused.
  FC.setViewState(canvas, { mode: "manual", zoom: 2, panX: 0, panY: 0 });
  assert.deepEqual(calls.filter((c) => c[0] === "drawImage").pop(), ["drawImage", bitmap, 0, -50, 200, 200]);

  // A newer bitmap releases the older one; clearing releases and forgets.
  const next = { width: 10, height: 10, close() { this.closed = true; } };
  FC.drawBitmapContained(canvas, next);
  assert.equal(bitmap.closed, 1);
  FC.clearPresentation(canvas);
  assert.equal(next.closed, true);
  assert.deepEqual({ ...canvas.dataset }, {});
  assert.equal(FC.redrawLastFrame(canvas), false);
  assert.equal(FC.normalizeContainedCoords(50, 50, canvas), null);
});

test("an empty viewport draws nothing; the scale modes stretch and centre 1:1", () => {
  const hidden = fakeCanvas({ width: 0, height: 0 });
  assert.equal(FC.drawBitmapContained(hidden.canvas, { width: 10, height: 10 }), false);
  assert.equal(hidden.calls.length, 0);

  const { canvas, calls } = fakeCanvas({ width: 200, height: 100, ratio: 1 });
  try {
    assert.equal(FC.setScaleMode("stretch"), "stretch");
    FC.drawBitmapContained(canvas, { width: 50, height: 50 });
    assert.deepEqual(calls.pop().slice(2), [0, 0, 200, 100]);
    FC.setScaleMode("native");
    FC.redrawLastFrame(canvas);
    assert.deepEqual(calls.pop().slice(2), [75, 25, 50, 50]);
    assert.equal(FC.setScaleMode("bogus"), "native", "an unknown mode changes nothing");
  } finally {
    FC.setScaleMode("fit");
  }
  // A decoded frame is cloned; the clone is what the canvas holds and closes.
  const clone = { displayWidth: 20, displayHeight: 10, closed: false, close() { this.closed = true; } };
  const frame = { clone: () => clone };
  FC.drawVideoFrameContained(canvas, frame);
  assert.equal(calls.pop()[1], clone);
  FC.clearPresentation(canvas);
  assert.equal(clone.closed, true);
});

test("wheel deltas: lines are notches of 100, pages twelve notches, Shift scrolls sideways", () => {
  const cases = [
    [{ deltaY: 1, deltaMode: 1 }, { delta_x: 0, delta_y: 100 }],
    [{ deltaY: -3, deltaX: 2, deltaMode: 1 }, { delta_x: 200, delta_y: -300 }],
    [{ deltaY: 1, deltaMode: 2 }, { delta_x: 0, delta_y: 1200 }],
    [{ deltaY: 53, deltaMode: 0 }, { delta_x: 0, delta_y: 53 }],
    [{ deltaY: 1, deltaMode: 1, shiftKey: true }, { delta_x: 100, delta_y: 0 }],
    [{ deltaY: 1, deltaX: 1, deltaMode: 1, shiftKey: true }, { delta_x: 100, delta_y: 100 }],
    [{ deltaY: NaN, deltaX: Infinity, deltaMode: 1 }, { delta_x: 0, delta_y: 0 }],
  ];
  for (const [event, want] of cases) assert.deepEqual(Scroll.wheelDeltasForWire(event), want, JSON.stringify(event));
  assert.equal(Scroll.wheelDeltaForWire(2, 1), 200);
  assert.equal(Scroll.wheelDeltaForWire({ deltaY: -1, deltaMode: 2 }), -1200);
  return Scroll.whenReady();
});
