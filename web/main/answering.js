// Main window: answers an incoming session request and prepares its host manager.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { PAIRING_EMPTY, errorText, formatPairingCode, idText, pick, textOf } = common;

  function install(ctx) {
    const { L, S } = ctx;
    const request = ctx.views.incoming;

    function renderIncomingPairingCode(code, options) {
      const unattended = Boolean(options && options.unattended);
      const shown = formatPairingCode(code);
      request.setPairingCode(
        shown,
        shown === PAIRING_EMPTY,
        "One-time password",
        unattended
          ? 'Click "Accept", share your one-time password, or wait for the remote computer to enter the unattended password.'
          : 'Share the password with the other person or click "Accept".'
      );
    }

    function resetIncomingSessionState() {
      S.pendingIncomingId = null;
      S.acceptedIncomingSessionId = null;
      S.answeredSessionRequestId = null;
      S.targetSessionReadyInFlight = null;
    }

    function shouldIgnoreIncomingOverlay(sessionId) {
      const sid = idText(sessionId);
      if (sid === null) return true;
      if (sid === S.acceptedIncomingSessionId || sid === S.targetSessionReadyInFlight) return true;
      if (S.hostSessionManagers.has(sid) || S.hostViewers.has(sid)) return true;
      if (S.pendingIncomingId !== null && request.isOpen()) return true;
      return false;
    }

    function isPendingIncomingPrompt(payload) {
      return textOf(pick(payload, "pairing_code", "pairingCode")).trim() !== "";
    }

    // The host side's manager for an answered request: the session's own
    // host manager, else the current one unless that one belongs to another
    // registered session (which must never be re-prepared for this one).
    function hostManagerForAnswer(session) {
      const sid = ctx.sessionIdOf(session);
      const own = sid !== null ? S.hostSessionManagers.get(sid) : null;
      if (own && !own.stopped) return own;
      const current = S.sessionManager;
      const currentSid = ctx.managerSessionId(current);
      const registeredElsewhere = current && !current.stopped && currentSid !== null && currentSid !== sid && (S.hostSessionManagers.get(currentSid) === current || S.initiatorSessionManagers.get(currentSid) === current);
      if (registeredElsewhere) {
        const created = ctx.ensureHostSessionManager(session);
        if (created) S.sessionManager = created;
        return created;
      }
      return ctx.ensureSessionManager();
    }

    async function answerSessionRequest(sessionId) {
      const sid = idText(sessionId);
      if (sid === null) return;
      try {
        await ctx.invokeTimed("respond_session", { sessionId: sid, accept: true });
        S.answeredSessionRequestId = sid;
      } catch (err) {
        ctx.traceLog("session_accept", "fail", errorText(err));
        return;
      }
      for (let i = 0; i < L.ANSWER_ACTIVE_WAIT_STEPS && ctx.activeSessionId() !== sid; i++) await ctx.sleep(L.ANSWER_ACTIVE_WAIT_MS);
      if (ctx.activeSessionId() !== sid) return;
      const entry = S.hostViewers.get(sid);
      if (entry && entry.brokered) {
        ctx.finishSessionConnectionWatch();
        return;
      }
      if (!ctx.isSessionPanelVisible()) ctx.showSession(S.activeSession, { role: "target" });
      const manager = hostManagerForAnswer(S.activeSession);
      if (!manager) return;
      if (ctx.managerSessionId(manager) !== sid || manager.role !== "target") {
        ctx.pauseSignalingDrain(sid);
        try {
          await manager.prepareTarget(S.activeSession);
        } catch (err) {
          ctx.traceLog("session_accept", "fail", errorText(err));
        }
        ctx.drainSignalingBuffer(sid);
      }
    }

    Object.assign(ctx, { renderIncomingPairingCode, resetIncomingSessionState, shouldIgnoreIncomingOverlay,
      isPendingIncomingPrompt, answerSessionRequest });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["answering"] = part;
  });
})();
