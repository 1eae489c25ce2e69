"use strict";

// The controller's view record, script bridge, status words, user messages,
// debug report and the inert permissions section.

const test = require("node:test");
const assert = require("node:assert/strict");
const { app, deferred, setup, settle } = require("./controller-fixture");
const { fakeI18n } = require("./helpers");

test("a view normalises from either spelling, with defaults, and never from a non-object", () => {
  const snake = app.normalizeView({
    api_url: "https://api",
    agent_version: "1.2.3",
    unattended_password_configured: true,
    online: true,
    device: { kavlud_id: "123456789", wake_on_lan_capable: true },
  });
  const camel = app.normalizeView({
    apiUrl: "https://api",
    agentVersion: "1.2.3",
    unattendedPasswordConfigured: true,
    online: true,
    device: { kavludId: "123456789", wakeOnLanCapable: true },
  });
  // The device keeps every field it came with; the named ones are set in
  // their snake_case form either way.
  const named = (view) => {
    const { kavlud_id, name, wake_on_lan_enabled, wake_on_lan_available, wake_on_lan_capable } = view.device;
    return { ...view, device: { kavlud_id, name, wake_on_lan_enabled, wake_on_lan_available, wake_on_lan_capable } };
  };
  assert.deepEqual(named(camel), named(snake));
  assert.equal(snake.language, "en");
  assert.equal(snake.device.wake_on_lan_enabled, false);
  assert.equal(snake.device.wake_on_lan_capable, true);
  assert.equal(app.normalizeView({ online: "true" }).online, false, "the text true is not online");
  assert.equal(app.normalizeView({}).device, null);
  assert.equal(app.normalizeView({}).agent_version, "0.1.0");
  for (const raw of [null, "view", 3, [1]]) assert.equal(app.normalizeView(raw), null);
  assert.equal(app.viewHasDevice(app.normalizeView({ device: { kavlud_id: "12345678" } })), false);
  assert.equal(app.viewHasDevice(app.normalizeView({ device: { kavlud_id: "123 456 789" } })), true);
});

test("status words, computer labels and the terminal texts", () => {
  const words = [
    ["session_keys", "key exchange"], ["pending", "waiting"], ["offer", "connecting"], ["ping", "connecting"],
    ["rejected", "declined"], ["session_reject", "declined"], ["connected", "active"], ["hangup", "ending"],
    ["failed", "error"], ["reconnect_ack", "reconnecting"], ["made-up", "unknown"], [undefined, "unknown"],
  ];
  for (const [status, word] of words) assert.equal(app.translateStatus(status), word, String(status));

  const labels = [
    [{ kavlud_id: "123 456 789", hostname: " desk " }, "123456789@desk"],
    [{ kavludId: "123456789" }, "123456789"],
    [{ kavlud_id: "1234", name: " Laptop ", hostname: "lap" }, "Laptop@lap"],
    [{ hostname: "only-host" }, "only-host"],
    [{}, "-"],
    [null, "-"],
    ["123456789", "-"],
  ];
  for (const [peer, label] of labels) assert.equal(app.formatComputerLabel(peer), label, JSON.stringify(peer));

  const connect = [
    ["wrong_password", "The remote computer's password is incorrect."],
    ["host_capture_failed", "The remote computer could not send its screen."],
    ["host_capture_failed:portal", "The remote computer could not send its screen. Stage: portal."],
    ["host_launch_failed:spawn", "The remote computer could not start its background host. Check unattended access on that computer and try again. Stage: spawn."],
    ["user_declined", "The remote computer declined the connection."],
    [undefined, "The remote computer declined the connection."],
  ];
  for (const [reason, text] of connect) assert.equal(app.terminalConnectNoticeMessage({ end_reason: reason }), text, String(reason));
  assert.equal(app.terminalSessionNoticeMessage({ status: "failed", end_reason: "connection_timeout" }), "Could not establish a connection. Try again.");
  assert.equal(app.terminalSessionNoticeMessage({ status: "rejected", end_reason: "wrong_password" }), "The remote computer's password is incorrect.");
  assert.equal(app.terminalSessionNoticeMessage({ status: "ended", end_reason: "user_closed" }), null);
});

test("error texts map to the catalogue's messages; unknown sentences show whole, unknown diagnostics are hidden; all are logged", () => {
  const known = new Set(["Incorrect password.", "The remote computer has not confirmed the connection yet."]);
  const i18n = { resolve: (text) => (known.has(text) ? { key: text } : null) };
  const warnings = [];
  const warn = (...args) => warnings.push(args);
  const cases = [
    ["Error: Pairing code is required.", "Enter the one-time password."],
    ["error API (422): validation.exists", "No computer was found with this ID."],
    ["ERROR API (500):   validation.exists", "No computer was found with this ID."],
    ["Cannot open a session to the same device.", "You cannot connect to this computer from itself."],
    ["Invalid unattended password.", "The unattended access password is incorrect."],
    ["timeout get_connect_status", "The server did not respond in time. Try again."],
    ["network error: connection refused", "Cannot reach the server. Check your internet connection."],
    [new Error("Incorrect password."), "Incorrect password."],
    ["", "The operation could not be completed."],
    [null, "The operation could not be completed."],
  ];
  for (const [err, message] of cases) assert.equal(app.formatUserError(err, i18n, warn), message, String(err));
  assert.deepEqual(warnings, []);
  assert.equal(app.formatUserError("kavlud-session: relay socket 10.0.0.1 reset", i18n, warn), "The operation could not be completed.");
  assert.deepEqual(warnings, [["Kavlud operation failed:", "kavlud-session: relay socket 10.0.0.1 reset"]]);
  // What the catalogue does not know but the back end wrote as a sentence
  // for the user is shown whole (and still logged); diagnostics are not.
  const unknown = [
    ["Device not found.", "Device not found."],
    ["error API (404): The device is switched off!", "The device is switched off!"],
    ["Error: Das Gerät wurde nicht gefunden.", "Das Gerät wurde nicht gefunden."],
    ["Device not found", "The operation could not be completed."],
    ["device not found.", "The operation could not be completed."],
    ["Failed.", "The operation could not be completed."],
    ["Could not bind 127.0.0.1:9 (os error 98).", "The operation could not be completed."],
    ["Parse error at {\"a\": 1}.", "The operation could not be completed."],
    ["Read /var/lib/kavlud_state failed.", "The operation could not be completed."],
    ["Lookup failed in asio::ip::tcp.", "The operation could not be completed."],
    ["Two lines.\nSecond line.", "The operation could not be completed."],
  ];
  warnings.length = 0;
  for (const [err, message] of unknown) assert.equal(app.formatUserError(err, i18n, warn), message, String(err));
  assert.equal(warnings.length, unknown.length, "every unknown text is logged");
  // Without the localisation runtime a text is shown as it is, cut to 500.
  assert.equal(app.formatUserError("x".repeat(600), null).length, 500);
});

test("ID, one-time password, connect input and security-code forms", () => {
  assert.equal(app.formatKavludId("123456789"), "123\u202f456\u202f789");
  assert.equal(app.formatKavludId("12345678"), "- - -");
  assert.equal(app.formatPairingCode("654321"), "654 321");
  assert.equal(app.formatPairingCode("65432"), "-");
  assert.equal(app.formatPairingCode(null), "-");
  assert.equal(app.formatConnectTargetInput("12a3456789012"), "123 456 789");
  assert.equal(app.formatConnectTargetInput("1234"), "123 4");
  assert.equal(app.formatSessionSas("123456"), "12 34");
  assert.equal(app.formatSessionSas("123"), "");
  assert.deepEqual([500, 1000, 2000, 2000, 2000].map((_, i) => app.autoJoinRetryDelay(i + 1)), [500, 1000, 2000, 2000, 2000]);
});

test("signaling records, chunk events and replaced sockets are read in every form the back end sends", () => {
  const record = { event_type: "session_keys", session_id: "s1", payload: { k: 1 } };
  assert.deepEqual(app.normalizeSignalingEvent(record), record);
  assert.deepEqual(app.normalizeSignalingEvent(JSON.stringify(record)), record);
  assert.deepEqual(app.normalizeSignalingEvent({ eventType: "session_keys", sessionId: "s1", payload: { k: 1 } }), record);
  assert.deepEqual(app.normalizeSignalingEvent({ payload: record }), record);
  assert.deepEqual(app.normalizeSignalingEvent("{broken"), { event_type: "", session_id: null, payload: null });
  assert.deepEqual(app.normalizeSignalingEvent(7), { event_type: "", session_id: null, payload: null });

  const id = Buffer.from("sess-9");
  const framed = [0, id.length, ...id, 1, 2, 3];
  const chunk = app.parseFileTransferChunkEvent({ session_id: "own", data: framed });
  assert.equal(chunk.sessionId, "sess-9");
  assert.deepEqual([...chunk.bytes], [1, 2, 3]);
  assert.deepEqual(app.parseFileTransferChunkEvent({ session_id: "own", data: [5] }), { sessionId: "own", bytes: null });
  assert.deepEqual(app.parseFileTransferChunkEvent({ session_id: "own", data: [0, 9, 1] }).bytes, null);
  const unnamed = app.parseFileTransferChunkEvent({ session_id: "own", data: [0, 0, 7] });
  assert.equal(unnamed.sessionId, "own");
  assert.deepEqual([...unnamed.bytes], [7]);
  const b64 = app.parseFileTransferChunkEvent({ sessionId: "s2", data_b64: Buffer.from([9, 8]).toString("base64") });
  assert.deepEqual([...b64.bytes], [9, 8]);
  assert.equal(app.parseFileTransferChunkEvent({ data_b64: "***" }).bytes, null);

  assert.deepEqual([...app.relayVideoPayloadBytes([256 + 1, 2])], [1, 2]);
  assert.deepEqual([...app.relayVideoPayloadBytes({ bytes: Buffer.from([4]).toString("base64") })], [4]);
  assert.equal(app.relayVideoPayloadBytes(12), null);

  assert.equal(app.signalingSocketWasReplaced({ close_code: 1000, close_reason: " Connection Replaced " }), true);
  assert.equal(app.signalingSocketWasReplaced({ closeCode: 1000, closeReason: "connection replaced" }), true);
  assert.equal(app.signalingSocketWasReplaced({ close_code: 1006, close_reason: "connection replaced" }), false);
  assert.equal(app.signalingSocketWasReplaced("connection replaced"), false);

  assert.equal(app.unwrapFileTransferMetaPayload({ body: "{}" }), "{}");
  assert.deepEqual(app.unwrapFileTransferMetaPayload({ body: 1 }), { body: 1 });
  assert.equal(app.unwrapFileTransferMetaPayload("raw"), "raw");
  assert.deepEqual(app.sessionIdsOfSession({ id: 5, relay_fallback: { session_id: "r1", relaySessionId: "r2", sessionId: "" } }), ["5", "r1", "r2"]);
});

test("invokeTimed rejects at its limit with the command's name and drops the late answer", async () => {
  const late = deferred();
  const { ctl, clock } = await setup({ answers: { get_connect_status: () => late.promise } });
  let outcome = null;
  ctl.invokeTimed("get_connect_status", { sessionId: "s1" }, 5000).then(
    (value) => (outcome = { value }),
    (err) => (outcome = { error: err.message })
  );
  await clock.advance(4999);
  assert.equal(outcome, null);
  await clock.advance(1);
  assert.deepEqual(outcome, { error: "timeout get_connect_status" });
  late.resolve({ status: "active" });
  await settle();
  assert.deepEqual(outcome, { error: "timeout get_connect_status" });
  assert.equal(ctl.formatUserError(outcome.error), "The server did not respond in time. Try again.");
});

test("command failures reach the caller as their text, and a missing bridge says so", async () => {
  const { ctl, window } = await setup({ answers: { save_settings: () => Promise.reject("End active connections before disabling unattended access.") } });
  await assert.rejects(ctl.invoke("save_settings", {}), { message: "End active connections before disabling unattended access." });
  delete window.KavludShell;
  await assert.rejects(ctl.invoke("get_app_state", {}), { message: "The desktop runtime is unavailable. Restart Kavlud." });
  await assert.rejects(ctl.listen("device-updated", () => {}), { message: "The desktop runtime is unavailable. Restart Kavlud." });
  assert.throws(() => ctl.getCurrentWindow(), { message: "The application window is unavailable" });
});

test("waitForBridge answers on the first 50 ms check after the bridge appears, and gives up after its limit", async () => {
  const { ctl, window, clock, bridge } = await setup();
  delete window.KavludShell;
  let got = null;
  ctl.waitForBridge().then((b) => (got = b));
  await clock.advance(300);
  window.KavludShell = bridge;
  assert.equal(got, null);
  await clock.advance(49);
  assert.equal(got, null);
  await clock.advance(1);
  assert.equal(got, bridge);

  delete window.KavludShell;
  let failure = null;
  ctl.waitForBridge(200).catch((err) => (failure = err.message));
  await clock.advance(250);
  assert.equal(failure, "The desktop runtime is unavailable. Restart Kavlud.");
});

test("listen uses the event module, then the core module, and gives a no-op without either", async () => {
  const { ctl, window } = await setup();
  const seen = [];
  window.KavludShell = {
    invoke: () => Promise.resolve(null),
    core: { invoke: () => Promise.resolve(null), listen: (name) => (seen.push(name), Promise.resolve(() => seen.push("off"))) },
  };
  const off = await ctl.listen("device-updated", () => {});
  off();
  assert.deepEqual(seen, ["device-updated", "off"]);
  window.KavludShell = { invoke: () => Promise.resolve(null) };
  const noop = await ctl.listen("device-updated", () => {});
  assert.equal(typeof noop, "function");
});

test("the viewer's active status reads connecting until its picture is visible", async () => {
  const { ctl, S, $, rw } = await setup();
  S.sessionManager = { role: "initiator", connectedNotified: false };
  ctl.renderSessionStatus("connected");
  assert.equal($("session-status").textContent, "connecting");
  rw.open_ = true;
  ctl.renderSessionStatus("active");
  assert.equal($("session-status").textContent, "active");
  S.sessionManager = { role: "target" };
  rw.open_ = false;
  ctl.renderSessionStatus("active");
  assert.equal($("session-status").textContent, "active");
  ctl.toggleSessionDiagnostics();
  assert.ok($("session-panel").classList.contains("session-diagnostics-open"));
  assert.equal($("session-status").getAttribute("aria-expanded"), "true");
});

test("only the last queued home notice shows, and a relay-closed error is never shown as a session error", async () => {
  const { ctl, $, visible, window } = await setup();
  window.KavludI18n = Object.assign(fakeI18n(), { resolve: () => ({}) });
  ctl.queueHomeNotice("The remote computer declined the connection.");
  ctl.queueHomeNotice("Could not establish a connection. Try again.");
  ctl.flushHomeNotice();
  assert.equal($("connect-notice-text").textContent, "Could not establish a connection. Try again.");
  assert.ok(visible("connect-notice"));
  ctl.clearConnectNotice();
  ctl.flushHomeNotice();
  assert.ok(!visible("connect-notice"), "a notice shows once");
  ctl.showSessionError("Relay closed the connection");
  assert.equal($("session-meta").textContent, "");
});

test("the debug report is sent once per session, only when sharing is on, and again after a failure", async () => {
  let failNext = true;
  const { ctl, S, bridge, metrics } = await setup({
    answers: {
      get_session_metrics: () => ({ fps: 30 }),
      submit_session_debug_report: () => {
        if (failNext) {
          failNext = false;
          throw new Error("offline");
        }
        return null;
      },
    },
  });
  await ctl.submitSessionDebugReport("s1");
  assert.equal(bridge.commands().filter((c) => c === "submit_session_debug_report").length, 0, "sharing is off");
  S.state = Object.assign({}, S.state, { debug_report_sharing_enabled: true });
  const sent = () => bridge.calls.filter((c) => c.cmd === "submit_session_debug_report");
  await ctl.submitSessionDebugReport("s1");
  assert.equal(sent().length, 1, "sent, and failed");
  await Promise.all([ctl.submitSessionDebugReport("s1"), ctl.submitSessionDebugReport("s1")]);
  assert.equal(sent().length, 2, "one more after the failure, once for both calls");
  await ctl.submitSessionDebugReport("s1");
  assert.equal(sent().length, 2, "then never again");
  assert.deepEqual(sent()[1].args.metrics, { runtime: { fps: 30 }, connect: { first_frame_ms: null } });
  metrics.snapshot = { session_id: "s2", runtime: { fps: 1 } };
  await ctl.submitSessionDebugReport("s2");
  assert.deepEqual(sent()[2].args.metrics, { session_id: "s2", runtime: { fps: 1 } });
});

test("on Linux the permissions section stays hidden and no permission command is called", async () => {
  const { ctl, S, clock, bridge, $ } = await setup();
  $("permissions-banner").classList.remove("hidden");
  await ctl.runStartupPermissionCheck();
  assert.equal(S.permissionsStartupChecked, true);
  ctl.startPermissionPolling();
  await clock.advance(4100);
  assert.ok($("permissions-banner").classList.contains("hidden"));
  assert.equal(await ctl.ensureMacosUnattendedPermissionsBeforeSave(), true);
  ctl.stopPermissionPolling();
  assert.deepEqual(bridge.commands().filter((c) => /permission/.test(c)), []);
});
