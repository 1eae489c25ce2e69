// Transport election: the parallel transport, the target's LAN offer, the
// initiator's dial, the relay fallback and start, capture start and the
// host relay events.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { harness, sessionRecord, deferred, settle, sessionModule } = require("./session-fixture");

const { LIMITS, TEXT, readP2pCandidates, isDialableLanAddress, relayFallbackPayload, relayOnlyInitiatorReason } = sessionModule;

const OFFER = { port: 40123, addresses: ["192.168.1.20", "10.0.0.5"] };

async function connectedInitiatorAwaitingCandidates(options = {}) {
  const h = harness(options);
  await h.startInitiator(options.session);
  await h.signal("session_accept", {});
  await h.keys(false);
  return h;
}

test("LAN candidates: only private, link-local and loopback IPv4 literals, trimmed, at most 16", () => {
  const cases = [
    ["10.1.2.3", true],
    ["172.16.0.1", true],
    ["172.31.255.255", true],
    ["172.32.0.1", false],
    ["192.168.0.1", true],
    ["169.254.10.10", true],
    ["127.0.0.1", true],
    ["8.8.8.8", false],
    ["192.169.0.1", false],
    ["010.0.0.1", false],
    ["10.0.0.256", false],
    ["10.0.0", false],
    ["10.0.0.1.5", false],
    ["host.local", false],
    ["::1", false],
    ["", false],
  ];
  for (const [text, dialable] of cases) assert.equal(isDialableLanAddress(text), dialable, text);

  const many = Array.from({ length: 20 }, (_, i) => `10.0.0.${i + 1}`);
  const read = readP2pCandidates({ Port: 5000, Addresses: [" 8.8.8.8", " 10.9.9.9 ", 7, "", ...many] });
  assert.equal(read.port, 5000);
  assert.equal(read.addresses.length, 16);
  assert.equal(read.addresses[0], "10.9.9.9");
  assert.equal(read.refused, 1);
  for (const bad of [
    { port: 0, addresses: ["10.0.0.1"] },
    { port: 70000, addresses: ["10.0.0.1"] },
    { port: "5000", addresses: ["10.0.0.1"] },
    { port: 5000, addresses: ["203.0.113.9", "example.com"] },
    { port: 5000, addresses: "10.0.0.1" },
    null,
  ]) {
    assert.equal(readP2pCandidates(bad), null, JSON.stringify(bad));
  }
});

test("initiator classification and the relay payload read the session's records with their fallbacks", () => {
  const cases = [
    [{ platform: " Android " }, "mobile_initiator"],
    [{ platform: "iPadOS" }, "mobile_initiator"],
    [{ platform: "web" }, "web_initiator"],
    [{ platform: "linux", hostname: "DODUDOD" }, "web_initiator"],
    [{ platform: "", name: "My Web Viewer" }, "web_initiator"],
    [{ platform: "linux", name: "desk" }, null],
  ];
  for (const [initiator, reason] of cases) assert.equal(relayOnlyInitiatorReason({ initiator }), reason, JSON.stringify(initiator));

  const session = sessionRecord();
  assert.deepEqual(relayFallbackPayload(session, session.relay_fallback), {
    relay_session_id: "relay-s-1",
    relay_tcp_host: "127.0.0.1",
    relay_tcp_port: 7443,
    relay_tcp_tls: true,
  });
  assert.deepEqual(relayFallbackPayload({ id: "s-9" }, { relay_tcp_host: "relay.example", relay_tcp_port: 1, relay_tcp_tls: 0 }), {
    relay_session_id: "s-9",
    relay_tcp_host: "relay.example",
    relay_tcp_port: 1,
    relay_tcp_tls: false,
  });
});

test("target: LAN wins — the listener is offered every 750 ms until the viewer arrives", async () => {
  const h = harness({ answers: { start_p2p_listener: OFFER } });
  await h.prepareTarget();
  await h.keys(false);
  assert.deepEqual(h.commands("start_p2p_listener"), [{ sessionId: "s-1" }]);
  assert.ok(h.trace.has("lan_p2p", "ok", "listen :40123 (192.168.1.20, 10.0.0.5)"));
  await h.clock.advance(1600);
  assert.deepEqual(h.signals("p2p_candidates"), [
    ["p2p_candidates", OFFER],
    ["p2p_candidates", OFFER],
    ["p2p_candidates", OFFER],
  ]);
  await h.manager.onP2pHostReady();
  await settle();
  assert.equal(h.manager.mode, "p2p");
  assert.deepEqual(h.commands("start_native_relay_capture"), [{ sessionId: "s-1", verifyProgress: true }]);
  assert.equal(h.manager.connectedNotified, true);
  assert.deepEqual(h.commands("patch_session_status"), [{ status: "active", connectionMode: "p2p", sessionId: "s-1" }]);
  const offered = h.signals("p2p_candidates").length;
  await h.clock.advance(LIMITS.LAN_P2P_PEER_TIMEOUT_MS);
  assert.equal(h.signals("p2p_candidates").length, offered, "no more offers once a mode is set");
  assert.equal(h.commands("start_relay_host").length, 0);
});

test("target: a LAN window without a viewer closes the listener and attaches the relay before telling the peer", async () => {
  const h = harness({ answers: { start_p2p_listener: OFFER } });
  await h.prepareTarget();
  await h.keys(false);
  await h.clock.advance(LIMITS.LAN_P2P_PEER_TIMEOUT_MS + 500);
  assert.ok(h.trace.has("lan_p2p", "info", "no LAN peer: relay"));
  const hostAt = h.calls.findIndex((c) => c.cmd === "start_relay_host");
  const fallbackAt = h.calls.findIndex((c) => c.cmd === "send_signaling_message" && c.args.msgType === "relay_fallback");
  assert.ok(hostAt !== -1 && fallbackAt > hostAt, "relay attached first");
  assert.ok(h.commands("stop_p2p_listener_cmd").length >= 1, "the listener is closed");
  assert.deepEqual(h.signals("relay_fallback"), [
    ["relay_fallback", { relay_session_id: "relay-s-1", relay_tcp_host: "127.0.0.1", relay_tcp_port: 7443, relay_tcp_tls: true }],
  ]);
  assert.equal(h.manager.mode, "relay");
  assert.equal(h.manager.relayHostStarted, true);
  assert.ok(h.trace.has("relay_host", "ok", "attached: waiting for peer"));
  assert.deepEqual(h.commands("start_native_relay_capture"), [{ sessionId: "s-1", verifyProgress: false }], "warm capture");
  assert.equal(h.manager.connectedNotified, false, "the ready event marks the host connected");

  await h.manager.onRelayHostReady("relay_host_ready s-1");
  await h.manager.onRelayHostReady("relay_host_ready s-1");
  await settle();
  assert.equal(h.commands("start_native_relay_capture").filter((a) => a.verifyProgress).length, 2, "each attach verifies");
  assert.equal(h.signals("connected").length, 1, "marked connected once");
  assert.equal(h.commands("patch_session_status").length, 1);
});

test("target: a relay-only viewer skips the LAN offer; a non-native one gets it after a grace", async () => {
  const web = harness({ answers: { start_p2p_listener: OFFER } });
  await web.prepareTarget({ initiator: { platform: "web", name: "x" } });
  await web.keys(false);
  assert.equal(web.commands("start_p2p_listener").length, 0);
  assert.deepEqual(web.commands("start_relay_host"), [{ sessionId: "s-1" }]);
  assert.ok(web.trace.has("relay_fallback", "info", "sending (web_initiator)"));

  const other = harness({ answers: { start_p2p_listener: OFFER } });
  await other.prepareTarget({ initiator: { platform: "freebsd", name: "x" } });
  await other.keys(false);
  assert.equal(other.commands("start_p2p_listener").length, 0);
  await other.clock.advance(LIMITS.LAN_P2P_RELAY_GRACE_MS);
  assert.equal(other.commands("start_p2p_listener").length, 1);
});

test("target: a listener without an address falls back to the relay", async () => {
  const h = harness({ answers: { start_p2p_listener: { port: 40000, addresses: [] } } });
  await h.prepareTarget();
  await h.keys(false);
  assert.ok(h.trace.has("lan_p2p", "fail", TEXT.listenerNoAddress));
  assert.equal(h.commands("start_relay_host").length, 1);
  assert.ok(h.trace.has("relay_fallback", "info", "sending (lan_p2p_failed)"));
});

test("initiator: the first address that answers wins the LAN dial", async () => {
  const h = await connectedInitiatorAwaitingCandidates({
    answers: { start_p2p_viewer: (args) => (args.host === "192.168.1.20" ? Promise.reject("connection refused") : null) },
  });
  await h.signal("p2p_candidates", OFFER);
  assert.deepEqual(h.commands("start_p2p_viewer"), [
    { host: "192.168.1.20", port: 40123, sessionId: "s-1" },
    { host: "10.0.0.5", port: 40123, sessionId: "s-1" },
  ]);
  assert.ok(h.trace.has("lan_p2p", "fail", "192.168.1.20:40123 connection refused"));
  assert.ok(h.trace.has("lan_p2p", "ok", "10.0.0.5:40123"));
  assert.equal(h.manager.mode, "p2p");
  assert.equal(h.manager.connectedNotified, true);
  assert.deepEqual(h.callbacks("remoteReady"), [[{ mode: "p2p" }]]);
  await h.clock.advance(LIMITS.P2P_TIMEOUT_MS + LIMITS.MEDIA_TIMEOUT_MS);
  assert.equal(h.signals("relay_fallback").length, 0, "the P2P and media time-outs were cleared");
});

test("initiator: candidates that arrive before the LAN wait are dialled when it begins", async () => {
  const h = harness();
  await h.startInitiator();
  await h.signal("p2p_candidates", OFFER);
  assert.equal(h.commands("start_p2p_viewer").length, 0);
  await h.signal("session_accept", {});
  await h.keys(false);
  assert.equal(h.commands("start_p2p_viewer").length, 1);
  assert.equal(h.manager.mode, "p2p");
});

test("initiator: hostile candidates are never dialled; none usable falls back to the relay", async () => {
  const h = await connectedInitiatorAwaitingCandidates();
  await h.signal("p2p_candidates", { port: 40123, addresses: ["203.0.113.7", "evil.example", "10.0.0.9"] });
  assert.deepEqual(
    h.commands("start_p2p_viewer").map((a) => a.host),
    ["10.0.0.9"]
  );

  const bad = await connectedInitiatorAwaitingCandidates();
  await bad.signal("p2p_candidates", { port: 40123, addresses: ["203.0.113.7"] });
  assert.equal(bad.commands("start_p2p_viewer").length, 0);
  assert.ok(bad.trace.has("relay_fallback", "info", "sending (lan_p2p_bad_candidates)"));
  assert.deepEqual(bad.commands("start_relay_viewer"), [{ sessionId: "s-1" }]);
});

test("initiator: every dial failing waits for the P2P time-out, which then takes the relay", async () => {
  const h = await connectedInitiatorAwaitingCandidates({ answers: { start_p2p_viewer: () => Promise.reject("no route") } });
  await h.signal("p2p_candidates", OFFER);
  assert.equal(h.commands("start_p2p_viewer").length, 2);
  assert.equal(h.signals("relay_fallback").length, 0, "no fallback by itself");
  assert.equal(h.manager.lanP2pWaiting, true);
  await h.signal("p2p_candidates", OFFER);
  assert.equal(h.commands("start_p2p_viewer").length, 4, "newer candidates are dialled again");
  await h.clock.advance(LIMITS.P2P_TIMEOUT_MS);
  assert.ok(h.trace.has("relay_fallback", "info", "sending (p2p_timeout)"));
  assert.equal(h.manager.mode, "relay");
  assert.equal(h.manager.connectedNotified, true);
  assert.deepEqual(h.callbacks("relayViewerStarted"), [[]]);
});

test("initiator: LAN and relay both failing end the session with the relay's error", async () => {
  const h = await connectedInitiatorAwaitingCandidates({
    answers: {
      start_p2p_viewer: () => Promise.reject("no route"),
      start_relay_viewer: () => Promise.reject("Relay node unreachable"),
    },
  });
  await h.signal("p2p_candidates", OFFER);
  await h.clock.advance(LIMITS.P2P_TIMEOUT_MS);
  assert.ok(h.trace.has("relay_viewer", "fail", "Relay node unreachable"));
  assert.equal(h.manager.stopped, true);
  assert.deepEqual(h.callbacks("error"), [["Relay node unreachable"]], "reported once through the layers");
  assert.deepEqual(h.callbacks("ended"), [["Relay node unreachable"]]);
  assert.deepEqual(h.commands("end_active_session"), [{ sendHangup: true, sessionId: "s-1" }]);
});

test("initiator: a dial that succeeds after the relay was claimed does not change the mode", async () => {
  const dial = deferred();
  const h = await connectedInitiatorAwaitingCandidates({ answers: { start_p2p_viewer: () => dial.promise } });
  await h.signal("p2p_candidates", { port: 40123, addresses: ["10.0.0.5"] });
  await h.signal("relay_fallback", { relay_session_id: "relay-s-1" });
  assert.equal(h.manager.mode, "relay");
  dial.resolve(null);
  await settle();
  assert.equal(h.manager.mode, "relay");
  assert.ok(h.trace.has("lan_p2p", "skip", "relay won during dial"));
  assert.equal(h.callbacks("remoteReady").length, 0);
});

test("initiator: a relay fallback before the keys is sent at once and started after them", async () => {
  const h = harness();
  await h.startInitiator();
  await h.clock.advance(LIMITS.P2P_TIMEOUT_MS);
  assert.equal(h.signals("relay_fallback").length, 1);
  assert.ok(h.trace.has("relay_fallback", "pending", "p2p_timeout: waiting for host confirmation"));
  assert.equal(h.commands("start_relay_viewer").length, 0);
  await h.signal("session_accept", {});
  await h.keys(false);
  assert.deepEqual(h.commands("start_relay_viewer"), [{ sessionId: "s-1" }]);
  assert.equal(h.manager.connectedNotified, true);
});

test("a browser host target takes the relay at once", async () => {
  const h = harness();
  await h.startInitiator({ target: { platform: " Web ", hostname: "Browser-Host" } });
  assert.ok(h.trace.has("relay_fallback", "info", "sending (browser_host)"));
});

test("a session without a fallback relay stops without notification", async () => {
  const h = harness();
  await h.startInitiator({ relay_fallback: null });
  await h.clock.advance(LIMITS.P2P_TIMEOUT_MS);
  assert.ok(h.trace.has("relay_fallback", "fail", "session has no relay_fallback"));
  assert.deepEqual(h.commands("end_active_session"), [{ sendHangup: false, sessionId: "s-1" }]);
});

test("relay fallback with a mode set: relay_closed reconnects, other reasons are skipped", async () => {
  const h = harness();
  await h.startInitiator();
  await h.manager.markConnected("p2p", "lan_tcp");
  await h.manager.tryRelayFallback("media_timeout");
  assert.ok(h.trace.has("relay_fallback", "skip", "media_timeout (mode=p2p)"));
  h.answers.is_transport_healthy = { signaling_ok: true, relay_ok: false };
  await h.manager.tryRelayFallback("relay_closed");
  await settle();
  assert.ok(h.trace.has("reconnect", "info", "relay_closed: p2p \u2192 relay fallback"));
});

test("target: a relay start that finds no relay session ends the session instead of retrying", async () => {
  const h = harness({ answers: { start_relay_host: () => Promise.reject("join failed: relay session not found") } });
  await h.prepareTarget({ initiator: { platform: "android" } });
  await h.keys(false);
  assert.deepEqual(h.callbacks("terminated"), [[TEXT.relaySessionNotFound]]);
  assert.equal(h.manager.mode, null, "a relay that never came up is released");
  assert.equal(h.callbacks("error").length, 0);
});

test("target: a relay start that was taken over by another process retires quietly", async () => {
  const h = harness({ answers: { start_relay_host: () => Promise.reject("host_transport_superseded") } });
  await h.prepareTarget({ initiator: { platform: "android" } });
  await h.keys(false);
  assert.equal(h.manager.stopped, true);
  assert.equal(h.callbacks("superseded").length, 1);
  assert.equal(h.callbacks("superseded")[0][0], h.manager);
  assert.equal(h.commands("end_active_session").length, 0, "the replacement owns the session");
  assert.equal(h.callbacks("error").length, 0);
});

test("a peer relay_fallback with the handoff flag moves a LAN session to the relay", async () => {
  const h = harness();
  await h.startInitiator();
  h.manager.sessionCryptoReady = true;
  await h.manager.markConnected("p2p", "lan_tcp");
  await h.signal("relay_fallback", { relay_session_id: "r" });
  assert.ok(h.trace.has("relay_fallback", "skip", "already p2p"));
  await h.signal("relay_fallback", { relay_session_id: "r", handoff_rekey: true });
  assert.ok(h.trace.has("relay_fallback", "info", "desktop handoff p2p\u2192relay"));
  assert.equal(h.manager.mode, "relay");
  assert.equal(h.commands("start_relay_viewer").length, 1);
});

test("the viewer's saved display for the target is pushed before its relay viewer starts", async () => {
  const store = new Map([["kavlud.viewerDisplayByTarget", JSON.stringify({ "dev-target": 2, other: 1 })]]);
  const storage = { getItem: (k) => (store.has(k) ? store.get(k) : null) };
  const h = harness({ storage });
  await h.startInitiator();
  h.manager.sessionCryptoReady = true;
  await h.manager.ensureRelayViewer("relay_start");
  const names = h.commandNames();
  assert.ok(names.indexOf("save_viewer_display_preference") < names.indexOf("start_relay_viewer"));
  assert.deepEqual(h.commands("save_viewer_display_preference"), [{ targetDeviceId: "dev-target", index: 2 }]);

  const unusable = ["{not json", JSON.stringify({ "dev-target": "2" }), JSON.stringify([1])];
  // The back end takes a display index as a whole count from 0.
  unusable.push(JSON.stringify({ "dev-target": -1 }), JSON.stringify({ "dev-target": 1.5 }));
  for (const stored of unusable) {
    store.set("kavlud.viewerDisplayByTarget", stored);
    const k = harness({ storage });
    await k.startInitiator();
    await k.manager.syncViewerDisplayPreferenceToBackend();
    assert.equal(k.commands("save_viewer_display_preference").length, 0, stored);
  }
});

test("host capture: a failed start reports it to the peer, shows it and stops quietly", async () => {
  const h = harness({ answers: { start_native_relay_capture: () => Promise.reject("PipeWire stream failed") } });
  await h.prepareTarget();
  await h.manager.ensureRelayCapture("viewer_connected", { verify: true });
  assert.deepEqual(h.signals("capture_state"), [
    ["capture_state", { state: "starting" }],
    ["capture_state", { state: "failed", error: "PipeWire stream failed" }],
  ]);
  assert.ok(h.trace.has("screen_capture", "fail", "PipeWire stream failed"));
  assert.deepEqual(h.statuses(), ["signaling", "failed"]);
  assert.deepEqual(h.callbacks("error"), [["PipeWire stream failed"]]);
  assert.deepEqual(h.commands("end_active_session"), [{ sendHangup: false, sessionId: "s-1" }]);
  assert.equal(h.manager.connectedNotified, false);
});

test("host capture: concurrent starts join one; a verified start reports ready", async () => {
  const gate = deferred();
  const h = harness({ answers: { start_native_relay_capture: () => gate.promise } });
  await h.prepareTarget();
  const a = h.manager.ensureRelayCapture("a", { markConnected: false, verify: true });
  const b = h.manager.ensureRelayCapture("b", { markConnected: false, verify: true });
  const c = h.manager.ensureRelayCapture("c", { markConnected: false });
  gate.resolve(null);
  await Promise.all([a, b, c]);
  assert.equal(h.commands("start_native_relay_capture").length, 1);
  assert.deepEqual(h.signals("capture_state"), [
    ["capture_state", { state: "starting" }],
    ["capture_state", { state: "ready" }],
  ]);
});

test("host capture on a platform without native capture fails the session", async () => {
  const h = harness({ platform: "web" });
  await h.prepareTarget();
  await h.manager.ensureRelayCapture("x", {});
  assert.deepEqual(h.callbacks("error"), [[TEXT.noNativeCapture]]);
  assert.equal(h.manager.stopped, true);
});

test("host bridge watchdog: 45 s without the relay peer gives up a connected session", async () => {
  const h = harness();
  await h.prepareTarget();
  await h.manager.markConnected("relay", "x");
  h.manager.armHostBridgeWatchdog();
  h.manager.armHostBridgeWatchdog();
  assert.equal(h.trace.lines().filter((l) => l === "relay_host pending waiting for OK up to 45s").length, 1);
  await h.clock.advance(LIMITS.TARGET_RELAY_PEER_WAIT_MS);
  assert.ok(h.trace.has("relay_host", "fail", "timeout waiting for relay peer"));
  assert.equal(h.callbacks("reconnectExhausted").length, 1);

  const bridged = harness();
  await bridged.prepareTarget();
  bridged.manager.armHostBridgeWatchdog();
  await bridged.manager.onRelayHostReady("relay_host_ready");
  await bridged.clock.advance(LIMITS.TARGET_RELAY_PEER_WAIT_MS);
  assert.ok(!bridged.trace.has("relay_host", "fail", "timeout waiting for relay peer"));
});

test("relay-host-failed on a connected host reconnects instead of hanging up", async () => {
  const h = harness();
  await h.prepareTarget();
  await h.manager.markConnected("relay", "x");
  await h.manager.onRelayHostFailed("relay peer left");
  await settle();
  assert.ok(h.trace.has("relay_host", "fail", "relay peer left"));
  assert.equal(h.manager.relayResyncRequired, false, "cleared by the successful reconnect");
  assert.deepEqual(h.commands("reconnect_transport"), [{ sessionId: "s-1", forceRelay: true, refreshRelaySlot: false }]);
  assert.equal(h.manager.stopped, false);
  assert.deepEqual(h.statuses().slice(-1), ["reconnecting"], "still waiting for the relay peer");
});

test("p2p-host-failed falls back to the relay only while no other mode carries the session", async () => {
  const h = harness();
  await h.prepareTarget();
  h.manager.sessionCryptoReady = true;
  h.manager.mode = "p2p";
  await h.manager.onP2pHostFailed("lane closed");
  assert.ok(h.trace.has("lan_p2p", "fail", "lane closed"));
  assert.ok(h.trace.has("relay_fallback", "info", "sending (p2p_host_failed)"));

  const r = harness();
  await r.prepareTarget();
  r.manager.mode = "relay";
  await r.manager.onP2pHostFailed(null);
  assert.ok(r.trace.has("lan_p2p", "fail", "host failed"));
  assert.equal(r.manager.mode, "relay");
});

test("parallel transport: taken by the back end, it keeps the page-driven paths out until it commits", async () => {
  const h = harness({ answers: { start_parallel_transport: true, start_p2p_listener: OFFER } });
  await h.prepareTarget();
  await h.keys(true);
  assert.deepEqual(h.commands("start_parallel_transport"), [{ sessionId: "s-1" }]);
  assert.ok(h.trace.has("transport_election", "pending", "LAN + relay; waiting for SAS to close"));
  assert.equal(h.commands("start_p2p_listener").length, 0);
  await h.manager.tryRelayFallback("lan_p2p_timeout");
  await h.manager.startRelay({}, "peer_fallback");
  assert.equal(h.commands("start_relay_host").length, 0);
  assert.equal(await h.manager.tryParallelTransport(), true, "already started");

  h.manager.onParallelTransportActive({ session_id: "s-1", mode: "relay" });
  await settle();
  assert.equal(h.manager.parallelCommitted, true);
  assert.equal(h.manager.relayHostBridged, true);
  assert.equal(h.manager.connectedNotified, true);
  assert.equal(h.signals("connected").length, 0, "the parallel transport tells the peer itself");
  assert.ok(h.trace.has("transport_election", "ok", "relay"));
});

test("parallel transport: a back end that does not run it hands the election back to the page", async () => {
  const h = harness({ answers: { start_parallel_transport: false, start_p2p_listener: OFFER } });
  await h.prepareTarget();
  await h.keys(true);
  assert.equal(h.manager.parallelTransport, false);
  assert.equal(h.commands("start_p2p_listener").length, 1);

  // The viewer had its P2P time-out cleared for the negotiated transport; it
  // gets it back, so the relay still follows when no host offer comes.
  const v = harness({ answers: { start_parallel_transport: false } });
  await v.startInitiator();
  await v.signal("session_accept", {});
  await v.clock.advance(LIMITS.P2P_TIMEOUT_MS - 2000);
  await v.keys(true);
  assert.equal(v.manager.lanP2pWaiting, true, "the page-driven LAN wait begins");
  await v.clock.advance(LIMITS.P2P_TIMEOUT_MS - 1000);
  assert.deepEqual(v.signals("relay_fallback"), []);
  await v.clock.advance(2000);
  assert.equal(v.signals("relay_fallback").length, 1);
  assert.equal(v.manager.mode, "relay");
});

test("parallel transport: a failed negotiated set-up fails the session, not falls back", async () => {
  const h = harness({ answers: { start_parallel_transport: () => Promise.reject("Session encryption keys are not ready") } });
  await h.startInitiator();
  await h.keys(true);
  assert.deepEqual(h.callbacks("ended"), [["Session encryption keys are not ready"]]);
  assert.equal(h.signals("relay_fallback").length, 0);

  const f = harness({ answers: { start_parallel_transport: true } });
  await f.startInitiator();
  await f.keys(true);
  await f.manager.onParallelTransportFailed({ error: "Could not select a connection transport." });
  assert.deepEqual(f.callbacks("ended"), [["Could not select a connection transport."]]);
});
