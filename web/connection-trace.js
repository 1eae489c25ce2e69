// The session panel's connection log: the steps of the current session's set-up, shown live and copied as text.
//
// The session panel's "Connection log": a short, live list of the steps by
// which the current session was set up, which users copy as text to report a
// connection problem and which the metrics panel and the debug report read.
// It also turns diagnostic texts from outside the page (close reasons,
// transport errors) into safe one-line texts without credentials; every
// detail that reaches the log passes through the same cleaning, so the log
// never holds a token, code, password or key.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("./kit/module.js") : window.KavludModule;
  const Clipboard = Module.kit("clipboard");

  const MAX_ENTRIES = 80;
  const MAX_DIAGNOSTIC_CHARS = 512;
  const COPY_FEEDBACK_MS = 1800;

  const STATUS_CLASSES = {
    pending: "is-pending",
    ok: "is-ok",
    fail: "is-fail",
    info: "is-info",
    skip: "is-skip",
  };

  // Display labels of the steps; they are catalogue keys, translated on
  // screen by the localisation runtime. Other steps show their own name.
  const STEP_LABELS = {
    session_start: "Session",
    connect_request: "Connection request",
    signaling_ws: "WebSocket signaling",
    ice_servers: "ICE servers",
    session_request: "session_request",
    session_accept: "session_accept",
    session_reject: "session_reject",
    relay_fallback: "relay_fallback",
    relay_tcp: "Relay TCP",
    relay_viewer: "Relay viewer",
    relay_host: "Relay host",
    relay_transport: "Relay transport",
    screen_capture: "Screen capture",
    first_frame: "First frame",
    session_active: "Session active",
    transport_candidate: "First transport frame",
    transport_election: "LAN / relay selection",
    signaling_lost: "Signaling",
    relay_closed: "Relay",
    relay_video: "Relay video",
    relay_video_wait: "Waiting for video",
    connect_timeout: "Timeout",
    session_end: "Finished",
    error: "Error",
    signaling_msg: "Signaling",
    native_chrome: "Native chrome",
    remote_view: "Remote window",
    viewer_picture: "Picture / waiting",
  };

  const CONTEXT_FIELDS = [
    "sessionId",
    "role",
    "status",
    "relayHost",
    "relayPort",
    "relaySessionId",
    "agentVersion",
    "buildId",
  ];

  // Names whose value is a credential. Besides the service's own field
  // names, the camelCase forms that the front end's arguments use, the
  // one-time password ("pairing code") and the bare "token" of the lane
  // hello line are covered too. Longer names first, so a name is never cut
  // short by a shorter one that it contains.
  const SECRET_NAMES = [
    "authorization",
    "refresh_token",
    "refreshToken",
    "access_token",
    "accessToken",
    "pairing_code",
    "pairing code",
    "pairingCode",
    "private_key",
    "privateKey",
    "join_token",
    "joinToken",
    "password",
    "token",
  ];

  const CONTROL_RUN = /[\r\n\t\0]+/g;
  const AUTH_SCHEME = /\b(bearer|basic)\s+[^\s,;]+/gi;
  // The service's join tokens: a four-character version prefix, a dot and
  // three dot-separated groups of letters, digits, "_" and "-".
  const JOIN_TOKEN = /(^|[^A-Za-z0-9_.-])[A-Za-z0-9]{4}\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+(?![A-Za-z0-9_.-])/g;
  const NAMED_SECRET = new RegExp(
    "(" + SECRET_NAMES.map(function (n) { return n.replace(/ /g, "\\s"); }).join("|") + ")" +
      "([\"']?\\s*[:=]\\s*)[\"']?[^\\s,;\"']*",
    "gi"
  );

  function cutToChars(text, limit) {
    const chars = Array.from(text);
    return chars.length > limit ? chars.slice(0, limit).join("") : text;
  }

  // A text from outside the page as one safe line: control characters
  // collapsed, credentials replaced, at most 512 characters.
  function cleanDiagnosticText(value) {
    if (value === null || value === undefined) return "";
    let text = String(value).replace(CONTROL_RUN, " ").trim();
    if (text === "") return "";
    text = text.replace(AUTH_SCHEME, "$1 [redacted]");
    text = text.replace(JOIN_TOKEN, "$1[join token redacted]");
    text = text.replace(NAMED_SECRET, "$1$2[redacted]");
    return cutToChars(text, MAX_DIAGNOSTIC_CHARS);
  }

  function formatElapsed(ms) {
    const value = typeof ms === "number" && isFinite(ms) && ms > 0 ? Math.round(ms) : 0;
    if (value < 1000) return "+" + value + "ms";
    return "+" + (value / 1000).toFixed(1) + "s";
  }

  function formatRole(role) {
    if (role === null || role === undefined) return "";
    if (role === "target") return "host";
    return String(role);
  }

  function formatDetail(detail) {
    if (detail === null || detail === undefined) return "";
    return String(detail).replace(/\btarget\b/g, "host");
  }

  function stepLabel(step) {
    return Object.prototype.hasOwnProperty.call(STEP_LABELS, step) ? STEP_LABELS[step] : String(step);
  }

  function statusClass(status) {
    return Object.prototype.hasOwnProperty.call(STATUS_CLASSES, status) ? STATUS_CLASSES[status] : "is-info";
  }

  function present(value) {
    return value !== null && value !== undefined && value !== "";
  }

  function isObject(value) {
    return value !== null && typeof value === "object";
  }

  function firstDefined(obj, a, b) {
    if (obj[a] !== undefined && obj[a] !== null) return obj[a];
    return obj[b];
  }

  function formatSignalingDiagnostic(eventType, payload) {
    const p = isObject(payload) ? payload : {};
    const sessionId = firstDefined(p, "session_id", "sessionId");
    const type = eventType === null || eventType === undefined ? "" : String(eventType);
    const prefix = present(sessionId) ? type + " " + cleanDiagnosticText(sessionId) : type;
    const flags = [];
    if (firstDefined(p, "security_error", "securityError") === true) flags.push("security_error");
    if (firstDefined(p, "transport_error", "transportError") === true) flags.push("transport_error");
    let message = cleanDiagnosticText(p.message);
    if (message === "") {
      const parts = [];
      const code = firstDefined(p, "close_code", "closeCode");
      if (present(code)) parts.push("close code " + cleanDiagnosticText(code));
      const reason = cleanDiagnosticText(firstDefined(p, "close_reason", "closeReason"));
      if (reason !== "") parts.push(reason);
      message = parts.join(", ");
    }
    let text = prefix;
    if (flags.length) text += " [" + flags.join(", ") + "]";
    if (message !== "") text += ": " + message;
    return text;
  }

  function emptyContext() {
    const context = { startedAt: null };
    CONTEXT_FIELDS.forEach(function (field) {
      context[field] = null;
    });
    return context;
  }

  // env: { window?, document?, now? }.
  function createConnectionTrace(env) {
    env = env || {};
    const win = env.window || null;
    const doc = env.document || (win && win.document) || null;
    const now = env.now || function () { return Date.now(); };
    const setTimer = env.setTimeout || (win && win.setTimeout ? win.setTimeout.bind(win) : setTimeout);
    const clearTimer = env.clearTimeout || (win && win.clearTimeout ? win.clearTimeout.bind(win) : clearTimeout);

    let context = emptyContext();
    let entries = [];
    let firstFrameNoted = false;
    const els = { panel: null, list: null, meta: null, copy: null };
    let feedbackTimer = null;
    let feedbackRestore = null;

    function init() {
      if (!doc) return;
      els.panel = doc.getElementById("connection-trace");
      els.list = doc.getElementById("connection-trace-list");
      els.meta = doc.getElementById("connection-trace-meta");
      els.copy = doc.getElementById("btn-copy-trace");
      if (els.copy && els.copy.dataset.traceBound !== "1") {
        els.copy.dataset.traceBound = "1";
        els.copy.addEventListener("click", function (event) {
          event.preventDefault();
          event.stopPropagation();
          copyToClipboard(win ? win.__KAVLUD_COPY_TRACE__ : undefined);
        });
      }
      render();
    }

    function metaLine() {
      const parts = [];
      if (present(context.agentVersion)) parts.push("version " + context.agentVersion);
      const role = formatRole(context.role);
      if (role !== "") parts.push(role);
      if (present(context.sessionId)) parts.push("id " + String(context.sessionId).slice(0, 8) + "\u2026");
      return parts.length ? parts.join(" \u00b7 ") : "-";
    }

    function render() {
      if (!els.panel || !els.list) return;
      const empty = entries.length === 0 && !present(context.sessionId);
      els.panel.classList.toggle("hidden", empty);
      if (els.meta) els.meta.textContent = metaLine();
      const ownerDoc = els.list.ownerDocument;
      while (els.list.firstChild) els.list.removeChild(els.list.firstChild);
      entries.forEach(function (entry) {
        const item = ownerDoc.createElement("li");
        item.className = "connection-trace-item " + statusClass(entry.status);
        const time = ownerDoc.createElement("span");
        time.className = "connection-trace-time";
        time.textContent = entry.at + " " + formatElapsed(entry.elapsed);
        const step = ownerDoc.createElement("span");
        step.className = "connection-trace-step";
        step.textContent = stepLabel(entry.step);
        const detail = ownerDoc.createElement("span");
        detail.className = "connection-trace-detail";
        detail.textContent = formatDetail(entry.detail);
        item.appendChild(time);
        item.appendChild(step);
        item.appendChild(detail);
        els.list.appendChild(item);
      });
      els.list.scrollTop = els.list.scrollHeight;
    }

    function log(step, status, detail) {
      const at = now();
      const entry = {
        step: String(step),
        status: status === undefined || status === null ? "info" : String(status),
        detail: cleanDiagnosticText(detail === undefined ? "" : detail),
        at: new Date(at).toISOString().slice(11, 23),
        elapsed: context.startedAt === null ? 0 : Math.max(0, at - context.startedAt),
      };
      entries.push(entry);
      if (entries.length > MAX_ENTRIES) entries.splice(0, entries.length - MAX_ENTRIES);
      render();
    }

    function reset(meta) {
      const m = isObject(meta) ? meta : {};
      context = emptyContext();
      context.startedAt = now();
      CONTEXT_FIELDS.forEach(function (field) {
        context[field] = m[field] === undefined ? null : m[field];
      });
      entries = [];
      firstFrameNoted = false;
      render();
      if (present(m.sessionId)) {
        log("session_start", "ok", present(m.status) ? m.sessionId + " (" + m.status + ")" : m.sessionId);
        if (present(m.relayHost)) {
          const port = present(m.relayPort) ? m.relayPort : "?";
          const slot = present(m.relaySessionId) ? m.relaySessionId : "?";
          log("relay_tcp", "info", m.relayHost + ":" + port + " slot " + slot);
        }
      }
    }

    function clear() {
      context = emptyContext();
      entries = [];
      firstFrameNoted = false;
      if (els.panel) els.panel.classList.add("hidden");
      render();
    }

    function noteFirstFrame(source) {
      if (firstFrameNoted) return;
      firstFrameNoted = true;
      log("first_frame", "ok", source === undefined ? "" : source);
    }

    function hasFirstFrame() {
      return firstFrameNoted;
    }

    function firstOk(step) {
      for (let i = 0; i < entries.length; i++) {
        if (entries[i].step === step && entries[i].status === "ok") return entries[i];
      }
      return null;
    }

    function getMilestones() {
      const crypto = firstOk("session_crypto");
      const frame = firstOk("first_frame");
      const active = firstOk("session_active");
      return {
        session_id: context.sessionId,
        role: context.role,
        relay_host: context.relayHost,
        relay_port: context.relayPort,
        agent_version: context.agentVersion,
        build_id: context.buildId,
        session_started_elapsed_ms: context.startedAt === null ? null : now() - context.startedAt,
        crypto_ready_ms: crypto ? crypto.elapsed : null,
        first_frame_ms: frame ? frame.elapsed : null,
        sas_verified: firstOk("session_sas") !== null,
        connection_mode: active && active.detail !== "" ? active.detail : null,
      };
    }

    function getReportPayload(sessionId) {
      if (present(sessionId) && present(context.sessionId) && String(sessionId) !== String(context.sessionId)) {
        return { context: { sessionId: sessionId }, entries: [] };
      }
      return {
        context: Object.assign({}, context),
        entries: entries.map(function (entry) {
          return Object.assign({}, entry);
        }),
      };
    }

    function formatTraceText() {
      const lines = ["Kavlud connection log"];
      if (present(context.agentVersion)) lines.push("version: " + context.agentVersion);
      if (present(context.sessionId)) lines.push("session: " + context.sessionId);
      if (present(context.role)) lines.push("role: " + formatRole(context.role));
      if (present(context.buildId)) lines.push("build: " + context.buildId);
      lines.push(new Array(41).join("-"));
      entries.forEach(function (entry) {
        let line = entry.at + " " + formatElapsed(entry.elapsed) + "  [" + entry.status + "] " + stepLabel(entry.step);
        const detail = formatDetail(entry.detail);
        if (detail !== "") line += ": " + detail;
        lines.push(line);
      });
      return lines.join("\n") + "\n";
    }

    function showFeedback(word) {
      const button = els.copy;
      if (!button) return;
      if (feedbackTimer !== null) {
        clearTimer(feedbackTimer);
      } else {
        feedbackRestore = button.textContent;
      }
      button.textContent = word;
      feedbackTimer = setTimer(function () {
        feedbackTimer = null;
        button.textContent = feedbackRestore;
      }, COPY_FEEDBACK_MS);
    }

    // The last resort: a read-only text area off screen, selected and copied
    // with the document's copy command.
    function fallbackCopy(text) {
      if (!doc || !doc.body) return false;
      const area = doc.createElement("textarea");
      area.value = text;
      area.setAttribute("readonly", "");
      area.style.position = "fixed";
      area.style.left = "-9999px";
      area.style.top = "0";
      doc.body.appendChild(area);
      let ok = false;
      try {
        area.select();
        ok = typeof doc.execCommand === "function" && doc.execCommand("copy") === true;
      } catch (_) {
        ok = false;
      }
      doc.body.removeChild(area);
      return ok;
    }

    function copyToClipboard(copyFn) {
      const text = formatTraceText();
      return Clipboard.writeText(win, text, copyFn)
        .then(
          function () {
            return true;
          },
          function () {
            return fallbackCopy(text);
          }
        )
        .then(function (ok) {
          showFeedback(ok ? "Copied" : "Error");
          return ok;
        });
    }

    return {
      init: init,
      reset: reset,
      clear: clear,
      log: log,
      noteFirstFrame: noteFirstFrame,
      hasFirstFrame: hasFirstFrame,
      getMilestones: getMilestones,
      getReportPayload: getReportPayload,
      formatTraceText: formatTraceText,
      copyToClipboard: copyToClipboard,
      formatRole: formatRole,
      formatSignalingDiagnostic: formatSignalingDiagnostic,
    };
  }

  const exported = {
    MAX_ENTRIES: MAX_ENTRIES,
    STEP_LABELS: STEP_LABELS,
    cleanDiagnosticText: cleanDiagnosticText,
    formatElapsed: formatElapsed,
    formatRole: formatRole,
    formatSignalingDiagnostic: formatSignalingDiagnostic,
    createConnectionTrace: createConnectionTrace,
  };

  Module.publish(typeof module === "object" ? module : null, exported, function (win) {
    const trace = createConnectionTrace({ window: win, document: win.document });
    win.KavludConnectionTrace = trace;
    Module.whenParsed(win.document, trace.init);
  });
})();
