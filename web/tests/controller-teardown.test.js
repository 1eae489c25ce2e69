"use strict";

// Incoming prompts and host sessions, the session panel's ways out, and the
// controller's start-up and event wiring.

const test = require("node:test");
const assert = require("node:assert/strict");
const { deferred, setup, settle, viewerSession, hostSession, LOCAL_DEVICE, onlineView, hostUp, viewerUp, calls, handle, controllerAnswers } = require("./controller-fixture");

function answers(extra = {}) {
  return controllerAnswers(
    {
      accept_pending_session: () => null,
      end_session: () => null,
      request_connect: (args) => viewerSession("s-new", { target: { kavlud_id: args.targetKavludId } }),
      cancel_connect_request: () => null,
    },
    extra
  );
}

const prompt = (f, id, extra = {}) => f.ctl.handleIncomingSessionEvent({ payload: Object.assign({ session_id: id, pairing_code: "123456" }, extra) });

test("a cleared request closes only its own prompt; Decline refuses and resets the incoming state", async () => {
  const f = await setup({ answers: answers() });
  prompt(f, "in1");
  f.ctl.handleIncomingSessionClearedEvent({ payload: { session_id: "in2" } });
  assert.ok(f.visible("incoming-overlay"));
  f.ctl.handleIncomingSessionClearedEvent({ payload: { sessionId: "in1" } });
  assert.ok(!f.visible("incoming-overlay"));
  assert.equal(f.S.pendingIncomingId, null);
  prompt(f, "in3");
  f.ctl.declineIncomingSession();
  assert.ok(!f.visible("incoming-overlay"));
  assert.equal(f.$("incoming-overlay").getAttribute("aria-hidden"), "true");
  await settle();
  assert.deepEqual(calls(f, "respond_session").map((c) => c.args), [{ sessionId: "in3", accept: false }]);
  assert.equal(f.S.acceptedIncomingSessionId, null);
});

test("a failed Accept keeps the prompt open with the error and Accept enabled", async () => {
  const f = await setup({ answers: answers({ accept_pending_session: () => Promise.reject("An outgoing session is already active.") }) });
  f.window.KavludI18n = { resolve: (t) => (t === "An outgoing session is already active." ? { key: t } : null) };
  prompt(f, "in1", { initiator: { kavlud_id: "444555666" } });
  await f.ctl.acceptIncomingSession();
  assert.ok(f.visible("incoming-overlay"));
  assert.equal(f.$("incoming-accept-error").textContent, "An outgoing session is already active.");
  assert.ok(!f.$("incoming-accept-error").classList.contains("hidden"));
  assert.equal(f.$("btn-accept").disabled, false);
  assert.equal(f.S.acceptedIncomingSessionId, null);
  assert.ok(f.trace.has("incoming_accept", "fail"));
});

test("a repeated ready event creates no second manager, and answers the request again", async () => {
  const f = await setup({ answers: answers() });
  const first = await hostUp(f, "h1");
  await hostUp(f, "h1");
  assert.equal(f.managers.length, 1);
  assert.equal(f.S.hostSessionManagers.get("h1"), first);
  assert.equal(calls(f, "respond_session").length, 2);
});

test("a session served by the back end for another requester leaves the prompt on screen", async () => {
  const f = await setup({ answers: answers() });
  prompt(f, "in1");
  f.ctl.handleBrokeredHostSessionEvent({ payload: { session: hostSession("b1") } });
  assert.ok(f.visible("incoming-overlay"));
  assert.equal(f.S.hostViewers.get("b1").brokered, true);
  f.ctl.handleBrokeredHostSessionEvent({ payload: { session: hostSession("in1"), session_sas: "4821" } });
  assert.ok(!f.visible("incoming-overlay"));
  assert.equal(f.S.pendingIncomingId, null);
});

test("disconnecting one of two tabs keeps the other current and tells the back end which is in front", async () => {
  const f = await setup({ answers: answers() });
  await viewerUp(f, "v1");
  const v2 = await viewerUp(f, "v2");
  f.rw.tabs.add("v1").add("v2");
  f.rw.open_ = true;
  await f.ctl.tearDownInitiatorSession("v2", { notifyHangup: true });
  assert.ok(f.visible("session-panel"));
  assert.equal(f.S.activeSession.id, "v1");
  assert.equal(f.S.sessionManager, f.S.initiatorSessionManagers.get("v1"));
  assert.ok(v2.stopped);
  assert.equal(calls(f, "set_active_viewer_session").pop().args.sessionId, "v1");
  assert.ok(f.rw.open_, "the window stays for the other tab");
  assert.deepEqual(f.rw.calls.filter((c) => c.name === "closeTab").pop().args, ["v2", { closeWindowIfEmpty: false, keepLastTabUntilWindowClose: true }]);
});

test("disconnecting the last tab returns home before the back end answers, and its late end leaves a new request alone", async () => {
  const end = deferred();
  const f = await setup({ answers: answers({ end_active_session: () => end.promise, get_connect_status: () => ({ status: "pending", target_acknowledged: true }) }) });
  await viewerUp(f, "v1");
  const teardown = f.ctl.tearDownInitiatorSession("v1", { notifyHangup: true });
  await settle();
  assert.ok(!f.visible("session-panel"), "home before the end request answered");
  f.ctl.initiateConnectToTarget("123123123");
  await settle(10);
  assert.ok(f.visible("password-overlay"));
  end.resolve(null);
  await teardown;
  await f.ctl.handleSessionEndedEvent({ payload: { session_id: "v1" } });
  await settle();
  assert.ok(f.visible("password-overlay"));
  assert.equal(f.S.pendingSessionId, "s-new");
  assert.ok(f.trace.has("session_end", "skip"));
});

test("session-ended: without ID among live siblings only traces; for one of two host viewers keeps the other", async () => {
  const f = await setup({ answers: answers() });
  await viewerUp(f, "v1");
  await viewerUp(f, "v2");
  await f.ctl.handleSessionEndedEvent({ payload: {} });
  assert.equal(f.S.initiatorSessionManagers.size, 2);
  assert.ok(f.trace.has("session_end", "skip", "empty session-ended while siblings live"));

  const g = await setup({ answers: answers() });
  const h1 = await hostUp(g, "h1");
  const h2 = await hostUp(g, "h2");
  await g.ctl.handleSessionEndedEvent({ payload: { sessionId: "h2" } });
  assert.ok(g.visible("session-panel"));
  assert.equal(g.S.activeSession.id, "h1");
  assert.equal(g.S.sessionManager, h1);
  assert.ok(h2.stopped);
  assert.deepEqual([...g.$("session-viewers-list").children].map((r) => r.dataset.sessionId), ["h1"]);
});

test("End with nothing shown does nothing; Escape closes the recents popover before it would end a session", async () => {
  const f = await setup({ answers: answers({ list_recent_connections: () => [] }) });
  f.ctl.start();
  await settle(10);
  const before = f.bridge.calls.length;
  await f.ctl.handleEndSessionClick();
  assert.equal(f.bridge.calls.length, before);
  await hostUp(f, "h1");
  await f.ctl.openRecentsPopover();
  f.document.dispatchEvent(new f.window.KeyboardEvent("keydown", { key: "Escape" }));
  assert.ok(!f.ctl.isRecentsOpen());
  assert.ok(f.visible("session-panel"));
  f.document.dispatchEvent(new f.window.KeyboardEvent("keydown", { key: "Escape" }));
  await settle(10);
  assert.ok(!f.visible("session-panel"));
});

test("a failed end with hang-up is retried once without it", async () => {
  const f = await setup({ answers: answers({ end_active_session: (args) => (args.sendHangup ? Promise.reject("socket closed") : null) }) });
  await f.ctl.cleanupActiveSessionBackend({ sessionId: "s1", notifyHangup: true });
  assert.deepEqual(calls(f, "end_active_session").map((c) => c.args), [
    { sendHangup: true, sessionId: "s1" },
    { sendHangup: false, sessionId: "s1" },
  ]);
  await f.ctl.cleanupActiveSessionBackend({ notifyHangup: true });
  assert.equal(calls(f, "end_active_session").length, 2, "no unscoped end");
});

test("ending everything ends every host session at the back end, not only the shown one", async () => {
  const f = await setup({ answers: answers() });
  await hostUp(f, "h1");
  await hostUp(f, "h2");
  await f.ctl.handleEndSessionClick();
  await settle();
  assert.deepEqual(calls(f, "end_active_session").map((c) => c.args.sessionId).sort(), ["h1", "h2"]);
  assert.ok(!f.visible("session-panel"));
  assert.equal(f.S.hostSessionManagers.size, 0);
});

test("when the last host session ends while this computer views another, the panel passes to the viewer session", async () => {
  const f = await setup({ answers: answers() });
  const viewer = await viewerUp(f, "v1");
  const host = await hostUp(f, "h1");
  await host.stop(false);
  await settle();
  assert.ok(f.visible("session-panel"));
  assert.equal(viewer.stopped, false);
  assert.equal(f.S.sessionManager, viewer);
  assert.equal(f.S.activeSession.id, "v1");
  assert.equal(f.$("app").getAttribute("data-session-role"), null);
  assert.ok(f.$("app").classList.contains("session-active-initiator"));
});

test("picture-state duplicates trace once; a relay close during a new request's prompt ends nothing; input refusals wait for home", async () => {
  const f = await setup({ answers: answers() });
  const viewer = await viewerUp(f, "v1");
  const state = { session_id: "v1", sequence: 3, visible: true, reason: "frame", picture_state: "shown", sas_visible: false };
  handle(f, "viewer-picture-state", state);
  handle(f, "viewer-picture-state", state);
  assert.deepEqual(f.trace.entries.filter((e) => e.step === "viewer_picture").map((e) => e.detail), ["picture shown: frame; picture=shown; sas=false"]);

  f.S.pendingConnectId = "123123123";
  f.S.pendingSessionId = "s-new";
  handle(f, "relay-closed", { session_id: "v1" });
  await settle();
  assert.equal(viewer.stopped, false);
  assert.equal(viewer.called("attemptRelayClosedReconnect").length, 0);
  f.S.pendingConnectId = null;
  f.S.pendingSessionId = null;

  handle(f, "remote-input-status", { ok: false });
  assert.ok(!f.visible("connect-notice"));
  await f.ctl.tearDownInitiatorSession("v1", { notifyHangup: true });
  assert.equal(f.$("connect-notice-text").textContent, "The remote computer declined mouse and keyboard control");
});

test("start-up with an online boot view after a completed bootstrap asks only for the state", async () => {
  const f = await setup({
    answers: answers({ get_app_state: () => onlineView({ device: LOCAL_DEVICE }), list_recent_connections: () => [], set_linux_webview_vp9_enabled: () => null }),
    globals: { __KAVLUD_BOOT__: onlineView({ device: LOCAL_DEVICE }), __KAVLUD_BOOTSTRAP_DONE__: true },
  });
  let hidden = 0;
  f.window.__KAVLUD_HIDE_STARTUP_LOADER__ = () => (hidden += 1);
  await f.ctl.main();
  assert.equal(calls(f, "bootstrap").length, 0);
  assert.deepEqual(calls(f, "get_app_state").length, 1);
  assert.deepEqual(calls(f, "set_linux_webview_vp9_enabled").map((c) => c.args), [{ enabled: false }]);
  assert.equal(hidden, 1);
  assert.equal(f.window.__KAVLUD_APP_READY__, true);
  assert.equal(f.window.__KAVLUD_CONNECTION_PHASE__, "online");
  assert.ok(f.S.updateStartTimer !== null, "the update checks are scheduled");
  f.ctl.stopAppUpdateChecks();

  const g = await setup({ answers: answers({ bootstrap: () => onlineView({ device: LOCAL_DEVICE }), list_recent_connections: () => [] }) });
  await g.ctl.main();
  assert.equal(calls(g, "bootstrap").length, 1);
  assert.equal(g.window.__KAVLUD_BOOTSTRAP_DONE__, true);
  g.ctl.stopAppUpdateChecks();
});

test("without the script bridge start-up ends with the loader hidden and nothing scheduled", async () => {
  const f = await setup();
  delete f.window.KavludShell;
  let hidden = 0;
  f.window.__KAVLUD_HIDE_STARTUP_LOADER__ = () => (hidden += 1);
  const started = f.ctl.main();
  await f.clock.advance(10050);
  await started;
  assert.equal(hidden, 1);
  assert.equal(f.S.updateStartTimer, null);
  assert.equal(f.S.updateCheckTimer, null);
});
