// The remote-view page's display selection: the host's displays as buttons, and the choice kept per device.
//
// install(ctx) defines them over the page's shared context and answers
// the functions the other parts call through it.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const Common = typeof require === "function" ? require("./common.js") : window.KavludRemoteViewParts.common;
  const { STORAGE_KEY, SVG_NS, noop, errorText, finiteNumber, isDisplayIndex, parseDisplayEvent, normalizeDisplays,
     displayTitle } = Common;

  function install(ctx) {
    const { win, doc, limits, clock, FC, Decoder, $, tabs, page, call } = ctx;

    // ---- Display selection ----

    function storage() {
      try {
        return win.localStorage || null;
      } catch (_) {
        return null;
      }
    }

    // The saved choices as a map without a prototype, so no device id can
    // reach an object's built-in members.
    function readChoices() {
      const out = Object.create(null);
      try {
        const store = storage();
        const raw = store ? store.getItem(STORAGE_KEY) : null;
        const parsed = raw ? JSON.parse(raw) : null;
        if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
          for (const key of Object.keys(parsed)) out[key] = parsed[key];
        }
      } catch (_) {
        // Unreadable: no choices.
      }
      return out;
    }

    function storedChoice(target) {
      if (!target) return null;
      const value = readChoices()[target];
      return isDisplayIndex(value) ? value : null;
    }

    function offerChoice(target, index) {
      call("save_viewer_display_preference", { targetDeviceId: target, index }).catch(noop);
    }

    function storeChoice(target, index) {
      if (!target || !isDisplayIndex(index)) return;
      const all = readChoices();
      all[target] = index;
      try {
        const store = storage();
        if (store) store.setItem(STORAGE_KEY, JSON.stringify(all));
      } catch (_) {
        // The back end's copy below still holds it.
      }
      offerChoice(target, index);
    }

    function offerStoredChoices() {
      const all = readChoices();
      for (const target of Object.keys(all)) if (isDisplayIndex(all[target])) offerChoice(target, all[target]);
    }

    function markDisplayPreferenceApplied(tab) {
      if (tab.displayPreferenceApplied) return;
      tab.displayPreferenceApplied = true;
      tab.displaySelectPending = false;
      if (storedChoice(tab.targetDeviceId) === null) {
        call("set_viewer_display_preference", { index: null, sessionId: tab.id }).catch(noop);
      }
      FC.redrawLastFrame(tab.dom.canvas);
    }

    function applySavedDisplayEarly(tab) {
      if (tab.displayPreferenceApplied || !tab.targetDeviceId) return;
      const stored = storedChoice(tab.targetDeviceId);
      if (stored === null) {
        markDisplayPreferenceApplied(tab);
        return;
      }
      tab.activeDisplayIndex = stored;
      if (ctx.isActive(tab)) renderDisplayButtons();
    }

    function applySavedDisplayForTab(tab) {
      if (!tab.targetDeviceId || tab.displaySelectPending || !tab.hasActiveDisplay) return;
      if (tab.displayPreferenceApplied) {
        if (tab.hostDisplayIndex !== null) tab.activeDisplayIndex = tab.hostDisplayIndex;
        return;
      }
      const stored = storedChoice(tab.targetDeviceId);
      if (stored === null) {
        markDisplayPreferenceApplied(tab);
        return;
      }
      const listed = tab.availableDisplays.find((d) => d.index === stored && d.width > 0 && d.height > 0);
      if (!listed) return;
      const hostShows = tab.hostDisplayIndex !== null ? tab.hostDisplayIndex : tab.activeDisplayIndex;
      if (stored === hostShows) {
        tab.activeDisplayIndex = stored;
        markDisplayPreferenceApplied(tab);
        return;
      }
      tab.activeDisplayIndex = stored;
      selectDisplay(stored, true, tab.id);
    }

    function applyDisplayEvent(payload) {
      const parsed = parseDisplayEvent(payload);
      if (!parsed) return;
      const tab = ctx.tabFor(parsed.sessionId);
      if (tab) applyDisplayList(tab, parsed.message);
    }

    function applyDisplayList(tab, message) {
      const displays = normalizeDisplays(message.displays);
      tab.availableDisplays = displays;
      const hostActive = finiteNumber(message.active) !== null ? message.active : 0;
      const locked = message.screen_locked === true;
      const activeDisplay = displays.find((d) => d.listedIndex === hostActive && d.width > 0 && d.height > 0) || null;
      tab.hasActiveDisplay = activeDisplay !== null;

      let floor = null;
      if (Number.isInteger(message.frame_sequence_floor)) floor = message.frame_sequence_floor;
      else if (tab.hostDisplayIndex === hostActive && tab.screenLocked === locked) floor = tab.frameSequenceFloor;

      const key = JSON.stringify([
        hostActive,
        locked,
        floor,
        activeDisplay ? activeDisplay.width : null,
        activeDisplay ? activeDisplay.height : null,
        activeDisplay ? activeDisplay.originX : null,
        activeDisplay ? activeDisplay.originY : null,
      ]);
      const firstList = tab.displayStateKey === null;
      if (key !== tab.displayStateKey) {
        tab.displayRevision += 1;
        const keepsPicture = firstList && tab.pictureState === "showing" && !tab.reconnectWaiting;
        if (!keepsPicture) ctx.waitForPicture(tab, "display_state_changed");
      }
      tab.displayStateKey = key;
      tab.hostDisplayIndex = hostActive;
      tab.screenLocked = locked;
      tab.frameSequenceFloor = floor;

      const shownBefore = tab.activeDisplayIndex;
      if (tab.displayPreferenceApplied && hostActive !== shownBefore) ctx.resetView(tab);

      const stored = storedChoice(tab.targetDeviceId);
      let wanted = null;
      if (!tab.displayPreferenceApplied) wanted = stored;
      else if (tab.displaySelectPending) wanted = shownBefore;

      if (activeDisplay && (wanted === null || wanted === hostActive)) {
        tab.displaySelectPending = false;
        tab.activeDisplayIndex = hostActive;
        if (tab.displayPreferenceApplied && stored !== hostActive) storeChoice(tab.targetDeviceId, hostActive);
        markDisplayPreferenceApplied(tab);
      } else {
        tab.activeDisplayIndex = wanted !== null ? wanted : hostActive;
        tab.pictureState = "waiting";
        ctx.setPictureOverlay(tab, true, "display_selection");
      }
      applySavedDisplayForTab(tab);
      if (ctx.isActive(tab)) renderDisplayButtons();
    }

    function monitorIcon() {
      const svg = doc.createElementNS(SVG_NS, "svg");
      svg.setAttribute("viewBox", "0 0 24 24");
      svg.setAttribute("width", "16");
      svg.setAttribute("height", "16");
      svg.setAttribute("fill", "none");
      svg.setAttribute("stroke", "currentColor");
      svg.setAttribute("stroke-width", "1.8");
      svg.setAttribute("stroke-linecap", "round");
      svg.setAttribute("stroke-linejoin", "round");
      svg.setAttribute("aria-hidden", "true");
      const screenRect = doc.createElementNS(SVG_NS, "rect");
      for (const [k, v] of [["x", "3"], ["y", "4"], ["width", "18"], ["height", "12"], ["rx", "1.5"]]) screenRect.setAttribute(k, v);
      const stand = doc.createElementNS(SVG_NS, "path");
      stand.setAttribute("d", "M9 20h6M12 16v4");
      svg.append(screenRect, stand);
      return svg;
    }

    function renderDisplayButtons() {
      const group = $("remote-display-buttons");
      if (!group) return;
      group.textContent = "";
      const tab = ctx.activeTab();
      const list = tab ? tab.availableDisplays.slice().sort((a, b) => a.index - b.index) : [];
      const shown = tab ? tab.activeDisplayIndex : null;
      if (list.length === 0 || (list.length === 1 && list[0].index === shown)) {
        group.hidden = true;
        return;
      }
      group.hidden = false;
      for (const display of list) {
        const button = ctx.element("button", "remote-action-btn remote-display-btn");
        button.type = "button";
        const title = displayTitle(display);
        button.title = title;
        button.setAttribute("aria-label", title);
        const number = ctx.element("span", "remote-display-number");
        number.textContent = String(display.index + 1);
        button.append(monitorIcon(), number);
        const on = display.index === shown;
        button.classList.toggle("is-active", on);
        button.setAttribute("aria-pressed", on ? "true" : "false");
        button.addEventListener("click", () => selectDisplay(display.index, false, tab.id));
        group.append(button);
      }
    }

    // A retry carries the sequence of its first attempt and gives up once a
    // newer select of the tab has started, so it cannot undo the user's later pick.
    async function selectDisplay(index, silent, sessionId, attempt, sequence) {
      const tab = ctx.tabFor(sessionId || page.activeTabId);
      if (!tab || !isDisplayIndex(index)) return;
      const round = attempt || 0;
      if (round === 0) tab.displaySelectSequence += 1;
      else if (sequence !== tab.displaySelectSequence) return;
      const current = tab.displaySelectSequence;
      if (round === 0 && index !== tab.activeDisplayIndex) ctx.resetView(tab);
      tab.displaySelectPending = true;
      tab.activeDisplayIndex = index;
      if (ctx.isActive(tab)) renderDisplayButtons();
      try {
        await call("relay_send_display_select", { index, sessionId: tab.id });
        storeChoice(tab.targetDeviceId, index);
        Decoder.resetCanvas(tab.dom.canvas);
        ctx.applyViewState(tab, tab.viewState);
        page.keyframeAt = -Infinity;
        ctx.requestKeyframe(tab);
        call("relay_request_display_list", { sessionId: tab.id }).catch(noop);
        ctx.scheduleBoundsSync();
        if (ctx.isActive(tab)) ctx.focusSurface(tab);
        if (!silent) {
          const display = tab.availableDisplays.find((d) => d.index === index);
          ctx.showToast("Switched to " + (display ? display.label : "Display " + (index + 1)));
        }
      } catch (error) {
        if (tabs.get(tab.id) !== tab || tab.displaySelectSequence !== current) return;
        if (round < limits.SELECT_RETRY_MS.length) {
          clock.setTimeout(() => selectDisplay(index, silent, tab.id, round + 1, current), limits.SELECT_RETRY_MS[round]);
          return;
        }
        tab.displaySelectPending = false;
        if (!silent) ctx.showToast(errorText(error) || "Could not switch display");
      }
    }

    return { storedChoice, offerStoredChoices, applySavedDisplayEarly, applySavedDisplayForTab, applyDisplayEvent,
      renderDisplayButtons, selectDisplay };
  }

  Module.publish(typeof module === "object" ? module : null, { install }, (win) => {
    win.KavludRemoteViewParts = win.KavludRemoteViewParts || {};
    win.KavludRemoteViewParts['displays'] = { install };
  });
})();
