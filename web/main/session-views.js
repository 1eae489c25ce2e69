// Main window: the views of the session panel: its connected computers, the app root's session classes and the inline remote surfaces.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;

  // The list of connected computers on the session panel.
  function viewersView(page) {
    const { doc, els, show, setText, svgElement: svg } = page;
    const block = () => els["session-viewers"];

    const pointerIcon = (controlOff) => {
      const icon = svg("svg", { class: "icon", viewBox: "0 0 16 16", width: "16", height: "16", "aria-hidden": "true" });
      const pointer = svg("path", { d: "M3 2l9.5 5.5-4.2 1.1 2.4 4.4-1.7.9-2.4-4.4L3.5 12z" });
      if (controlOff) pointer.setAttribute("opacity", "0.45");
      icon.appendChild(pointer);
      if (controlOff) {
        icon.appendChild(svg("line", { x1: "2", y1: "14", x2: "14", y2: "2", "stroke-width": "2.75", "stroke-linecap": "round" }));
      }
      return icon;
    };

    const viewerRow = (sessionId, label, badge) => {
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
    };

    const guardedClick = (button, handler) => {
      button.addEventListener("click", (event) => {
        event.preventDefault();
        event.stopPropagation();
        if (button.disabled) return;
        handler(event);
      });
    };

    const disconnectButton = (onClick) => {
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
    };

    return {
      // rows: [{ sessionId, label, badge, control: null | { on, label, toggle(button) }, disconnect(button) }];
      // none hides the list. The buttons handed to the callbacks go back to
      // setButtonEnabled and restoreDisconnect.
      render(title, rows) {
        const list = els["session-viewers-list"];
        if (list) list.replaceChildren();
        setText(block() ? block().querySelector(".session-viewers-title") : null, title);
        if (rows.length === 0) {
          show(block(), false);
          return;
        }
        show(block(), true);
        if (!list) return;
        for (const row of rows) {
          const { item, actions } = viewerRow(row.sessionId, row.label, row.badge);
          if (row.control) {
            const control = doc.createElement("button");
            control.type = "button";
            control.className = "icon-btn no-drag" + (row.control.on ? "" : " is-control-off");
            control.title = row.control.label;
            control.setAttribute("aria-label", row.control.label);
            control.appendChild(pointerIcon(!row.control.on));
            guardedClick(control, () => row.control.toggle(control));
            actions.appendChild(control);
          }
          actions.appendChild(disconnectButton(row.disconnect));
          list.appendChild(item);
        }
      },
      setButtonEnabled(button, enabled) {
        if (button) button.disabled = !enabled;
      },
      restoreDisconnect(button) {
        if (button && button.isConnected) {
          button.disabled = false;
          button.textContent = "Disconnect";
        }
      },
    };
  }

  // The app root's session classes, the session panel and the inline remote surfaces.
  function sessionLayoutView(page) {
    const { doc, els, show } = page;
    const HOST_SURFACE_STYLES = [
      [() => (els.app ? els.app.querySelector(".content") : null), { flex: "1", display: "flex", "flex-direction": "column", "min-height": "0", overflow: "hidden" }],
      [() => els["active-sessions"], { flex: "1", display: "flex", "flex-direction": "column", "min-height": "0" }],
      [() => els["session-panel"], { flex: "1", display: "flex", "flex-direction": "column", "min-height": "0", "overflow-y": "auto" }],
    ];
    const HOST_SURFACE_PROPERTIES = ["flex", "display", "flex-direction", "min-height", "overflow", "overflow-y"];
    return {
      panelVisible() {
        return Boolean(els["session-panel"]) && !els["session-panel"].classList.contains("hidden");
      },
      showPanel(visible) {
        show(els["active-sessions"], visible);
        show(els["session-panel"], visible);
        if (els["session-panel"]) els["session-panel"].classList.toggle("no-drag", visible);
      },
      setRootClass(name, on) {
        if (els.app) els.app.classList.toggle(name, on);
      },
      clearRootClasses(names) {
        if (els.app) els.app.classList.remove(...names);
      },
      // "initiator" or null: the root's classes of an active session.
      setActiveRole(role) {
        if (!els.app) return;
        els.app.classList.remove("session-active", "session-active-initiator", "session-active-target");
        els.app.classList.add("session-active");
        if (role === "initiator") els.app.classList.add("session-active-initiator");
      },
      // The host's layout: the panel fills the window and the home
      // surfaces (`homeSelector`) are hidden.
      applyHostSurface(homeSelector) {
        const app = els.app;
        if (app) {
          app.setAttribute("data-session-role", "target");
          app.classList.add("session-active", "session-active-target");
          app.classList.remove("session-active-initiator");
        }
        for (const el of doc.querySelectorAll(homeSelector)) el.style.setProperty("display", "none", "important");
        for (const [target, styles] of HOST_SURFACE_STYLES) {
          const el = target();
          if (el) for (const name of Object.keys(styles)) el.style.setProperty(name, styles[name]);
        }
      },
      clearRoleAttribute() {
        if (els.app) els.app.removeAttribute("data-session-role");
      },
      clearHostSurface(homeSelector) {
        for (const el of doc.querySelectorAll(homeSelector)) el.style.removeProperty("display");
        for (const [target] of HOST_SURFACE_STYLES) {
          const el = target();
          if (el) for (const name of HOST_SURFACE_PROPERTIES) el.style.removeProperty(name);
        }
      },
      showHostView(visible) {
        show(els["session-host-view"], visible);
      },
      focusPanel() {
        const panel = els["session-panel"];
        if (!panel) return;
        try {
          if (typeof panel.scrollIntoView === "function") panel.scrollIntoView({ block: "nearest", behavior: "smooth" });
          if (typeof panel.focus === "function") panel.focus({ preventScroll: true });
        } catch (_) {
          // Focus is a courtesy.
        }
      },
      setEndEnabled(enabled) {
        const button = doc.getElementById("btn-end-session");
        if (button) button.disabled = !enabled;
      },
      showRemotePanel(visible) {
        show(els["remote-panel"], visible);
      },
      // The inline surfaces, for the decoder and the remote window to draw on.
      remoteFrame() {
        return els["remote-frame"];
      },
      remoteVideo() {
        return els["remote-video"];
      },
      // Stops the inline video's stream and lets it go.
      releaseRemoteVideo() {
        const video = els["remote-video"];
        if (!video || !video.srcObject) return;
        try {
          const tracks = typeof video.srcObject.getTracks === "function" ? video.srcObject.getTracks() : [];
          for (const track of tracks) track.stop();
        } catch (_) {
          // Nothing left to stop.
        }
        video.srcObject = null;
      },
      // "frame", "video" or null for neither.
      showRemoteSurface(which) {
        show(els["remote-frame"], which === "frame");
        show(els["remote-video"], which === "video");
      },
    };
  }

  // page: the helpers of views.js.
  function create(page) {
    return { viewers: viewersView(page), sessionLayout: sessionLayoutView(page) };
  }

  const exported = { create };
  Module.publish(typeof module === "object" ? module : null, exported, (win) => {
    win.KavludMain.sessionViews = exported;
  });
})();
