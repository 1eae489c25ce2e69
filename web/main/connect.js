// Main window: the outgoing connection request, its overlays and the password prompt.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { TARGET_OFFLINE_MESSAGE, digitsOf, errorText, formatComputerLabel, idText, isMobileHostPeer, isObject,
    isTerminalStatus, pick, sessionReadyToJoin } = common;

  function install(ctx) {
    const { L, clock, S } = ctx;
    const prompt = ctx.views.passwordPrompt;
    const connecting = ctx.views.connecting;

    function remoteWindowHasLiveSessions() {
      const tabs = Number(ctx.remoteWindowCall("tabCount"));
      return (Number.isFinite(tabs) && tabs > 0) || ctx.remoteWindowOpen();
    }

    function hasInitiatorConnectionToTarget(targetId) {
      const digits = digitsOf(targetId);
      for (const manager of S.initiatorSessionManagers.values()) {
        if (manager.stopped || !isObject(manager.session)) continue;
        const peer = manager.session.target;
        if (isObject(peer) && digitsOf(pick(peer, "kavlud_id", "kavludId")) === digits) return true;
      }
      return false;
    }

    function updatePasswordConfirm() {
      prompt.setConfirmEnabledFromInput((typed) => typed.trim().length >= 4);
    }

    function showPasswordError(message) {
      const text = errorText(message);
      ctx.traceLog("initiator_join", "fail", text || "unknown error");
      prompt.setError(ctx.formatPasswordConnectError(text));
    }

    function clearPasswordError() {
      prompt.setError(null);
    }

    function closePasswordOverlay() {
      prompt.setOpen(false);
      prompt.setPassword("");
      prompt.setConfirmEnabled(true);
      clearPasswordError();
    }

    async function openPasswordOverlay(targetId, peer, options) {
      const o = options || {};
      if (!remoteWindowHasLiveSessions()) await ctx.ensureRemoteViewClosed();
      else ctx.quietly(ctx.focusAppWindow());
      if (o.waitToken !== undefined && o.waitToken !== null && o.waitToken !== S.connectWaitToken) return false;
      if (o.sessionId !== undefined && o.sessionId !== null && o.sessionId !== S.pendingSessionId) return false;
      const digits = digitsOf(targetId);
      S.pendingConnectId = digits;
      prompt.resetPasswordField();
      prompt.setTexts(
        "Password: " + formatComputerLabel(isObject(peer) ? peer : { kavlud_id: digits }),
        "Accept the request on the remote computer or enter its password."
      );
      clearPasswordError();
      updatePasswordConfirm();
      ctx.clearConnectTargetInput();
      ctx.closeRecentsPopover();
      prompt.setOpen(true);
      prompt.focusPassword();
      return true;
    }

    function openConnectingOverlay(targetId, peer) {
      const digits = digitsOf(targetId);
      if (digits) S.pendingConnectId = digits;
      const mobile = isMobileHostPeer(peer);
      connecting.setTexts("Connecting", mobile ? null : "Waiting for the remote computer...");
      connecting.showCode(false);
      ctx.closeRecentsPopover();
      connecting.setOpen(true);
    }

    function hideConnectingOverlay() {
      connecting.setOpen(false);
      connecting.showCode(false);
    }

    function closeConnectingOverlay(options) {
      if (!options || options.invalidateWait !== false) S.connectWaitToken += 1;
      hideConnectingOverlay();
    }

    function closeAllConnectOverlays() {
      closePasswordOverlay();
      hideConnectingOverlay();
      ctx.closeRecentsPopover();
      ctx.setIncomingOverlayVisible(false);
      ctx.views.overlays.hideAll();
    }

    // Ends a request that nobody waits for any more.
    function abandonPendingSession(sessionId) {
      const sid = idText(sessionId);
      if (sid === null) return;
      ctx.discardSignalingForSession(sid);
      ctx.quietly(ctx.invokeTimed("cancel_connect_request", { sessionId: sid }));
    }

    async function initiateConnectToTarget(targetId) {
      ctx.clearConnectNotice();
      const digits = digitsOf(targetId).slice(0, 9);
      if (digits.length < 9) return;
      try {
        if (hasInitiatorConnectionToTarget(digits)) {
          ctx.showConnectNotice("There is already an active connection to this Kavlud ID.");
          return;
        }
        if (S.pendingConnectId === digits) {
          ctx.showConnectNotice("A connection to this Kavlud ID is already in progress.");
          return;
        }
        const windowStays = !S.initiatorRemoteDesktopClosing && remoteWindowHasLiveSessions();
        const superseded = S.pendingSessionId;
        ctx.stopPendingSessionPoll();
        S.pendingConnectId = null;
        S.pendingSessionId = null;
        abandonPendingSession(superseded);
        if (windowStays) ctx.quietly(ctx.focusAppWindow());
        S.initiatorConnectAttempt = null;
        S.initiatorConnectInProgress = false;
        S.passwordSubmitAttempt = null;
        S.passwordSubmitInFlight = false;
        ctx.rememberLastConnectTargetId(digits);
        ctx.clearPendingRecentBackground();
        S.connectWaitToken += 1;
        const token = S.connectWaitToken;
        S.pendingConnectId = digits;
        ctx.updateInitiatorOutgoingLayout();
        openConnectingOverlay(digits, null);
        ctx.views.deviceCard.setConnectEnabled(false);
        await runConnectRequest(digits, token, windowStays);
      } finally {
        ctx.updateConnectButton();
      }
    }

    async function runConnectRequest(digits, token, windowStays) {
      try {
        if (!windowStays) {
          await ctx.ensureRemoteViewClosed();
          if (token !== S.connectWaitToken) return;
        }
        const session = await ctx.invoke("request_connect", { targetKavludId: digits });
        if (token !== S.connectWaitToken) {
          abandonPendingSession(ctx.sessionIdOf(session));
          return;
        }
        const sid = ctx.sessionIdOf(session);
        if (sid === null) throw new Error("Connection details are unavailable.");
        S.pendingSessionId = sid;
        S.pendingConnectId = digits;
        ctx.updateInitiatorOutgoingLayout();
        const peer = isObject(session.target) ? session.target : null;
        if (isMobileHostPeer(peer)) openConnectingOverlay(digits, peer);
        const acknowledged = await waitForTargetReady(sid, token);
        if (token !== S.connectWaitToken) return;
        if (!acknowledged) {
          hideConnectingOverlay();
          S.pendingConnectId = null;
          S.pendingSessionId = null;
          ctx.updateInitiatorOutgoingLayout();
          ctx.restoreLastConnectTargetInput();
          return;
        }
        if (isMobileHostPeer(peer)) {
          ctx.clearConnectTargetInput();
        } else {
          hideConnectingOverlay();
          if (!(await openPasswordOverlay(digits, peer, { sessionId: sid, waitToken: token }))) return;
        }
        ctx.startPendingSessionPoll(sid, token, { autoJoin: true, peer });
      } catch (err) {
        if (token !== S.connectWaitToken) return;
        hideConnectingOverlay();
        const taken = S.pendingSessionId;
        S.pendingConnectId = null;
        S.pendingSessionId = null;
        ctx.stopPendingSessionPoll();
        ctx.updateInitiatorOutgoingLayout();
        ctx.restoreLastConnectTargetInput();
        abandonPendingSession(taken);
        ctx.showConnectNotice(err);
      }
    }

    async function waitForTargetReady(sessionId, token) {
      const deadline = clock.now() + L.CONNECT_TIMEOUT_MS;
      while (token === S.connectWaitToken) {
        const remaining = deadline - clock.now();
        if (remaining <= 0) throw new Error(TARGET_OFFLINE_MESSAGE);
        const limit = Math.min(L.CONNECT_STATUS_MAX_MS, Math.max(L.CONNECT_STATUS_MIN_MS, remaining));
        const answer = await ctx.invokeTimed("get_connect_status", { sessionId }, limit);
        if (token !== S.connectWaitToken) return false;
        if (isObject(answer) && answer.target_acknowledged === true) return true;
        if (isObject(answer) && isTerminalStatus(answer.status)) throw new Error(TARGET_OFFLINE_MESSAGE);
        await ctx.sleep(L.CONNECT_POLL_MS);
      }
      return false;
    }

    async function submitPassword() {
      if (S.pendingConnectId === null || S.pendingSessionId === null) return;
      if (S.initiatorConnectInProgress || S.passwordSubmitInFlight) return;
      prompt.setConfirmEnabled(false);
      clearPasswordError();
      const targetId = S.pendingConnectId;
      const sid = S.pendingSessionId;
      const token = S.connectWaitToken;
      const generation = S.pendingSessionPollGeneration;
      const typed = prompt.password();
      const password = typed.trim();
      const attempt = { sessionId: sid, submitToken: token };
      S.passwordSubmitAttempt = attempt;
      S.passwordSubmitInFlight = true;
      try {
        closePasswordOverlay();
        openConnectingOverlay(targetId, null);
        S.pendingConnectId = targetId;
        S.pendingSessionId = sid;
        ctx.updateInitiatorOutgoingLayout();
        let failure = null;
        try {
          await ctx.completeInitiatorConnect({ sessionId: sid, targetId, remotePassword: password, waitToken: token, pollGeneration: generation });
        } catch (err) {
          ctx.traceLog("password_auth", "fail", errorText(err));
          failure = err;
          if (!ctx.isConnectBusyError(err)) {
            let ready = false;
            try {
              const status = await ctx.invokeTimed("get_connect_status", { sessionId: sid });
              ready = isObject(status) && sessionReadyToJoin(status.status);
            } catch (_) {
              ready = false;
            }
            if (ready) {
              // The host accepted meanwhile: join without the password.
              try {
                await ctx.completeInitiatorConnect({ sessionId: sid, targetId, allowWithoutPassword: true, waitToken: token });
                failure = null;
              } catch (retryErr) {
                failure = retryErr;
              }
            }
          }
        }
        if (failure) await passwordSubmissionFailed(failure, { targetId, sid, token, typed, attempt });
      } finally {
        if (S.passwordSubmitAttempt === attempt) {
          S.passwordSubmitAttempt = null;
          S.passwordSubmitInFlight = false;
        }
      }
    }

    async function passwordSubmissionFailed(err, context) {
      const { targetId, sid, token, typed, attempt } = context;
      if (token !== S.connectWaitToken || S.pendingSessionId !== sid) {
        // A newer request owns the connecting overlay; an abandoned one
        // only takes its own overlay down. A new request, even to the same
        // computer, drops this submission's record when it starts.
        const ownsOverlay = S.passwordSubmitAttempt === attempt;
        if (ownsOverlay && (S.pendingConnectId === null || S.pendingConnectId === targetId)) hideConnectingOverlay();
        return;
      }
      ctx.discardSignalingForSession(sid);
      hideConnectingOverlay();
      S.pendingConnectId = targetId;
      S.pendingSessionId = sid;
      ctx.updateInitiatorOutgoingLayout();
      if (!(await openPasswordOverlay(targetId, null, { sessionId: sid, waitToken: token }))) return;
      prompt.setPassword(typed);
      showPasswordError(err);
      prompt.setConfirmEnabled(true);
      ctx.startPendingSessionPoll(sid, S.connectWaitToken, { autoJoin: true });
    }

    // Forgets the outgoing request whose session was `taken` and withdraws
    // it at the back end.
    async function dropPendingRequest(taken) {
      S.pendingConnectId = null;
      S.pendingSessionId = null;
      ctx.updateInitiatorOutgoingLayout();
      ctx.restoreLastConnectTargetInput();
      if (taken !== null) {
        ctx.discardSignalingForSession(taken);
        try {
          await ctx.invokeTimed("cancel_connect_request", { sessionId: taken });
        } catch (_) {
          // The request may already be gone.
        }
      }
    }

    async function cancelPendingConnect() {
      const taken = S.pendingSessionId;
      ctx.stopPendingSessionPoll();
      closeConnectingOverlay({ invalidateWait: true });
      await dropPendingRequest(taken);
    }

    async function resetPendingConnect() {
      if (!remoteWindowHasLiveSessions()) await ctx.ensureRemoteViewClosed();
      const taken = S.pendingSessionId;
      ctx.stopPendingSessionPoll();
      await dropPendingRequest(taken);
    }

    function closePasswordPrompt() {
      closePasswordOverlay();
      ctx.stopPendingSessionPoll();
      return resetPendingConnect();
    }

    Object.assign(ctx, { remoteWindowHasLiveSessions, hasInitiatorConnectionToTarget, updatePasswordConfirm,
      showPasswordError, clearPasswordError, closePasswordOverlay, openPasswordOverlay,
      openConnectingOverlay, hideConnectingOverlay, closeConnectingOverlay, closeAllConnectOverlays,
      initiateConnectToTarget, waitForTargetReady, submitPassword, cancelPendingConnect, resetPendingConnect,
      closePasswordPrompt });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["connect"] = part;
  });
})();
