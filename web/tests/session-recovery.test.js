// Session health and recovery: the first-frame watchdog, the 2 s health
// check, signaling repair, the reconnect budgets and a superseded host.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { harness, settle, sessionModule } = require("./session-fixture");

const { LIMITS, TEXT } = sessionModule;

const HEALTHY = { signaling_ok: true, relay_ok: true, host_transport_superseded: false };
const RELAY_DOWN = { signaling_ok: true, relay_ok: false, host_transport_superseded: false };

async function connected(role, mode, options = {}) {
  const h = harness(options);
  if (role === "initiator") await h.startInitiator(options.session);
  else await h.prepareTarget(options.session);
  h.state.keysReady = true;
  h.manager.sessionCryptoReady = true;
  await h.manager.markConnected(mode, "test");
  await settle();
  h.clearCalls();
  return h;
}

function metricsSequence(list) {
  return (_args, index) => list[Math.min(index, list.length - 1)];
}

test("first-frame watchdog: decoded frames prove the link healthy, so it is kept and watched again", async () => {
  const h = await connected("initiator", "p2p", {
    answers: { get_session_metrics: { frames_decoded: 3, video_packets_received: 9, decode_errors: 0, crypto_decrypt_failed: 0, transport_bytes_received: 4096 } },
    limits: { RELAY_HEALTH_POLL_MS: 1e9 },
  });
  h.manager.scheduleRelayVideoWatchdog();
  assert.ok(h.trace.has("relay_video_wait", "pending", "p2p up to 22s"));
  await h.clock.advance(LIMITS.FIRST_VIDEO_FRAME_TIMEOUT_MS);
  assert.ok(h.trace.has("relay_video_wait", "fail", "no first frame (p2p: packets=9, decoded=3, errors=0, decrypt_failed=0, received=4096)"));
  assert.deepEqual(h.commands("refresh_native_remote_view"), [{ sessionId: "s-1" }]);
  assert.ok(h.trace.has("relay_video_wait", "info", "p2p: transport healthy, keep connection"));
  assert.equal(h.commands("reconnect_transport").length, 0);
  assert.equal(h.manager.mode, "p2p");
});

test("first-frame watchdog: a host capture that is still starting gets its grace", async () => {
  const h = await connected("initiator", "relay", {
    answers: { get_session_metrics: { frames_decoded: 0, video_packets_received: 0, crypto_decrypt_failed: 0 } },
    limits: { RELAY_HEALTH_POLL_MS: 1e9 },
  });
  h.manager.scheduleRelayVideoWatchdog();
  await h.clock.advance(LIMITS.FIRST_VIDEO_FRAME_TIMEOUT_MS);
  assert.ok(h.trace.has("relay_video_wait", "pending", "waiting for host capture to start (158s)"));
  await h.signal("capture_state", { state: "starting" });
  await h.clock.advance(LIMITS.FIRST_VIDEO_FRAME_TIMEOUT_MS);
  assert.ok(h.trace.has("relay_video_wait", "pending", "waiting for host capture to start (158s)"));
  assert.equal(h.commands("reconnect_transport").length, 0);
});

test("first-frame watchdog: decrypt failures reconnect 3 s after the check; a first frame stops it", async () => {
  const h = await connected("initiator", "relay", {
    answers: { get_session_metrics: { frames_decoded: 0, video_packets_received: 12, crypto_decrypt_failed: 12 } },
    limits: { RELAY_HEALTH_POLL_MS: 1e9 },
  });
  h.manager.scheduleRelayVideoWatchdog();
  await h.clock.advance(LIMITS.FIRST_VIDEO_FRAME_TIMEOUT_MS);
  assert.equal(h.commands("reconnect_transport").length, 0);
  await h.clock.advance(LIMITS.FIRST_VIDEO_RECOVERY_DELAY_MS);
  assert.ok(h.trace.has("relay_video_wait", "fail", "relay: recovery failed"));
  assert.deepEqual(h.commands("reconnect_transport"), [{ sessionId: "s-1", forceRelay: true, refreshRelaySlot: true }]);

  const seen = await connected("initiator", "relay", { limits: { RELAY_HEALTH_POLL_MS: 1e9 } });
  seen.manager.scheduleRelayVideoWatchdog();
  seen.trace.firstFrame = true;
  await seen.clock.advance(LIMITS.FIRST_VIDEO_FRAME_TIMEOUT_MS * 2);
  assert.equal(seen.commands("get_session_metrics").length, 0);
});

test("viewer health: a lagging presentation only asks for keyframes, at most every 8 s", async () => {
  const h = await connected("initiator", "relay", {
    answers: {
      get_session_metrics: (_a, i) => ({ video_packets_received: 100 + i, frames_decoded: 50 + i, decode_errors: 0, last_frame_age_ms: 40, last_presented_age_ms: 9000 }),
    },
  });
  await h.clock.advance(LIMITS.RELAY_HEALTH_POLL_MS * 10);
  assert.equal(h.commands("get_session_metrics").length, 10);
  assert.equal(h.commands("relay_request_keyframe").length, 2, "at 2 s and at 12 s");
  assert.ok(h.trace.has("relay_video", "fail", "present lag 9000ms (decode 40ms): keyframe"));
  assert.equal(h.commands("reconnect_video_lanes").length, 0);
  assert.equal(h.commands("reconnect_transport").length, 0);
});

test("viewer health: stale video gets a keyframe, then after 4 s only its video lanes are replaced", async () => {
  const h = await connected("initiator", "relay", {
    answers: { get_session_metrics: { video_packets_received: 10, frames_decoded: 10, decode_errors: 0, last_frame_age_ms: 9000 } },
  });
  await h.clock.advance(LIMITS.RELAY_HEALTH_POLL_MS);
  assert.ok(h.trace.has("relay_video", "fail", "stale 9000ms: keyframe"));
  assert.equal(h.commands("relay_request_keyframe").length, 1);
  await h.clock.advance(LIMITS.RELAY_HEALTH_POLL_MS * 2);
  assert.equal(h.commands("reconnect_video_lanes").length, 0, "within the keyframe grace");
  await h.clock.advance(LIMITS.RELAY_HEALTH_POLL_MS);
  assert.ok(h.trace.has("relay_video", "pending", "stale 9000ms: reconnect video-lane (video_stale)"));
  assert.ok(h.trace.has("relay_video", "ok", "video-lane reconnect requested"));
  assert.deepEqual(h.commands("reconnect_video_lanes"), [{ sessionId: "s-1" }]);
  assert.equal(h.commands("reconnect_transport").length, 0, "control and input stay up");
});

test("viewer health: flowing packets that do not decode get a keyframe, rising errors the lanes; resumed video is noted", async () => {
  const stalled = await connected("initiator", "relay", {
    answers: { get_session_metrics: (_a, i) => ({ video_packets_received: 10 + i, frames_decoded: 5, decode_errors: 0, last_frame_age_ms: 9000 }) },
  });
  await stalled.clock.advance(LIMITS.RELAY_HEALTH_POLL_MS * 4);
  assert.ok(stalled.trace.has("relay_video", "fail", "stale 9000ms: keyframe (decode_stalled, no reconnect)"));
  assert.equal(stalled.commands("reconnect_video_lanes").length, 0);

  const errors = await connected("initiator", "relay", {
    answers: { get_session_metrics: (_a, i) => ({ video_packets_received: 10 + i, frames_decoded: 10 + i, decode_errors: i, last_frame_age_ms: 9000 }) },
  });
  await errors.clock.advance(LIMITS.RELAY_HEALTH_POLL_MS * 4);
  assert.ok(errors.trace.has("relay_video", "pending", "stale 9000ms: reconnect video-lane (decode_errors)"));

  const resumed = await connected("initiator", "relay", {
    answers: { get_session_metrics: metricsSequence([{ last_frame_age_ms: 9000 }, { last_frame_age_ms: 30 }]) },
  });
  await resumed.clock.advance(LIMITS.RELAY_HEALTH_POLL_MS * 2);
  assert.ok(resumed.trace.has("relay_video", "ok", "video resumed (30ms)"));
  assert.equal(resumed.manager.staleKeyframeRequestedAt, null);
});

test("host health: lost signaling is repaired alone; a dead relay is rebuilt unless the host still waits for its peer", async () => {
  const sig = await connected("target", "relay", { answers: { is_transport_healthy: { signaling_ok: false, relay_ok: true } } });
  await sig.clock.advance(LIMITS.RELAY_HEALTH_POLL_MS);
  assert.deepEqual(sig.commands("reconnect_signaling"), [{ sessionId: "s-1" }]);
  assert.ok(sig.trace.has("reconnect", "ok", "signaling_stale (signaling restored)"));
  assert.deepEqual(sig.signals("connected"), [["connected", { mode: "relay", reconnected: true }]]);
  assert.equal(sig.commands("reconnect_transport").length, 0);

  const relay = await connected("target", "relay", { answers: { is_transport_healthy: RELAY_DOWN } });
  await relay.clock.advance(LIMITS.RELAY_HEALTH_POLL_MS);
  assert.ok(relay.trace.has("relay_closed", "fail", "host relay unhealthy"));
  assert.deepEqual(relay.commands("reconnect_transport"), [{ sessionId: "s-1", forceRelay: true, refreshRelaySlot: false }]);

  const waiting = await connected("target", "relay", { answers: { is_transport_healthy: RELAY_DOWN } });
  waiting.manager.relayHostStarted = true;
  waiting.manager.relayHostBridged = false;
  await waiting.clock.advance(LIMITS.RELAY_HEALTH_POLL_MS * 3);
  assert.equal(waiting.commands("reconnect_transport").length, 0);
});

test("initiator relay-closed budget: the tenth cycle reconnects, the eleventh gives up", async () => {
  const h = await connected("initiator", "relay", { answers: { is_transport_healthy: RELAY_DOWN }, limits: { RELAY_HEALTH_POLL_MS: 1e9, FIRST_VIDEO_FRAME_TIMEOUT_MS: 1e9 } });
  for (let cycle = 1; cycle <= 11; cycle++) {
    const run = h.manager.attemptRelayClosedReconnect();
    await h.clock.advance(4 * LIMITS.PEER_HANGUP_POLL_MS + LIMITS.RELAY_RECONNECT_COOLDOWN_MS + 100);
    await run;
    await h.clock.advance(LIMITS.MIN_RELAY_RECONNECT_INTERVAL_MS);
    if (cycle <= 10) assert.ok(h.trace.has("reconnect", "info", `relay_closed cycle ${cycle}/10`), `cycle ${cycle}`);
  }
  assert.equal(h.commands("reconnect_transport").length, 10);
  assert.ok(h.trace.has("reconnect", "fail", "relay_closed: give up after 10 cycles"));
  assert.equal(h.callbacks("reconnectExhausted").length, 1);
  assert.equal(h.manager.relayReconnectCycles, 0);
});

test("target relay-closed budget: three cycles reconnect, the fourth gives up; close calls within 3 s are debounced", async () => {
  const h = await connected("target", "relay", { answers: { is_transport_healthy: RELAY_DOWN }, limits: { RELAY_HEALTH_POLL_MS: 1e9 } });
  for (let cycle = 1; cycle <= 4; cycle++) {
    const run = h.manager.attemptRelayClosedReconnect();
    await h.clock.advance(4 * LIMITS.PEER_HANGUP_POLL_MS + 100);
    await run;
    if (cycle === 1) {
      const again = h.manager.attemptRelayClosedReconnect();
      await h.clock.advance(4 * LIMITS.PEER_HANGUP_POLL_MS + 100);
      await again;
      assert.ok(h.trace.has("reconnect", "skip", "relay_closed (debounced after relay_stale)"));
    }
    await h.clock.advance(LIMITS.MIN_RELAY_RECONNECT_INTERVAL_MS);
  }
  assert.equal(h.commands("reconnect_transport").length, 3);
  assert.ok(h.trace.has("reconnect", "fail", "relay_closed: target give up after 3 cycles"));
  assert.equal(h.callbacks("reconnectExhausted").length, 1);
});

test("relay closed: a service that reports the session over wins; a link another trigger rebuilt is left alone", async () => {
  const ended = await connected("initiator", "relay", { answers: { get_connect_status: (_a, i) => ({ status: i === 2 ? "ended" : "active" }) } });
  const run = ended.manager.attemptRelayClosedReconnect();
  await ended.clock.advance(1000);
  await run;
  assert.equal(ended.commands("get_connect_status").length, 3);
  assert.deepEqual(ended.callbacks("terminated"), [[]]);
  assert.equal(ended.commands("reconnect_transport").length, 0);

  const rebuilt = await connected("initiator", "relay", { answers: { is_transport_healthy: HEALTHY } });
  rebuilt.manager.relayReconnectCycles = 4;
  rebuilt.manager.relayResyncRequired = true;
  const again = rebuilt.manager.attemptRelayClosedReconnect();
  await rebuilt.clock.advance(1000);
  await again;
  assert.ok(rebuilt.trace.has("reconnect", "skip", "relay_closed (transport recovered)"));
  assert.equal(rebuilt.manager.relayReconnectCycles, 0);
  assert.equal(rebuilt.manager.relayResyncRequired, false);
  assert.equal(rebuilt.commands("reconnect_transport").length, 0);
});

test("reconnect budgets per role: six attempts for a target, twelve for a viewer, each with its give-up text", async () => {
  const cases = [
    { role: "target", attempts: 6 },
    { role: "initiator", attempts: 12 },
  ];
  for (const c of cases) {
    const h = await connected(c.role, "relay", {
      answers: { reconnect_transport: () => Promise.reject("relay node unreachable") },
      limits: { RELAY_HEALTH_POLL_MS: 1e9 },
    });
    const run = h.manager.attemptTransportReconnect("relay_closed");
    await h.clock.advance(LIMITS.INITIATOR_RECONNECT_DEADLINE_MS);
    assert.equal(await run, false);
    assert.equal(h.commands("reconnect_transport").length, c.attempts, c.role);
    assert.ok(h.trace.has("reconnect", "fail", "relay_closed: relay node unreachable"), c.role);
    assert.ok(h.trace.has("reconnect", "fail", `relay_closed: give up after ${c.attempts} attempts`), c.role);
    assert.equal(h.callbacks("reconnectExhausted").length, 1, c.role);
    assert.equal(h.manager.reconnecting, false, c.role);
    const delays = h.commands("reconnect_transport").map((a) => a.refreshRelaySlot);
    assert.equal(delays.filter(Boolean).length, c.role === "initiator" ? 1 : 0, "one fresh relay slot per viewer reconnect");
  }
});

test("a reconnect gives up early when the next delay would pass the deadline", async () => {
  const h = await connected("target", "relay", {
    answers: { reconnect_transport: () => Promise.reject("relay node unreachable") },
    limits: { TARGET_RECONNECT_DEADLINE_MS: 1000, RELAY_HEALTH_POLL_MS: 1e9 },
  });
  const run = h.manager.attemptTransportReconnect("relay_stale");
  await h.clock.advance(5000);
  await run;
  assert.equal(h.commands("reconnect_transport").length, 2);
  assert.ok(h.trace.has("reconnect", "fail", "relay_stale: give up after 2 attempts"));
});

test("reconnect failures that mean the session is over end it through onSessionTerminated", async () => {
  const cases = [
    { error: "KAVLUD_SESSION_TERMINAL: The remote computer declined the connection.", args: ["The remote computer declined the connection."] },
    { error: "Session already ended", args: [] },
  ];
  for (const c of cases) {
    const h = await connected("initiator", "relay", { answers: { reconnect_transport: () => Promise.reject(c.error) } });
    await h.manager.attemptTransportReconnect("relay_closed");
    assert.deepEqual(h.callbacks("terminated"), [c.args], c.error);
    assert.equal(h.commands("reconnect_transport").length, 1, c.error);
    assert.equal(h.callbacks("reconnectExhausted").length, 0, c.error);
  }
});

test("a successful relay reconnect tells the peer, resumes the watchdogs and never answers a request with a request", async () => {
  const peer = await connected("initiator", "relay", { limits: { RELAY_HEALTH_POLL_MS: 1e9 } });
  await peer.manager.attemptTransportReconnect("peer_reconnect");
  assert.deepEqual(peer.commands("reconnect_transport"), [{ sessionId: "s-1", forceRelay: true, refreshRelaySlot: false }]);
  assert.deepEqual(peer.signals().map((s) => s[0]), ["reconnect_ack", "connected"]);
  assert.deepEqual(peer.signals("connected"), [["connected", { mode: "relay", reconnected: true }]]);
  assert.equal(peer.commands("relay_request_keyframe").length, 1);
  assert.deepEqual(peer.statuses().slice(-2), ["reconnecting", "active"]);
  assert.ok(peer.trace.has("reconnect", "ok", "peer_reconnect"));

  const lost = await connected("target", "relay", { limits: { RELAY_HEALTH_POLL_MS: 1e9 } });
  lost.manager.mode = null;
  await lost.manager.attemptTransportReconnect("relay_closed");
  assert.deepEqual(lost.signals("reconnect_request"), [["reconnect_request", { reason: "transport_lost" }]]);
});

test("the viewer's relay-closed cycle count resets after 90 s of a stable relay", async () => {
  const h = await connected("initiator", "relay", { limits: { RELAY_HEALTH_POLL_MS: 1e9, FIRST_VIDEO_FRAME_TIMEOUT_MS: 1e9 } });
  h.manager.relayReconnectCycles = 3;
  await h.manager.attemptTransportReconnect("relay_closed");
  await h.clock.advance(LIMITS.RELAY_RECONNECT_STABLE_MS);
  assert.equal(h.manager.relayReconnectCycles, 0);
  assert.ok(h.trace.has("reconnect", "info", "relay stable: reset reconnect budget"));
});

test("a LAN session whose signaling dropped keeps a live LAN link", async () => {
  const h = await connected("initiator", "p2p", {
    answers: { is_transport_healthy: metricsSequence([{ signaling_ok: false, relay_ok: true }, HEALTHY]) },
  });
  assert.equal(await h.manager.attemptTransportReconnect("signaling_closed"), true);
  assert.ok(h.trace.has("reconnect", "info", "signaling_closed: p2p \u2192 relay fallback"));
  assert.ok(h.trace.has("reconnect", "ok", "signaling_closed (p2p preserved)"));
  assert.deepEqual(h.commands("reconnect_signaling"), [{ sessionId: "s-1" }]);
  assert.deepEqual(h.signals("reconnect_ack"), [["reconnect_ack", {}]]);
  assert.equal(h.manager.mode, "p2p");
  assert.equal(h.signals("relay_fallback").length, 0);
  assert.equal(h.manager.reconnecting, false);
});

test("a LAN session whose link is gone moves to the relay", async () => {
  const h = await connected("initiator", "p2p", { answers: { is_transport_healthy: RELAY_DOWN } });
  await h.manager.attemptTransportReconnect("video_stale");
  await settle();
  assert.ok(h.trace.has("relay_fallback", "info", "sending (p2p_video_stale)"));
  assert.deepEqual(h.commands("start_relay_viewer"), [{ sessionId: "s-1" }]);
  assert.equal(h.manager.mode, "relay");
  assert.equal(h.manager.connectedNotified, true);
  assert.equal(h.manager.reconnecting, false);
});

test("a reconnect only when needed: a healthy link is acknowledged and its budget reset", async () => {
  const h = await connected("initiator", "relay", { answers: { is_transport_healthy: HEALTHY } });
  h.manager.relayReconnectCycles = 2;
  await h.manager.attemptTransportReconnectIfNeeded("peer_signaling_disconnected");
  assert.ok(h.trace.has("reconnect", "info", "transport healthy: reset reconnect budget"));
  assert.deepEqual(h.signals("reconnect_ack"), [["reconnect_ack", {}]]);
  assert.equal(h.commands("reconnect_transport").length, 0);
  h.manager.relayResyncRequired = true;
  await h.manager.attemptTransportReconnectIfNeeded("peer_signaling_disconnected");
  assert.equal(h.commands("reconnect_transport").length, 1, "a required resync skips the health read");
});

test("signaling repair: a failure is retried once after 2 s; a terminal error ends the session", async () => {
  const h = await connected("target", "relay", {
    answers: { reconnect_signaling: () => Promise.reject("Could not authorize WebSocket: 503") },
    limits: { RELAY_HEALTH_POLL_MS: 1e9 },
  });
  assert.equal(await h.manager.repairSignaling("signaling_closed"), false);
  assert.ok(h.trace.has("reconnect", "fail", "signaling_closed: Could not authorize WebSocket: 503"));
  await h.clock.advance(LIMITS.SIGNALING_REPAIR_RETRY_MS * 5);
  assert.equal(h.commands("reconnect_signaling").length, 2);
  assert.equal(h.commands("reconnect_transport").length, 0, "media is never touched");

  const t = await connected("target", "relay", {
    answers: { reconnect_signaling: () => Promise.reject("KAVLUD_SESSION_TERMINAL: The remote computer's password is incorrect.") },
  });
  await t.manager.repairSignaling("signaling_error");
  assert.deepEqual(t.callbacks("terminated"), [["The remote computer's password is incorrect."]]);
  await t.clock.advance(LIMITS.SIGNALING_REPAIR_RETRY_MS);
  assert.equal(t.commands("reconnect_signaling").length, 1);
});

test("a superseded host transport retires the instance without a word to anyone", async () => {
  const h = await connected("target", "relay", { answers: { is_transport_healthy: { signaling_ok: true, relay_ok: true, host_transport_superseded: true } } });
  await h.manager.handleSignalingReplaced();
  assert.equal(h.manager.stopped, true);
  assert.equal(h.callbacks("superseded").length, 1);
  assert.ok(h.trace.has("host_transport", "skip", "ownership transferred to another process"));
  assert.deepEqual(h.commandNames(), ["is_transport_healthy"], "no end, no hangup, no listener stop");
  assert.equal(h.manager.session.id, "s-1", "the page hands the session on by its id");
  assert.equal(h.manager.retireSupersededTransport("host_transport_superseded"), true, "also when already stopped");
  assert.equal(h.callbacks("superseded").length, 1);

  const viewer = await connected("initiator", "relay");
  assert.equal(viewer.manager.retireSupersededTransport({ host_transport_superseded: true }), false);
});

test("a reconnect that runs keeps a signaling repair from starting a second one", async () => {
  let release;
  const h = await connected("target", "relay", {
    answers: { reconnect_transport: () => new Promise((resolve) => (release = resolve)) },
    limits: { RELAY_HEALTH_POLL_MS: 1e9 },
  });
  const reconnect = h.manager.attemptTransportReconnect("relay_stale");
  await settle();
  const repair = h.manager.repairSignaling("signaling_closed");
  assert.equal(h.manager.attemptTransportReconnect("relay_stale"), reconnect, "joined");
  release(null);
  assert.equal(await repair, true);
  await reconnect;
  assert.equal(h.commands("reconnect_signaling").length, 0);
  assert.equal(h.commands("reconnect_transport").length, 1);
});

test("the terminal text survives as the service's message", () => {
  assert.equal(sessionModule.terminalSessionMessage("x KAVLUD_SESSION_TERMINAL:  Gone. "), "Gone.");
  assert.equal(sessionModule.terminalSessionMessage("plain"), null);
  assert.equal(TEXT.relaySessionNotFound, "Could not reconnect: the relay session was not found. Connect again.");
});
