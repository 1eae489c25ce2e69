"use strict";

// The remote desktop window as the main window drives it, and the security
// code with the window pinning and the capture plate.

const test = require("node:test");
const assert = require("node:assert/strict");
const { deferred, setup, settle, viewerSession, hostSession, hostUp, viewerUp, handle, controllerAnswers } = require("./controller-fixture");

function answers(extra = {}) {
  return controllerAnswers(
    {
      set_sas_capture_mask: () => null,
      get_session_sas: () => "9999",
    },
    extra
  );
}

const opens = (f) => f.rw.calls.filter((c) => c.name === "open");

test("no window opens before the first decoded picture; the first picture opens it", async () => {
  const f = await setup({ answers: answers() });
  const viewer = await viewerUp(f, "v1");
  assert.equal(await f.ctl.openInitiatorRemoteDesktop({ session: viewer.session }), true, "not due yet counts as done");
  assert.equal(opens(f).length, 0);
  handle(f, "viewer-frame-ready", { sessionId: "v1" });
  await settle();
  assert.equal(opens(f).length, 1);
  assert.deepEqual(opens(f)[0].args, { sessionId: "v1", mode: "relay", peerLabel: "987654321@remote-v1", targetDeviceId: "dev-v1", activate: true });
  assert.ok(f.$("app").classList.contains("remote-in-external-window"));
  assert.deepEqual(f.trace.firstFrames, ["relay"]);
  assert.equal(f.S.initiatorRemoteDesktopSessionId, "v1");
});

test("two first pictures at once give one window with two tabs, the second after the first open finished", async () => {
  const f = await setup({ answers: answers() });
  await viewerUp(f, "v1");
  await viewerUp(f, "v2");
  const first = deferred();
  let n = 0;
  f.rw.openAnswer = () => (n++ === 0 ? first.promise : true);
  handle(f, "viewer-frame-ready", { sessionId: "v1" });
  handle(f, "parallel-frame-ready", { sessionId: "v2", mode: "p2p" });
  await settle();
  assert.equal(opens(f).length, 1, "the second open waits");
  first.resolve(true);
  await settle(10);
  assert.deepEqual(opens(f).map((c) => [c.args.sessionId, c.args.mode]), [["v1", "relay"], ["v2", "p2p"]]);
  assert.deepEqual([...f.rw.tabs], ["v1", "v2"]);
  assert.ok(f.trace.has("transport_candidate", "ok", "p2p"));
  assert.equal(f.S.initiatorSessionManagers.get("v2").parallelTransport, true);
});

test("a close while an open waits makes that open stale: its tab goes again and the window stays closed", async () => {
  const f = await setup({ answers: answers() });
  const viewer = await viewerUp(f, "v1");
  viewer.firstFrameReceived = true;
  const late = deferred();
  f.rw.openAnswer = () => late.promise;
  const opening = f.ctl.openInitiatorRemoteDesktop({ session: viewer.session });
  await settle();
  await f.ctl.ensureRemoteViewClosed();
  late.resolve(true);
  assert.equal(await opening, false);
  await settle();
  assert.deepEqual([...f.rw.tabs], []);
  assert.ok(f.rw.calls.some((c) => c.name === "closeTab" && c.args[0] === "v1"));
  assert.ok(!f.$("app").classList.contains("remote-in-external-window"));
});

test("window events act only for live viewer sessions", async () => {
  const f = await setup({ answers: answers() });
  const v1 = await viewerUp(f, "v1");
  const v2 = await viewerUp(f, "v2");
  await f.ctl.tearDownInitiatorSession("v1", { notifyHangup: true });
  handle(f, "remote-view-activate-tab", { sessionId: "v1" });
  assert.equal(f.S.sessionManager, v2, "a closed tab does not make its session current again");
  handle(f, "remote-view-input", { sessionId: "v1", input: { type: "mouse_move", x: 0.5, y: 0.5 } });
  assert.equal(v1.called("sendInput").length, 0);
  handle(f, "remote-view-input", { sessionId: "v2", input: '{"type":"key_down","key":"a"}' });
  handle(f, "remote-view-input", { sessionId: "v2", input: "{broken" });
  assert.deepEqual(v2.called("sendInput").map((c) => c.args[0]), [{ type: "key_down", key: "a" }]);
  f.rw.tabs.add("gone");
  f.rw.open_ = true;
  await f.ctl.EVENT_HANDLERS["remote-view-close-tab"]({ sessionId: "gone" });
  await settle();
  assert.ok(!f.rw.tabs.has("gone"));
  const closeTab = f.rw.calls.filter((c) => c.name === "closeTab").pop();
  assert.deepEqual(closeTab.args, ["gone", { closeWindowIfEmpty: true }]);
});

test("closing the remote-view window ends all its viewer sessions with a hang-up, then brings the main window forward", async () => {
  const f = await setup({ answers: answers() });
  const managers = [await viewerUp(f, "v1"), await viewerUp(f, "v2"), await viewerUp(f, "v3")];
  const shows = [];
  f.window.KavludShell.getCurrentWindow = () => ({ show: () => (shows.push("show"), Promise.resolve()), unminimize: () => Promise.resolve(), setFocus: () => Promise.resolve() });
  handle(f, "remote-view-closing", {});
  await settle(20);
  assert.equal(f.S.initiatorSessionManagers.size, 0);
  assert.ok(managers.every((m) => m.stopped));
  const ends = f.bridge.calls.filter((c) => c.cmd === "end_active_session").map((c) => c.args);
  assert.deepEqual(ends.map((a) => a.sessionId).sort(), ["v1", "v2", "v3"]);
  assert.ok(ends.every((a) => a.sendHangup === true));
  assert.ok(!f.visible("session-panel"));
  assert.ok(shows.length >= 1);
});

test("a native frame of the current viewer marks it connected and opens the window", async () => {
  const f = await setup({ answers: answers() });
  const viewer = await viewerUp(f, "v1");
  viewer.relayReconnectCycles = 2;
  handle(f, "relay-native-frame", { session_id: "v1", width: 1920, height: 1080 });
  await settle();
  assert.ok(f.trace.has("relay_video", "info", "native 1920x1080"));
  assert.ok(f.trace.has("reconnect", "info", "first frame, reset reconnect budget"));
  assert.deepEqual(viewer.called("markConnected")[0].args, ["relay", "native-frame"]);
  assert.equal(viewer.called("clearRelayVideoWatchdog").length, 1);
  assert.equal(opens(f).length, 1);
  assert.equal(f.$("session-status").textContent, "active");
});

test("codes are shown as two pairs, and a short one hides the code", async () => {
  const f = await setup({ answers: answers() });
  const host = await hostUp(f, "h1");
  f.ctl.showSessionSasForSession("123456", { role: "target", session: host.session });
  assert.equal(f.$("session-sas-code").textContent, "12 34");
  assert.ok(f.visible("session-sas"));
  assert.ok(f.$("app").classList.contains("session-target-hero-hidden"));
  assert.ok(f.trace.has("session_sas", "ok", "code presented"));
  assert.ok(!f.trace.entries.some((e) => String(e.detail).includes("12")), "the code never enters the trace");
  const g = await setup({ answers: answers() });
  const v = await viewerUp(g, "v1");
  g.ctl.showSessionSasForSession("4821", { role: "initiator", session: v.session });
  g.ctl.showSessionSasForSession("482", { role: "initiator", session: v.session });
  await settle(10);
  assert.ok(!g.visible("session-sas"));
});

test("while the code shows, a word of the way there reads verifying; the session's own word comes back after", async () => {
  const f = await setup({ answers: answers() });
  const host = await hostUp(f, "h1");
  f.ctl.renderSessionStatus("signaling");
  assert.equal(f.$("session-status").textContent, "signaling", "before the code the service's word stands");
  f.ctl.showSessionSasForSession("4821", { role: "target", session: host.session });
  assert.equal(f.$("session-status").textContent, "verifying");
  for (const [status, word] of [["pending", "verifying"], ["connecting", "verifying"], ["session_keys", "verifying"],
                                ["active", "active"], ["reconnecting", "reconnecting"], ["ended", "ended"], ["failed", "error"]]) {
    f.ctl.renderSessionStatus(status);
    assert.equal(f.$("session-status").textContent, word, status);
  }
  f.ctl.renderSessionStatus("signaling");
  f.ctl.hideSessionSas();
  await settle();
  assert.equal(f.$("session-status").textContent, "signaling", "the last status given reads as itself once the code is gone");
});

test("the code is skipped only when the service's record says so, never because of what a peer calls itself", async () => {
  const cases = [
    { name: "sas_required false, host", role: "target", session: hostSession("h1", { sas_required: false }), shown: false },
    { name: "sas_required false, viewer", role: "initiator", session: viewerSession("v1", { sas_required: false }), shown: false },
    { name: "a viewer that says it is the web viewer", role: "target", session: hostSession("h2", { initiator: { platform: "web", name: "Web Viewer", hostname: "web-viewer" } }), shown: true },
    { name: "a host that says it is a phone", role: "initiator", session: viewerSession("v2", { target: { kavlud_id: "987654321", platform: "ios" } }), shown: true },
    { name: "a host that says it is the browser host", role: "initiator", session: viewerSession("v3", { target: { platform: "web", hostname: "browser-host" } }), shown: true },
  ];
  for (const c of cases) {
    const f = await setup({ answers: answers({ connect_to_device: () => ({ session: c.session }) }) });
    const m = c.role === "target" ? await hostUp(f, c.session.id, c.session) : await viewerUp(f, c.session.id);
    f.ctl.handleSessionCryptoReady({ session_id: c.session.id, session_sas: "4821" });
    assert.equal(f.visible("session-sas"), c.shown, c.name);
    assert.equal(m.called("markSessionCryptoReady").length, 1, c.name + ": the keys are reported ready either way");
  }
});

test("a second key event of a host session within the 10 s neither shows the code again nor extends it", async () => {
  const f = await setup({ answers: answers() });
  await hostUp(f, "h1");
  f.ctl.handleSessionCryptoReady({ session_id: "h1", session_sas: "4821" });
  await f.clock.advance(6000);
  f.ctl.handleSessionCryptoReady({ session_id: "h1", session_sas: "5555" });
  assert.equal(f.$("session-sas-code").textContent, "48 21");
  await f.clock.advance(4000);
  await settle(10);
  assert.ok(!f.visible("session-sas"), "gone 10 s after it first appeared");
  assert.ok(!f.$("app").classList.contains("session-target-hero-hidden"));
});

test("a code fetched from the back end is shown only for the session it belongs to", async () => {
  const cases = [
    { answer: { session_id: "v1", session_sas: "1111" }, others: false, shown: "11 11" },
    { answer: { session_id: "v9", session_sas: "2222" }, others: false, shown: null },
    { answer: "3333", others: false, shown: "33 33" },
    { answer: "4444", others: true, shown: null },
  ];
  for (const c of cases) {
    const f = await setup({ answers: answers({ get_session_sas: () => c.answer }) });
    if (c.others) await hostUp(f, "h-other");
    const viewer = await viewerUp(f, "v1");
    f.ctl.handleSessionCryptoReady({ session_id: "v1" });
    await settle();
    const asked = f.bridge.calls.filter((x) => x.cmd === "get_session_sas");
    assert.deepEqual(asked.map((x) => x.args), [{ sessionId: "v1" }]);
    assert.equal(f.visible("session-sas") ? f.$("session-sas-code").textContent : null, c.shown, JSON.stringify(c));
    assert.equal(viewer.called("markSessionCryptoReady").length, 1);
  }
});

test("keys for a session that is being set up wait for the replay; a stale one is traced", async () => {
  const f = await setup({ answers: answers() });
  f.ctl.handleSessionCryptoReady({ session_id: "h1", session_sas: "4821" });
  assert.equal(f.S.pendingSessionSetupEvents.length, 1);
  const host = await hostUp(f, "h1");
  assert.equal(host.called("markSessionCryptoReady").length, 1);
  assert.ok(f.visible("session-sas"));
  f.ctl.handleSessionCryptoReady({ session_id: "nobody" });
  assert.ok(f.trace.has("session_crypto", "skip", "stale session id"));
});

test("the host's plate covers the visible code, stays when the code is covered, and is removed last", async () => {
  const mask = deferred();
  const plates = [];
  const f = await setup({ answers: answers({ set_sas_capture_mask: (args, i) => (plates.push(args), i === 0 ? mask.promise : null) }) });
  const host = await hostUp(f, "h1");
  const code = f.$("session-sas-code");
  code.getBoundingClientRect = () => ({ left: 100, top: 50, width: 80, height: 30, right: 180, bottom: 80 });
  let onTop = code;
  f.document.elementFromPoint = () => onTop;
  f.window.innerWidth = 800;
  f.window.innerHeight = 600;
  f.ctl.showSessionSasForSession("4821", { role: "target", session: host.session });
  await settle();
  onTop = f.$("incoming-overlay");
  await f.clock.advance(250);
  await f.clock.advance(250);
  f.ctl.hideSessionSas();
  await settle();
  assert.equal(plates.length, 1, "the later commands wait for the first one");
  mask.resolve(null);
  await settle(10);
  assert.deepEqual(plates, [
    { visible: true, x: 86, y: 42, width: 108, height: 46 },
    { visible: false, x: 0, y: 0, width: 0, height: 0 },
  ]);
});

test("the viewer's code pins the window over the remote desktop and releases input once it is hidden", async () => {
  const pins = [];
  const f = await setup({ answers: answers({ set_main_window_always_on_top: (args) => (pins.push(args.alwaysOnTop), null) }) });
  const viewer = await viewerUp(f, "v1");
  f.ctl.showSessionSasForSession("4821", { role: "initiator", session: viewer.session });
  await settle();
  assert.ok(f.visible("connecting-overlay"));
  assert.equal(f.$("connecting-title").textContent, "Compare the security code: 987654321@remote-v1");
  assert.equal(viewer.sasPresentationComplete, false);
  assert.equal(f.S.mainWindowPinnedForSas, true);
  await f.clock.advance(10000);
  await settle(10);
  assert.ok(!f.visible("connecting-overlay"));
  assert.equal(viewer.sasPresentationComplete, true);
  assert.deepEqual(pins.slice(-2), [true, false]);
  const visibility = f.bridge.calls.filter((c) => c.cmd === "set_viewer_sas_visible").map((c) => c.args);
  assert.deepEqual(visibility, [{ sessionId: "v1", visible: true }, { sessionId: "v1", visible: false }]);
});
