// Main window: incoming session requests and the host sessions they become.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { errorText, formatComputerLabel, idText, isObject, pick, present, textOf } = common;

  function install(ctx) {
    const { L, S } = ctx;
    const request = ctx.views.incoming;

    function showIncomingAcceptError(message) {
      request.setAcceptError(textOf(message));
    }

    function clearIncomingAcceptError() {
      request.setAcceptError(null);
    }

    function incomingPromptShown() {
      return S.pendingIncomingId !== null && request.isOpen();
    }

    function handleIncomingSessionEvent(event) {
      const payload = isObject(event) && "payload" in event ? event.payload : event;
      const p = isObject(payload) ? payload : {};
      const sid = idText(pick(p, "session_id", "sessionId"));
      if (sid === null) return;
      const prompt = ctx.isPendingIncomingPrompt(p);
      if (!prompt && (sid === ctx.activeSessionId() || sid === S.acceptedIncomingSessionId)) {
        ctx.quietly(ctx.answerSessionRequest(sid));
        return;
      }
      if (sid === S.acceptedIncomingSessionId) return;
      if (ctx.shouldIgnoreIncomingOverlay(sid)) return;
      if (!prompt) return;
      S.pendingIncomingId = sid;
      clearIncomingAcceptError();
      const code = pick(p, "pairing_code", "pairingCode");
      ctx.renderIncomingPairingCode(present(code) ? code : S.state ? S.state.pairing_code : null, { unattended: p.unattended === true });
      request.setTitle("Incoming connection: " + formatComputerLabel(p.initiator));
      ctx.setIncomingOverlayVisible(true);
      ctx.quietly(ctx.raiseMainWindowForIncoming());
    }

    async function acceptIncomingSession() {
      if (!incomingPromptShown()) return;
      const sid = S.pendingIncomingId;
      clearIncomingAcceptError();
      request.setAcceptEnabled(false);
      // Recorded before the call, so that a signaling request racing it
      // completes the handshake instead of opening the prompt again.
      S.acceptedIncomingSessionId = sid;
      try {
        await ctx.invokeTimed("accept_pending_session", { sessionId: sid }, L.ACCEPT_TIMEOUT_MS);
        ctx.setIncomingOverlayVisible(false);
        if (S.pendingIncomingId === sid) S.pendingIncomingId = null;
      } catch (err) {
        ctx.traceLog("incoming_accept", "fail", errorText(err));
        if (S.acceptedIncomingSessionId === sid) S.acceptedIncomingSessionId = null;
        showIncomingAcceptError(ctx.formatPasswordConnectError(err));
      } finally {
        request.setAcceptEnabled(true);
      }
    }

    function declineIncomingSession() {
      if (!incomingPromptShown()) return;
      const sid = S.pendingIncomingId;
      ctx.quietly(ctx.invokeTimed("respond_session", { sessionId: sid, accept: false }));
      ctx.setIncomingOverlayVisible(false);
      ctx.resetIncomingSessionState();
    }

    function handleIncomingSessionClearedEvent(event) {
      const payload = isObject(event) && "payload" in event ? event.payload : event;
      const sid = isObject(payload) ? idText(pick(payload, "session_id", "sessionId")) : null;
      if (sid !== null && S.pendingIncomingId !== null && S.pendingIncomingId !== sid && incomingPromptShown()) return;
      ctx.setIncomingOverlayVisible(false);
      S.pendingIncomingId = null;
    }

    async function handleTargetSessionReadyEvent(event) {
      const payload = isObject(event) && "payload" in event ? event.payload : event;
      const p = isObject(payload) ? payload : {};
      const session = isObject(p.session) ? p.session : null;
      const sid = ctx.sessionIdOf(session);
      if (sid === null) return;
      S.acceptedIncomingSessionId = sid;
      const existing = S.hostSessionManagers.get(sid);
      if (existing && !existing.stopped) {
        ctx.setIncomingOverlayVisible(false);
        ctx.upsertHostViewer(session);
        S.activeSession = session;
        S.sessionManager = existing;
        ctx.quietly(ctx.answerSessionRequest(sid));
        return;
      }
      if (S.targetSessionReadyInFlight === sid) return;
      S.targetSessionReadyInFlight = sid;
      try {
        ctx.pauseSignalingDrain(sid);
        ctx.setIncomingOverlayVisible(false);
        if (S.pendingIncomingId === sid) S.pendingIncomingId = null;
        ctx.showSession(session, { role: present(p.role) ? p.role : "target", deferPresentation: true });
        const manager = ctx.ensureHostSessionManager(session);
        if (!manager) {
          ctx.drainSignalingBuffer(sid);
          return;
        }
        S.sessionManager = manager;
        try {
          await manager.prepareTarget(session);
        } catch (err) {
          ctx.traceLog("session_accept", "fail", errorText(err));
        }
        ctx.quietly(ctx.answerSessionRequest(sid));
        ctx.drainSignalingBuffer(sid);
        ctx.quietly(ctx.presentSessionUi(S.sessionLayoutRole || "target"));
      } finally {
        if (S.targetSessionReadyInFlight === sid) S.targetSessionReadyInFlight = null;
      }
    }

    function handleBrokeredHostSessionEvent(event) {
      const payload = isObject(event) && "payload" in event ? event.payload : event;
      const p = isObject(payload) ? payload : {};
      const session = isObject(p.session) ? p.session : null;
      const sid = ctx.sessionIdOf(session);
      if (sid === null) return;
      // The back end repeats this event for every open host session: a
      // prompt of another requester stays on screen.
      const otherPrompt = incomingPromptShown() && S.pendingIncomingId !== sid;
      if (!otherPrompt) {
        ctx.setIncomingOverlayVisible(false);
        if (S.pendingIncomingId === sid) S.pendingIncomingId = null;
      }
      const previous = S.hostViewers.get(sid);
      const merged = Object.assign({}, previous ? previous.session : {}, session, { id: sid });
      const own = S.hostSessionManagers.get(sid);
      if (own && !own.stopped) return;
      const currentId = ctx.activeSessionId();
      if (currentId === null || currentId === sid) {
        if (currentId === null || !ctx.isSessionPanelVisible()) {
          ctx.showSession(merged, { role: present(p.role) ? p.role : "target" });
          if (otherPrompt) ctx.setIncomingOverlayVisible(true);
        } else {
          S.activeSession = merged;
          ctx.renderSessionStatus(present(merged.status) ? merged.status : "active");
          ctx.renderSessionMeta(merged);
        }
      }
      ctx.upsertHostViewer(merged, { brokered: true });
      if (ctx.activeSessionId() === sid) ctx.finishSessionConnectionWatch();
      ctx.updateSessionHostView();
      const code = pick(p, "session_sas", "sessionSas");
      if (present(code)) ctx.showSessionSasForSession(code, { role: "target", session: merged });
    }

    Object.assign(ctx, { handleIncomingSessionEvent, acceptIncomingSession, declineIncomingSession,
      handleIncomingSessionClearedEvent, handleTargetSessionReadyEvent, handleBrokeredHostSessionEvent });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["incoming"] = part;
  });
})();
