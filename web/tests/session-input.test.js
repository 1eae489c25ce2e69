// The viewer's input path and the remote clipboard.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { JSDOM } = require("jsdom");
const { harness, deferred, decodeData, settle, sessionModule } = require("./session-fixture");

const { parseClipboardPayload, CLIPBOARD_MAX_TEXT } = sessionModule;

async function viewer(mode = "relay", options = {}) {
  const h = harness(options);
  await h.startInitiator();
  h.manager.mode = mode;
  h.clearCalls();
  return h;
}

function sentInput(h) {
  return h.commands("relay_send_input").map((a) => decodeData(a.data));
}

test("while a send is blocked, fifty movements and a release arrive as one movement and the release", async () => {
  const gate = deferred();
  const h = await viewer("relay", { answers: { relay_send_input: (_a, i) => (i === 0 ? gate.promise : null) } });
  h.manager.sendInput({ type: "mousemove", x: 0, y: 0, button: 0 });
  for (let i = 1; i <= 50; i++) h.manager.sendInput({ type: "mousemove", x: i / 100, y: 0.5, button: 0 });
  h.manager.sendInput({ type: "mouseup", x: 0.5, y: 0.5, button: 0 });
  gate.resolve(null);
  await settle();
  assert.deepEqual(sentInput(h), [
    { type: "mousemove", x: 0, y: 0, button: 0 },
    { type: "mousemove", x: 0.5, y: 0.5, button: 0 },
    { type: "mouseup", x: 0.5, y: 0.5, button: 0 },
  ]);
  assert.ok(h.commands("relay_send_input").every((a) => a.sessionId === "s-1"));
});

test("input is standard base64 of the UTF-8 JSON record", async () => {
  const h = await viewer("p2p");
  h.manager.sendInput({ type: "keydown", key: "ä", code: "Quote" });
  await settle();
  const data = h.commands("relay_send_input")[0].data;
  assert.equal(data, Buffer.from(JSON.stringify({ type: "keydown", key: "ä", code: "Quote" }), "utf8").toString("base64"));
});

test("no input leaves while the verification code is shown; showing it drops what was queued", async () => {
  const gate = deferred();
  const h = await viewer("relay", { answers: { relay_send_input: (_a, i) => (i === 0 ? gate.promise : null) } });
  h.manager.sasPresentationComplete = false;
  h.manager.sendInput({ type: "keydown", key: "a", code: "KeyA" });
  await settle();
  assert.equal(h.commands("relay_send_input").length, 0);

  h.manager.sasPresentationComplete = true;
  h.manager.sendInput({ type: "keydown", key: "a", code: "KeyA" });
  h.manager.sendInput({ type: "keyup", key: "a", code: "KeyA" });
  h.manager.sendInput({ type: "mousemove", x: 0.1, y: 0.1, button: 0 });
  h.manager.sasPresentationComplete = false;
  gate.resolve(null);
  await settle();
  assert.equal(h.commands("relay_send_input").length, 1, "only the send already in flight");
  assert.equal(h.manager.relayInputQueue.length, 0);
  assert.equal(h.manager.relayPendingMouseMove, null);
});

test("input goes only from a live viewer on the native transport", async () => {
  const cases = [
    ["no mode", async () => viewer(null)],
    ["p2p off a native platform", async () => viewer("p2p", { platform: "web" })],
    ["a host", async () => {
      const h = harness();
      await h.prepareTarget();
      h.manager.mode = "relay";
      return h;
    }],
    ["a stopped viewer", async () => {
      const h = await viewer("relay");
      await h.manager.stop(false);
      return h;
    }],
  ];
  for (const [name, make] of cases) {
    const h = await make();
    h.manager.sendInput({ type: "keydown", key: "a", code: "KeyA" });
    await settle();
    assert.equal(h.commands("relay_send_input").length, 0, name);
  }
  const failing = await viewer("relay", { answers: { relay_send_input: () => Promise.reject("Invalid input event") } });
  failing.manager.sendInput({ type: "keydown", key: "a", code: "KeyA" });
  failing.manager.sendInput({ type: "keyup", key: "a", code: "KeyA" });
  await settle();
  assert.equal(failing.commands("relay_send_input").length, 2, "a failed send does not stop the queue");
});

function box(width, height) {
  return { getBoundingClientRect: () => ({ left: 10, top: 20, width, height }) };
}

test("pointer positions: letterbox bands are removed from the axis that has them, then clamped", async () => {
  const h = await viewer("relay");
  const m = h.manager;
  const wide = { videoWidth: 1920, videoHeight: 1080 };
  // A 1000x1000 box shows 16:9 media 562.5 px tall, from y = 218.75.
  assert.deepEqual(m.normalizeCoords({ clientX: 510, clientY: 520 }, box(1000, 1000), wide), { x: 0.5, y: 0.5 });
  assert.deepEqual(m.normalizeCoords({ clientX: 10, clientY: 20 + 218.75 }, box(1000, 1000), wide), { x: 0, y: 0 });
  assert.deepEqual(m.normalizeCoords({ clientX: 10, clientY: 25 }, box(1000, 1000), wide), { x: 0, y: 0 }, "in the band: clamped");
  const tall = { dataset: { frameWidth: "500", frameHeight: "1000" }, width: 4000, height: 1000 };
  assert.deepEqual(m.normalizeCoords({ clientX: 10 + 250 + 125, clientY: 520 }, box(1000, 1000), tall), { x: 0.25, y: 0.5 });
  assert.deepEqual(m.normalizeCoords({ clientX: 260, clientY: 270 }, box(500, 500), null), { x: 0.5, y: 0.5 });
  assert.equal(m.normalizeCoords({ clientX: 1, clientY: 1 }, box(0, 400), null), null);
});

test("pointer positions: the page's frame-canvas helpers answer first", async () => {
  const h = await viewer("relay");
  h.win.KavludFrameCanvas = { normalizeContainedCoords: () => ({ x: 0.3, y: 0.7 }) };
  assert.deepEqual(h.manager.normalizeCoords({ clientX: 0, clientY: 0 }, box(10, 10), null), { x: 0.3, y: 0.7 });
  h.win.KavludFrameCanvas = { clampNormalizedCoords: (p) => ({ x: Math.round(p.x), y: Math.round(p.y) }) };
  assert.deepEqual(h.manager.normalizeCoords({ clientX: 10 + 7, clientY: 20 + 2 }, box(10, 10), null), { x: 1, y: 0 });
});

function page() {
  const dom = new JSDOM(`<div id="surface"></div><video id="video"></video>`);
  const surface = dom.window.document.getElementById("surface");
  surface.getBoundingClientRect = () => ({ left: 0, top: 0, width: 200, height: 100 });
  return { dom, window: dom.window, surface };
}

function mouse(window, type, fields) {
  return new window.MouseEvent(type, Object.assign({ bubbles: true, cancelable: true }, fields));
}

test("the in-page surface sends buttons, keys and wheel, and releases what is held when focus goes", async () => {
  const h = await viewer("relay");
  const { window, surface } = page();
  h.win.KavludScroll = { wheelDeltasForWire: () => ({ delta_x: 3, delta_y: -120 }) };
  h.manager.attachRemoteControl(surface, null);
  h.manager.attachRemoteControl(surface, null);
  assert.equal(surface.tabIndex, 0);

  surface.dispatchEvent(mouse(window, "mousedown", { button: 0, clientX: 100, clientY: 50 }));
  surface.dispatchEvent(mouse(window, "mousemove", { button: 0, clientX: 150, clientY: 25 }));
  surface.dispatchEvent(mouse(window, "mouseup", { button: 0, clientX: 150, clientY: 25 }));
  surface.dispatchEvent(mouse(window, "mousedown", { button: 7, clientX: 1, clientY: 1 }));
  const back = mouse(window, "mousedown", { button: 3, clientX: 20, clientY: 10 });
  surface.dispatchEvent(back);
  const wheel = new window.WheelEvent("wheel", { deltaY: 120, cancelable: true, bubbles: true });
  surface.dispatchEvent(wheel);
  const tab = new window.KeyboardEvent("keydown", { key: "Tab", code: "Tab", cancelable: true, bubbles: true });
  surface.dispatchEvent(tab);
  surface.dispatchEvent(new window.KeyboardEvent("keydown", { key: "a", code: "KeyA", bubbles: true }));
  window.dispatchEvent(new window.Event("blur"));
  await settle();

  assert.ok(wheel.defaultPrevented);
  assert.ok(tab.defaultPrevented);
  assert.deepEqual(sentInput(h), [
    { type: "mousedown", x: 0.5, y: 0.5, button: 0 },
    { type: "mousemove", x: 0.75, y: 0.25, button: 0 },
    { type: "mouseup", x: 0.75, y: 0.25, button: 0 },
    { type: "mousedown", x: 0.1, y: 0.1, button: 3 },
    { type: "wheel", delta_x: -3, delta_y: 120 },
    { type: "keydown", key: "Tab", code: "Tab" },
    { type: "keydown", key: "a", code: "KeyA" },
    { type: "mouseup", x: 0.1, y: 0.1, button: 3 },
    { type: "keyup", key: "Tab", code: "Tab" },
    { type: "keyup", key: "a", code: "KeyA" },
  ]);
});

test("wheel deltas go as they are on a LAN link, and raw without the page's conversion", async () => {
  const lan = await viewer("p2p");
  const a = page();
  lan.win.KavludScroll = { wheelDeltasForWire: () => ({ delta_x: 0, delta_y: -100 }) };
  lan.manager.attachRemoteControl(a.surface, null);
  a.surface.dispatchEvent(new a.window.WheelEvent("wheel", { deltaY: 1, cancelable: true }));
  const raw = await viewer("relay");
  const b = page();
  raw.manager.attachRemoteControl(b.surface, null);
  b.surface.dispatchEvent(new b.window.WheelEvent("wheel", { deltaY: 7, cancelable: true }));
  await settle();
  assert.deepEqual(sentInput(lan), [{ type: "wheel", delta_x: 0, delta_y: -100 }]);
  assert.deepEqual(sentInput(raw), [{ type: "wheel", delta_x: 0, delta_y: 7 }]);
});

test("the surface is bound only for a viewer and unbound by the release", async () => {
  const host = harness();
  await host.prepareTarget();
  const a = page();
  host.manager.attachRemoteControl(a.surface, null);
  assert.equal(host.manager.controlSurface, null);

  const h = await viewer("relay");
  const b = page();
  h.manager.attachRemoteControl(b.surface, null);
  h.manager.releaseLocalResources();
  h.manager.mode = "relay";
  h.manager.session = { id: "s-1" };
  h.manager.stopped = false;
  h.manager.role = "initiator";
  b.surface.dispatchEvent(mouse(b.window, "mousedown", { button: 0, clientX: 1, clientY: 1 }));
  await settle();
  assert.equal(h.commands("relay_send_input").length, 0);
});

test("the remote clipboard is applied once per text, within its size limit", async () => {
  const h = await viewer("relay", { answers: { apply_remote_clipboard: (a) => a.text !== "refused" } });
  assert.equal(await h.manager.handleRemoteClipboard("hello"), true);
  assert.equal(await h.manager.handleRemoteClipboard("hello"), false);
  assert.equal(h.manager.lastSentClipboard, "hello");
  assert.equal(await h.manager.handleRemoteClipboard("refused"), false);
  assert.equal(await h.manager.handleRemoteClipboard("refused"), false);
  assert.equal(await h.manager.handleRemoteClipboard(""), false);
  assert.equal(await h.manager.handleRemoteClipboard("x".repeat(CLIPBOARD_MAX_TEXT + 1)), false);
  assert.equal(await h.manager.handleRemoteClipboard("x".repeat(CLIPBOARD_MAX_TEXT)), true);
  assert.deepEqual(
    h.commands("apply_remote_clipboard").map((a) => a.text.length),
    [5, 7, 7, CLIPBOARD_MAX_TEXT],
    "a refused text may be tried again"
  );
  await h.manager.stop(false);
  assert.equal(await h.manager.handleRemoteClipboard("after"), false);
});

test("clipboard payloads: a clipboard record gives its content, anything else the raw text", () => {
  const cases = [
    ['{"type":"clipboard","content":"abc"}', "abc"],
    [{ type: "clipboard", content: "obj" }, "obj"],
    ['{"type":"other","content":"abc"}', '{"type":"other","content":"abc"}'],
    ["plain text", "plain text"],
    ['{"type":"clipboard","content":5}', '{"type":"clipboard","content":5}'],
    [null, ""],
  ];
  for (const [raw, text] of cases) assert.equal(parseClipboardPayload(raw), text, JSON.stringify(raw));
});
