// Tests of the session metrics panel: value formats, the rendered rows, the poll and the copied snapshot.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { JSDOM } = require("jsdom");
const { FakeClock, loadPage, fakeI18n, settle } = require("./helpers");
const metricsModule = require("../session-metrics.js");
const traceModule = require("../connection-trace.js");

const M = metricsModule;

function runtime(overrides = {}) {
  return Object.assign(
    {
      role: "target",
      session_duration_ms: 61000,
      connection_duration_ms: 60000,
      reconnect_count: 1,
      crypto_ready_ms: 800,
      first_frame_ms: 1500,
      last_frame_age_ms: 40,
      last_presented_age_ms: 42,
      capture_idle: false,
      capture_fps_target: 30,
      tile_ratio: 0.256,
      tile_batches_sent: 120,
      full_refresh_sent: 3,
      frames_coalesced: 7,
      video_bytes_sent: 1234567,
      transport_bytes_sent: 2000000,
      transport_bytes_received: 3456,
      video_packets_received: 0,
      frames_decoded: 0,
      frames_stale_dropped: 0,
      decode_errors: 0,
      keyframe_requests_sent: 2,
      cursor_updates_sent: 55,
      cursor_updates_received: 0,
      capture_packets_sent: 118,
      rolling_fps: 29.97,
      effective_fps: 28,
      crypto_replay_rejected: 0,
      crypto_decrypt_failed: 0,
    },
    overrides
  );
}

// The page with a trace and a metrics panel on one fake clock.
async function pageMetrics({ language = "en" } = {}) {
  const page = await loadPage();
  const clock = new FakeClock();
  const trace = traceModule.createConnectionTrace({ window: page.window, document: page.document, now: clock.now });
  trace.init();
  page.window.KavludConnectionTrace = trace;
  page.window.KavludI18n = fakeI18n(language);
  const metrics = M.createSessionMetrics({ window: page.window, document: page.document, clock });
  metrics.init();
  const $ = (id) => page.document.getElementById(id);
  const grid = () => {
    const cells = [...$("session-metrics-grid").children];
    const rows = [];
    for (let i = 0; i < cells.length; i += 2) rows.push([cells[i].tagName + ":" + cells[i].textContent, cells[i + 1].tagName + ":" + cells[i + 1].textContent]);
    return rows;
  };
  return { ...page, clock, trace, metrics, $, grid };
}

test("value formats", () => {
  const durations = [[0, "0s"], [undefined, "0s"], [999, "999ms"], [59999, "59s"], [61000, "1m 1s"], [3600000, "60m 0s"]];
  for (const [ms, shown] of durations) assert.equal(M.formatDuration(ms), shown, `duration ${ms}`);
  const millis = [[null, "-"], [undefined, "-"], [999, "999ms"], [1000, "1.0s"], [12345, "12.3s"]];
  for (const [ms, shown] of millis) assert.equal(M.formatMs(ms), shown, `ms ${ms}`);
  assert.equal(M.formatPercent(0.256), "26%");
  assert.equal(M.formatPercent(null), "-");
  assert.equal(M.formatFps(29.97), "30.0");
  assert.equal(M.formatFps(NaN), "-");
  assert.equal(M.formatFps("30"), "-");
  assert.equal(M.formatInteger(1234567, "en"), "1,234,567");
  assert.equal(M.formatInteger(1234567, "not a locale!"), "1,234,567");
  assert.equal(M.formatInteger("12", "en"), "-");
  assert.equal(M.formatInteger(null, "en"), "-");
  assert.equal(M.formatCaptureRate(runtime({ capture_idle: true, capture_fps_target: 30 })), "2 fps (idle)");
  assert.equal(M.formatCaptureRate(runtime({ capture_fps_target: 15 })), "15 fps");
  assert.equal(M.formatCaptureRate(null), "-");
});

test("a poll renders every row in order; the trace's milestones win over the metrics' values", async () => {
  const { trace, metrics, grid, $, clock } = await pageMetrics();
  trace.reset({ sessionId: "s1", role: "target" });
  await clock.advance(250);
  trace.log("first_frame", "ok", "relay");
  const calls = [];
  await metrics.start((cmd, args) => {
    calls.push([cmd, args]);
    return Promise.resolve(runtime());
  }, () => "s1");
  await settle();
  assert.deepEqual(calls, [["get_session_metrics", { sessionId: "s1" }]]);
  assert.deepEqual(grid(), [
    ["DT:Role", "DD:host"],
    ["DT:Duration", "DD:1m 1s"],
    ["DT:Reconnects", "DD:1"],
    ["DT:Crypto ready", "DD:800ms"],
    ["DT:First frame", "DD:250ms"],
    ["DT:last frame", "DD:40ms"],
    ["DT:Capture FPS target", "DD:30 fps"],
    ["DT:Tile ratio", "DD:26%"],
    ["DT:Tiles / full refresh", "DD:120 / 3"],
    ["DT:Coalesced (host)", "DD:7"],
    ["DT:Video bytes sent", "DD:1,234,567"],
    ["DT:Transport sent / recv", "DD:2,000,000 / 3,456"],
    ["DT:Packets recv / decoded", "DD:0 / 0"],
    ["DT:Stale dropped", "DD:0"],
    ["DT:Decode errors", "DD:0"],
    ["DT:Keyframe requests", "DD:2"],
    ["DT:Cursor sent / recv", "DD:55 / 0"],
    ["DT:FPS (2s)", "DD:30.0"],
    ["DT:Crypto replay rejected", "DD:0"],
  ]);
  assert.equal($("session-metrics-meta").textContent, "host \u00b7 1m 1s");
  assert.ok(!$("session-metrics").classList.contains("hidden"));
});

test("missing fields show -, an idle capture shows its idle rate", async () => {
  const { metrics, grid, $ } = await pageMetrics();
  await metrics.start(() => Promise.resolve({ capture_idle: true, capture_fps_target: 60, session_duration_ms: 0 }));
  await settle();
  const rows = Object.fromEntries(grid().map(([label, value]) => [label.slice(3), value.slice(3)]));
  assert.equal(rows["Role"], "-");
  assert.equal(rows["Duration"], "0s");
  assert.equal(rows["Reconnects"], "-");
  assert.equal(rows["Crypto ready"], "-");
  assert.equal(rows["Capture FPS target"], "2 fps (idle)");
  assert.equal(rows["Tiles / full refresh"], "- / -");
  assert.equal(rows["Video bytes sent"], "-");
  assert.equal(rows["FPS (2s)"], "-");
  assert.equal($("session-metrics-meta").textContent, "-");
});

test("polling every 2 s; a failure says so and keeps the last grid; stop hides and forgets", async () => {
  const { metrics, clock, grid, $ } = await pageMetrics();
  let fail = false;
  let polls = 0;
  metrics.start(() => {
    polls++;
    return fail ? Promise.reject("Session not found") : Promise.resolve(runtime({ reconnect_count: polls }));
  });
  assert.equal($("session-metrics-meta").textContent, "Loading\u2026");
  await settle();
  await clock.advance(4000);
  assert.equal(polls, 3);
  assert.equal(grid()[2][1], "DD:3");
  fail = true;
  await clock.advance(2000);
  assert.equal($("session-metrics-meta").textContent, "Could not load metrics");
  assert.equal(grid()[2][1], "DD:3", "the previous grid stays");
  assert.equal(metrics.getLastSnapshot().runtime.reconnect_count, 3, "and the previous snapshot");
  await clock.advance(2000);
  assert.equal(polls, 5, "polling goes on after a failure");
  metrics.stop();
  assert.ok($("session-metrics").classList.contains("hidden"));
  assert.equal(metrics.getLastSnapshot(), null);
  await clock.advance(10000);
  assert.equal(polls, 5);
});

test("an answer that arrives after stop neither shows the panel nor leaves a snapshot", async () => {
  const { metrics, $ } = await pageMetrics();
  let answer;
  metrics.start(() => new Promise((resolve) => (answer = resolve)), () => "s1");
  await settle();
  metrics.stop();
  answer(runtime());
  await settle();
  assert.ok($("session-metrics").classList.contains("hidden"));
  assert.equal(metrics.getLastSnapshot(), null);
});

test("the last snapshot belongs to one session", async () => {
  const { metrics, clock } = await pageMetrics();
  await metrics.start(() => Promise.resolve(runtime()), () => 77);
  await settle();
  await clock.advance(5);
  const snap = metrics.getLastSnapshot();
  assert.deepEqual(Object.keys(snap), ["session_id", "exported_at", "connect", "runtime"]);
  assert.equal(snap.session_id, "77");
  assert.equal(snap.exported_at, new Date(clock.now()).toISOString(), "a fresh export time");
  assert.equal(snap.connect.session_id, null, "the trace's milestones, here before any reset");
  assert.equal(metrics.getLastSnapshot("77").session_id, "77");
  assert.equal(metrics.getLastSnapshot(77).session_id, "77", "compared as text");
  assert.equal(metrics.getLastSnapshot("78"), null);
  assert.deepEqual(Object.keys(metrics.buildExportPayload(null, undefined)), ["exported_at", "connect", "runtime"]);
});

test("Copy JSON: the page's copy function, feedback, and null parts after stop", async () => {
  const { metrics, window, clock, $ } = await pageMetrics();
  const copied = [];
  window.__KAVLUD_COPY_TRACE__ = (text) => copied.push(text);
  metrics.init();
  await metrics.start(() => Promise.resolve(runtime()), () => "s1");
  await settle();
  const click = () => {
    const event = new window.MouseEvent("click", { bubbles: true, cancelable: true });
    $("btn-copy-metrics").dispatchEvent(event);
    return event;
  };
  const event = click();
  await settle();
  assert.ok(event.defaultPrevented);
  assert.equal(copied.length, 1, "bound once despite a second init and a start");
  const payload = JSON.parse(copied[0]);
  assert.deepEqual(Object.keys(payload), ["exported_at", "connect", "runtime"]);
  assert.equal(payload.runtime.video_bytes_sent, 1234567);
  assert.equal(copied[0], JSON.stringify(payload, null, 2));
  assert.equal($("btn-copy-metrics").textContent, "Copied");
  await clock.advance(1800);
  assert.equal($("btn-copy-metrics").textContent, "Copy JSON");

  metrics.stop();
  click();
  await settle();
  const afterStop = JSON.parse(copied[1]);
  assert.equal(afterStop.connect, null);
  assert.equal(afterStop.runtime, null);

  window.__KAVLUD_COPY_TRACE__ = () => { throw new Error("no bridge"); };
  click();
  await settle();
  assert.equal($("btn-copy-metrics").textContent, "Error");
  await clock.advance(5000);
  assert.equal($("btn-copy-metrics").textContent, "Error", "an error stays until the next copy");
  delete window.__KAVLUD_COPY_TRACE__;
  click();
  await settle();
  assert.equal($("btn-copy-metrics").textContent, "Error", "no copy function and no clipboard");
});

test("the panel is built after the connection log when the page lacks it", async () => {
  const dom = new JSDOM('<!DOCTYPE html><body><details id="connection-trace"></details><p id="after"></p></body>');
  const clock = new FakeClock();
  const metrics = M.createSessionMetrics({ window: dom.window, clock });
  metrics.init();
  const panel = dom.window.document.getElementById("session-metrics");
  assert.equal(panel.previousElementSibling.id, "connection-trace");
  assert.equal(panel.tagName, "DETAILS");
  assert.equal(panel.className, "session-metrics no-drag hidden");
  assert.equal(panel.querySelector("summary").firstChild.textContent, "Session metrics");
  const copy = dom.window.document.getElementById("btn-copy-metrics");
  assert.equal(copy.className, "ghost-btn session-metrics-copy");
  assert.equal(copy.textContent, "Copy JSON");
  assert.equal(dom.window.document.getElementById("session-metrics-meta").textContent, "-");
  assert.equal(dom.window.document.getElementById("session-metrics-grid").tagName, "DL");

  const bare = new JSDOM("<!DOCTYPE html><body><p></p></body>");
  M.createSessionMetrics({ window: bare.window, clock }).init();
  assert.equal(bare.window.document.body.lastElementChild.id, "session-metrics");
});

test("numbers are grouped in the current UI language", async () => {
  const { metrics, grid } = await pageMetrics({ language: "id" });
  await metrics.start(() => Promise.resolve(runtime()));
  await settle();
  assert.equal(grid()[10][1], "DD:1.234.567");
});
