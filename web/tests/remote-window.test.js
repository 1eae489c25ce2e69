// Tests of the remote-view window's controller: openings, tabs, emissions and their fall-backs.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { FakeClock, settle } = require("./helpers");
const { createRemoteWindow, LIMITS } = require("../remote-window.js");

// The main window as the controller sees it: the shell's bridge with
// scripted commands (a function of the arguments, or a gate the test opens),
// its events, the console and the connection trace.
function fakeMain(clock, answers = {}) {
  const calls = [];
  const listeners = new Map();
  const direct = [];
  const errors = [];
  const traced = [];
  const shell = {
    invoke(cmd, args) {
      calls.push({ cmd, args, at: clock.now() });
      const answer = answers[cmd];
      if (answer === undefined) return Promise.resolve(null);
      try {
        return Promise.resolve(typeof answer === "function" ? answer(args) : answer);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
    emit(event, payload) {
      direct.push({ to: "*", event, payload });
      return Promise.resolve();
    },
    emitTo(label, event, payload) {
      if (answers.emitTo) return answers.emitTo(label, event, payload);
      direct.push({ to: label, event, payload });
      return Promise.resolve();
    },
  };
  const win = {
    KavludShell: shell,
    console: { error: (...a) => errors.push(a) },
    KavludConnectionTrace: { log: (...a) => traced.push(a) },
  };
  return {
    win,
    calls,
    direct,
    errors,
    traced,
    fire(event, payload = {}) {
      for (const handler of Array.from(listeners.get(event) || [])) handler({ event, payload });
    },
    listening: (event) => (listeners.get(event) || new Set()).size,
    commands: () => calls.map((c) => c.cmd),
    events: () => calls.filter((c) => c.cmd === "emit_remote_view_event").map((c) => [c.args.event, c.args.payload.sessionId]),
  };
}

// A command that waits until the test lets it answer.
function gate() {
  let open;
  const promise = new Promise((resolve) => (open = resolve));
  return { answer: () => promise, open: (value = null) => open(value) };
}

function controller(main, clock) {
  return createRemoteWindow({ window: main.win, clock, requestAnimationFrame: (fn) => clock.setTimeout(() => fn(clock.now()), 16) });
}

test("the first tab opens the window, waits for the page, then tells it four times and activates it", async () => {
  const clock = new FakeClock();
  const opening = gate();
  const main = fakeMain(clock, { open_remote_view_window: opening.answer });
  const rw = controller(main, clock);
  assert.equal(rw.isSupported(), true);
  const result = rw.open({ sessionId: " s1 ", mode: "weird", peerLabel: " Anna ", targetDeviceId: " 111 " });
  await settle();
  // Both waits listen before the back end is asked, so a ready event sent
  // while the command still runs is not missed.
  assert.equal(main.listening("remote-view-ready"), 1);
  assert.equal(main.listening("remote-view-preferences-ready"), 1);
  main.fire("remote-view-ready");
  main.fire("remote-view-preferences-ready");
  opening.open();
  await settle();
  assert.deepEqual(main.calls[0], {
    cmd: "open_remote_view_window",
    args: { title: "Remote desktop", mode: "relay", peerLabel: "Anna", sessionId: "s1", targetDeviceId: "111" },
    at: main.calls[0].at,
  });
  await clock.advance(3 * LIMITS.TAB_OPEN_REPEAT_MS);
  assert.equal(await result, true);
  const sends = main.calls.filter((c) => c.cmd === "emit_remote_view_event");
  assert.deepEqual(sends.map((c) => c.args.event), [
    "remote-view-tab-open", "remote-view-tab-open", "remote-view-tab-open", "remote-view-tab-open", "remote-view-tab-activate",
  ]);
  assert.deepEqual(sends[0].args.payload, { sessionId: "s1", mode: "relay", peerLabel: "Anna", targetDeviceId: "111", activate: true });
  assert.deepEqual(sends.slice(0, 4).map((c) => c.at - sends[0].at), [0, 120, 240, 360]);
  assert.equal(rw.isOpen(), true);
  assert.equal(rw.getActiveTabId(), "s1");
  assert.equal(rw.isPreferencesReady(), true);
  assert.equal(main.listening("remote-view-ready"), 0, "the waits stop listening");

  // A session that already has its tab is only updated and activated.
  assert.equal(await rw.openTab("s1", "relay", "", ""), true);
  assert.equal(main.commands().filter((c) => c === "open_remote_view_window").length, 1);
  assert.deepEqual(main.events().pop(), ["remote-view-tab-activate", "s1"]);
});

test("without a ready event the opening still finishes after 15 s and sends its tab events", async () => {
  const clock = new FakeClock();
  const main = fakeMain(clock);
  const rw = controller(main, clock);
  let answered = null;
  rw.openTab("s1").then((v) => (answered = v));
  await settle();
  await clock.advance(LIMITS.READY_WAIT_MS - 1);
  assert.equal(answered, null);
  assert.equal(main.events().length, 0);
  await clock.advance(1 + 3 * LIMITS.TAB_OPEN_REPEAT_MS);
  assert.equal(answered, true);
  assert.equal(rw.isRemoteViewReady(), true);
  assert.equal(rw.isPreferencesReady(), false);
  assert.equal(main.events().filter(([e]) => e === "remote-view-tab-open").length, 4);
});

test("openings are serialised: the second waits for the first, and a new session of the same computer replaces the old tab", async () => {
  const clock = new FakeClock();
  const first = gate();
  let opens = 0;
  const main = fakeMain(clock, { open_remote_view_window: () => (++opens === 1 ? first.answer() : null) });
  const rw = controller(main, clock);
  const a = rw.openTab("old", "relay", "Desk", "222");
  const b = rw.openTab("new", "p2p", "Desk", "222");
  await settle();
  assert.equal(main.commands().filter((c) => c === "open_remote_view_window").length, 1, "the second waits");
  first.open();
  main.fire("remote-view-ready");
  await clock.advance(1000);
  main.fire("remote-view-ready");
  await clock.advance(1000);
  assert.deepEqual([await a, await b], [true, true]);
  const opensAt = main.calls.filter((c) => c.cmd === "open_remote_view_window");
  assert.equal(opensAt.length, 2, "a second session opens again (the back end reuses the window)");
  const events = main.events();
  const closeOld = events.findIndex(([e, id]) => e === "remote-view-tab-close" && id === "old");
  const openNew = events.findIndex(([e, id]) => e === "remote-view-tab-open" && id === "new");
  assert.ok(closeOld >= 0 && closeOld < openNew, JSON.stringify(events));
  assert.equal(rw.hasTab("old"), false);
  assert.equal(rw.tabCount(), 1);
  assert.equal(rw.getActiveTabId(), "new");
});

test("a close while an opening waits for the page cancels it and leaves the window withdrawn", async () => {
  const clock = new FakeClock();
  const main = fakeMain(clock);
  const rw = controller(main, clock);
  let answered = null;
  rw.openTab("s1", "relay", "A", "1").then((v) => (answered = v));
  await settle();
  assert.equal(rw.isActive(), true, "the window command answered; the page is not ready yet");
  const closing = rw.close();
  await settle();
  assert.equal(rw.isActive(), false);
  main.fire("remote-view-ready");
  await clock.advance(LIMITS.PREFERENCES_WAIT_MS);
  await closing;
  assert.equal(answered, false);
  const tail = main.commands().filter((c) => c !== "emit_remote_view_event");
  assert.deepEqual(tail, ["open_remote_view_window", "close_remote_view_window", "close_remote_view_window", "close_remote_view_window"]);
  assert.deepEqual(main.events(), [["remote-view-tabs-reset", undefined]]);
  assert.equal(rw.tabCount(), 0);
  assert.equal(rw.isOpen(), false);
  assert.equal(await rw.focus(), false);
});

test("closing tabs: the last one can be kept for the window close, otherwise it closes the window", async () => {
  const clock = new FakeClock();
  const main = fakeMain(clock);
  const rw = controller(main, clock);
  for (const id of ["a", "b"]) {
    const opened = rw.openTab(id, "relay", id, id);
    await settle();
    main.fire("remote-view-ready");
    await clock.advance(1000);
    assert.equal(await opened, true);
  }
  assert.equal(rw.getActiveTabId(), "b");
  const before = main.calls.length;
  await rw.closeTab("b", { closeWindowIfEmpty: true });
  assert.deepEqual(main.events().slice(-2), [["remote-view-tab-close", "b"], ["remote-view-tab-activate", "a"]]);
  assert.equal(rw.getActiveTabId(), "a");
  await rw.closeTab("a", { keepLastTabUntilWindowClose: true });
  assert.equal(rw.hasTab("a"), true);
  assert.equal(main.calls.length, before + 2);
  await rw.closeTab("a");
  assert.equal(rw.tabCount(), 0);
  assert.deepEqual(main.commands().slice(-3), ["emit_remote_view_event", "emit_remote_view_event", "close_remote_view_window"]);
  assert.deepEqual(main.events().slice(-2), [["remote-view-tab-close", "a"], ["remote-view-tabs-reset", undefined]]);
  assert.equal(rw.isOpen(), false);
});

test("focus asks the back end only while tabs exist; activating an unknown tab answers false", async () => {
  const clock = new FakeClock();
  const main = fakeMain(clock);
  const rw = controller(main, clock);
  assert.equal(await rw.focus(), false);
  assert.equal(await rw.activateTab("nope"), false);
  assert.deepEqual(main.commands(), []);
  assert.equal(await rw.reopen(), false);
  const opened = rw.openTab("s1");
  await settle();
  main.fire("remote-view-ready");
  await clock.advance(1000);
  await opened;
  assert.equal(await rw.activateTab("s1"), true);
  assert.deepEqual(main.commands().slice(-3), ["emit_remote_view_event", "present_remote_view_window", "focus_native_remote_view"]);
  rw.onClosed();
  assert.equal(await rw.focus(), false);
  assert.equal(rw.tabCount(), 0);
});

test("an event goes out directly when the command fails or stays silent past 8 s", async () => {
  const clock = new FakeClock();
  let mode = "fail";
  const main = fakeMain(clock, {
    emit_remote_view_event: () => {
      if (mode === "fail") throw new Error("no");
      return new Promise(() => {}); // silent
    },
  });
  const rw = controller(main, clock);
  const opened = rw.openTab("s1");
  await settle();
  main.fire("remote-view-ready");
  await clock.advance(1000);
  assert.equal(await opened, true);
  assert.equal(main.direct.filter((d) => d.to === "remote-view").length, 5);

  mode = "silent";
  rw.notifyViewerStatus("s1", "reconnecting");
  await clock.advance(LIMITS.EMIT_TIMEOUT_MS - 1);
  assert.equal(main.direct.length, 5);
  await clock.advance(1);
  assert.deepEqual(main.direct.pop(), { to: "remote-view", event: "remote-view-session-status", payload: { sessionId: "s1", status: "reconnecting" } });

  // Frames travel as plain arrays of numbers.
  mode = "fail";
  rw.forwardRelayFrame("s1", Uint8Array.from([1, 2, 3]), 7);
  await settle();
  assert.deepEqual(main.direct.pop().payload, { sessionId: "s1", frameId: 7, bytes: [1, 2, 3] });
  rw.notifyViewerStatus("", "active");
  rw.notifyViewerStatus("s1", "");
  await settle();
  assert.equal(main.calls.filter((c) => c.args && c.args.event === "remote-view-session-status").length, 1);
});

test("without the remote-view window the direct emission goes to every window", async () => {
  const clock = new FakeClock();
  const main = fakeMain(clock, {
    emit_remote_view_event: () => {
      throw new Error("no");
    },
    emitTo: () => Promise.reject(new Error("The window is unavailable")),
  });
  const rw = controller(main, clock);
  const opened = rw.openTab("s1");
  await settle();
  main.fire("remote-view-ready");
  await clock.advance(1000);
  assert.equal(await opened, true);
  assert.ok(main.direct.length >= 5 && main.direct.every((d) => d.to === "*"));
});

test("a failed opening answers false and is written to the console and the connection trace", async () => {
  const clock = new FakeClock();
  const main = fakeMain(clock, {
    open_remote_view_window: () => {
      throw "remote-view window could not be created";
    },
  });
  const rw = controller(main, clock);
  assert.equal(await rw.openTab("s1"), false);
  assert.equal(main.errors[0][0], "[KavludRemoteWindow] open failed");
  assert.deepEqual(main.traced, [["remote_view", "fail", "remote-view window could not be created"]]);
  assert.equal(rw.isActive(), false);
  assert.equal(main.listening("remote-view-ready"), 0);
  assert.equal(await rw.open({}), false);
  // The slot is free again: the next opening runs.
  main.calls.length = 0;
  rw.openTab("s2");
  await settle();
  assert.deepEqual(main.commands(), ["open_remote_view_window"]);
});

test("without the bridge nothing is supported and no tab opens", async () => {
  const clock = new FakeClock();
  const rw = createRemoteWindow({ window: {}, clock });
  assert.equal(rw.isSupported(), false);
  assert.equal(await rw.openTab("s1"), false);
});
