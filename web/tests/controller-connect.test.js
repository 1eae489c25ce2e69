"use strict";

// The outgoing request, the password prompt, the pending-session poll and
// the connect completion, on a fake clock against a scripted back end.

const test = require("node:test");
const assert = require("node:assert/strict");
const { deferred, setup, settle, viewerSession, calls } = require("./controller-fixture");

// A back end for one outgoing request: `status` is what get_connect_status
// answers now; connect_to_device answers from `connect` (a function of the
// call's arguments and index).
function outgoingBackEnd(overrides = {}) {
  const backEnd = {
    status: { status: "pending", target_acknowledged: true },
    session: viewerSession("s1"),
    connect: () => ({ session: backEnd.session, role: "initiator" }),
  };
  Object.assign(backEnd, overrides);
  backEnd.answers = {
    request_connect: () => backEnd.session,
    get_connect_status: () => backEnd.status,
    connect_to_device: (args, i) => backEnd.connect(args, i),
    cancel_connect_request: () => null,
    end_active_session: () => null,
    set_active_viewer_session: () => null,
  };
  return backEnd;
}

async function connectingTo(id, backEnd, options = {}) {
  const f = await setup(Object.assign({ answers: backEnd.answers }, options));
  const flow = f.ctl.initiateConnectToTarget(id);
  await settle();
  return Object.assign(f, { flow });
}

test("typing an ID formats it in groups of three and enables Connect at nine digits", async () => {
  const f = await setup();
  const input = f.$("connect-input");
  f.ctl.start();
  for (const [typed, shown, enabled] of [["12a3456789012", "123 456 789", true], ["12345678", "123 456 78", false]]) {
    input.value = typed;
    input.dispatchEvent(new f.window.Event("input", { bubbles: true }));
    assert.equal(input.value, shown);
    assert.equal(f.$("btn-connect").disabled, !enabled);
  }
});

test("the host's Accept while the prompt is open joins without a password within one poll period", async () => {
  const backEnd = outgoingBackEnd();
  const f = await connectingTo("987654321", backEnd);
  assert.ok(f.visible("password-overlay"));
  assert.equal(f.$("password-title").textContent, "Password: 987654321@remote-s1");
  assert.equal(f.S.pendingSessionId, "s1");
  backEnd.status = { status: "signaling", target_accepted: true };
  await f.clock.advance(500);
  assert.ok(!f.visible("password-overlay"));
  const joins = calls(f, "connect_to_device");
  assert.equal(joins.length, 1);
  assert.deepEqual(joins[0].args, { sessionId: "s1", remotePassword: null });
  const manager = f.managers[0];
  assert.equal(manager.called("startInitiator").length, 1);
  assert.ok(f.visible("session-panel"));
  assert.equal(f.S.pendingConnectId, null);
  assert.equal(f.S.pendingSessionId, null);
  assert.equal(f.S.initiatorConnectInProgress, false);
  assert.ok(f.S.initiatorSessionManagers.get("s1") === manager);
  // The poll stopped with the join; from now on the status watch asks once a second.
  assert.equal(f.S.pendingSessionPollTimer, null);
  const polls = calls(f, "get_connect_status").length;
  await f.clock.advance(2000);
  assert.equal(calls(f, "get_connect_status").length, polls + 2);
});

test("a decline while the password is being checked ends the request, and the late join is ended", async () => {
  const join = deferred();
  const backEnd = outgoingBackEnd({ connect: () => join.promise });
  const f = await connectingTo("987654321", backEnd);
  f.$("password-input").value = "secret";
  f.$("password-input").dispatchEvent(new f.window.Event("input"));
  const submitted = f.ctl.submitPassword();
  await settle();
  assert.ok(f.visible("connecting-overlay"));
  backEnd.status = { status: "rejected", end_reason: "user_declined" };
  await f.clock.advance(500);
  assert.ok(!f.visible("connecting-overlay") && !f.visible("password-overlay"));
  assert.equal(f.$("connect-notice-text").textContent, "The remote computer declined the connection.");
  assert.ok(f.visible("connect-notice"));
  assert.equal(f.S.pendingSessionId, null);
  join.resolve({ session: backEnd.session, role: "initiator" });
  await submitted;
  await settle();
  assert.deepEqual(calls(f, "end_active_session").map((c) => c.args), [{ sendHangup: true, sessionId: "s1" }]);
  assert.equal(f.managers.length, 0, "no manager for the ended session");
  assert.ok(!f.visible("password-overlay"), "the prompt does not come back");
});

test("two ready answers run one completion: ticks never overlap and the gate refuses a second", async () => {
  const join = deferred();
  const backEnd = outgoingBackEnd({ connect: () => join.promise, status: { status: "signaling", target_accepted: true, target_acknowledged: true } });
  const f = await connectingTo("987654321", backEnd);
  await f.clock.advance(1500);
  assert.equal(calls(f, "connect_to_device").length, 1);
  await assert.rejects(
    f.ctl.completeInitiatorConnect({ sessionId: "s1", targetId: "987654321", allowWithoutPassword: true }),
    { message: "A connection is already in progress." }
  );
  join.resolve({ session: backEnd.session });
  await f.clock.advance(600);
  assert.equal(calls(f, "connect_to_device").length, 1);
  assert.equal(f.managers.length, 1);
});

test("failed auto-joins retry after 500, 1000 and 2000 ms and count their attempts", async () => {
  const backEnd = outgoingBackEnd({
    status: { status: "signaling", target_accepted: true, target_acknowledged: true },
    connect: () => Promise.reject("The remote computer has not confirmed the connection yet."),
  });
  const f = await connectingTo("987654321", backEnd);
  const attemptsAt = () => calls(f, "connect_to_device").length;
  assert.equal(attemptsAt(), 1);
  assert.equal(f.$("connecting-message").textContent, "Retrying connection... attempt 2");
  await f.clock.advance(500);
  assert.equal(attemptsAt(), 2);
  assert.equal(f.$("connecting-message").textContent, "Retrying connection... attempt 3");
  await f.clock.advance(500);
  assert.equal(attemptsAt(), 2, "the second retry waits 1000 ms");
  await f.clock.advance(500);
  assert.equal(attemptsAt(), 3);
  assert.equal(f.$("connecting-message").textContent, "Retrying connection... attempt 4");
  await f.clock.advance(1500);
  assert.equal(attemptsAt(), 3, "then 2000 ms");
  await f.clock.advance(500);
  assert.equal(attemptsAt(), 4);
  // After 30 s of failures the prompt returns with the error under it.
  await f.clock.advance(31000);
  assert.ok(f.visible("password-overlay"));
  assert.ok(f.visible("password-error"));
  const count = attemptsAt();
  await f.clock.advance(3000);
  assert.equal(attemptsAt(), count, "auto-join is off for this poll");
});

test("auto-join to a mobile host that keeps failing cancels the request with the error as notice", async () => {
  const backEnd = outgoingBackEnd({
    session: viewerSession("s1", { target: { kavlud_id: "987654321", platform: " iOS " } }),
    status: { status: "signaling", target_accepted: true, target_acknowledged: true },
    connect: () => Promise.reject("Incorrect password."),
  });
  const f = await connectingTo("987654321", backEnd);
  assert.ok(!f.visible("password-overlay"), "a mobile host never shows the password prompt");
  await f.clock.advance(32000);
  assert.deepEqual(calls(f, "cancel_connect_request").map((c) => c.args), [{ sessionId: "s1" }]);
  assert.equal(f.$("connect-notice-text").textContent, "Incorrect password.");
  assert.equal(f.S.pendingSessionId, null);
});

test("a join that answers after the user moved on to another computer is ended and touches nothing of the new request", async () => {
  const join = deferred();
  const backEnd = outgoingBackEnd({ connect: () => join.promise, status: { status: "signaling", target_accepted: true, target_acknowledged: true } });
  const f = await connectingTo("987654321", backEnd);
  assert.equal(calls(f, "connect_to_device").length, 1);
  await f.ctl.cancelPendingConnect();
  backEnd.session = viewerSession("s2", { target: { kavlud_id: "123123123" } });
  backEnd.status = { status: "pending", target_acknowledged: true };
  backEnd.connect = () => new Promise(() => {});
  f.ctl.initiateConnectToTarget("123123123");
  await settle();
  assert.equal(f.S.pendingSessionId, "s2");
  assert.ok(f.visible("password-overlay"));
  const generation = f.S.pendingSessionPollGeneration;
  join.resolve({ session: viewerSession("s1") });
  await settle();
  assert.deepEqual(calls(f, "end_active_session").map((c) => c.args), [{ sendHangup: true, sessionId: "s1" }]);
  assert.ok(f.visible("password-overlay"));
  assert.equal(f.S.pendingSessionId, "s2");
  assert.equal(f.S.pendingSessionPollGeneration, generation);
  assert.equal(f.managers.length, 0);
});

test("a completion without a password refuses before asking the back end", async () => {
  const f = await setup();
  f.S.pendingSessionId = "s1";
  await assert.rejects(f.ctl.completeInitiatorConnect({ sessionId: "s1", targetId: "987654321", remotePassword: "  " }), { message: "Enter a password." });
  await assert.rejects(f.ctl.completeInitiatorConnect({ sessionId: "s9", targetId: "987654321", remotePassword: "1234" }), { message: "Connection canceled." });
  await assert.rejects(f.ctl.completeInitiatorConnect({ targetId: "987654321" }), { message: "Connection details are unavailable." });
  assert.deepEqual(f.bridge.commands(), []);
});

test("a second request for the same ID, or for an ID already shown, is refused with a notice", async () => {
  const backEnd = outgoingBackEnd();
  const f = await connectingTo("987654321", backEnd);
  await f.ctl.initiateConnectToTarget("987 654 321");
  assert.equal(f.$("connect-notice-text").textContent, "A connection to this Kavlud ID is already in progress.");
  f.S.initiatorSessionManagers.set("live", { stopped: false, session: { target: { kavlud_id: "555666777" } } });
  const before = f.bridge.calls.length;
  await f.ctl.initiateConnectToTarget("555666777");
  assert.equal(f.$("connect-notice-text").textContent, "There is already an active connection to this Kavlud ID.");
  assert.equal(f.bridge.calls.length, before, "nothing is sent");
});

test("a second ID while the first waits for its acknowledgement abandons the first silently", async () => {
  const backEnd = outgoingBackEnd({ status: { status: "pending", target_acknowledged: false } });
  const f = await connectingTo("987654321", backEnd);
  backEnd.session = viewerSession("s2", { target: { kavlud_id: "123123123", hostname: "other" } });
  f.ctl.initiateConnectToTarget("123123123");
  await settle();
  backEnd.status = { status: "pending", target_acknowledged: true };
  await f.clock.advance(1000);
  assert.equal(f.S.pendingSessionId, "s2");
  assert.equal(f.$("password-title").textContent, "Password: 123123123@other");
  assert.ok(calls(f, "cancel_connect_request").some((c) => c.args.sessionId === "s1"), "the abandoned request is withdrawn");
  assert.ok(!f.visible("connect-notice"));
});

test("a computer that never acknowledges is offline after 15 s and its request is withdrawn", async () => {
  const backEnd = outgoingBackEnd({ status: { status: "pending", target_acknowledged: false } });
  const f = await connectingTo("987654321", backEnd);
  await f.clock.advance(14000);
  assert.ok(f.visible("connecting-overlay"));
  await f.clock.advance(2500);
  await f.flow;
  assert.ok(!f.visible("connecting-overlay"));
  assert.equal(f.$("connect-notice-text").textContent, "The remote computer is offline.");
  assert.deepEqual(calls(f, "cancel_connect_request").map((c) => c.args), [{ sessionId: "s1" }]);
  assert.equal(f.$("connect-input").value, "987 654 321", "the last ID is back in the input");
});

test("Continue needs four characters after trimming", async () => {
  const f = await connectingTo("987654321", outgoingBackEnd());
  f.ctl.start();
  const input = f.$("password-input");
  for (const [typed, enabled] of [[" abc ", false], ["abcd", true]]) {
    input.value = typed;
    input.dispatchEvent(new f.window.Event("input"));
    assert.equal(f.$("btn-confirm-password").disabled, !enabled, JSON.stringify(typed));
  }
  assert.equal(input.type, "password");
  assert.equal(input.maxLength, 128);
});

test("a wrong password reopens the prompt with it still typed, and a later Accept connects without typing", async () => {
  const backEnd = outgoingBackEnd({
    connect: (args) => (args.remotePassword ? Promise.reject("Incorrect password.") : { session: backEnd.session, role: "initiator" }),
  });
  const f = await connectingTo("987654321", backEnd);
  f.S.pendingSignalingMessages.set("other", [{ event_type: "session_keys", session_id: "other", payload: null }]);
  f.$("password-input").value = "wrong1";
  await f.ctl.submitPassword();
  await settle();
  assert.ok(f.visible("password-overlay"));
  assert.equal(f.$("password-input").value, "wrong1");
  assert.ok(f.visible("password-error"));
  assert.ok(f.trace.has("initiator_join", "fail"));
  assert.ok(!f.S.signalingPausedSessions.has("s1"), "its own delivery is direct again");
  assert.ok(f.S.pendingSignalingMessages.has("other"), "another session's buffer is left alone");
  backEnd.status = { status: "active", target_accepted: true };
  await f.clock.advance(500);
  assert.deepEqual(calls(f, "connect_to_device").map((c) => c.args.remotePassword), ["wrong1", null]);
  assert.ok(f.visible("session-panel"));
});

test("Cancel withdraws the request and every later step of it is dropped", async () => {
  const backEnd = outgoingBackEnd({ status: { status: "pending", target_acknowledged: false } });
  const f = await connectingTo("987654321", backEnd);
  const token = f.S.connectWaitToken;
  await f.ctl.cancelPendingConnect();
  assert.equal(f.S.connectWaitToken, token + 1);
  backEnd.status = { status: "pending", target_acknowledged: true };
  await f.clock.advance(3000);
  await f.flow;
  assert.ok(!f.visible("password-overlay"));
  assert.ok(!f.visible("connecting-overlay"));
  assert.deepEqual(calls(f, "cancel_connect_request").map((c) => c.args), [{ sessionId: "s1" }]);
});

test("a password check that fails after Cancel and a new request to the same computer leaves the new request's overlay", async () => {
  const join = deferred();
  const backEnd = outgoingBackEnd({ connect: () => join.promise, status: { status: "pending", target_acknowledged: true } });
  const f = await connectingTo("987654321", backEnd);
  f.$("password-input").value = "secret";
  const submitted = f.ctl.submitPassword();
  await settle();
  await f.ctl.cancelPendingConnect();
  backEnd.session = viewerSession("s2");
  backEnd.status = { status: "pending", target_acknowledged: false };
  f.ctl.initiateConnectToTarget("987654321");
  await settle();
  assert.ok(f.visible("connecting-overlay"));
  join.reject("Incorrect password.");
  await submitted;
  await settle();
  assert.ok(f.visible("connecting-overlay"), "the new request still shows that it waits");
  assert.ok(!f.visible("password-error"));
  backEnd.status = { status: "pending", target_acknowledged: true };
  await f.clock.advance(1000);
  assert.equal(f.S.pendingSessionId, "s2");
  assert.ok(f.visible("password-overlay"));
});
