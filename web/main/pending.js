// Main window: the poll of a pending outgoing session and the completion of a connect.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { BUSY_CONNECT_ERROR, GENERIC_ERROR, autoJoinRetryDelay, errorText, idText, isInitiatorSessionReady,
    isMobileHostPeer, isObject, isTerminalStatus, present, terminalConnectNoticeMessage, textOf } = common;

  function install(ctx) {
    const { L, clock, S } = ctx;

    function stopPendingSessionPoll(expectedGeneration) {
      if (expectedGeneration !== undefined && expectedGeneration !== null && expectedGeneration !== S.pendingSessionPollGeneration) return false;
      S.pendingSessionPollGeneration += 1;
      if (S.pendingSessionPollTimer !== null) {
        clock.clearInterval(S.pendingSessionPollTimer);
        S.pendingSessionPollTimer = null;
      }
      return true;
    }

    function startPendingSessionPoll(sessionId, waitToken, options) {
      const opts = options || {};
      stopPendingSessionPoll();
      const poll = {
        sessionId: idText(sessionId),
        waitToken,
        generation: S.pendingSessionPollGeneration,
        inFlight: false,
        autoJoin: opts.autoJoin !== false,
        failures: 0,
        firstFailureAt: 0,
        nextAttemptAt: 0,
        peer: isObject(opts.peer) ? opts.peer : null,
      };
      const tick = () => ctx.quietly(pendingSessionPollTick(poll));
      S.pendingSessionPollTimer = clock.setInterval(tick, L.PENDING_POLL_MS);
      tick();
      return poll.generation;
    }

    function pollConditionsHold(poll) {
      return poll.generation === S.pendingSessionPollGeneration && poll.waitToken === S.connectWaitToken && S.pendingSessionId === poll.sessionId;
    }

    async function pendingSessionPollTick(poll) {
      if (!pollConditionsHold(poll)) {
        stopPendingSessionPoll(poll.generation);
        return;
      }
      if (poll.inFlight) return;
      poll.inFlight = true;
      try {
        await pendingSessionPollStep(poll);
      } finally {
        poll.inFlight = false;
      }
    }

    function leavePendingRequest(answer) {
      S.pendingConnectId = null;
      S.pendingSessionId = null;
      ctx.updateInitiatorOutgoingLayout();
      ctx.restoreLastConnectTargetInput();
      ctx.showConnectNotice(terminalConnectNoticeMessage(answer));
    }

    async function pendingSessionPollStep(poll) {
      let answer;
      try {
        answer = await ctx.invokeTimed("get_connect_status", { sessionId: poll.sessionId }, L.PENDING_STATUS_TIMEOUT_MS);
      } catch (_) {
        return;
      }
      if (!pollConditionsHold(poll) || !isObject(answer)) return;
      if (isObject(answer.target)) poll.peer = answer.target;
      const terminal = isTerminalStatus(answer.status);
      // A running completion owns the outcome; the poll only watches for a
      // decline meanwhile.
      if (S.initiatorConnectInProgress || S.passwordSubmitInFlight) {
        if (terminal) {
          stopPendingSessionPoll(poll.generation);
          S.connectWaitToken += 1;
          ctx.closeAllConnectOverlays();
          leavePendingRequest(answer);
        }
        return;
      }
      if (poll.autoJoin && isInitiatorSessionReady(answer) && clock.now() >= poll.nextAttemptAt) {
        await autoJoin(poll);
        return;
      }
      if (terminal) {
        stopPendingSessionPoll(poll.generation);
        ctx.closePasswordOverlay();
        ctx.hideConnectingOverlay();
        leavePendingRequest(answer);
      }
    }

    async function autoJoin(poll) {
      const target = S.pendingConnectId;
      if (!target) return;
      ctx.closePasswordOverlay();
      ctx.openConnectingOverlay(target, poll.peer);
      S.pendingConnectId = target;
      S.pendingSessionId = poll.sessionId;
      ctx.updateInitiatorOutgoingLayout();
      try {
        await completeInitiatorConnect({
          sessionId: poll.sessionId,
          targetId: target,
          allowWithoutPassword: true,
          waitToken: poll.waitToken,
          pollGeneration: poll.generation,
        });
      } catch (err) {
        if (!pollConditionsHold(poll)) return;
        if (isConnectBusyError(err) || S.passwordSubmitInFlight || S.initiatorConnectInProgress) return;
        S.pendingConnectId = target;
        S.pendingSessionId = poll.sessionId;
        ctx.updateInitiatorOutgoingLayout();
        poll.failures += 1;
        if (!poll.firstFailureAt) poll.firstFailureAt = clock.now();
        if (clock.now() - poll.firstFailureAt <= L.ACCEPTED_AUTO_JOIN_RETRY_MS) {
          poll.nextAttemptAt = clock.now() + autoJoinRetryDelay(poll.failures, L);
          ctx.views.connecting.setMessage("Retrying connection... attempt " + (poll.failures + 1));
          return;
        }
        poll.autoJoin = false;
        if (isMobileHostPeer(poll.peer)) {
          await ctx.cancelPendingConnect();
          ctx.showConnectNotice(err);
        } else {
          ctx.hideConnectingOverlay();
          const opened = await ctx.openPasswordOverlay(target, null, { sessionId: poll.sessionId, waitToken: poll.waitToken });
          if (opened) ctx.showPasswordError(err);
        }
      }
    }

    function isConnectBusyError(err) {
      return errorText(err).includes("A connection is already in progress");
    }

    async function completeInitiatorConnect(options) {
      const o = Object.assign({ remotePassword: null, allowWithoutPassword: false, waitToken: S.connectWaitToken, pollGeneration: null }, options || {});
      const sid = idText(o.sessionId);
      if (sid === null || !present(o.targetId)) throw new Error("Connection details are unavailable.");
      const replaced = () =>
        o.waitToken !== S.connectWaitToken ||
        S.pendingSessionId !== sid ||
        (o.pollGeneration !== null && o.pollGeneration !== undefined && o.pollGeneration !== S.pendingSessionPollGeneration);
      if (replaced()) throw new Error("Connection canceled.");
      if (S.initiatorConnectInProgress) throw new Error(BUSY_CONNECT_ERROR);
      const password = textOf(o.remotePassword).trim();
      if (!o.allowWithoutPassword && !password) throw new Error("Enter a password.");
      const owner = { sessionId: sid, waitToken: o.waitToken };
      S.initiatorConnectAttempt = owner;
      S.initiatorConnectInProgress = true;
      try {
        ctx.pauseSignalingDrain(sid);
        ctx.traceLog("password_auth", "pending", "session " + sid);
        const answer = await ctx.invokeTimed("connect_to_device", { sessionId: sid, remotePassword: password || null }, L.CONNECT_DEVICE_TIMEOUT_MS);
        ctx.traceLog("password_auth", "ok", "session " + sid);
        if (replaced()) {
          // The join cannot be cancelled once started; end what it joined.
          ctx.quietly(ctx.invokeTimed("end_active_session", { sendHangup: true, sessionId: sid }, L.END_SESSION_TIMEOUT_MS));
          ctx.discardSignalingForSession(sid);
          throw new Error("Connection canceled.");
        }
        ctx.closeAllConnectOverlays();
        stopPendingSessionPoll(o.pollGeneration);
        S.pendingConnectId = null;
        S.pendingSessionId = null;
        ctx.updateInitiatorOutgoingLayout();
        let session = isObject(answer) && isObject(answer.session) ? answer.session : isObject(answer) && present(answer.id) ? answer : null;
        if (!session || ctx.sessionIdOf(session) === null) session = Object.assign({}, session || {}, { id: sid });
        const manager = ctx.ensureInitiatorSessionManager(session);
        if (!manager) throw new Error(GENERIC_ERROR);
        S.sessionManager = manager;
        ctx.showSession(session, { role: "initiator", deferPresentation: true });
        try {
          await manager.startInitiator(session);
          ctx.drainSignalingBuffer(sid);
          if (ctx.sessionIdOf(session) !== sid) ctx.drainSignalingBuffer(ctx.sessionIdOf(session));
          ctx.quietly(ctx.presentSessionUi("initiator"));
        } catch (err) {
          await ctx.tearDownInitiatorSession(ctx.sessionIdOf(session), { notifyHangup: true, closeRemoteView: true, errorMessage: errorText(err) });
        }
      } finally {
        if (S.initiatorConnectAttempt === owner) {
          S.initiatorConnectAttempt = null;
          S.initiatorConnectInProgress = false;
        }
      }
    }

    Object.assign(ctx, { stopPendingSessionPoll, startPendingSessionPoll, isConnectBusyError, completeInitiatorConnect });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["pending"] = part;
  });
})();
