// Tests of the connection log: its entries, their times, the copied text and the outside texts it cleans.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { FakeClock, loadPage, settle } = require("./helpers");
const traceModule = require("../connection-trace.js");

const { cleanDiagnosticText, formatElapsed, formatSignalingDiagnostic } = traceModule;

async function pageTrace() {
  const page = await loadPage();
  const clock = new FakeClock();
  const trace = traceModule.createConnectionTrace({
    window: page.window,
    document: page.document,
    now: clock.now,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  });
  trace.init();
  const $ = (id) => page.document.getElementById(id);
  return { ...page, clock, trace, $ };
}

function bareTrace() {
  const clock = new FakeClock();
  return { clock, trace: traceModule.createConnectionTrace({ now: clock.now }) };
}

test("elapsed times: milliseconds below a second, then seconds with one decimal", () => {
  const cases = [
    [0, "+0ms"],
    [999, "+999ms"],
    [1000, "+1.0s"],
    [12345, "+12.3s"],
    [-5, "+0ms"],
  ];
  for (const [ms, shown] of cases) assert.equal(formatElapsed(ms), shown);
});

test("entries carry the UTC time of day and the time since the reset; 80 at most", async () => {
  const { clock, trace } = bareTrace();
  trace.reset({});
  await clock.advance(1500);
  trace.log("relay_host", "pending", "waiting");
  const entry = trace.getReportPayload().entries[0];
  assert.equal(entry.at, "12:00:01.500");
  assert.equal(entry.elapsed, 1500);
  assert.equal(entry.status, "pending");

  for (let i = 0; i < 81; i++) trace.log("step_" + i);
  const entries = trace.getReportPayload().entries;
  assert.equal(entries.length, 80);
  assert.equal(entries[0].step, "step_1");
  assert.equal(entries[79].step, "step_80");
  assert.equal(entries[79].status, "info", "the default status");
  assert.equal(entries[79].detail, "", "the default detail");
});

test("a reset with a session logs its start and the relay endpoint, with ? for what is missing", () => {
  const { trace } = bareTrace();
  trace.reset({ sessionId: "sess-1", status: "pending", relayHost: "relay.example" });
  const entries = trace.getReportPayload().entries;
  assert.deepEqual(entries.map((e) => [e.step, e.status, e.detail]), [
    ["session_start", "ok", "sess-1 (pending)"],
    ["relay_tcp", "info", "relay.example:? slot ?"],
  ]);
  trace.reset({ sessionId: "sess-2", relayHost: "relay.example", relayPort: 443, relaySessionId: "slot-9" });
  assert.deepEqual(trace.getReportPayload().entries.map((e) => e.detail), ["sess-2", "relay.example:443 slot slot-9"]);
  trace.reset({ relayHost: "relay.example" });
  assert.equal(trace.getReportPayload().entries.length, 0, "no session, no entries");
});

test("the copied text: header, rule, one line per entry; the target is shown as host", async () => {
  const { clock, trace } = bareTrace();
  trace.reset({ sessionId: "0123456789abcdef", role: "target", agentVersion: "0.1.0", buildId: "b42", status: "active" });
  await clock.advance(2500);
  trace.log("signaling_ws", "ok", "target signaling");
  trace.log("custom_step", "fail");
  const text = trace.formatTraceText();
  assert.equal(
    text,
    [
      "Kavlud connection log",
      "version: 0.1.0",
      "session: 0123456789abcdef",
      "role: host",
      "build: b42",
      "-".repeat(40),
      "12:00:00.000 +0ms  [ok] Session: 0123456789abcdef (active)",
      "12:00:02.500 +2.5s  [ok] WebSocket signaling: host signaling",
      "12:00:02.500 +2.5s  [fail] custom_step",
      "",
    ].join("\n")
  );
  const { trace: empty } = bareTrace();
  assert.equal(empty.formatTraceText(), "Kavlud connection log\n" + "-".repeat(40) + "\n");
});

test("the panel: hidden while empty, one item per entry with its status class, the meta line", async () => {
  const { trace, $ } = await pageTrace();
  assert.ok($("connection-trace").classList.contains("hidden"));
  assert.equal($("connection-trace-meta").textContent, "-");
  trace.reset({ sessionId: "0123456789abcdef", role: "target", agentVersion: "0.1.0" });
  trace.log("session_crypto", "odd-status", "target key ready");
  trace.log("relay_video", "skip", "<b>not markup</b>");
  assert.ok(!$("connection-trace").classList.contains("hidden"));
  assert.equal($("connection-trace-meta").textContent, "version 0.1.0 \u00b7 host \u00b7 id 01234567\u2026");
  const items = [...$("connection-trace-list").children];
  assert.deepEqual(items.map((li) => li.className), [
    "connection-trace-item is-ok",
    "connection-trace-item is-info",
    "connection-trace-item is-skip",
  ]);
  const parts = [...items[1].children].map((span) => [span.className, span.textContent]);
  assert.deepEqual(parts, [
    ["connection-trace-time", "12:00:00.000 +0ms"],
    ["connection-trace-step", "session_crypto"],
    ["connection-trace-detail", "host key ready"],
  ]);
  const detail = items[2].querySelector(".connection-trace-detail");
  assert.equal(detail.children.length, 0, "a detail is text, never markup");
  assert.equal(detail.textContent, "<b>not markup</b>");
  assert.equal(items[2].querySelector(".connection-trace-step").textContent, "Relay video");
  trace.clear();
  assert.ok($("connection-trace").classList.contains("hidden"));
  assert.equal($("connection-trace-list").children.length, 0);
});

test("every secret kind is redacted, in diagnostics and in everything logged", () => {
  const cases = [
    ["Bearer token", "closed: Bearer eyJhbGciOi.abc-def_1 after 3s", "closed: Bearer [redacted] after 3s"],
    ["basic credentials, any case", "auth failed (bASIC dXNlcjpwYXNz; retry)", "auth failed (bASIC [redacted]; retry)"],
    ["join token", "join kv01.AbC_1.dEf-2.ghi3 refused", "join [join token redacted] refused"],
    ["authorization header", "authorization=Bearer_xyz,next", "authorization=[redacted],next"],
    ["join_token field", "join_token: abcdef123 rest", "join_token: [redacted] rest"],
    // The opening quote of a value goes with it; the closing one stays.
    ["access_token in JSON", '{"access_token":"tok-123","x":1}', '{"access_token":[redacted]","x":1}'],
    ["refresh_token with spaces", "refresh_token = r3fr3sh", "refresh_token = [redacted]"],
    ["password, any case", "PassWord='hunter2' wrong", "PassWord=[redacted]' wrong"],
    ["unattended password", "unattended_password:secret99", "unattended_password:[redacted]"],
    ["private key", "private_key=MC4CAQAwBQYDK2VwBCIEI", "private_key=[redacted]"],
    ["one-time password (pairing code)", "pairing_code: 123456; pairingCode=654321", "pairing_code: [redacted]; pairingCode=[redacted]"],
    ["lane hello token", "KAVLUD/2 session=s1 device=d1 role=initiator lane=control token=f00dfeed", "KAVLUD/2 session=s1 device=d1 role=initiator lane=control token=[redacted]"],
    ["camelCase tokens", "joinToken=a accessToken=b refreshToken=c privateKey=d", "joinToken=[redacted] accessToken=[redacted] refreshToken=[redacted] privateKey=[redacted]"],
  ];
  const { trace } = bareTrace();
  trace.reset({ sessionId: "s1" });
  for (const [name, input, expected] of cases) {
    assert.equal(cleanDiagnosticText(input), expected, name);
    assert.equal(cleanDiagnosticText(expected), expected, `${name}: cleaning twice changes nothing`);
    trace.log("error", "fail", input);
  }
  const everything = trace.formatTraceText() + JSON.stringify(trace.getReportPayload());
  for (const secret of ["eyJhbGciOi", "dXNlcjpwYXNz", "AbC_1", "Bearer_xyz", "abcdef123", "tok-123", "r3fr3sh", "hunter2", "secret99", "MC4CAQ", "123456", "654321", "f00dfeed"]) {
    assert.ok(!everything.includes(secret), `${secret} reached the log`);
  }
});

test("diagnostic cleaning: one line, trimmed, at most 512 characters; ordinary texts stay", () => {
  assert.equal(cleanDiagnosticText("  a\r\n\tb\0\0c  "), "a b c");
  assert.equal(cleanDiagnosticText("\n\t"), "");
  assert.equal(cleanDiagnosticText(null), "");
  assert.equal(cleanDiagnosticText("x".repeat(600)).length, 512);
  assert.equal(Array.from(cleanDiagnosticText("😀".repeat(600))).length, 512, "cut by characters, not halves of them");
  for (const text of ["relay1.eu.example.com:443 slot 7", "Basic", "close code 1006, going away", "Invalid unattended password."]) {
    assert.equal(cleanDiagnosticText(text), text);
  }
});

test("signaling diagnostics: prefix, flags and the message or the close code and reason", () => {
  const cases = [
    [["ws-closed", { session_id: "s1", close_code: 1006, close_reason: "abnormal" }], "ws-closed s1: close code 1006, abnormal"],
    [["ws-closed", { sessionId: "s2", closeCode: 4001 }], "ws-closed s2: close code 4001"],
    [["ws-error", { closeReason: "Bearer abc.def" }], "ws-error: Bearer [redacted]"],
    [["ws-error", { security_error: true, transportError: true, message: "line1\nline2" }], "ws-error [security_error, transport_error]: line1 line2"],
    [["ws-error", { securityError: true }], "ws-error [security_error]"],
    [["ws-error", { message: "  ", close_code: 1000 }], "ws-error: close code 1000"],
    [["ws-error", null], "ws-error"],
  ];
  for (const [[type, payload], expected] of cases) assert.equal(formatSignalingDiagnostic(type, payload), expected);
});

test("milestones and the report payload", async () => {
  const { clock, trace } = bareTrace();
  assert.deepEqual(trace.getMilestones(), {
    session_id: null,
    role: null,
    relay_host: null,
    relay_port: null,
    agent_version: null,
    build_id: null,
    session_started_elapsed_ms: null,
    crypto_ready_ms: null,
    first_frame_ms: null,
    sas_verified: false,
    connection_mode: null,
  });
  trace.reset({ sessionId: "s1", role: "initiator", relayHost: "r.example", relayPort: 7000, agentVersion: "0.1.0", buildId: "b1" });
  await clock.advance(300);
  trace.log("session_crypto", "pending");
  await clock.advance(200);
  trace.log("session_crypto", "ok");
  trace.log("session_active", "ok", "");
  await clock.advance(500);
  trace.log("session_sas", "ok", "shown");
  trace.noteFirstFrame("relay");
  trace.noteFirstFrame("p2p");
  await clock.advance(1000);
  trace.log("session_active", "ok", "relay");
  const milestones = trace.getMilestones();
  assert.deepEqual(milestones, {
    session_id: "s1",
    role: "initiator",
    relay_host: "r.example",
    relay_port: 7000,
    agent_version: "0.1.0",
    build_id: "b1",
    session_started_elapsed_ms: 2000,
    crypto_ready_ms: 500,
    first_frame_ms: 1000,
    sas_verified: true,
    connection_mode: null,
  });
  assert.equal(trace.hasFirstFrame(), true);
  assert.equal(trace.getReportPayload().entries.filter((e) => e.step === "first_frame").length, 1, "noted once per reset");

  const other = trace.getReportPayload("s9");
  assert.deepEqual(other, { context: { sessionId: "s9" }, entries: [] });
  const same = trace.getReportPayload("s1");
  assert.equal(same.context.sessionId, "s1");
  assert.equal(same.entries.length, trace.getReportPayload().entries.length);
  same.entries[0].detail = "changed";
  assert.notEqual(trace.getReportPayload().entries[0].detail, "changed", "the payload holds copies");

  trace.reset({ sessionId: "s2" });
  assert.equal(trace.hasFirstFrame(), false);
  trace.log("session_active", "ok", "p2p");
  assert.equal(trace.getMilestones().connection_mode, "p2p");
});

test("copying: the given function first, then the clipboard, then the fallback; feedback for 1.8 s", async () => {
  const { trace, window, document, clock, $ } = await pageTrace();
  trace.reset({ sessionId: "s1" });
  const button = $("btn-copy-trace");

  const copied = [];
  assert.equal(await trace.copyToClipboard((text) => copied.push(text)), true);
  assert.equal(copied[0], trace.formatTraceText());
  assert.equal(button.textContent, "Copied");
  await clock.advance(1000);
  // A new feedback restarts the timer and still restores the original label.
  assert.equal(await trace.copyToClipboard(() => { throw new Error("no bridge"); }), false);
  assert.equal(button.textContent, "Error");
  await clock.advance(1799);
  assert.equal(button.textContent, "Error");
  await clock.advance(1);
  assert.equal(button.textContent, "Copy");

  const clipboard = [];
  Object.defineProperty(window.navigator, "clipboard", {
    configurable: true,
    value: { writeText: (text) => { clipboard.push(text); return Promise.resolve(); } },
  });
  assert.equal(await trace.copyToClipboard(), true);
  assert.equal(clipboard.length, 1);

  // A failing copy function falls through to the document's copy command.
  let fallbackText = null;
  document.execCommand = (command) => {
    fallbackText = document.querySelector("textarea").value;
    return command === "copy";
  };
  assert.equal(await trace.copyToClipboard(() => Promise.reject(new Error("denied"))), true);
  assert.equal(fallbackText, trace.formatTraceText());
  assert.equal(document.querySelector("textarea"), null, "the helper area is removed");
});

test("the copy button copies with the page's copy function without folding the panel, bound once", async () => {
  const { trace, window, $ } = await pageTrace();
  trace.reset({ sessionId: "s1" });
  const copied = [];
  window.__KAVLUD_COPY_TRACE__ = (text) => copied.push(text);
  trace.init();
  trace.init();
  const click = new window.MouseEvent("click", { bubbles: true, cancelable: true });
  let reachedSummary = false;
  $("connection-trace").querySelector("summary").addEventListener("click", () => (reachedSummary = true));
  $("btn-copy-trace").dispatchEvent(click);
  await settle();
  assert.ok(click.defaultPrevented);
  assert.equal(reachedSummary, false);
  assert.equal(copied.length, 1, "one handler despite three inits");
  assert.equal($("btn-copy-trace").dataset.traceBound, "1");
});

test("formatRole", () => {
  const cases = [["initiator", "initiator"], ["target", "host"], ["observer", "observer"], [null, ""], [undefined, ""]];
  for (const [role, shown] of cases) assert.equal(traceModule.formatRole(role), shown);
});
