// The main window with the real session script, fed the events and command
// answers in the forms and the order the program sends them: on the host
// when its user accepts a request, on the viewer when it joins. The page and
// the back end must agree on every name and key for the session, its code
// and the remote-view window to show.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { setup, settle, controllerAnswers, calls } = require("./controller-fixture");
const { RemoteSessionManager } = require("../session/manager.js");

const SID = "sess-3-231a1d55";
const INITIATOR = {
  hostname: "viewer-box",
  identity_key_version: 1,
  identity_public_key: "uIhBxCN2yXLtfRhSdam8uYLI2RGqiMsIdUsoKP2Kffc=",
  kavlud_id: "401543297",
  name: "viewer-box",
  platform: "linux",
};

// The session record as the program serialises it in "target-session-ready".
function committedRecord() {
  return {
    can_control: true,
    connection_mode: null,
    created_at: "2026-12-16T01:10:24Z",
    e2e_identity_required: false,
    end_reason: null,
    ended_at: null,
    id: SID,
    initiator: INITIATOR,
    initiator_device_id: "dev-2",
    pairing_code: "504352",
    sas_required: true,
    started_at: "2026-12-16T01:10:34Z",
    status: "active",
    target: { hostname: "host-box", kavlud_id: "302993776", platform: "linux" },
    target_accepted: true,
    target_device_id: "dev-1",
    unattended: false,
  };
}

// The page with the real session script; its managers run on the test's
// clock and window.
async function hostPage(parallelAnswer, extra = {}) {
  const f = await setup({
    answers: controllerAnswers(extra, {
      accept_pending_session: () => null,
      set_sas_capture_mask: () => null,
      start_parallel_transport: parallelAnswer,
      patch_session_status: () => null,
      start_p2p_listener: () => ({ port: 47000, addresses: ["192.168.1.20"] }),
      stop_p2p_listener_cmd: () => null,
      send_signaling_message: () => null,
      is_session_crypto_ready: () => true,
      get_session_metrics: () => ({}),
      is_transport_healthy: () => ({ relay_ok: true, signaling_ok: true, host_transport_superseded: false }),
    }),
  });
  const window = f.window;
  f.window.KavludSessionManager = class extends RemoteSessionManager {
    constructor(deps) {
      super(Object.assign({}, deps, { env: { window, clock: f.clock } }));
    }
  };
  return f;
}

// One event of the program, handed to the page's listener of that name.
function handle(f, name, payload) {
  const handler = f.ctl.EVENT_HANDLERS[name] || f.ctl.INCOMING_HANDLERS[name];
  return handler(payload, { payload });
}

// The program's events from the prompt to the agreed keys, in its order.
async function acceptAndAgreeKeys(f, crypto) {
  handle(f, "incoming-session", { initiator: INITIATOR, pairing_code: "504352", session_id: SID, unattended: false });
  await settle();
  assert.ok(f.visible("incoming-overlay"), "the request prompts");
  await f.ctl.acceptIncomingSession();
  handle(f, "incoming-session-cleared", { session_id: SID });
  handle(f, "signaling-connected", { role: "target", session_id: SID });
  await handle(f, "target-session-ready", { role: "target", session: committedRecord() });
  await settle();
  // The viewer's own request over signaling arrives without a password.
  handle(f, "incoming-session", { initiator: null, session_id: SID, unattended: false });
  handle(f, "session-crypto-ready", Object.assign({ parallel_transport_v1: true, peer_replaced: false, role: "target", session_id: SID, session_sas: "7266" }, crypto));
  await settle(20);
}

const SHOWN_CASES = [
  {
    name: "the back end runs the negotiated transport",
    parallel: () => true,
    crypto: {},
    then: async (f) => {
      handle(f, "parallel-transport-active", { mode: "relay", role: "target", session_id: SID });
      await settle(20);
      assert.deepEqual(calls(f, "patch_session_status").at(-1).args, { status: "active", connectionMode: "relay", sessionId: SID });
    },
  },
  {
    name: "the back end declines the negotiated transport: the page elects one",
    parallel: () => false,
    crypto: {},
    then: async (f) => {
      assert.equal(calls(f, "start_p2p_listener").length, 1, "the host offers its LAN");
    },
  },
  {
    name: "no negotiated transport at all",
    parallel: () => true,
    crypto: { parallel_transport_v1: false },
    then: async (f) => {
      assert.equal(calls(f, "start_parallel_transport").length, 0);
      assert.equal(calls(f, "start_p2p_listener").length, 1);
    },
  },
];

for (const c of SHOWN_CASES) {
  test(`an accepted request shows the session, its code and End session (${c.name})`, async () => {
    const f = await hostPage(c.parallel);
    await acceptAndAgreeKeys(f, c.crypto);
    assert.deepEqual(calls(f, "accept_pending_session")[0].args, { sessionId: SID });
    assert.ok(calls(f, "respond_session").every((call) => call.args.sessionId === SID && call.args.accept === true));
    assert.ok(calls(f, "respond_session").length >= 2, "the viewer's own request is answered again");
    assert.ok(!f.visible("incoming-overlay"), "the prompt is gone");
    assert.ok(f.visible("session-panel"), "the session is on screen");
    assert.ok(f.visible("session-sas"), "its code is on screen");
    assert.equal(f.$("session-sas-code").textContent, "72 66");
    assert.ok(f.visible("btn-end-session"));
    await c.then(f);
    assert.equal(calls(f, "end_active_session").length, 0, "nothing ends the session");
    assert.equal(f.S.hostSessionManagers.get(SID).stopped, false);
  });
}

test("a negotiated transport the back end fails to start ends the session with a hang-up, not a half-started one", async () => {
  const f = await hostPage(() => Promise.reject("The command start_parallel_transport is not available yet: its body is not built"));
  await acceptAndAgreeKeys(f, {});
  assert.deepEqual(calls(f, "end_active_session")[0].args, { sendHangup: true, sessionId: SID });
  assert.equal(calls(f, "start_p2p_listener").length, 0, "the other path is not started");
});

// The viewer's record as connect_to_device answers it.
function viewerRecord() {
  return Object.assign(committedRecord(), { initiator_device_id: "dev-1", target_device_id: "dev-2", initiator: { kavlud_id: "123456789", hostname: "me", platform: "linux" }, target: INITIATOR });
}

test("a joined viewer shows the code beside its window, opens the remote view on the first picture and releases the picture after the code", async () => {
  const f = await hostPage(() => true, {
    connect_to_device: () => ({ role: "initiator", session: viewerRecord() }),
    get_session_sas: () => null,
  });
  f.S.pendingSessionId = SID;
  f.S.pendingConnectId = INITIATOR.kavlud_id;
  await f.ctl.completeInitiatorConnect({ sessionId: SID, targetId: INITIATOR.kavlud_id, allowWithoutPassword: true });
  await settle();
  assert.deepEqual(calls(f, "send_signaling_message")[0].args, { msgType: "session_request", payload: { unattended: false }, sessionId: SID });
  handle(f, "signaling-message", { event_type: "session_accept", session_id: SID, payload: {} });
  handle(f, "session-crypto-ready", { parallel_transport_v1: true, peer_replaced: false, role: "initiator", session_id: SID, session_sas: "7586" });
  await settle(20);
  assert.deepEqual(calls(f, "set_viewer_sas_visible")[0].args, { sessionId: SID, visible: true });
  assert.equal(f.$("connecting-sas-code").textContent, "75 86");
  assert.ok(f.visible("connecting-sas"), "the code is on the main window");
  handle(f, "parallel-frame-ready", { mode: "relay", session_id: SID });
  handle(f, "parallel-transport-active", { mode: "relay", role: "initiator", session_id: SID });
  handle(f, "viewer-frame-ready", { height: 800, session_id: SID, width: 1280 });
  await settle(20);
  const opened = f.rw.calls.filter((c) => c.name === "open");
  assert.equal(opened.length, 1, "the first picture opens the window");
  assert.equal(opened[0].args.sessionId, SID);
  assert.equal(calls(f, "end_active_session").length, 0);
  // The code stays 10 s, then the viewer's picture and input are released.
  await f.clock.advance(10000);
  await settle(20);
  assert.deepEqual(calls(f, "set_viewer_sas_visible").at(-1).args, { sessionId: SID, visible: false });
  assert.ok(!f.visible("connecting-sas"));
  assert.equal(f.S.initiatorSessionManagers.get(SID).sasPresentationComplete, true);
});

// A viewer joined as the program reports it, its first code on screen.
async function joinedViewer(code) {
  const f = await hostPage(() => true, {
    connect_to_device: () => ({ role: "initiator", session: viewerRecord() }),
    get_session_sas: () => null,
  });
  f.S.pendingSessionId = SID;
  f.S.pendingConnectId = INITIATOR.kavlud_id;
  await f.ctl.completeInitiatorConnect({ sessionId: SID, targetId: INITIATOR.kavlud_id, allowWithoutPassword: true });
  await settle();
  handle(f, "signaling-message", { event_type: "session_accept", session_id: SID, payload: {} });
  handle(f, "session-crypto-ready", { parallel_transport_v1: true, peer_replaced: false, role: "initiator", session_id: SID, session_sas: code });
  await settle(20);
  handle(f, "viewer-frame-ready", { height: 800, session_id: SID, width: 1280 });
  await settle(20);
  return f;
}

const visibilityCalls = (f) => calls(f, "set_viewer_sas_visible").map((c) => c.args.visible);

test("new keys on a running viewer session hold the picture again for the new code and release it after that code's own time", async () => {
  const f = await joinedViewer("7586");
  await f.clock.advance(10000);
  await settle(20);
  assert.deepEqual(visibilityCalls(f), [true, false], "the first code is released");

  // The peer was replaced: new keys, a new code.
  handle(f, "session-crypto-ready", { parallel_transport_v1: true, peer_replaced: true, role: "initiator", session_id: SID, session_sas: "3141" });
  await settle(20);
  assert.deepEqual(visibilityCalls(f), [true, false, true]);
  assert.equal(f.$("connecting-sas-code").textContent, "31 41");
  assert.ok(f.visible("connecting-sas"), "the new code is on the main window");
  assert.equal(f.S.initiatorSessionManagers.get(SID).sasPresentationComplete, false, "input waits for the new code");

  await f.clock.advance(9000);
  await settle(20);
  assert.deepEqual(visibilityCalls(f), [true, false, true], "not released before its 10 s");
  await f.clock.advance(1000);
  await settle(20);
  assert.deepEqual(visibilityCalls(f), [true, false, true, false]);
  assert.ok(!f.visible("connecting-sas"));
  assert.equal(f.S.initiatorSessionManagers.get(SID).sasPresentationComplete, true);
  for (const c of calls(f, "set_viewer_sas_visible")) assert.equal(c.args.sessionId, SID, "always this session's code");
});

test("a viewer session that ends while its code is on screen takes the code away and leaves the main window idle", async () => {
  const f = await joinedViewer("7586");
  assert.ok(f.visible("connecting-sas"));
  handle(f, "session-ended", { session_id: SID, reason: "hangup" });
  await settle(20);
  assert.ok(!f.visible("connecting-sas"), "no code of an ended session");
  assert.ok(!f.visible("connecting-overlay"), "the code overlay is gone");
  assert.ok(!f.visible("session-panel"), "back to the idle main window");
  assert.equal(f.S.mainWindowPinnedForSas, false, "the window is no longer pinned");
  // The code's timer of the ended session does nothing later.
  const before = calls(f, "set_viewer_sas_visible").length;
  await f.clock.advance(10000);
  await settle(20);
  assert.equal(calls(f, "set_viewer_sas_visible").length, before);
});
