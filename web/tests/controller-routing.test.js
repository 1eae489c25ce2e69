"use strict";

// Session managers, the signaling buffer and the routing of transport and
// file-transfer events to the manager they belong to.

const test = require("node:test");
const assert = require("node:assert/strict");
const { app, deferred, setup, settle, viewerSession, hostSession, hostUp, viewerUp, handle } = require("./controller-fixture");

function sessionBackEnd(extra = {}) {
  const backEnd = { status: () => ({ status: "active" }) };
  backEnd.answers = Object.assign(
    {
      respond_session: () => null,
      connect_to_device: (args) => ({ session: viewerSession(args.sessionId), role: "initiator" }),
      end_active_session: () => null,
      end_session: () => null,
      set_active_viewer_session: () => null,
      get_connect_status: (args) => backEnd.status(args),
      is_transport_healthy: () => ({ relay_ok: true }),
      file_transfer_cancel_all: () => null,
      close_file_transfer_window: () => null,
      minimize_main_window_for_remote_view: () => true,
      emit_file_transfer_event: () => null,
    },
    extra
  );
  return backEnd;
}

test("a key message that beats the host manager is buffered and reaches it after it was prepared", async () => {
  const f = await setup({ answers: sessionBackEnd().answers });
  const keys = { event_type: "session_keys", session_id: "h1", payload: { key: "k" } };
  f.ctl.dispatchSignalingMessage(keys);
  assert.equal(f.ctl.bufferedSignalingCount(), 1);
  const manager = await hostUp(f, "h1");
  assert.deepEqual(manager.calls.map((c) => c.name).slice(0, 2), ["prepareTarget", "onSignalingMessage"]);
  assert.deepEqual(manager.called("onSignalingMessage")[0].args[0], keys);
  assert.equal(f.ctl.bufferedSignalingCount(), 0);
  assert.equal(f.$("session-status").textContent, "active");
});

test("a message without session ID goes to a new unregistered manager when delivery is direct, and is dropped at a drain", async () => {
  const f = await setup();
  f.ctl.drainSignalingBuffer();
  f.ctl.dispatchSignalingMessage({ event_type: "ping" });
  assert.equal(f.managers.length, 1);
  assert.equal(f.ctl.kindOf(f.managers[0]), "unregistered");
  assert.equal(f.managers[0].called("onSignalingMessage").length, 1);

  const g = await setup();
  g.ctl.dispatchSignalingMessage({ event_type: "ping" });
  assert.equal(g.ctl.bufferedSignalingCount(), 1, "buffered while the page is idle");
  g.ctl.drainSignalingBuffer();
  assert.equal(g.managers.length, 0, "the drain creates no manager");
  assert.equal(g.ctl.bufferedSignalingCount(), 0, "and drops it");
});

test("the buffer is per session: one session's set-up neither holds back nor drops another's messages", async () => {
  const f = await setup({ answers: sessionBackEnd().answers });
  const host = await hostUp(f, "h1");
  f.ctl.pauseSignalingDrain("v1");
  f.ctl.dispatchSignalingMessage({ event_type: "session_keys", session_id: "v1" });
  f.ctl.dispatchSignalingMessage({ event_type: "capture_state", session_id: "h1" });
  assert.equal(host.called("onSignalingMessage").length, 1, "the host session is not paused by the viewer's set-up");
  assert.equal(f.ctl.bufferedSignalingCount(), 1);
  // The viewer's join fails: only its own messages go.
  f.S.pendingSignalingMessages.set("h-later", [{ event_type: "session_keys", session_id: "h-later" }]);
  f.ctl.discardSignalingForSession("v1");
  assert.equal(f.ctl.bufferedSignalingCount(), 1);
  assert.ok(f.S.pendingSignalingMessages.has("h-later"));

  // Bounds: a flooding session keeps its first messages, and few sessions are held.
  const g = await setup();
  for (let i = 0; i < app.SIGNALING_BUFFER_PER_SESSION + 50; i++) g.ctl.dispatchSignalingMessage({ event_type: "ice", session_id: "flood", payload: i });
  assert.equal(g.S.pendingSignalingMessages.get("flood").length, app.SIGNALING_BUFFER_PER_SESSION);
  assert.equal(g.S.pendingSignalingMessages.get("flood")[0].payload, 0);
  for (let i = 0; i < app.SIGNALING_BUFFER_SESSIONS + 5; i++) g.ctl.dispatchSignalingMessage({ event_type: "ice", session_id: "s" + i });
  assert.equal(g.S.pendingSignalingMessages.size, app.SIGNALING_BUFFER_SESSIONS);
  assert.ok(!g.S.pendingSignalingMessages.has("flood"), "the oldest session went first");
});

test("a drain keeps the messages of a session whose manager does not exist yet for that session's own drain", async () => {
  const f = await setup({ answers: sessionBackEnd().answers });
  f.ctl.dispatchSignalingMessage({ event_type: "session_keys", session_id: "h2" });
  await viewerUp(f, "v1");
  assert.equal(f.ctl.bufferedSignalingCount(), 1, "the viewer's drain left it");
  const host = await hostUp(f, "h2");
  assert.equal(host.called("onSignalingMessage").length, 1);
});

test("transport events reach the right manager, by session ID or relay session ID, never by guess", async () => {
  const f = await setup({ answers: sessionBackEnd().answers });
  const h1 = await hostUp(f, "h1", { relay_fallback: { session_id: "relay-h1" } });
  const h2 = await hostUp(f, "h2");
  // The ready handler makes its new manager current; the factory alone
  // never takes a slot that a live manager holds.
  assert.equal(f.S.sessionManager, h2);
  const h3 = f.ctl.ensureHostSessionManager(hostSession("h3"));
  assert.equal(f.S.sessionManager, h2);
  assert.equal(f.S.hostSessionManagers.get("h3"), h3);
  f.S.hostSessionManagers.delete("h3");
  handle(f, "relay-host-ready", {});
  assert.equal(h1.called("onRelayHostReady").length + h2.called("onRelayHostReady").length, 0, "two sessions: an event without ID is ignored");
  handle(f, "relay-host-ready", { session_id: "relay-h1" });
  assert.deepEqual(h1.called("onRelayHostReady")[0].args, ["relay_host_ready relay-h1"]);
  assert.equal(h2.called("onRelayHostReady").length, 0);

  const g = await setup({ answers: sessionBackEnd().answers });
  const only = await hostUp(g, "h1");
  handle(g, "relay-host-ready", {});
  assert.deepEqual(only.called("onRelayHostReady")[0].args, ["relay_host_ready"], "one registered manager takes an event without ID");
});

test("each transport event asks its manager for the matching step", async () => {
  const cases = [
    ["p2p-host-ready", "host", {}, (m) => m.called("markConnected")[0].args, ["p2p", "p2p_host_ready"]],
    ["p2p-host-ready", "host", {}, (m) => m.called("ensureRelayCapture")[0].args, ["p2p_host_ready", { markConnected: false, verify: true }]],
    ["p2p-host-failed", "host", { error: "no route" }, (m) => m.called("tryRelayFallback")[0].args, ["p2p_host_failed"]],
    ["relay-host-failed", "host", { message: "slot gone" }, (m) => m.called("onRelayHostFailed")[0].args, ["slot gone"]],
    ["relay-host-failed", "host", {}, (m) => m.called("onRelayHostFailed")[0].args, ["host failed"]],
    ["parallel-transport-active", "viewer", { mode: "p2p" }, (m) => [m.called("markConnected")[0].args, m.called("scheduleRelayVideoWatchdog").length, m.parallelCommitted], [["p2p", "parallel_selected"], 1, true]],
    ["parallel-transport-active", "host", { mode: "relay" }, (m) => [m.called("markConnected")[0].args, m.relayHostBridged], [["relay", "parallel_selected"], true]],
    ["parallel-transport-active", "viewer", { mode: "carrier-pigeon" }, (m) => m.called("markConnected").length, 0],
    ["parallel-transport-failed", "viewer", { error: "lan lost" }, (m) => m.called("failViewerSession")[0].args, ["lan lost"]],
    ["relay-viewer-failed", "viewer", {}, (m) => m.called("failViewerSession")[0].args, ["The computer did not send its screen"]],
    ["signaling-error", "viewer", {}, (m) => m.called("repairSignaling")[0].args, ["signaling_error"]],
    ["signaling-closed", "host", { close_code: 1006 }, (m) => m.called("repairSignaling")[0].args, ["signaling_closed"]],
    ["signaling-closed", "host", { close_code: 1000, close_reason: "connection replaced" }, (m) => [m.called("handleSignalingReplaced").length, m.called("repairSignaling").length], [1, 0]],
    ["relay-capture-stopped", "host", {}, (m) => m.relayCaptureStarted, false],
  ];
  for (const [event, kind, extra, read, expected] of cases) {
    const f = await setup({ answers: sessionBackEnd().answers });
    const manager = kind === "host" ? await hostUp(f, "x1") : await viewerUp(f, "x1");
    manager.relayCaptureStarted = true;
    handle(f, event, Object.assign({ session_id: "x1" }, extra));
    await settle();
    assert.deepEqual(read(manager), expected, `${event} (${kind}) ${JSON.stringify(extra)}`);
  }
});

test("the host's capture error stays on the home screen after the session it ended, whatever ends it and in whichever order", async () => {
  const denied = "The RemoteDesktop portal denied control (keyboard and mouse)";
  const shown = (f) => (f.visible("connect-notice") ? f.$("connect-notice-text").textContent : "");
  const failure = (f) => handle(f, "relay-capture-stopped", { session_id: "h2", error: denied });
  // The page's own end of the session (its manager heard the service), and
  // the back end's end events, which may come before or after it.
  const managerEnds = (f) => f.host.stop(false);
  // The manager's stop waits for the back end's answer, and the back end
  // ends the session (its 'session-ended') before it answers.
  const managerStops = (f) => {
    f.answered = deferred();
    f.host.behaviour.stopAnswered = f.answered.promise;
    f.host.stop(false);
  };
  const backEndAnswers = (f) => f.answered.resolve();
  const ended = (f) => handle(f, "session-ended", { session_id: "h2" });
  const allEnded = (f) => handle(f, "session-ended", {});
  const relayClosed = (f) => handle(f, "relay-closed", { session_id: "h2" });
  const signalingClosed = (f) => handle(f, "signaling-closed", { session_id: "h2", close_code: 1006 });
  const orders = [
    ["failure, manager ends", [failure, managerEnds]],
    ["failure, manager ends, late end events", [failure, managerEnds, ended, allEnded, relayClosed, signalingClosed]],
    ["failure, back end ends it first", [failure, ended, managerEnds, allEnded]],
    ["back end ends it, then the failure", [ended, failure, allEnded]],
    ["failure, manager stops, back end ends it before it answers the stop", [failure, managerStops, ended, backEndAnswers]],
  ];
  for (const [name, steps] of orders) {
    const f = await setup({ answers: sessionBackEnd().answers });
    // The notice of an earlier refusal is on the home screen when the next
    // request comes.
    await hostUp(f, "h1");
    handle(f, "relay-capture-stopped", { session_id: "h1", error: "The user denied remote desktop access: Cancelled" });
    await settle();
    f.S.hostSessionManagers.get("h1").stop(false);
    await settle();
    assert.equal(shown(f), "The user denied remote desktop access: Cancelled.", name);
    f.host = await hostUp(f, "h2");
    for (const step of steps) {
      step(f);
      await settle();
    }
    assert.equal(f.S.hostSessionManagers.size, 0, name);
    assert.ok(!f.ctl.isSessionPanelVisible(), `${name}: home screen`);
    assert.equal(shown(f), denied + ".", name);
  }
});

test("a replaced signaling socket never starts a repair, and events of a tab being torn down are dropped", async () => {
  const f = await setup({ answers: sessionBackEnd().answers });
  const viewer = await viewerUp(f, "v1");
  handle(f, "signaling-closed", { session_id: "v1", closeCode: 1000, closeReason: "Connection replaced" });
  assert.equal(viewer.called("repairSignaling").length, 0);
  assert.ok(f.trace.has("signaling_lost", "skip", "stale socket replaced"));
  f.S.initiatorTearDownInFlight.add("v1");
  handle(f, "signaling-error", { session_id: "v1" });
  handle(f, "relay-closed", { session_id: "v1" });
  assert.equal(viewer.called("repairSignaling").length, 0);
  assert.equal(viewer.called("attemptRelayClosedReconnect").length, 0);
});

test("file chunks go to their session's manager; short or broken ones go nowhere", async () => {
  const f = await setup({ answers: sessionBackEnd().answers });
  const h1 = await hostUp(f, "h1");
  const h2 = await hostUp(f, "h2");
  const id = [...Buffer.from("h2")];
  handle(f, "file-transfer-chunk", { data: [0, id.length, ...id, 42] });
  assert.deepEqual([...h2.called("handleRelayFileChunk")[0].args[0]], [42]);
  handle(f, "file-transfer-chunk", { session_id: "h1", data: [1] });
  handle(f, "file-transfer-chunk", { session_id: "h1", data: [0, 0, 7] });
  assert.equal(h1.called("handleRelayFileChunk").length, 1, "only the unnamed chunk with its payload's ID");
  assert.deepEqual([...h1.called("handleRelayFileChunk")[0].args[0]], [7]);
  handle(f, "file-transfer-meta", { session_id: "h1", body: '{"type":"meta"}' });
  assert.deepEqual(h1.called("handleRelayFileMeta")[0].args, ['{"type":"meta"}']);
});

test("two identical copy requests within 1.5 s: the second is refused; after 1.5 s it is accepted", async () => {
  const f = await setup({ answers: sessionBackEnd().answers });
  const viewer = await viewerUp(f, "v1");
  const request = { session_id: "v1", requestId: "r1", paths: ["/a", "/b"], destDir: "/home/u" };
  handle(f, "file-transfer-ui-fs-fetch", request);
  await settle();
  handle(f, "file-transfer-ui-fs-fetch", Object.assign({}, request, { requestId: "r2" }));
  await settle();
  const results = () => f.bridge.calls.filter((c) => c.cmd === "emit_file_transfer_event").map((c) => c.args.payload);
  assert.deepEqual(results(), [
    { requestId: "r1", op: "fetch", error: null },
    { requestId: "r2", op: "fetch", error: "This copy request has already been sent." },
  ]);
  await f.clock.advance(1500);
  handle(f, "file-transfer-ui-fs-fetch", Object.assign({}, request, { requestId: "r3" }));
  await settle();
  assert.deepEqual(results()[2], { requestId: "r3", op: "fetch", error: null });
  assert.equal(viewer.called("fetchRemotePathsToLocal").length, 2);
});

test("a connected host's closed relay reconnects 600 ms later, unless the service reports the session over", async () => {
  const backEnd = sessionBackEnd();
  const f = await setup({ answers: backEnd.answers });
  const host = await hostUp(f, "h1");
  host.connectedNotified = true;
  host.mode = "relay";
  handle(f, "relay-closed", { session_id: "h1" });
  await settle();
  assert.equal(host.relayResyncRequired, true);
  await f.clock.advance(599);
  assert.equal(host.called("attemptRelayClosedReconnect").length, 0);
  await f.clock.advance(1);
  assert.equal(host.called("attemptRelayClosedReconnect").length, 1);

  const g = await setup({ answers: backEnd.answers });
  const ended = await hostUp(g, "h1");
  ended.connectedNotified = true;
  backEnd.status = () => ({ status: "ended" });
  handle(g, "relay-closed", { session_id: "h1" });
  await settle();
  await g.clock.advance(1000);
  assert.equal(ended.called("attemptRelayClosedReconnect").length, 0);
  assert.deepEqual(ended.called("stop")[0].args[0], false, "terminated without hangup");
});

test("a relay that closes before the link is up: a viewer retries the relay, a host waiting for its viewer re-attaches", async () => {
  const f = await setup({ answers: sessionBackEnd().answers });
  const viewer = await viewerUp(f, "v1");
  viewer.sessionCryptoReady = true;
  viewer.mode = "relay";
  viewer.relayViewerStarted = true;
  f.ctl.handleManagerRelayClosed(viewer);
  assert.deepEqual(viewer.called("tryRelayFallback")[0].args, ["relay_retry"]);
  assert.equal(viewer.mode, null);
  viewer.mode = "p2p";
  f.ctl.handleManagerRelayClosed(viewer);
  assert.equal(viewer.called("tryRelayFallback").length, 1, "a claimed LAN mode is not wiped");

  const g = await setup({ answers: sessionBackEnd().answers });
  const host = await hostUp(g, "h1");
  Object.assign(host, { mode: "relay", relayHostStarted: true, relayHostBridged: false });
  g.ctl.handleManagerRelayClosed(host);
  assert.ok(g.trace.has("relay_closed", "info", "host PeerWait, retry attach"));
  assert.equal(host.relayHostStarted, false);
  assert.deepEqual(host.called("tryRelayFallback")[0].args, ["relay_retry"]);
});

test("a second computer to this host gets its own manager; one of two ending leaves the other active", async () => {
  const f = await setup({ answers: sessionBackEnd().answers });
  const h1 = await hostUp(f, "h1");
  const h2 = await hostUp(f, "h2");
  assert.equal(f.S.hostSessionManagers.size, 2);
  assert.equal(f.$("session-viewers-list").children.length, 2);
  await h2.stop(false);
  await settle();
  assert.equal(f.$("session-viewers-list").children.length, 1);
  assert.equal(f.$("session-viewers-list").children[0].dataset.sessionId, "h1");
  assert.equal(f.S.activeSession.id, "h1");
  assert.equal(f.S.sessionManager, h1);
  assert.ok(f.visible("session-panel"));
});

test("this computer viewing a second host: the new viewer manager is current and both connections are listed", async () => {
  const f = await setup({ answers: sessionBackEnd().answers });
  await viewerUp(f, "v1");
  const v2 = await viewerUp(f, "v2");
  assert.equal(f.S.sessionManager, v2);
  const rows = [...f.$("session-viewers-list").children];
  assert.deepEqual(rows.map((r) => r.dataset.sessionId), ["v1", "v2"]);
  assert.equal(f.$("session-viewers").querySelector(".session-viewers-title").textContent, "Connections");
  assert.deepEqual(rows.map((r) => r.querySelector(".session-viewer-badge").textContent), ["connected", "active"]);
});

test("reconnect exhaustion of a viewer whose tab was closed changes nothing", async () => {
  const f = await setup({ answers: sessionBackEnd().answers });
  const viewer = await viewerUp(f, "v1");
  await viewerUp(f, "v2");
  await f.ctl.tearDownInitiatorSession("v1", { notifyHangup: true });
  const ends = f.bridge.calls.filter((c) => c.cmd === "end_active_session").length;
  viewer.options.onReconnectExhausted();
  await settle();
  assert.equal(f.bridge.calls.filter((c) => c.cmd === "end_active_session").length, ends);
  assert.ok(f.S.initiatorSessionManagers.has("v2"));
});

test("the remote desktop that fails to open on the relay-viewer start is tried once more", async () => {
  const f = await setup({ answers: sessionBackEnd().answers });
  const viewer = await viewerUp(f, "v1");
  viewer.firstFrameReceived = true;
  f.rw.openAnswer = () => false;
  viewer.options.onRelayViewerStarted();
  await settle(10);
  assert.equal(f.rw.calls.filter((c) => c.name === "open").length, 2);
  assert.ok(f.trace.has("remote_view", "fail", "could not open window, retrying"));
  assert.ok(f.trace.has("remote_view", "fail", "could not open window"));
});
