// Main window: the local device's role in a session, status texts, user messages and diagnostics.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { CODE_SHOWN_SUPERSEDES, GENERIC_CONNECT_ERROR, errorText, formatUserError, idText, isObject, pick, present,
    textOf, translateStatus } = common;

  function install(ctx) {
    const { win, S } = ctx;
    const panel = ctx.views.sessionStatus;
    const notice = ctx.views.connectNotice;

    function localDeviceId() {
      const device = S.state && S.state.device;
      if (isObject(device) && present(device.id)) return String(device.id);
      const boot = win.__KAVLUD_BOOT__;
      if (isObject(boot) && isObject(boot.device) && present(boot.device.id)) return String(boot.device.id);
      return null;
    }

    function isLocalInitiatorSession() {
      if (S.sessionManager && S.sessionManager.role === "initiator") return true;
      const device = S.state && S.state.device;
      const ownId = isObject(device) && present(device.id) ? String(device.id) : null;
      return ownId !== null && isObject(S.activeSession) && textOf(S.activeSession.initiator_device_id) === ownId;
    }

    function sessionRoleForLocalDevice(session) {
      const ownId = localDeviceId();
      if (!isObject(session) || ownId === null) return null;
      if (textOf(pick(session, "target_device_id", "targetDeviceId")) === ownId) return "target";
      if (textOf(pick(session, "initiator_device_id", "initiatorDeviceId")) === ownId) return "initiator";
      return null;
    }

    function resolveSessionRole(explicitRole) {
      if (present(explicitRole)) return explicitRole;
      if (present(S.sessionLayoutRole)) return S.sessionLayoutRole;
      if (S.sessionManager && present(S.sessionManager.role)) return S.sessionManager.role;
      return sessionRoleForLocalDevice(S.activeSession);
    }

    // ---- Status texts, user messages and diagnostics ----

    function renderSessionStatus(status) {
      S.sessionStatusShown = status;
      let displayed = textOf(status);
      const manager = S.sessionManager;
      if ((displayed === "active" || displayed === "connected") && ctx.isViewerManager(manager) && !ctx.remoteWindowActive() && !manager.connectedNotified) {
        displayed = "connecting";
      }
      // While the security code is on screen both users compare it: the
      // keys are agreed, and a word of the way there (a status the service
      // or a message reported before) would contradict the code beside it.
      if (S.sessionSasVisible && CODE_SHOWN_SUPERSEDES.includes(translateStatus(displayed))) displayed = "session_keys_ack";
      panel.setStatus(translateStatus(displayed));
    }

    function setSessionDiagnosticsOpen(open) {
      panel.setDiagnosticsOpen(Boolean(open));
    }

    function toggleSessionDiagnostics() {
      setSessionDiagnosticsOpen(!panel.diagnosticsOpen());
    }

    function renderSessionMeta() {
      panel.setPeerMessage(null);
    }

    function resolveRemotePeer(session) {
      if (!isObject(session)) return null;
      const ownId = S.state && isObject(S.state.device) && present(S.state.device.id) ? String(S.state.device.id) : null;
      if (ownId !== null) {
        if (textOf(session.initiator_device_id) === ownId) return isObject(session.target) ? session.target : null;
        if (textOf(session.target_device_id) === ownId) return isObject(session.initiator) ? session.initiator : null;
      }
      const role = S.sessionManager ? S.sessionManager.role : null;
      if (role === "initiator") return isObject(session.target) ? session.target : null;
      if (role === "target") return isObject(session.initiator) ? session.initiator : null;
      if (isObject(session.target)) return session.target;
      if (isObject(session.initiator)) return session.initiator;
      return null;
    }

    function userError(err) {
      return formatUserError(err, ctx.i18n(), ctx.warn);
    }

    function formatPasswordConnectError(err) {
      return errorText(err).trim() ? userError(err) : userError(GENERIC_CONNECT_ERROR);
    }

    function showConnectNotice(message) {
      notice.show(userError(message));
    }

    function clearConnectNotice() {
      notice.clear();
    }

    function queueHomeNotice(message) {
      S.pendingHomeNotice = userError(message);
    }

    function flushHomeNotice() {
      if (S.pendingHomeNotice === null) return;
      const notice = S.pendingHomeNotice;
      S.pendingHomeNotice = null;
      showConnectNotice(notice);
    }

    function showSessionError(message) {
      const text = userError(message);
      if (text.includes("Relay closed the connection")) return;
      panel.setPeerMessage(text);
      showConnectNotice(text);
    }

    function traceLog(step, status, detail) {
      const t = ctx.trace();
      if (!t || typeof t.log !== "function") return;
      try {
        t.log(step, status === undefined ? "info" : status, detail === undefined ? "" : detail);
      } catch (_) {
        // The trace is a diagnostic; it never breaks a flow.
      }
    }

    function traceResetFromSession(session, role) {
      const t = ctx.trace();
      if (t && typeof t.reset === "function") {
        const s = isObject(session) ? session : {};
        const fallback = isObject(s.relay_fallback) ? s.relay_fallback : isObject(s.relayFallback) ? s.relayFallback : null;
        const relay = isObject(s.relay) ? s.relay : null;
        const firstOf = (...values) => {
          for (const v of values) if (present(v)) return v;
          return null;
        };
        const f = fallback || {};
        const r = relay || {};
        try {
          t.reset({
            sessionId: idText(s.id),
            role: present(role) ? role : null,
            status: present(s.status) ? s.status : null,
            relayHost: firstOf(f.relay_tcp_host, f.tcp_host, r.tcp_host),
            relayPort: firstOf(f.relay_tcp_port, f.tcp_port, r.tcp_port),
            relaySessionId: firstOf(f.relay_session_id, f.session_id, r.session_id),
            agentVersion: S.state ? S.state.agent_version : null,
            buildId: S.state ? S.state.agent_build_id : null,
          });
        } catch (_) {
          // Diagnostics only.
        }
      }
      const m = ctx.metrics();
      if (m && typeof m.stop === "function") {
        try {
          m.stop();
        } catch (_) {
          // Diagnostics only.
        }
      }
    }

    // One report per session, opt-in, best effort; never fails.
    function submitSessionDebugReport(sessionId) {
      const sid = idText(sessionId);
      if (sid === null || !S.state || S.state.debug_report_sharing_enabled !== true) return Promise.resolve();
      if (S.debugReportSubmissions.has(sid)) return S.debugReportSubmissions.get(sid);
      const submission = (async () => {
        const t = ctx.trace();
        const m = ctx.metrics();
        let protocol = { context: { sessionId: sid }, entries: [] };
        if (t && typeof t.getReportPayload === "function") protocol = t.getReportPayload(sid);
        let metricsPayload = m && typeof m.getLastSnapshot === "function" ? m.getLastSnapshot(sid) : null;
        if (!metricsPayload) {
          try {
            const runtime = await ctx.invokeTimed("get_session_metrics", { sessionId: sid });
            const connect = t && typeof t.getMilestones === "function" ? t.getMilestones() : null;
            metricsPayload = m && typeof m.buildExportPayload === "function" ? m.buildExportPayload(runtime, connect) : { runtime, connect };
          } catch (_) {
            metricsPayload = { runtime: null, connect: null };
          }
        }
        await ctx.invokeTimed("submit_session_debug_report", { sessionId: sid, protocol, metrics: metricsPayload });
      })().catch(() => {
        S.debugReportSubmissions.delete(sid);
      });
      S.debugReportSubmissions.set(sid, submission);
      return submission;
    }

    Object.assign(ctx, { localDeviceId, isLocalInitiatorSession, sessionRoleForLocalDevice, resolveSessionRole,
      renderSessionStatus, setSessionDiagnosticsOpen, toggleSessionDiagnostics, renderSessionMeta, resolveRemotePeer,
      userError, formatPasswordConnectError, showConnectNotice, clearConnectNotice, queueHomeNotice, flushHomeNotice,
      showSessionError, traceLog, traceResetFromSession, submitSessionDebugReport });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["status"] = part;
  });
})();
