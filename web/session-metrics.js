// The session metrics panel: the running session's counters, polled every 2 s, shown as a grid and copied as JSON.
//
// The session metrics panel under the connection log: while a session is
// established it asks the back end every 2 s for the session's runtime
// counters, combines them with the connection log's milestones, shows them as
// a label and value grid and keeps the last snapshot for "Copy JSON" and for
// the controller's debug report.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("./kit/module.js") : window.KavludModule;
  const Clock = Module.kit("clock");
  const Clipboard = Module.kit("clipboard");

  const POLL_MS = 2000;
  const IDLE_FPS = 2;
  const COPY_FEEDBACK_MS = 1800;
  const COPY_LABEL = "Copy JSON";

  function isObject(value) {
    return value !== null && typeof value === "object";
  }

  function isNumber(value) {
    return typeof value === "number" && isFinite(value);
  }

  function formatPercent(value) {
    if (!isNumber(value)) return "-";
    return Math.round(value * 100) + "%";
  }

  function formatMs(value) {
    if (!isNumber(value)) return "-";
    if (value < 1000) return Math.round(value) + "ms";
    return (value / 1000).toFixed(1) + "s";
  }

  function formatFps(value) {
    if (!isNumber(value)) return "-";
    return value.toFixed(1);
  }

  function formatInteger(value, language) {
    if (!isNumber(value)) return "-";
    try {
      return value.toLocaleString(language || "en");
    } catch (_) {
      return value.toLocaleString("en");
    }
  }

  function formatDuration(value) {
    if (!isNumber(value) || value <= 0) return "0s";
    if (value < 1000) return Math.round(value) + "ms";
    const seconds = Math.floor(value / 1000);
    if (seconds < 60) return seconds + "s";
    return Math.floor(seconds / 60) + "m " + (seconds % 60) + "s";
  }

  function formatCaptureRate(metrics) {
    if (!isObject(metrics)) return "-";
    if (metrics.capture_idle === true) return IDLE_FPS + " fps (idle)";
    if (!isNumber(metrics.capture_fps_target)) return "-";
    return metrics.capture_fps_target + " fps";
  }

  function raw(value) {
    if (value === null || value === undefined || value === "") return "-";
    return String(value);
  }

  function pick(record, key) {
    return isObject(record) ? record[key] : undefined;
  }

  // env: { window, document?, clock? }.
  function createSessionMetrics(env) {
    const win = env.window;
    const doc = env.document || win.document;
    const clock = env.clock || Clock.of(win);

    let pollTimer = null;
    // Raised by every start and stop: a poll answer that arrives after its
    // generation ended belongs to a session that is no longer shown and is
    // dropped, so it can neither bring the panel back nor leave a stale
    // snapshot for the next session's copy or report.
    let generation = 0;
    const els = { panel: null, grid: null, meta: null, copy: null };
    let snapshot = null;
    let invokeFn = null;
    let sessionIdFn = null;
    let feedbackTimer = null;

    function language() {
      const i18n = win.KavludI18n;
      return i18n && typeof i18n.language === "string" && i18n.language ? i18n.language : "en";
    }

    function trace() {
      const t = win.KavludConnectionTrace;
      return t && typeof t === "object" ? t : null;
    }

    function formatRoleOf(role) {
      if (role === null || role === undefined || role === "") return "-";
      const t = trace();
      if (t && typeof t.formatRole === "function") {
        const shown = t.formatRole(role);
        if (shown) return shown;
      }
      return String(role);
    }

    function ensurePanel() {
      let panel = doc.getElementById("session-metrics");
      if (!panel) {
        panel = doc.createElement("details");
        panel.id = "session-metrics";
        panel.className = "session-metrics no-drag hidden";
        const summary = doc.createElement("summary");
        summary.appendChild(doc.createTextNode("Session metrics"));
        const copy = doc.createElement("button");
        copy.type = "button";
        copy.id = "btn-copy-metrics";
        copy.className = "ghost-btn session-metrics-copy";
        copy.textContent = COPY_LABEL;
        summary.appendChild(copy);
        panel.appendChild(summary);
        const meta = doc.createElement("p");
        meta.id = "session-metrics-meta";
        meta.textContent = "-";
        panel.appendChild(meta);
        const grid = doc.createElement("dl");
        grid.id = "session-metrics-grid";
        panel.appendChild(grid);
        const tracePanel = doc.getElementById("connection-trace");
        if (tracePanel && tracePanel.parentNode) {
          tracePanel.parentNode.insertBefore(panel, tracePanel.nextSibling);
        } else {
          doc.body.appendChild(panel);
        }
      }
      els.panel = panel;
      els.grid = doc.getElementById("session-metrics-grid");
      els.meta = doc.getElementById("session-metrics-meta");
      els.copy = doc.getElementById("btn-copy-metrics");
    }

    function bindCopy() {
      const button = els.copy;
      if (!button || button.dataset.metricsBound === "1") return;
      button.dataset.metricsBound = "1";
      button.addEventListener("click", function (event) {
        event.preventDefault();
        event.stopPropagation();
        copyJson();
      });
    }

    function init() {
      ensurePanel();
      bindCopy();
    }

    function show(visible) {
      if (els.panel) els.panel.classList.toggle("hidden", !visible);
    }

    function setMeta(text) {
      if (els.meta) els.meta.textContent = text;
    }

    function buildRows(metrics, milestones) {
      const m = isObject(metrics) ? metrics : null;
      const c = isObject(milestones) ? milestones : null;
      const lang = language();
      function fromMetrics(fn) {
        return m ? fn(m) : "-";
      }
      function firstOf(key) {
        const fromConnect = pick(c, key);
        return fromConnect !== null && fromConnect !== undefined ? fromConnect : pick(m, key);
      }
      let role = pick(m, "role");
      if (role === null || role === undefined || role === "") role = pick(c, "role");
      return [
        ["Role", m || c ? formatRoleOf(role) : "-"],
        ["Duration", fromMetrics(function (x) { return formatDuration(x.session_duration_ms); })],
        ["Reconnects", fromMetrics(function (x) { return raw(x.reconnect_count); })],
        ["Crypto ready", m || c ? formatMs(firstOf("crypto_ready_ms")) : "-"],
        ["First frame", m || c ? formatMs(firstOf("first_frame_ms")) : "-"],
        ["last frame", fromMetrics(function (x) { return formatMs(x.last_frame_age_ms); })],
        ["Capture FPS target", formatCaptureRate(m)],
        ["Tile ratio", fromMetrics(function (x) { return formatPercent(x.tile_ratio); })],
        ["Tiles / full refresh", fromMetrics(function (x) { return raw(x.tile_batches_sent) + " / " + raw(x.full_refresh_sent); })],
        ["Coalesced (host)", fromMetrics(function (x) { return raw(x.frames_coalesced); })],
        ["Video bytes sent", fromMetrics(function (x) { return formatInteger(x.video_bytes_sent, lang); })],
        [
          "Transport sent / recv",
          fromMetrics(function (x) {
            return formatInteger(x.transport_bytes_sent, lang) + " / " + formatInteger(x.transport_bytes_received, lang);
          }),
        ],
        ["Packets recv / decoded", fromMetrics(function (x) { return raw(x.video_packets_received) + " / " + raw(x.frames_decoded); })],
        ["Stale dropped", fromMetrics(function (x) { return raw(x.frames_stale_dropped); })],
        ["Decode errors", fromMetrics(function (x) { return raw(x.decode_errors); })],
        ["Keyframe requests", fromMetrics(function (x) { return raw(x.keyframe_requests_sent); })],
        ["Cursor sent / recv", fromMetrics(function (x) { return raw(x.cursor_updates_sent) + " / " + raw(x.cursor_updates_received); })],
        ["FPS (2s)", fromMetrics(function (x) { return formatFps(x.rolling_fps); })],
        ["Crypto replay rejected", fromMetrics(function (x) { return raw(x.crypto_replay_rejected); })],
      ];
    }

    function renderRows(rows) {
      const grid = els.grid;
      if (!grid) return;
      while (grid.firstChild) grid.removeChild(grid.firstChild);
      rows.forEach(function (row) {
        const dt = doc.createElement("dt");
        dt.textContent = row[0];
        const dd = doc.createElement("dd");
        dd.textContent = row[1];
        grid.appendChild(dt);
        grid.appendChild(dd);
      });
    }

    function metaFor(metrics, milestones) {
      const parts = [];
      let role = pick(metrics, "role");
      if (role === null || role === undefined || role === "") role = pick(milestones, "role");
      if (role !== null && role !== undefined && role !== "") parts.push(formatRoleOf(role));
      const duration = pick(metrics, "session_duration_ms");
      if (isNumber(duration) && duration !== 0) parts.push(formatDuration(duration));
      return parts.length ? parts.join(" \u00b7 ") : "-";
    }

    function poll() {
      if (typeof invokeFn !== "function") return Promise.resolve();
      const mine = generation;
      let sessionId = null;
      if (typeof sessionIdFn === "function") {
        try {
          const id = sessionIdFn();
          sessionId = id === null || id === undefined || id === "" ? null : String(id);
        } catch (_) {
          sessionId = null;
        }
      }
      const invoke = invokeFn;
      return Promise.resolve()
        .then(function () {
          return invoke("get_session_metrics", { sessionId: sessionId });
        })
        .then(
          function (metrics) {
            if (mine !== generation) return;
            const t = trace();
            let milestones = null;
            if (t && typeof t.getMilestones === "function") {
              try {
                milestones = t.getMilestones();
              } catch (_) {
                milestones = null;
              }
            }
            const runtime = metrics === undefined ? null : metrics;
            snapshot = { session_id: sessionId, runtime: runtime, connect: milestones };
            setMeta(metaFor(runtime, milestones));
            renderRows(buildRows(runtime, milestones));
            show(true);
          },
          function () {
            if (mine !== generation) return;
            setMeta("Could not load metrics");
            show(true);
          }
        );
    }

    function stopTimer() {
      if (pollTimer !== null) {
        clock.clearInterval(pollTimer);
        pollTimer = null;
      }
    }

    function start(invoke, getSessionId) {
      stopTimer();
      generation += 1;
      invokeFn = invoke;
      sessionIdFn = typeof getSessionId === "function" ? getSessionId : null;
      ensurePanel();
      bindCopy();
      setMeta("Loading\u2026");
      show(true);
      const first = poll();
      pollTimer = clock.setInterval(poll, POLL_MS);
      return first;
    }

    function stop() {
      stopTimer();
      generation += 1;
      snapshot = null;
      sessionIdFn = null;
      if (!els.panel) els.panel = doc.getElementById("session-metrics");
      show(false);
    }

    function buildExportPayload(runtime, connect) {
      return {
        exported_at: new Date(clock.now()).toISOString(),
        connect: connect === undefined ? null : connect,
        runtime: runtime === undefined ? null : runtime,
      };
    }

    function getLastSnapshot(sessionId) {
      if (!snapshot) return null;
      const given = sessionId !== null && sessionId !== undefined && sessionId !== "";
      if (given && snapshot.session_id !== null && String(sessionId) !== String(snapshot.session_id)) return null;
      return Object.assign({ session_id: snapshot.session_id }, buildExportPayload(snapshot.runtime, snapshot.connect));
    }

    function showCopyFeedback(word, restore) {
      const button = els.copy;
      if (!button) return;
      if (feedbackTimer !== null) {
        clock.clearTimeout(feedbackTimer);
        feedbackTimer = null;
      }
      button.textContent = word;
      if (restore) {
        feedbackTimer = clock.setTimeout(function () {
          feedbackTimer = null;
          button.textContent = COPY_LABEL;
        }, COPY_FEEDBACK_MS);
      }
    }

    function copyJson() {
      const payload = buildExportPayload(snapshot ? snapshot.runtime : null, snapshot ? snapshot.connect : null);
      const text = JSON.stringify(payload, null, 2);
      return Clipboard.writeText(win, text, win.__KAVLUD_COPY_TRACE__).then(
        function () {
          showCopyFeedback("Copied", true);
          return true;
        },
        function () {
          showCopyFeedback("Error", false);
          return false;
        }
      );
    }

    return {
      init: init,
      start: start,
      stop: stop,
      buildExportPayload: buildExportPayload,
      getLastSnapshot: getLastSnapshot,
    };
  }

  const exported = {
    POLL_MS: POLL_MS,
    IDLE_FPS: IDLE_FPS,
    formatPercent: formatPercent,
    formatMs: formatMs,
    formatFps: formatFps,
    formatInteger: formatInteger,
    formatDuration: formatDuration,
    formatCaptureRate: formatCaptureRate,
    createSessionMetrics: createSessionMetrics,
  };

  Module.publish(typeof module === "object" ? module : null, exported, function (win) {
    const metrics = createSessionMetrics({ window: win, document: win.document });
    win.KavludSessionMetrics = metrics;
    Module.whenParsed(win.document, metrics.init);
  });
})();
