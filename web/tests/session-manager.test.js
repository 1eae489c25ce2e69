// The session manager's own life: start, key wait, the signaling message
// table, marking connected and stopping.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { harness, deferred, settle, sessionModule } = require("./session-fixture");

const { LIMITS, TEXT } = sessionModule;

test("an initiator start reports signaling and repeats its session request every second until accepted", async () => {
  const h = harness();
  await h.startInitiator({ unattended: true });
  assert.deepEqual(h.statuses(), ["signaling"]);
  assert.deepEqual(h.signals("session_request"), [["session_request", { unattended: true }]]);
  await h.clock.advance(3000);
  assert.equal(h.signals("session_request").length, 4);
  assert.equal(h.trace.lines().filter((l) => l === "session_request info sent").length, 1, "traced once per start");
  assert.ok(h.trace.has("ice_servers", "skip", "native transport"));

  await h.signal("session_accept", {});
  await h.clock.advance(3000);
  assert.equal(h.signals("session_request").length, 4, "the accept ends the retry");
  assert.equal(h.commands("send_signaling_message")[0].sessionId, "s-1");
});

test("messages without a session, of a stopped instance or for another session are skipped", async () => {
  const h = harness();
  await h.signal("session_accept", {});
  await h.startInitiator();
  await h.signal("", {}, "s-2");
  await h.signal("session_accept", {}, "s-2");
  await h.manager.stop(false);
  await h.signal("hangup", {});
  assert.deepEqual(
    h.trace.lines().filter((l) => l.startsWith("signaling_msg")),
    [
      "signaling_msg skip session_accept (no session)",
      "signaling_msg skip ? (session mismatch)",
      "signaling_msg skip session_accept (session mismatch)",
      "signaling_msg skip hangup (no session)",
    ]
  );
  assert.deepEqual(h.statuses(), ["signaling"], "nothing acted on them");
  await h.manager.onSignalingMessage({ eventType: "session_accept", sessionId: "s-1" });
  assert.equal(h.callbacks("ended").length, 1);
});

test("camelCase message keys are accepted", async () => {
  const h = harness();
  await h.startInitiator();
  await h.manager.onSignalingMessage({ eventType: "session_reject", sessionId: "s-1", payload: {} });
  await settle();
  assert.deepEqual(h.statuses(), ["signaling", "rejected"]);
});

test("session_accept: the initiator waits for the keys once and begins its LAN wait; a repeated accept starts nothing", async () => {
  const h = harness();
  await h.startInitiator();
  await h.signal("session_accept", {});
  assert.deepEqual(h.statuses(), ["signaling", "connecting"]);
  assert.ok(h.trace.has("session_accept", "ok", ""));
  assert.equal(h.commands("is_session_crypto_ready").length, 1, "probed at once");
  await h.signal("session_accept", {});
  assert.ok(h.trace.has("session_accept", "skip", "already starting"));

  await h.keys(false);
  assert.ok(h.trace.has("session_crypto", "ok", ""));
  assert.ok(h.trace.has("lan_p2p", "pending", "waiting for host candidates"));
  assert.equal(h.manager.lanP2pWaiting, true);
  assert.equal(h.manager.handlingSessionAccept, false);

  await h.signal("session_accept", {});
  assert.equal(h.trace.lines().filter((l) => l === "session_accept skip already starting").length, 2);
  assert.equal(h.trace.lines().filter((l) => l === "lan_p2p pending waiting for host candidates").length, 1);
});

test("session_accept on the target only reports connecting", async () => {
  const h = harness();
  await h.prepareTarget();
  await h.signal("session_accept", {});
  assert.deepEqual(h.statuses(), ["signaling", "connecting"]);
  assert.equal(h.commands("is_session_crypto_ready").length, 0, "the target does not wait here");
});

test("a key wait that times out ends the viewer session with the key-exchange notice", async () => {
  const h = harness({ limits: { SESSION_CONNECT_TIMEOUT_MS: 60000 } });
  await h.startInitiator();
  await h.signal("session_accept", {});
  await h.clock.advance(LIMITS.CRYPTO_TIMEOUT_MS);
  assert.ok(h.trace.has("session_crypto", "fail", TEXT.keyExchange));
  assert.deepEqual(h.callbacks("error"), [[TEXT.keyExchange]]);
  assert.deepEqual(h.callbacks("ended"), [[TEXT.keyExchange]]);
  assert.deepEqual(h.commands("end_active_session"), [{ sendHangup: true, sessionId: "s-1" }]);
});

test("a key wait overtaken by a stop fails with Session ended and leaves the keys not ready", async () => {
  const h = harness();
  await h.startInitiator();
  const wait = h.manager.waitForSessionCrypto();
  await h.manager.stop(false);
  await assert.rejects(wait, { message: "Session ended" });
  assert.equal(h.manager.sessionCryptoReady, false);
  assert.equal(h.manager.cryptoWaiters.size, 0);
  await assert.rejects(h.manager.waitForSessionCrypto(), { message: "Session ended" });
});

test("the key wait probes on each crypto-ready event of its own session, or one without a session", async () => {
  const h = harness();
  await h.startInitiator();
  const wait = h.manager.waitForSessionCrypto();
  await settle();
  const dispatch = (detail) => h.win.dispatchEvent(new CustomEvent("kavlud-session-crypto-ready", { detail }));
  dispatch({ sessionId: "s-2" });
  await settle();
  assert.equal(h.commands("is_session_crypto_ready").length, 1);
  dispatch({});
  dispatch({ sessionId: "s-1" });
  await settle();
  assert.equal(h.commands("is_session_crypto_ready").length, 3);
  h.state.keysReady = true;
  dispatch({ sessionId: "s-1" });
  await wait;
  assert.equal(h.manager.sessionCryptoReady, true);
});

test("the connect time-out names the key exchange only while a key wait is pending", async () => {
  const cases = [
    { name: "key wait pending", accept: true, notice: TEXT.keyExchange },
    { name: "no key wait", accept: false, notice: TEXT.connectFailed },
  ];
  for (const c of cases) {
    const h = harness({ limits: { CRYPTO_TIMEOUT_MS: 60000 } });
    await h.startInitiator();
    if (c.accept) await h.signal("session_accept", {});
    await h.clock.advance(LIMITS.SESSION_CONNECT_TIMEOUT_MS);
    assert.ok(h.trace.has("connect_timeout", "fail", "session manager"), c.name);
    assert.deepEqual(h.callbacks("ended"), [[c.notice]], c.name);
  }
});

test("no connect time-out runs while the host's user answers the desktop's sharing dialog", async () => {
  // The host: its back end reports the wait; the viewer is told.
  const t = harness();
  await t.prepareTarget();
  t.manager.onCapturePermissionWait(true);
  await t.clock.advance(LIMITS.SESSION_CONNECT_TIMEOUT_MS * 2);
  assert.equal(t.callbacks("ended").length, 0);
  assert.ok(!t.trace.has("connect_timeout", "fail", "session manager"));
  t.manager.onCapturePermissionWait(false);
  await t.clock.advance(LIMITS.SESSION_CONNECT_TIMEOUT_MS);
  assert.ok(t.trace.has("connect_timeout", "fail", "session manager"), "the limit runs again once answered");

  // The viewer: the host's "starting" with the wait holds its limit; a later
  // state lets it run again.
  const v = harness();
  await v.startInitiator();
  await v.signal("capture_state", { state: "starting", waiting: "permission" });
  await v.clock.advance(LIMITS.SESSION_CONNECT_TIMEOUT_MS * 2);
  assert.equal(v.callbacks("ended").length, 0);
  await v.signal("capture_state", { state: "ready" });
  await v.clock.advance(LIMITS.SESSION_CONNECT_TIMEOUT_MS);
  assert.ok(v.trace.has("connect_timeout", "fail", "session manager"));
});

test("a connected session is never timed out", async () => {
  const h = harness();
  await h.prepareTarget();
  await h.manager.markConnected("relay", "test");
  await h.clock.advance(LIMITS.SESSION_CONNECT_TIMEOUT_MS * 2);
  assert.equal(h.callbacks("ended").length, 0);
});

test("session_reject stops without telling the peer", async () => {
  const h = harness();
  await h.startInitiator();
  await h.signal("session_reject", { reason: "declined" });
  assert.ok(h.trace.has("session_reject", "fail", ""));
  assert.deepEqual(h.statuses(), ["signaling", "rejected"]);
  assert.deepEqual(h.commands("end_active_session"), [{ sendHangup: false, sessionId: "s-1" }]);
  assert.deepEqual(h.callbacks("ended"), [[null]]);
  assert.equal(h.manager.session, null);
  assert.equal(h.manager.role, null);
});

test("browser media messages are ignored on this platform", async () => {
  const h = harness();
  await h.startInitiator();
  const before = h.calls.length;
  await h.signal("offer", { sdp: "x" });
  await h.signal("answer", { sdp: "x" });
  await h.signal("ice", { candidate: "x" });
  await h.signal("something_else", {});
  assert.ok(h.trace.has("webrtc_offer", "skip", "native uses LAN TCP"));
  assert.equal(h.calls.length, before);
});

test("a relay_fallback before the keys is held and started right after them", async () => {
  const h = harness();
  await h.startInitiator();
  await h.signal("session_accept", {});
  await h.signal("relay_fallback", { relay_session_id: "relay-s-1" });
  assert.ok(h.trace.has("relay_fallback", "pending", "peer_fallback: waiting for host confirmation"));
  assert.equal(h.commands("start_relay_viewer").length, 0);
  await h.keys(false);
  assert.deepEqual(h.commands("start_relay_viewer"), [{ sessionId: "s-1" }]);
  assert.equal(h.manager.mode, "relay");
  assert.equal(h.manager.connectedNotified, true);
  assert.equal(h.callbacks("relayViewerStarted").length, 1);
  assert.ok(!h.trace.has("lan_p2p", "pending", "waiting for host candidates"), "no LAN wait once the relay runs");
});

test("connected: the initiator adopts the announced mode, starts its relay viewer and is marked connected", async () => {
  const h = harness();
  await h.startInitiator();
  h.state.keysReady = true;
  h.manager.sessionCryptoReady = true;
  await h.signal("connected", { Mode: "RELAY" });
  assert.ok(h.trace.has("session_active", "ok", "signaling connected"));
  assert.equal(h.manager.mode, "relay");
  assert.deepEqual(h.commands("start_relay_viewer"), [{ sessionId: "s-1" }]);
  assert.equal(h.manager.connectedNotified, true);
  assert.equal(h.callbacks("relayViewerStarted").length, 1);
  assert.ok(h.trace.has("relay_video_wait", "pending", "relay up to 22s"));
});

test("connected: a failing relay viewer is only traced", async () => {
  const h = harness({ answers: { start_relay_viewer: () => Promise.reject("relay unavailable") } });
  await h.startInitiator();
  h.manager.sessionCryptoReady = true;
  await h.signal("connected", { mode: "relay" });
  assert.ok(h.trace.has("relay_viewer", "fail", "relay unavailable"));
  assert.equal(h.callbacks("ended").length, 0);
});

test("connected: the target ensures capture and is marked connected only off the relay", async () => {
  const cases = [
    { mode: "p2p", connected: true },
    { mode: "relay", connected: false },
  ];
  for (const c of cases) {
    const h = harness();
    await h.prepareTarget();
    await h.signal("connected", { mode: c.mode });
    assert.equal(h.manager.mode, c.mode);
    assert.deepEqual(h.commands("start_native_relay_capture"), [{ sessionId: "s-1", verifyProgress: false }], c.mode);
    assert.equal(h.manager.connectedNotified, c.connected, c.mode);
  }
});

test("connected is ignored while the parallel transport has not committed", async () => {
  const h = harness({ answers: { start_parallel_transport: true } });
  await h.prepareTarget();
  await h.keys(true);
  await h.signal("connected", { mode: "relay" });
  assert.ok(!h.trace.has("session_active"));
  assert.equal(h.manager.mode, null);
});

test("capture_state: only the initiator keeps the host's three capture states", async () => {
  const h = harness();
  await h.startInitiator();
  for (const [state, status] of [
    ["STARTING", "info"],
    ["failed", "fail"],
    ["ready", "info"],
  ]) {
    h.clock.time += 1000;
    await h.signal("capture_state", { state });
    assert.equal(h.manager.remoteCaptureState, state.toLowerCase());
    assert.equal(h.manager.remoteCaptureStateAt, h.clock.time);
    assert.ok(h.trace.has("screen_capture", status, state.toLowerCase()));
  }
  await h.signal("capture_state", { state: "paused" });
  assert.equal(h.manager.remoteCaptureState, "ready");

  const t = harness();
  await t.prepareTarget();
  await t.signal("capture_state", { state: "starting" });
  assert.equal(t.manager.remoteCaptureState, null);
});

test("capture_state failed: the viewer ends at once when the host ended the session at the service, else waits on", async () => {
  const ended = harness({ answers: { get_connect_status: { status: "failed", end_reason: "host_capture_failed:pipewire" } } });
  await ended.startInitiator();
  await ended.signal("capture_state", { state: "failed", error: "PipeWire stream error" });
  await ended.clock.advance(1000);
  assert.deepEqual(ended.callbacks("terminated"), [[]]);

  const live = harness({ answers: { get_connect_status: { status: "active" } } });
  await live.startInitiator();
  await live.signal("capture_state", { state: "failed", error: "PipeWire stream error" });
  await live.clock.advance(5000);
  assert.deepEqual(live.callbacks("terminated"), []);
  assert.equal(live.manager.stopped, false);
});

test("reconnect_request: reconnects with peer_reconnect, skips while reconnecting and within 3 s", async () => {
  const gate = deferred();
  const h = harness({ answers: { reconnect_transport: () => gate.promise } });
  await h.startInitiator();
  await h.manager.markConnected("relay", "test");
  await h.signal("reconnect_request", { reason: "transport_lost" });
  assert.ok(h.trace.has("reconnect", "info", "peer reconnect_request"));
  assert.equal(h.manager.reconnecting, true);
  await h.signal("reconnect_request", {});
  assert.ok(h.trace.has("reconnect", "skip", "peer reconnect_request (reconnect in progress)"));
  gate.resolve(null);
  await settle();
  assert.equal(h.manager.reconnecting, false);
  assert.deepEqual(h.commands("reconnect_transport"), [{ sessionId: "s-1", forceRelay: true, refreshRelaySlot: false }]);
  await h.signal("reconnect_request", {});
  assert.ok(h.trace.has("reconnect", "skip", "peer reconnect_request (debounced)"));
  await h.clock.advance(LIMITS.MIN_RELAY_RECONNECT_INTERVAL_MS);
  await h.signal("reconnect_request", {});
  assert.equal(h.commands("reconnect_transport").length, 2);
});

test("reconnect_request cancels the page's delayed relay-closed reconnect", async () => {
  const h = harness();
  await h.prepareTarget();
  let fired = false;
  h.manager.relayClosedTimer = h.clock.setTimeout(() => {
    fired = true;
  }, 600);
  await h.signal("reconnect_request", {});
  await h.clock.advance(1000);
  assert.equal(fired, false);
  assert.equal(h.manager.relayClosedTimer, null);
});

test("reconnect_ack is traced", async () => {
  const h = harness();
  await h.startInitiator();
  await h.signal("reconnect_ack", {});
  assert.ok(h.trace.has("reconnect", "ok", "peer reconnect_ack"));
});

test("hangup ends the session without a hangup back; peer_disconnected on a live link only checks it", async () => {
  const h = harness({ answers: { is_transport_healthy: { signaling_ok: true, relay_ok: true } } });
  await h.startInitiator();
  await h.manager.markConnected("relay", "test");
  await h.signal("hangup", { reason: "peer_disconnected" });
  assert.ok(h.trace.has("signaling_lost", "info", "peer_disconnected"));
  assert.equal(h.commands("is_transport_healthy").length, 1);
  assert.deepEqual(h.signals("reconnect_ack"), [["reconnect_ack", {}]]);
  assert.equal(h.manager.stopped, false);
  assert.ok(h.trace.has("reconnect", "skip", "peer_signaling_disconnected (transport healthy)"));

  await h.signal("hangup", { reason: "user_closed" });
  assert.ok(h.trace.has("session_end", "info", "hangup"));
  assert.equal(h.callbacks("peerHangup").length, 1);
  assert.equal(h.manager.stopped, true);
  assert.deepEqual(h.commands("end_active_session"), [{ sendHangup: false, sessionId: "s-1" }]);
  assert.deepEqual(h.signals("hangup"), [], "the page never sends a hangup of its own");
});

test("peer_disconnected before the session is connected ends it", async () => {
  const h = harness();
  await h.startInitiator();
  await h.signal("hangup", { reason: "peer_disconnected" });
  assert.equal(h.manager.stopped, true);
  assert.equal(h.callbacks("peerHangup").length, 1);
});

test("the host's answer: accept reports connecting, decline answers the service and stops quietly", async () => {
  const h = harness();
  await h.prepareTarget();
  await h.manager.acceptIncoming();
  assert.deepEqual(h.commands("respond_session"), [{ sessionId: "s-1", accept: true }]);
  assert.deepEqual(h.statuses(), ["signaling", "connecting"]);

  const d = harness({ answers: { respond_session: () => Promise.reject("offline") } });
  await d.prepareTarget();
  await assert.rejects(d.manager.declineIncoming("s-1"), { message: "offline" });
  assert.deepEqual(d.commands("respond_session"), [{ sessionId: "s-1", accept: false }]);
  assert.equal(d.manager.stopped, true, "a failed answer still stops the instance");
  assert.deepEqual(d.commands("end_active_session"), [{ sendHangup: false, sessionId: "s-1" }]);
});

test("prepareTarget revives a stopped instance and refreshes only the flag for the same session", async () => {
  const h = harness();
  await h.prepareTarget();
  await h.prepareTarget({ unattended: true });
  assert.deepEqual(h.statuses(), ["signaling"], "the same session is not started again");
  assert.equal(h.manager.unattended, true);
  await h.manager.stop(false);
  await h.prepareTarget();
  assert.equal(h.manager.stopped, false);
  assert.equal(h.manager.role, "target");
  assert.deepEqual(h.statuses(), ["signaling", "signaling"]);
});

test("markConnected: the first call reports, patches the service, tells the peer and starts the health check", async () => {
  const h = harness();
  await h.prepareTarget();
  await h.manager.markConnected("relay", "relay_host_ready");
  assert.ok(h.trace.has("session_active", "ok", "relay"));
  assert.deepEqual(h.statuses(), ["signaling", "active"]);
  assert.deepEqual(h.commands("patch_session_status"), [{ status: "active", connectionMode: "relay", sessionId: "s-1" }]);
  assert.deepEqual(h.signals("connected"), [["connected", { mode: "relay" }]]);
  assert.deepEqual(h.clock.intervals(), [LIMITS.RELAY_HEALTH_POLL_MS]);

  await h.manager.markConnected("p2p", "again");
  assert.equal(h.manager.mode, "p2p");
  assert.equal(h.commands("patch_session_status").length, 2);
  assert.equal(h.signals("connected").length, 1, "later calls only sync the mode");
  assert.deepEqual(h.statuses(), ["signaling", "active"]);
});

test("markConnected: failures of the status patch and of the connected message never fall back", async () => {
  const h = harness({
    answers: {
      patch_session_status: () => Promise.reject("service down"),
      send_signaling_message: (args) => (args.msgType === "connected" ? Promise.reject("Signaling channel closed") : null),
    },
  });
  await h.prepareTarget();
  await h.manager.markConnected("relay", "x");
  await settle();
  assert.ok(h.trace.has("session_active", "fail", "status sync: service down"));
  assert.ok(h.trace.has("signaling_msg", "fail", "connected: Signaling channel closed"));
  assert.deepEqual(h.commands("reconnect_signaling"), [{ sessionId: "s-1" }]);
  assert.ok(h.trace.has("reconnect", "pending", "connected (signaling only)"));
  assert.equal(h.commands("start_relay_host").length, 0);
  assert.equal(h.manager.stopped, false);

  await h.manager.markConnected("relay", "x");
  assert.ok(h.trace.has("session_active", "fail", "mode sync: service down"));
});

test("markConnected does nothing for a stopped instance or an uncommitted parallel transport", async () => {
  const h = harness({ answers: { start_parallel_transport: true } });
  await h.prepareTarget();
  await h.keys(true);
  await h.manager.markConnected("relay", "x");
  assert.equal(h.manager.connectedNotified, false);
  await h.manager.stop(false);
  await h.manager.markConnected("relay", "x");
  assert.equal(h.commands("patch_session_status").length, 0);
});

test("stop runs once, ends the session with one hangup and hands over the end notice", async () => {
  const h = harness();
  await h.prepareTarget();
  h.manager.endNotice = "Gone";
  await h.manager.stop();
  await h.manager.stop();
  assert.deepEqual(h.commands("end_active_session"), [{ sendHangup: true, sessionId: "s-1" }]);
  assert.deepEqual(h.signals("hangup"), []);
  assert.deepEqual(h.commands("stop_p2p_listener_cmd"), [{ sessionId: "s-1" }]);
  assert.deepEqual(h.callbacks("ended"), [["Gone"]]);
  assert.equal(h.manager.endNotice, null);
  assert.equal(h.clock.timers.size, 0, "no timer outlives the stop");
});

test("stop options: immediate with skipOnEnded stays silent; the back end's end failure is swallowed", async () => {
  const h = harness({ answers: { end_active_session: () => Promise.reject("No active session") } });
  await h.prepareTarget();
  await h.manager.stop(true, { immediate: true, skipOnEnded: true, skipSignalingHangup: true });
  await settle();
  assert.equal(h.callbacks("ended").length, 0);
  assert.deepEqual(h.commands("end_active_session"), [{ sendHangup: true, sessionId: "s-1" }]);

  const k = harness();
  await k.prepareTarget();
  await k.manager.stop(false, { skipOnEnded: true });
  assert.equal(k.callbacks("ended").length, 1, "skipOnEnded alone does not suppress the end callback");
});

test("failViewerSession reports one error object once and ends with its text", async () => {
  const h = harness();
  await h.startInitiator();
  const error = new Error("Relay refused");
  h.manager.reportOnce(error);
  await h.manager.failViewerSession(error);
  await h.manager.failViewerSession(new Error("later"));
  assert.deepEqual(h.callbacks("error"), [["Relay refused"]]);
  assert.deepEqual(h.callbacks("ended"), [["Relay refused"]]);
  assert.deepEqual(h.commands("end_active_session"), [{ sendHangup: true, sessionId: "s-1" }]);
});

test("releaseLocalResources clears every timer and start flag and stops the LAN listener", async () => {
  const h = harness();
  await h.startInitiator();
  await h.signal("session_accept", {});
  h.manager.lanP2pWaiting = true;
  h.manager.pendingP2pCandidates = { port: 1, addresses: [] };
  h.manager.relayCaptureStarted = true;
  h.manager.relayReconnectCycles = 4;
  h.manager.releaseLocalResources();
  await settle();
  assert.equal(h.clock.timers.size, 0);
  for (const flag of ["lanP2pWaiting", "relayCaptureStarted", "handlingSessionAccept", "initiatorMediaStarted", "sessionCryptoReady", "connectedNotified"]) {
    assert.equal(h.manager[flag], false, flag);
  }
  assert.equal(h.manager.pendingP2pCandidates, null);
  assert.equal(h.manager.relayReconnectCycles, 0);
  assert.equal(h.manager.cryptoWaiters.size, 0);
  assert.deepEqual(h.commands("stop_p2p_listener_cmd"), [{ sessionId: "s-1" }]);
});
