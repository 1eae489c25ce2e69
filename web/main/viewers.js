// Main window: the lists of connected computers on the session panel.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { formatComputerLabel, idText, isObject, present, viewerCanControl } = common;

  function install(ctx) {
    const { doc, L, els, S } = ctx;

    function viewersBlock() {
      return els["session-viewers"];
    }

    function viewersTitle() {
      const block = viewersBlock();
      return block ? block.querySelector(".session-viewers-title") : null;
    }

    const SVG_NS = "http://www.w3.org/2000/svg";

    function svgElement(name, attributes) {
      const el = doc.createElementNS(SVG_NS, name);
      for (const key of Object.keys(attributes || {})) el.setAttribute(key, attributes[key]);
      return el;
    }

    function pointerIcon(controlOff) {
      const svg = svgElement("svg", { class: "icon", viewBox: "0 0 16 16", width: "16", height: "16", "aria-hidden": "true" });
      const pointer = svgElement("path", { d: "M3 2l9.5 5.5-4.2 1.1 2.4 4.4-1.7.9-2.4-4.4L3.5 12z" });
      if (controlOff) pointer.setAttribute("opacity", "0.45");
      svg.appendChild(pointer);
      if (controlOff) {
        svg.appendChild(svgElement("line", { x1: "2", y1: "14", x2: "14", y2: "2", "stroke-width": "2.75", "stroke-linecap": "round" }));
      }
      return svg;
    }

    function viewerRow(sessionId, label, badge) {
      const item = doc.createElement("li");
      item.className = "session-viewer-row";
      item.dataset.sessionId = sessionId;
      const info = doc.createElement("div");
      info.className = "session-viewer-info";
      const name = doc.createElement("span");
      name.className = "session-viewer-name";
      name.textContent = label;
      const badgeEl = doc.createElement("span");
      badgeEl.className = "session-viewer-badge";
      badgeEl.textContent = badge;
      info.appendChild(name);
      info.appendChild(badgeEl);
      const actions = doc.createElement("div");
      actions.className = "session-viewer-actions";
      item.appendChild(info);
      item.appendChild(actions);
      return { item, actions };
    }

    function guardedClick(button, handler) {
      button.addEventListener("click", (event) => {
        event.preventDefault();
        event.stopPropagation();
        if (button.disabled) return;
        handler(event);
      });
    }

    function disconnectButton(onClick) {
      const button = doc.createElement("button");
      button.type = "button";
      button.className = "danger-btn no-drag";
      button.textContent = "Disconnect";
      guardedClick(button, () => {
        button.disabled = true;
        button.textContent = "Disconnecting...";
        onClick(button);
      });
      return button;
    }

    function restoreDisconnectButton(button) {
      if (button && button.isConnected) {
        button.disabled = false;
        button.textContent = "Disconnect";
      }
    }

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
      const list = els["session-viewers-list"];
      if (list) list.replaceChildren();
      ctx.setText(viewersTitle(), "Connected computers");
      if (S.hostViewers.size === 0) {
        ctx.show(viewersBlock(), false);
        return;
      }
      ctx.show(viewersBlock(), true);
      if (!list) return;
      for (const [sid, entry] of S.hostViewers) {
        const peer = isObject(entry.session.initiator) ? entry.session.initiator : entry.session.initiatorDevice;
        const { item, actions } = viewerRow(sid, formatComputerLabel(peer), entry.canControl ? "control" : "view only");
        const control = doc.createElement("button");
        control.type = "button";
        control.className = "icon-btn no-drag" + (entry.canControl ? "" : " is-control-off");
        const controlLabel = entry.canControl ? "Revoke control" : "Allow control";
        control.title = controlLabel;
        control.setAttribute("aria-label", controlLabel);
        control.appendChild(pointerIcon(!entry.canControl));
        guardedClick(control, () => {
          const current = S.hostViewers.get(sid);
          ctx.quietly(toggleHostViewerControl(sid, !(current ? current.canControl : entry.canControl), control));
        });
        actions.appendChild(control);
        actions.appendChild(disconnectButton((button) => ctx.quietly(kickHostViewer(sid, button))));
        list.appendChild(item);
      }
    }

    function renderInitiatorSessions() {
      const list = els["session-viewers-list"];
      if (list) list.replaceChildren();
      ctx.setText(viewersTitle(), "Connections");
      if (S.initiatorSessionManagers.size === 0) {
        ctx.show(viewersBlock(), false);
        return;
      }
      ctx.show(viewersBlock(), true);
      if (!list) return;
      const activeId = ctx.activeSessionId();
      for (const [sid, manager] of S.initiatorSessionManagers) {
        const badge = sid === activeId || manager === S.sessionManager ? "active" : "connected";
        const { item, actions } = viewerRow(sid, formatComputerLabel(ctx.resolveRemotePeer(manager.session)), badge);
        actions.appendChild(
          disconnectButton((button) => {
            ctx.tearDownInitiatorSession(sid, { notifyHangup: true, closeRemoteView: true }).then(
              () => restoreDisconnectButton(button),
              () => restoreDisconnectButton(button)
            );
          })
        );
        list.appendChild(item);
      }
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
      if (button) button.disabled = true;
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
      if (button) button.disabled = false;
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
        restoreDisconnectButton(button);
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
      restoreDisconnectButton(button);
      // The back end was finalised above: no second end request follows.
      if (S.hostSessionManagers.size === 0 && S.hostViewers.size === 0) ctx.hostSideEnded({});
      else ctx.updateSessionHostView();
    }

    Object.assign(ctx, { svgElement, upsertHostViewer, removeHostViewer, clearHostViewers, renderHostViewers,
      renderInitiatorSessions, toggleHostViewerControl, firstValue, makeSessionActive, kickHostViewer });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["viewers"] = part;
  });
})();
