"use strict";

// Answering incoming requests, the connected-computers lists with control
// and kick, and the two watches of a shown session.

const test = require("node:test");
const assert = require("node:assert/strict");
const { deferred, setup, settle, hostSession, hostUp, viewerUp, calls, controllerAnswers } = require("./controller-fixture");

function answers(extra = {}) {
  return controllerAnswers(
    {
      accept_pending_session: () => null,
      end_session: () => null,
      is_transport_healthy: () => ({ relay_ok: true }),
      set_session_control: (args) => ({ id: args.sessionId, can_control: args.canControl }),
    },
    extra
  );
}

const incoming = (f, payload) => f.ctl.handleIncomingSessionEvent({ payload });
const rows = (f) => [...f.$("session-viewers-list").children];

test("a polled request while another prompt is on screen leaves the shown prompt in place", async () => {
  const f = await setup({ answers: answers() });
  incoming(f, { session_id: "in1", pairing_code: "123456", initiator: { kavlud_id: "444555666", hostname: "first" } });
  assert.ok(f.visible("incoming-overlay"));
  assert.equal(f.$("incoming-overlay").querySelector("h2").textContent, "Incoming connection: 444555666@first");
  incoming(f, { session_id: "in2", pairing_code: "123456", initiator: { kavlud_id: "777888999", hostname: "second" } });
  assert.equal(f.S.pendingIncomingId, "in1");
  assert.equal(f.$("incoming-overlay").querySelector("h2").textContent, "Incoming connection: 444555666@first");
});

test("the prompt's one-time password is shown 3 + 3, and anything else as an empty dash", async () => {
  const f = await setup();
  const code = f.$("incoming-pairing-code");
  for (const [value, shown, empty] of [["123456", "123 456", false], ["12345", "-", true], [null, "-", true]]) {
    f.ctl.renderIncomingPairingCode(value);
    assert.equal(code.textContent, shown);
    assert.equal(code.classList.contains("is-empty"), empty);
  }
  f.ctl.renderIncomingPairingCode("123456", { unattended: true });
  assert.equal(code.nextElementSibling.textContent, 'Click "Accept", share your one-time password, or wait for the remote computer to enter the unattended password.');
});

test("a forwarded request for the accepted session is answered again and never reopens the prompt", async () => {
  const f = await setup({ answers: answers() });
  incoming(f, { session_id: "in1", pairing_code: "123456" });
  const accepted = f.ctl.acceptIncomingSession();
  assert.equal(f.S.acceptedIncomingSessionId, "in1", "recorded before the back end answers");
  incoming(f, { session_id: "in1" });
  await accepted;
  await settle();
  assert.ok(!f.visible("incoming-overlay"));
  assert.deepEqual(calls(f, "respond_session").map((c) => c.args), [{ sessionId: "in1", accept: true }]);
  incoming(f, { session_id: "in1" });
  incoming(f, { session_id: "in1", pairing_code: "123456" });
  await settle();
  assert.equal(calls(f, "respond_session").length, 2);
  assert.ok(!f.visible("incoming-overlay"));
  // A request nobody accepted, without a password, opens nothing.
  incoming(f, { session_id: "stranger" });
  assert.ok(!f.visible("incoming-overlay"));
});

test("answering a session served by the host worker creates no manager and leaves no connection watch armed", async () => {
  const f = await setup({ answers: answers() });
  f.ctl.handleBrokeredHostSessionEvent({ payload: { session: hostSession("b1"), role: "target" } });
  assert.ok(f.visible("session-panel"));
  assert.equal(f.S.sessionConnectionTimer, null);
  await f.ctl.answerSessionRequest("b1");
  assert.equal(calls(f, "respond_session").length, 1);
  assert.equal(f.managers.length, 0);
  assert.equal(f.S.sessionConnectionTimer, null);
  await f.clock.advance(130000);
  assert.ok(f.visible("session-panel"), "a served session outlives the 120 s watch");
});

test("a failed acceptance is traced and nothing else changes", async () => {
  const f = await setup({ answers: answers({ respond_session: () => Promise.reject("Session encryption keys are not ready") }) });
  f.S.activeSession = hostSession("h1");
  await f.ctl.answerSessionRequest("h1");
  assert.ok(f.trace.has("session_accept", "fail", "Session encryption keys are not ready"));
  assert.equal(f.managers.length, 0);
  assert.equal(f.S.answeredSessionRequestId, null);
});

test("revoking control shows at once; a refusal rolls it back and shows the error", async () => {
  const gate = deferred();
  const f = await setup({ answers: answers({ set_session_control: () => gate.promise }) });
  await hostUp(f, "h1");
  const badge = () => rows(f)[0].querySelector(".session-viewer-badge").textContent;
  assert.equal(badge(), "control");
  rows(f)[0].querySelector(".icon-btn").click();
  await settle();
  assert.equal(badge(), "view only");
  assert.equal(rows(f)[0].querySelector(".icon-btn").getAttribute("aria-label"), "Allow control");
  gate.reject("Remote control is not available");
  await settle();
  assert.equal(badge(), "control");
  assert.equal(f.$("connect-notice-text").textContent, "Remote control is not available");
});

test("three quick control clicks send three requests one after another", async () => {
  const pending = [];
  let inFlight = 0;
  let most = 0;
  const f = await setup({
    answers: answers({
      set_session_control: (args) => {
        inFlight += 1;
        most = Math.max(most, inFlight);
        const d = deferred();
        pending.push(() => {
          inFlight -= 1;
          d.resolve({ id: args.sessionId });
        });
        return d.promise;
      },
    }),
  });
  await hostUp(f, "h1");
  for (let i = 0; i < 3; i++) f.ctl.toggleHostViewerControl("h1", i % 2 === 0 ? false : true, null);
  await settle();
  for (let i = 0; i < 3; i++) {
    assert.equal(pending.length, i + 1);
    pending[i]();
    await settle();
  }
  assert.equal(most, 1);
  assert.deepEqual(calls(f, "set_session_control").map((c) => c.args.canControl), [false, true, false]);
  assert.equal(f.S.hostViewers.get("h1").canControl, false);
  assert.equal(f.S.hostControlToggleQueues.size, 0);
});

test("kicking one of two viewers removes its row at once and keeps the other active", async () => {
  const end = deferred();
  const f = await setup({ answers: answers({ end_session: () => end.promise }) });
  const h1 = await hostUp(f, "h1");
  await hostUp(f, "h2");
  const kick = f.ctl.kickHostViewer("h2");
  assert.deepEqual(rows(f).map((r) => r.dataset.sessionId), ["h1"]);
  assert.equal(f.S.activeSession.id, "h1");
  assert.equal(f.S.sessionManager, h1);
  end.resolve(null);
  await kick;
  assert.ok(f.visible("session-panel"));
  assert.deepEqual(calls(f, "end_session").map((c) => c.args), [{ sessionId: "h2", reason: "host_kick", sendHangup: true }]);
});

test("kicking the last viewer goes home without a second end request; a failed kick falls back quietly", async () => {
  const f = await setup({ answers: answers({ end_session: () => Promise.reject("gone") }) });
  await hostUp(f, "h1");
  await f.ctl.kickHostViewer("h1");
  assert.ok(!f.visible("session-panel"));
  assert.equal(f.$("app").getAttribute("data-session-role"), null);
  assert.deepEqual(calls(f, "end_active_session").map((c) => c.args), [{ sessionId: "h1", sendHangup: true }]);
  assert.ok(!f.visible("connect-notice"), "the fallback worked, so nothing is shown");
});

test("viewer rows read ID@host, or a dash for a peer with neither", async () => {
  const f = await setup({ answers: answers() });
  f.S.sessionLayoutRole = "target";
  f.ctl.upsertHostViewer({ id: "a", initiator: { kavlud_id: "444555666", hostname: "lap" } });
  f.ctl.upsertHostViewer({ id: "b", initiator: {} });
  assert.deepEqual(rows(f).map((r) => r.querySelector(".session-viewer-name").textContent), ["444555666@lap", "-"]);
});

test("a host waiting on the relay for its viewer is never ended by the connection watch", async () => {
  const f = await setup({ answers: answers() });
  const host = await hostUp(f, "h1");
  Object.assign(host, { mode: "relay", relayHostStarted: true });
  await f.clock.advance(125000);
  assert.ok(f.visible("session-panel"));
  assert.equal(host.called("stop").length, 0);
});

test("a viewer whose link is not up after 120 s is ended with the connection message", async () => {
  const f = await setup({ answers: answers() });
  const viewer = await viewerUp(f, "v1");
  await f.clock.advance(119000);
  assert.ok(f.visible("session-panel"));
  await f.clock.advance(2000);
  assert.ok(!f.visible("session-panel"));
  assert.equal(f.$("connect-notice-text").textContent, "Could not establish a connection. Try again.");
  // The live manager ends its session itself, with the hang-up.
  assert.deepEqual(viewer.called("stop").map((c) => c.args), [[true, { immediate: true, skipOnEnded: true, skipSignalingHangup: true }]]);
});

test("with two viewer tabs, one established, a third tab that never comes up is the only one ended", async () => {
  const f = await setup({ answers: answers() });
  const v1 = await viewerUp(f, "v1");
  Object.assign(v1, { connectedNotified: true, mode: "relay" });
  f.ctl.noteSessionConnected(v1);
  const v2 = await viewerUp(f, "v2");
  Object.assign(v2, { connectedNotified: true, mode: "relay" });
  f.ctl.noteSessionConnected(v2);
  await viewerUp(f, "v3");
  await f.clock.advance(121000);
  assert.deepEqual([...f.S.initiatorSessionManagers.keys()], ["v1", "v2"]);
  assert.ok(f.visible("session-panel"));
});

test("the service's active status confirms a lost host ready event for LAN, and for the relay only when the relay is up", async () => {
  for (const [mode, relayOk, expected] of [
    ["p2p", false, [["markConnected", ["p2p", "server_status"]]]],
    ["relay", true, [["onRelayHostReady", ["server_status"]]]],
    ["relay", false, []],
  ]) {
    const f = await setup({ answers: answers({ get_connect_status: () => ({ status: "active", connection_mode: mode }), is_transport_healthy: () => ({ relay_ok: relayOk }) }) });
    const host = await hostUp(f, "h1");
    host.calls = [];
    await f.clock.advance(1000);
    const seen = host.calls.filter((c) => c.name === "markConnected" || c.name === "onRelayHostReady").map((c) => [c.name, c.args]);
    assert.deepEqual(seen, expected, `${mode} relay_ok=${relayOk}`);
    assert.equal(f.S.activeSession.connection_mode, mode);
  }
});

test("an old session's end reported while a new request is pending is skipped", async () => {
  const f = await setup({ answers: answers({ get_connect_status: () => ({ status: "ended" }) }) });
  await viewerUp(f, "v1");
  f.S.pendingConnectId = "123123123";
  f.S.pendingSessionId = "s-new";
  await f.clock.advance(1000);
  assert.ok(f.trace.has("session_end", "skip", "stale active-session watch while connect pending"));
  assert.equal(f.S.pendingSessionId, "s-new");
  assert.ok(f.S.initiatorSessionManagers.has("v1"));
});

test("a failed session's end reason is traced as one line of at most 160 characters", async () => {
  const reason = "line one\r\nline\ttwo " + "x".repeat(300);
  const f = await setup({ answers: answers({ get_connect_status: () => ({ status: "failed", end_reason: reason }) }) });
  await viewerUp(f, "v1");
  await f.clock.advance(1000);
  const entry = f.trace.entries.find((e) => e.step === "session_end" && e.status === "fail");
  assert.equal(entry.detail.length, 160);
  assert.ok(entry.detail.startsWith("failed: line one line two x"));
  assert.ok(!/[\r\n\t]/.test(entry.detail));
});

test("status-watch ticks never overlap: a hung request makes later ticks skip", async () => {
  const hung = deferred();
  let asked = 0;
  const f = await setup({ answers: answers({ get_connect_status: () => ((asked += 1), hung.promise) }) });
  await viewerUp(f, "v1");
  await f.clock.advance(5000);
  assert.equal(asked, 1);
  hung.resolve({ status: "active" });
  await settle();
  await f.clock.advance(1000);
  assert.equal(asked, 2);
});

test("the first established viewer session minimises the window, after the security code when one is pending", async () => {
  const f = await setup({ answers: answers() });
  const viewer = await viewerUp(f, "v1");
  Object.assign(viewer, { connectedNotified: true, mode: "relay", sasPresentationComplete: false });
  f.ctl.noteSessionConnected(viewer);
  await settle();
  assert.equal(calls(f, "minimize_main_window_for_remote_view").length, 0, "the code is still to be shown");
  assert.equal(f.S.pendingMinimizeAfterSas, true);
  f.ctl.showSessionSasForSession("4821", { role: "initiator", session: viewer.session });
  await f.clock.advance(10000);
  await settle(10);
  assert.equal(calls(f, "minimize_main_window_for_remote_view").length, 1);
  assert.equal(viewer.sasPresentationComplete, true);

  const g = await setup({ answers: answers() });
  const plain = await viewerUp(g, "v1");
  Object.assign(plain, { connectedNotified: true, mode: "relay", sasPresentationComplete: true });
  g.ctl.noteSessionConnected(plain);
  await settle();
  assert.equal(calls(g, "minimize_main_window_for_remote_view").length, 1);
  assert.equal(g.S.initiatorEstablishedCount, 1);
  assert.ok(g.$("app").classList.contains("session-established-initiator"));
});
