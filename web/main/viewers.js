// Main window: the lists of connected computers on the session panel.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { formatComputerLabel, idText, isObject, present, viewerCanControl } = common;

  function install(ctx) {
    const { L, S } = ctx;
    const view = ctx.views.viewers;

    function upsertHostViewer(session, options) {
      const sid = ctx.sessionIdOf(session);
      if (sid === null) return;
      const opts = options || {};
      const previous = S.hostViewers.get(sid) || null;
      const fallback = previous ? previous.canControl : true;
      const explicit = typeof opts.canControl === "boolean" || typeof session.can_control === "boolean" || typeof session.canControl === "boolean";
      let canControl = fallback;
      if (explicit) canControl = typeof opts.canControl === "boolean" ? opts.canControl : viewerCanControl(session, fallback);
      const brokered = typeof opts.brokered === "boolean" ? opts.brokered : previous ? previous.brokered : false;
      const merged = Object.assign({}, previous ? previous.session : {}, session, { id: sid, can_control: canControl, canControl });
      S.hostViewers.set(sid, { session: merged, canControl, brokered });
      renderHostViewers();
    }

    function removeHostViewer(sessionId) {
      const sid = idText(sessionId);
      if (sid !== null) S.hostViewers.delete(sid);
      renderHostViewers();
    }

    function clearHostViewers() {
      S.hostViewers.clear();
      S.targetSasPresentedSessions.clear();
      renderHostViewers();
    }

    function renderHostViewers() {
      if (ctx.resolveSessionRole() === "initiator" || (S.hostViewers.size === 0 && S.initiatorSessionManagers.size > 0)) {
        renderInitiatorSessions();
        return;
      }
      const rows = [];
      for (const [sid, entry] of S.hostViewers) {
        const peer = isObject(entry.session.initiator) ? entry.session.initiator : entry.session.initiatorDevice;
        rows.push({
          sessionId: sid,
          label: formatComputerLabel(peer),
          badge: entry.canControl ? "control" : "view only",
          control: {
            on: entry.canControl,
            label: entry.canControl ? "Revoke control" : "Allow control",
            toggle: (button) => {
              const current = S.hostViewers.get(sid);
              ctx.quietly(toggleHostViewerControl(sid, !(current ? current.canControl : entry.canControl), button));
            },
          },
          disconnect: (button) => ctx.quietly(kickHostViewer(sid, button)),
        });
      }
      view.render("Connected computers", rows);
    }

    function renderInitiatorSessions() {
      const rows = [];
      const activeId = ctx.activeSessionId();
      for (const [sid, manager] of S.initiatorSessionManagers) {
        rows.push({
          sessionId: sid,
          label: formatComputerLabel(ctx.resolveRemotePeer(manager.session)),
          badge: sid === activeId || manager === S.sessionManager ? "active" : "connected",
          control: null,
          disconnect: (button) => {
            ctx.tearDownInitiatorSession(sid, { notifyHangup: true, closeRemoteView: true }).then(
              () => view.restoreDisconnect(button),
              () => view.restoreDisconnect(button)
            );
          },
        });
      }
      view.render("Connections", rows);
    }

    // Changes of one viewer's control run strictly one after another.
    function toggleHostViewerControl(sessionId, canControl, button) {
      const sid = idText(sessionId);
      if (sid === null) return Promise.resolve();
      const previous = S.hostControlToggleQueues.get(sid) || Promise.resolve();
      const step = () => applyHostViewerControl(sid, canControl, button);
      const tail = previous.then(step, step).catch(() => {});
      S.hostControlToggleQueues.set(sid, tail);
      tail.then(() => {
        if (S.hostControlToggleQueues.get(sid) === tail) S.hostControlToggleQueues.delete(sid);
      });
      return tail;
    }

    async function applyHostViewerControl(sid, canControl, button) {
      view.setButtonEnabled(button, false);
      const previous = S.hostViewers.get(sid);
      const saved = previous ? { session: Object.assign({}, previous.session), canControl: previous.canControl, brokered: previous.brokered } : null;
      const base = previous ? previous.session : { id: sid };
      upsertHostViewer(Object.assign({}, base, { id: sid, can_control: canControl, canControl }), { canControl });
      try {
        const answer = await ctx.invokeTimed("set_session_control", { sessionId: sid, canControl });
        // A viewer that was disconnected meanwhile is not brought back.
        if (S.hostViewers.has(sid)) {
          const record = isObject(answer) ? answer : saved ? saved.session : { id: sid };
          upsertHostViewer(Object.assign({}, record, { id: idText(record.id) || sid, can_control: canControl, canControl }), { canControl });
        }
      } catch (err) {
        if (S.hostViewers.has(sid)) {
          if (saved) {
            S.hostViewers.set(sid, saved);
            renderHostViewers();
          } else {
            removeHostViewer(sid);
          }
        }
        ctx.showConnectNotice(err);
      }
      view.setButtonEnabled(button, true);
    }

    function firstValue(map) {
      for (const value of map.values()) return value;
      return null;
    }

    function makeSessionActive(session) {
      S.activeSession = session || null;
      ctx.renderSessionMeta(S.activeSession);
      if (S.activeSession) ctx.renderSessionStatus(present(S.activeSession.status) ? S.activeSession.status : "active");
    }

    async function kickHostViewer(sessionId, button) {
      const sid = idText(sessionId);
      if (sid === null) return;
      if (S.hostKickInFlight.has(sid)) {
        view.restoreDisconnect(button);
        return;
      }
      S.hostKickInFlight.add(sid);
      ctx.quietly(ctx.submitSessionDebugReport(sid));
      const manager = S.hostSessionManagers.get(sid) || null;
      if (manager) {
        manager.onEnded = () => {};
        ctx.clearRelayClosedTimer(manager);
        manager.reconnecting = false;
        manager.connectedNotified = false;
        manager.stopped = true;
        ctx.callManager(manager, "releaseLocalResources");
      }
      S.hostSessionManagers.delete(sid);
      if (manager && S.sessionManager === manager) S.sessionManager = firstValue(S.hostSessionManagers);
      if (ctx.activeSessionId() === sid) {
        const nextManager = [...S.hostSessionManagers.values()].find((m) => ctx.managerSessionId(m) !== sid);
        const nextViewer = [...S.hostViewers.values()].find((entry) => entry.session.id !== sid);
        if (nextManager && isObject(nextManager.session)) makeSessionActive(nextManager.session);
        else if (nextViewer) makeSessionActive(nextViewer.session);
        else S.activeSession = null;
      }
      removeHostViewer(sid);
      try {
        await ctx.invokeTimed("end_session", { sessionId: sid, reason: "host_kick", sendHangup: true }, L.END_SESSION_TIMEOUT_MS);
      } catch (_) {
        try {
          await ctx.invokeTimed("end_active_session", { sessionId: sid, sendHangup: true }, L.END_SESSION_TIMEOUT_MS);
        } catch (err) {
          ctx.showConnectNotice(err);
        }
      }
      S.hostKickInFlight.delete(sid);
      view.restoreDisconnect(button);
      // The back end was finalised above: no second end request follows.
      if (S.hostSessionManagers.size === 0 && S.hostViewers.size === 0) ctx.hostSideEnded({});
      else ctx.updateSessionHostView();
    }

    Object.assign(ctx, { upsertHostViewer, removeHostViewer, clearHostViewers, renderHostViewers,
      renderInitiatorSessions, toggleHostViewerControl, firstValue, makeSessionActive, kickHostViewer });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["viewers"] = part;
  });
})();
