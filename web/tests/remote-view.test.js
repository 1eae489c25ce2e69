// The remote-view page in jsdom, with a fake clock, a scripted bridge and a
// picture surface of a known size (jsdom has no layout of its own).
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { JSDOM, VirtualConsole } = require("jsdom");
const { FakeClock, settle, webFile } = require("./helpers");
const { createRemoteView, STORAGE_KEY, computeVideoBounds, connectionText } = require("../remote-view/page.js");

const SURFACE = { left: 0, top: 40, width: 800, height: 450 };

function rect(r) {
  return { left: r.left, top: r.top, width: r.width, height: r.height, right: r.left + r.width, bottom: r.top + r.height, x: r.left, y: r.top };
}

// A command that waits until the test lets it answer.
function gate() {
  let open;
  let fail;
  const promise = new Promise((resolve, reject) => {
    open = resolve;
    fail = reject;
  });
  return { promise, open: (value = null) => open(value), fail: (error) => fail(error) };
}

// answers: command -> value, or function(args, index) returning a value or
// a promise, or throwing.
function startPage({ answers = {}, stored = null, nativeOpen = false } = {}) {
  const virtualConsole = new VirtualConsole();
  const warnings = [];
  virtualConsole.on("warn", (...a) => warnings.push(a.join(" ")));
  const dom = new JSDOM(webFile("remote.html"), { url: "https://kavlud.localhost/remote.html", virtualConsole });
  const win = dom.window;
  const doc = win.document;
  if (stored) win.localStorage.setItem(STORAGE_KEY, JSON.stringify(stored));
  const clock = new FakeClock();
  const calls = [];
  const listeners = new Map();
  const counts = new Map();
  const table = Object.assign(
    {
      is_native_remote_view_open: () => nativeOpen,
      emit_to_main_window: () => true,
      get_native_video_layout: () => null,
      get_remote_viewer_status: () => null,
    },
    answers
  );
  win.KavludShell = {
    invoke(cmd, args) {
      calls.push({ cmd, args, at: clock.now() });
      const index = counts.get(cmd) || 0;
      counts.set(cmd, index + 1);
      const answer = table[cmd];
      if (answer === undefined) return Promise.resolve(null);
      try {
        return Promise.resolve(typeof answer === "function" ? answer(args, index) : answer);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {});
    },
    emit() {
      return Promise.resolve();
    },
    getCurrentWindow() {
      return { setTitle: () => Promise.resolve(), isMaximized: () => Promise.resolve(false) };
    },
  };
  const view = createRemoteView({
    window: win,
    document: doc,
    clock,
    requestAnimationFrame: (fn) => clock.setTimeout(() => fn(clock.now()), 16),
  });
  view.start();
  const fire = (event, payload = {}) => {
    for (const handler of listeners.get(event) || []) handler({ event, payload });
  };
  const surface = (id) => {
    const node = doc.getElementById("remote-panel-" + id.replace(/[^a-zA-Z0-9_-]/g, "_"));
    node.getBoundingClientRect = () => rect(SURFACE);
    return node;
  };
  const inputs = (sessionId) =>
    calls
      .filter((c) => c.cmd === "relay_send_input" && (!sessionId || c.args.sessionId === sessionId))
      .map((c) => JSON.parse(Buffer.from(c.args.data, "base64").toString("utf8")));
  const named = (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  const mouse = (node, type, x, y, button = 0, extra = {}) =>
    node.dispatchEvent(new win.MouseEvent(type, Object.assign({ clientX: x, clientY: y, button, bubbles: true, cancelable: true }, extra)));
  const key = (node, type, k, code, extra = {}) =>
    node.dispatchEvent(new win.KeyboardEvent(type, Object.assign({ key: k, code, bubbles: true, cancelable: true }, extra)));
  // Opens a tab whose input is admitted (SAS overlay hidden).
  const openTab = async (sessionId, options = {}) => {
    fire("remote-view-tab-open", Object.assign({ sessionId, peerLabel: "Desk", targetDeviceId: "", mode: "p2p" }, options));
    const node = surface(sessionId);
    fire("viewer-sas-visibility", { session_id: sessionId, visible: false });
    await settle();
    return node;
  };
  return { dom, win, doc, clock, view, calls, fire, surface, inputs, named, mouse, key, openTab, warnings, table };
}

test("the markup: the toolbar's ids, texts and states, the five chords and the script order", () => {
  const dom = new JSDOM(webFile("remote.html"));
  const doc = dom.window.document;
  assert.equal(doc.documentElement.lang, "en");
  assert.equal(doc.title, "Remote desktop");
  assert.deepEqual([...doc.querySelectorAll("link[rel=stylesheet]")].map((l) => l.getAttribute("href")), [
    "assets/fonts.css", "styles/base.css", "styles/remote-desktop.css",
  ]);
  assert.ok(doc.body.classList.contains("remote-desktop-body"));
  const cases = [
    ["btn-remote-screen", "Screen", "Show remote screen only", "false", false],
    ["btn-remote-view-fit", "Fit", "Fit to window", "true", false],
    ["btn-remote-view-manual", "Zoom", "Manual zoom", "false", false],
    ["btn-remote-zoom-out", "-", "Zoom out", null, true],
    ["btn-remote-zoom-in", "+", "Zoom in", null, true],
    ["btn-remote-zoom-reset", "100%", "Reset zoom", null, true],
  ];
  for (const [id, text, label, pressed, disabled] of cases) {
    const b = doc.getElementById(id);
    assert.equal(b.textContent, text, id);
    assert.equal(b.getAttribute("aria-label"), label, id);
    assert.equal(b.getAttribute("aria-pressed"), pressed, id);
    assert.equal(b.disabled, disabled, id);
    assert.ok(b.classList.contains("remote-action-btn"), id);
  }
  assert.ok(doc.getElementById("btn-remote-view-fit").classList.contains("is-active"));
  assert.equal(doc.getElementById("remote-actions").hidden, true);
  assert.equal(doc.getElementById("remote-display-buttons").hidden, true);
  assert.equal(doc.getElementById("remote-tabs").getAttribute("role"), "tablist");
  assert.deepEqual(
    [...doc.querySelectorAll("#menu-remote-special [data-chord]")].map((i) => [i.dataset.chord, i.textContent]),
    [["ctrl-alt-del", "Ctrl + Alt + Del"], ["win", "Win"], ["alt-tab", "Alt + Tab"], ["print-screen", "Print Screen"], ["escape", "Esc"]]
  );
  assert.equal(doc.getElementById("menu-remote-special").hidden, true);
  assert.equal(doc.getElementById("btn-remote-special").getAttribute("aria-expanded"), "false");
  assert.ok(doc.getElementById("btn-remote-disconnect").classList.contains("remote-action-btn-danger"));
  const scripts = [...doc.querySelectorAll("script")];
  assert.ok(scripts.every((s) => s.defer && !s.textContent.trim()));
  assert.deepEqual(scripts.map((s) => s.getAttribute("src")), [
    "kit/module.js", "kit/clock.js", "kit/bridge.js", "kit/text.js", "i18n-messages.js", "i18n.js", "remote-frame-canvas.js", "relay-video-decoder.js", "scroll-wheel.js",
    "remote-view/common.js", "remote-view/tabs.js", "remote-view/input.js", "remote-view/displays.js", "remote-view/view-transform.js",
    "remote-view/page-video.js", "remote-view/toolbar.js", "remote-view/toasts.js", "remote-view/page.js",
  ]);
});

test("input keeps its order through one sender per tab; only mouse moves are coalesced", async () => {
  const pending = [];
  const p = startPage({
    answers: {
      relay_send_input: () => {
        const g = gate();
        pending.push(g);
        return g.promise;
      },
    },
  });
  const s = await p.openTab("s1");
  p.mouse(s, "mousemove", 100, 40);
  await settle();
  assert.equal(pending.length, 1, "the first move goes out at once");
  p.mouse(s, "mousemove", 200, 40);
  p.mouse(s, "mousemove", 400, 265);
  p.mouse(s, "mousedown", 400, 265, 0);
  p.mouse(s, "mouseup", 400, 265, 0);
  p.mouse(s, "mousemove", 800, 490);
  await settle();
  assert.equal(pending.length, 1, "one record in flight at a time");
  while (pending.length) {
    pending.shift().open();
    await settle();
  }
  assert.deepEqual(p.inputs("s1"), [
    { type: "mousemove", x: 0.125, y: 0, button: 0 },
    { type: "mousemove", x: 0.5, y: 0.5, button: 0 },
    { type: "mousedown", x: 0.5, y: 0.5, button: 0 },
    { type: "mouseup", x: 0.5, y: 0.5, button: 0 },
    { type: "mousemove", x: 1, y: 1, button: 0 },
  ]);
});

test("pointer mapping follows the native layout, a manual zoom, and snaps the edges", async () => {
  const p = startPage({ nativeOpen: true });
  const s = await p.openTab("s1");
  // The native view draws a 1600x900 frame into device pixels at scale 2.
  p.fire("relay-native-frame", { width: 1600, height: 900, black: false });
  p.fire("native-video-layout", {
    frameWidth: 1600, frameHeight: 900, viewportWidth: 1600, viewportHeight: 900, drawX: 0, drawY: 0, drawW: 1600, drawH: 900, scaleFactor: 2,
  });
  await p.clock.advance(100);
  const cases = [
    [2.4, 40, { x: 0, y: 0 }],
    [400, 265, { x: 0.5, y: 0.5 }],
    [600, 152.5, { x: 0.75, y: 0.25 }],
    [798, 489, { x: 1, y: 1 }],
  ];
  for (const [x, y, want] of cases) assert.deepEqual(p.view.normalizeCoords("s1", x, y), want, `${x},${y}`);
  // Manual zoom 2 with the pan held at its right/bottom limit: the visible
  // part is the frame's lower right quarter.
  p.doc.getElementById("btn-remote-view-manual").click();
  p.doc.getElementById("btn-remote-zoom-in").click();
  p.doc.getElementById("btn-remote-zoom-in").click();
  p.doc.getElementById("btn-remote-zoom-in").click();
  p.doc.getElementById("btn-remote-zoom-in").click();
  assert.equal(p.doc.getElementById("btn-remote-zoom-reset").textContent, "200%");
  const tab = p.view.state.tabs.get("s1");
  tab.viewState = Object.assign({}, tab.viewState, { panX: -10000, panY: -10000 });
  p.fire("remote-video-resync");
  assert.deepEqual(p.view.normalizeCoords("s1", 0, 40), { x: 0.5, y: 0.5 });
  await p.clock.advance(100);
  const scale = p.named("set_remote_view_scale").at(-1);
  assert.equal(scale.mode, "manual");
  assert.equal(scale.zoom, 2);
  // An empty surface gives no coordinates and sends nothing.
  s.getBoundingClientRect = () => rect({ left: 0, top: 0, width: 0, height: 0 });
  assert.equal(p.view.normalizeCoords("s1", 10, 10), null);
});

test("a tab opened after the native view drew its first picture maps the pointer by that picture, not by the idle canvas", async () => {
  // A 1280x800 frame fitted into an 800x450 surface: 720 wide, 40 each side.
  const layout = {
    frameWidth: 1280, frameHeight: 800, viewportWidth: 800, viewportHeight: 450, drawX: 40, drawY: 0, drawW: 720, drawH: 450, scaleFactor: 1,
  };
  const cases = [
    ["the frame and its layout came before the tab", (p) => {
      p.fire("relay-native-frame", { width: 1280, height: 800, black: false });
      p.fire("native-video-layout", layout);
    }],
    ["only the frame came before the tab", (p) => p.fire("relay-native-frame", { width: 1280, height: 800, black: false })],
  ];
  for (const [name, before] of cases) {
    const p = startPage({ nativeOpen: true });
    await settle();
    before(p);
    await p.openTab("s1");
    await p.clock.advance(100);
    assert.deepEqual(p.view.normalizeCoords("s1", 400, 265), { x: 0.5, y: 0.5 }, name);
    assert.deepEqual(p.view.normalizeCoords("s1", 130, 152.5), { x: 0.125, y: 0.25 }, name);
  }
});

test("while the SAS overlay is up nothing is sent, and raising it forgets held input without releases", async () => {
  const p = startPage();
  p.fire("remote-view-tab-open", { sessionId: "s1", mode: "p2p" });
  const s = p.surface("s1");
  await settle();
  p.mouse(s, "mousedown", 400, 265, 0);
  p.mouse(s, "mouseup", 400, 265, 0);
  p.key(s, "keydown", "a", "KeyA");
  await settle();
  assert.deepEqual(p.inputs(), [], "nothing before the SAS is confirmed hidden");
  p.fire("viewer-sas-visibility", { session_id: "s1", visible: false });
  p.mouse(s, "mousedown", 400, 265, 2);
  p.key(s, "keydown", "Shift", "ShiftLeft");
  await settle();
  assert.equal(p.inputs().length, 2);
  p.fire("viewer-sas-visibility", { session_id: "s1", visible: true });
  p.mouse(s, "mouseup", 400, 265, 2);
  p.win.dispatchEvent(new p.win.Event("blur"));
  p.fire("viewer-sas-visibility", { session_id: "s1", visible: false });
  p.win.dispatchEvent(new p.win.Event("blur"));
  await settle();
  assert.deepEqual(p.inputs().map((r) => r.type), ["mousedown", "keydown"], "no release for the forgotten button and key");
});

test("buttons, wheel and keys: middle click, middle drag, Ctrl+wheel, Space held, Tab and F11", async () => {
  const p = startPage();
  const s = await p.openTab("s1");
  const cases = [
    ["a middle click without movement is a middle click", () => {
      p.mouse(s, "mousedown", 400, 265, 1);
      p.mouse(s, "mouseup", 400, 265, 1);
    }, [["mousedown", 1], ["mouseup", 1]]],
    ["a middle drag only pans", () => {
      p.mouse(s, "mousedown", 400, 265, 1);
      p.mouse(s, "mousemove", 420, 280, 1);
      p.mouse(s, "mouseup", 420, 280, 1);
    }, []],
    ["one line down sends delta_y -100; Shift moves it sideways", () => {
      s.dispatchEvent(new p.win.WheelEvent("wheel", { deltaY: 1, deltaMode: 1, cancelable: true }));
      s.dispatchEvent(new p.win.WheelEvent("wheel", { deltaY: 1, deltaMode: 1, shiftKey: true, cancelable: true }));
    }, [["wheel", 0, -100], ["wheel", -100, 0]]],
    ["Ctrl+wheel zooms and never reaches the host", () => {
      s.dispatchEvent(new p.win.WheelEvent("wheel", { deltaY: -100, ctrlKey: true, clientX: 400, clientY: 265, cancelable: true }));
    }, []],
    ["Tab and F11 outside the screen mode reach the host", () => {
      p.key(s, "keydown", "Tab", "Tab");
      p.key(s, "keyup", "Tab", "Tab");
      p.key(s, "keydown", "F11", "F11");
      p.key(s, "keyup", "F11", "F11");
    }, [["keydown", "Tab"], ["keyup", "Tab"], ["keydown", "F11"], ["keyup", "F11"]]],
  ];
  for (const [name, act, want] of cases) {
    const before = p.inputs().length;
    act();
    await settle();
    const got = p.inputs().slice(before).map((r) =>
      r.type === "wheel" ? [r.type, r.delta_x, r.delta_y] : r.type.startsWith("key") ? [r.type, r.code] : [r.type, r.button]
    );
    assert.deepEqual(got, want, name);
  }
  assert.equal(p.view.state.tabs.get("s1").viewState.mode, "manual", "the pan and the zoom switched to manual");

  // Space: a short press is keydown + keyup; a held one is sent after
  // 180 ms; a Space used to pan sends nothing.
  const spaceCases = [
    ["short", async () => {
      p.key(s, "keydown", " ", "Space");
      await p.clock.advance(100);
      p.key(s, "keyup", " ", "Space");
    }, [["keydown", "Space"], ["keyup", "Space"]]],
    ["held", async () => {
      p.key(s, "keydown", " ", "Space");
      await p.clock.advance(179);
      assert.equal(p.inputs().length, countBefore, "still deferred at 179 ms");
      await p.clock.advance(2);
      p.key(s, "keyup", " ", "Space");
    }, [["keydown", "Space"], ["keyup", "Space"]]],
    ["pan", async () => {
      p.key(s, "keydown", " ", "Space");
      p.mouse(s, "mousedown", 400, 265, 0);
      p.mouse(s, "mousemove", 380, 250, 0);
      p.mouse(s, "mouseup", 380, 250, 0);
      await p.clock.advance(300);
      p.key(s, "keyup", " ", "Space");
    }, []],
  ];
  let countBefore = 0;
  for (const [name, act, want] of spaceCases) {
    countBefore = p.inputs().length;
    await act();
    await settle();
    assert.deepEqual(p.inputs().slice(countBefore).map((r) => [r.type, r.code]), want, name);
  }
});

test("chords from the page's menu go out as one record and toast", async () => {
  const p = startPage();
  await p.openTab("s1");
  p.doc.getElementById("btn-remote-special").click();
  await settle();
  assert.equal(p.doc.getElementById("menu-remote-special").hidden, false);
  p.doc.querySelector('[data-chord="ctrl-alt-del"]').click();
  await settle();
  assert.deepEqual(p.inputs(), [{ type: "chord", codes: ["ControlLeft", "AltLeft", "Delete"] }]);
  assert.equal(p.doc.getElementById("menu-remote-special").hidden, true);
  assert.equal(p.named("set_remote_toast").at(-1).message, "Sent to the remote computer");
});

function displayList(sessionId, active, extra = {}) {
  return Object.assign(
    {
      sessionId,
      type: "display_list",
      active,
      displays: [
        { index: 0, label: "Left", width: 1920, height: 1080, primary: true },
        { index: 1, label: "Right", width: 1280, height: 1024 },
      ],
    },
    extra
  );
}

test("a stored display choice: the relay tab waits for the host to confirm it, then settles", async () => {
  const p = startPage({ stored: { T1: 1 } });
  assert.deepEqual(p.named("save_viewer_display_preference"), [{ targetDeviceId: "T1", index: 1 }], "offered at boot");
  await p.openTab("s1", { mode: "relay", targetDeviceId: "T1" });
  const tab = p.view.state.tabs.get("s1");
  p.fire("relay-display", displayList("s1", 0));
  await settle();
  assert.equal(tab.displayPreferenceApplied, false);
  assert.deepEqual(p.named("relay_send_display_select"), [], "a pending relay select is the back end's, not the page's");
  assert.equal(p.doc.querySelector(".remote-display-btn.is-active").textContent, "2");
  // The host now shows the stored display: settled, no select of our own.
  p.fire("relay-display", JSON.stringify(displayList("s1", 1)));
  await settle();
  assert.equal(tab.displayPreferenceApplied, true);
  assert.deepEqual(p.named("relay_send_display_select"), []);
  assert.deepEqual(p.named("set_viewer_display_preference"), [], "a stored choice is not cancelled");
  // Another viewer switches the host: only the button moves, no select.
  p.fire("relay-display", displayList("s1", 0));
  await settle();
  assert.deepEqual(p.named("relay_send_display_select"), []);
  assert.equal(p.doc.querySelector(".remote-display-btn.is-active").textContent, "1");
  // Lists without a session or of another type change nothing.
  for (const bad of [displayList("", 1), Object.assign(displayList("s1", 1), { type: "other" }), "{not json"]) {
    p.fire("relay-display", bad);
  }
  await settle();
  assert.equal(tab.hostDisplayIndex, 0);
});

test("an unsettled tab re-selects its stored display silently; a failing select is tried three times", async () => {
  const p = startPage({
    stored: { T1: 1 },
    answers: {
      relay_send_display_select: (_args, index) => {
        if (index < 3) throw "host busy";
        return null;
      },
    },
  });
  await p.openTab("s1", { mode: "p2p", targetDeviceId: "T1" });
  const tab = p.view.state.tabs.get("s1");
  p.fire("relay-display", displayList("s1", 0));
  await settle();
  await p.clock.advance(399);
  assert.equal(p.named("relay_send_display_select").length, 1);
  await p.clock.advance(1);
  assert.equal(p.named("relay_send_display_select").length, 2);
  await p.clock.advance(800);
  const selects = p.calls.filter((c) => c.cmd === "relay_send_display_select");
  assert.deepEqual(selects.map((c) => c.args), [{ index: 1, sessionId: "s1" }, { index: 1, sessionId: "s1" }, { index: 1, sessionId: "s1" }]);
  assert.deepEqual(selects.map((c) => c.at - selects[0].at), [0, 400, 1200]);
  assert.equal(tab.displaySelectPending, false, "given up after the third failure");
  assert.deepEqual(p.named("set_remote_toast").filter((t) => t.message), [], "a silent select toasts nothing");

  // A user's pick goes through, is stored and toasted.
  p.table.relay_send_display_select = () => null;
  p.doc.querySelector(".remote-display-btn:not(.is-active)").click();
  await settle();
  assert.deepEqual(JSON.parse(p.win.localStorage.getItem(STORAGE_KEY)), { T1: 0 });
  assert.deepEqual(p.named("save_viewer_display_preference").at(-1), { targetDeviceId: "T1", index: 0 });
  assert.equal(p.named("set_remote_toast").at(-1).message, "Switched to Left");
  assert.ok(p.named("relay_request_keyframe").length >= 1);
});

test("a failed select is not retried once the user has picked another display", async () => {
  const p = startPage({
    answers: {
      relay_send_display_select: (args) => {
        if (args.index === 1) throw "host busy";
        return null;
      },
    },
  });
  await p.openTab("s1", { mode: "p2p", targetDeviceId: "T1" });
  p.fire("relay-display", displayList("s1", 0));
  await settle();
  const pick = (number) => [...p.doc.querySelectorAll(".remote-display-btn")].find((b) => b.textContent === number).click();
  pick("2");
  await settle();
  pick("1");
  await settle();
  await p.clock.advance(2000);
  assert.deepEqual(p.named("relay_send_display_select").map((a) => a.index), [1, 0], "the newer pick stands");
  assert.equal(p.view.state.tabs.get("s1").activeDisplayIndex, 0);
  assert.equal(p.doc.querySelector(".remote-display-btn.is-active").textContent, "1");
  assert.deepEqual(JSON.parse(p.win.localStorage.getItem(STORAGE_KEY)), { T1: 0 });
  assert.equal(p.named("set_remote_toast").at(-1).message, "Switched to Left", "no error toast of the abandoned pick");
});

test("without a stored choice a tab settles at once and cancels any pending switch; one shown display shows no buttons", async () => {
  const p = startPage();
  await p.openTab("s1", { mode: "relay", targetDeviceId: "T9" });
  assert.deepEqual(p.named("set_viewer_display_preference"), [{ index: null, sessionId: "s1" }]);
  p.fire("relay-display", { sessionId: "s1", payload: JSON.stringify({ type: "display_list", active: 0, displays: [{ index: 0, width: 800, height: 600 }] }) });
  await settle();
  assert.equal(p.doc.getElementById("remote-display-buttons").hidden, true);
  assert.equal(p.view.state.tabs.get("s1").availableDisplays[0].label, "Display 1");
});

test("the first list keeps a picture that already shows; a changed display blanks it", async () => {
  const p = startPage({ nativeOpen: true });
  await p.openTab("s1", { mode: "p2p", targetDeviceId: "T2" });
  p.fire("relay-native-frame", { width: 1920, height: 1080, black: false });
  await p.clock.advance(100);
  const tab = p.view.state.tabs.get("s1");
  assert.equal(tab.pictureState, "showing");
  p.fire("relay-display", displayList("s1", 0));
  assert.equal(tab.pictureState, "showing");
  p.fire("relay-display", displayList("s1", 0, { screen_locked: true }));
  assert.equal(tab.pictureState, "waiting");
  assert.equal(p.doc.getElementById("remote-panel-wrap-s1").querySelector(".remote-loading").classList.contains("is-hidden"), false);
});

test("polls: status every second, display lists every 3 s; a late status answer does not undo a newer native frame", async () => {
  let release;
  const p = startPage({
    nativeOpen: true,
    answers: {
      get_remote_viewer_status: (_args, index) => {
        if (index === 1) return new Promise((resolve) => (release = resolve));
        return { sas_visible: false, native_frame_black: false, connection_mode: "relay", relay_node_id: "own:1", metrics: { rolling_fps: 24.4, last_frame_age_ms: 1500 } };
      },
    },
  });
  await p.openTab("s1", { mode: "p2p", targetDeviceId: "T3" });
  const tab = p.view.state.tabs.get("s1");
  await p.clock.advance(1000);
  assert.equal(p.doc.title, "Remote desktop \u00b7 Private \u00b7 24 fps \u00b7 1.5s");
  // The second poll is outstanding while a black native frame arrives.
  p.fire("relay-native-frame", { width: 1920, height: 1080, black: true });
  await settle();
  release({ sas_visible: false, native_frame_black: false });
  await settle();
  assert.equal(tab.pictureState, "waiting", "the newer black frame holds");
  assert.match(p.doc.title, /no video$/);
  assert.equal(p.named("relay_request_display_list").length, 1);
  await p.clock.advance(3000);
  assert.equal(p.named("relay_request_display_list").length, 2);
  // The last tab gone: the polls stop.
  p.fire("remote-view-tab-close", { sessionId: "s1" });
  const polls = p.calls.length;
  await p.clock.advance(6000);
  assert.equal(p.calls.filter((c) => c.cmd === "get_remote_viewer_status" || c.cmd === "relay_request_display_list").length,
    p.calls.slice(0, polls).filter((c) => c.cmd === "get_remote_viewer_status" || c.cmd === "relay_request_display_list").length);
});

test("tabs: a second session to the same computer replaces the old one; close has a watchdog; disconnect falls back", async () => {
  const p = startPage({ answers: { emit_to_main_window: (args) => args.event !== "remote-view-close-tab" } });
  await p.openTab("old", { targetDeviceId: "T4" });
  await p.openTab("new", { targetDeviceId: "T4" });
  assert.deepEqual([...p.view.state.tabs.keys()], ["new"]);
  assert.equal(p.doc.getElementById("remote-tab-old"), null);
  assert.equal(p.view.host.tabCount(), 1);
  assert.equal(p.view.host.hasSession("new"), true);
  // Ids of odd session names stay valid ids.
  await p.openTab("a b/c");
  assert.ok(p.doc.getElementById("remote-tab-a_b_c"));
  p.doc.querySelector("#remote-tab-a_b_c .remote-tab-close").click();
  await p.clock.advance(2499);
  assert.equal(p.view.host.hasSession("a b/c"), true);
  await p.clock.advance(1);
  assert.equal(p.view.host.hasSession("a b/c"), false);
  // Disconnect: the main window did not take the event, so the session is ended here.
  p.doc.getElementById("btn-remote-disconnect").click();
  p.doc.getElementById("btn-remote-disconnect").click();
  await settle();
  assert.deepEqual(p.named("end_active_session"), [{ sessionId: "new", sendHangup: true }]);
  assert.equal(p.doc.getElementById("btn-remote-disconnect").textContent, "Disconnect");
});

test("readiness, withdrawal and the host object: commands fail at once while withdrawn", async () => {
  const p = startPage();
  assert.equal(p.win.__KAVLUD_REMOTE_READY_EMITTED__, false);
  assert.deepEqual(p.named("emit_to_main_window").map((a) => a.event), ["remote-view-preferences-ready"]);
  await p.openTab("s1");
  assert.equal(p.win.__KAVLUD_REMOTE_READY_EMITTED__, true);
  await p.clock.advance(200);
  assert.ok(p.named("present_remote_view_window").length >= 1);
  assert.equal(p.named("emit_to_main_window").filter((a) => a.event === "remote-view-ready").length, 1);
  p.fire("remote-view-closing");
  assert.ok(p.doc.body.classList.contains("remote-view-withdrawing"));
  const before = p.calls.length;
  const s = p.surface("s1");
  p.mouse(s, "mousedown", 400, 265, 0);
  await p.clock.advance(5000);
  assert.deepEqual(p.calls.slice(before).map((c) => c.cmd), [], "no command reaches the bridge while withdrawn");
  assert.equal(p.win.KavludRemoteViewHost.openTab({}), false);
  assert.equal(p.win.KavludRemoteViewHost.openTab({ sessionId: "s2" }), true);
  await p.clock.advance(200);
  assert.ok(p.calls.slice(before).some((c) => c.cmd === "is_native_remote_view_open"), "resumed by openTab");
});

test("a silent back end fails a command after 8 s", async () => {
  const p = startPage({ answers: { capture_native_screenshot: () => new Promise(() => {}) }, nativeOpen: true });
  await p.openTab("s1");
  await p.clock.advance(100);
  p.doc.getElementById("btn-remote-screenshot").click();
  await p.clock.advance(7999);
  assert.equal(p.named("set_remote_toast").filter((t) => t.message).length, 0);
  await p.clock.advance(1);
  assert.equal(p.named("set_remote_toast").at(-1).message, "timeout capture_native_screenshot");
});

test("the host's cursor reaches the surface only as one of the fixed CSS names", async () => {
  const p = startPage();
  const s = await p.openTab("s1");
  const cases = [
    [{ kind: "text", visible: true }, "text"],
    [{ kind: "url(javascript:alert(1))", visible: true }, "default"],
    [{ kind: "none", visible: true }, "default"],
    [{ kind: "pointer", visible: false }, "default"],
    [{ kind: "ew-resize" }, "ew-resize"],
  ];
  for (const [update, want] of cases) {
    p.fire("relay-cursor", update);
    assert.equal(s.style.cursor, want, JSON.stringify(update));
  }
});

test("bounds for the native view: below the chrome, or the whole shell in screen mode", () => {
  const shell = rect({ left: 0, top: 0, width: 1000.4, height: 700 });
  const cases = [
    ["chrome", { shell, panels: rect({ left: 0, top: 44, width: 1000, height: 656 }), panelsOffsetTop: 44, toolbar: rect({ left: 0, top: 0, width: 1000, height: 44.4 }), tabs: rect({ left: 0, top: 6, width: 600, height: 32 }), surface: rect({ left: 0, top: 44, width: 1000, height: 656 }), screenMode: false },
      { toolbarHeight: 44, panelX: 0, panelY: 44, panelWidth: 1000, panelHeight: 656, chromeHidden: false }],
    ["screen", { shell, panels: rect({ left: 0, top: 0, width: 1000, height: 700 }), panelsOffsetTop: 0, toolbar: null, tabs: null, surface: rect({ left: 0, top: 0, width: 1000, height: 700 }), screenMode: true },
      { toolbarHeight: 0, panelX: 0, panelY: 0, panelWidth: 1000, panelHeight: 700, chromeHidden: true }],
    ["no toolbar", { shell, panels: rect({ left: 0, top: 0, width: 1000, height: 700 }), panelsOffsetTop: 0, toolbar: null, tabs: null, surface: null, screenMode: false },
      { toolbarHeight: 0, panelX: 0, panelY: 0, panelWidth: 1000, panelHeight: 700, chromeHidden: false }],
    ["no shell", { shell: null, panels: null, toolbar: null }, { toolbarHeight: 39, chromeHidden: false }],
  ];
  for (const [name, m, want] of cases) assert.deepEqual(computeVideoBounds(m), want, name);
});

test("the title names the transport from the tab's opening until the session's record names its own", async () => {
  for (const [mode, record, want] of [
    ["relay", null, "Remote desktop \u00b7 Relay"],
    ["p2p", null, "Remote desktop \u00b7 Direct"],
    ["relay", "p2p", "Remote desktop \u00b7 Direct"],
  ]) {
    const p = startPage({
      nativeOpen: true,
      answers: { get_remote_viewer_status: () => ({ sas_visible: false, native_frame_black: false, connection_mode: record, metrics: {} }) },
    });
    await p.openTab("s1", { mode, targetDeviceId: "T1" });
    await p.clock.advance(1000);
    assert.match(p.doc.title, new RegExp("^" + want + "( \u00b7 no video)?$"), mode + " / " + record);
  }
});

test("the connection text of the title", () => {
  const cases = [
    [{ connection_mode: "p2p", metrics: { rolling_fps: 9.44, last_frame_age_ms: 12 } }, "Direct \u00b7 9.4 fps \u00b7 12ms"],
    [{ connection_mode: "relay", relay_node_id: "eu-1", metrics: { rolling_fps: 0 } }, "Relay"],
    [{ connection_mode: "lan" }, "LAN"],
    [{}, "\u2026"],
    [null, ""],
  ];
  for (const [status, want] of cases) assert.equal(connectionText(status), want, JSON.stringify(status));
});
