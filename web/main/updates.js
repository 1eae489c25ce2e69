// Main window: update checks, offers, reminders and installation.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { UPDATE_REMINDER_KEY, isObject, pick, present, updateDownloadPercent, updateReminderDueAt } = common;

  function install(ctx) {
    const { win, doc, L, clock, $, els, S } = ctx;

    function storage() {
      try {
        return win.localStorage || null;
      } catch (_) {
        return null;
      }
    }

    function footerUpdateElements() {
      let sep = $("footer-update-sep");
      let button = $("footer-update");
      if (!sep || !button) {
        const version = els["footer-version"];
        const anchor = version && version.parentElement && version.parentElement.classList.contains("footer-version") ? version.parentElement : version;
        if (!anchor || !anchor.parentNode) return { sep: null, button: null };
        sep = doc.createElement("span");
        sep.id = "footer-update-sep";
        sep.className = "footer-sep footer-update-sep hidden";
        sep.setAttribute("aria-hidden", "true");
        sep.textContent = "\u2192";
        button = doc.createElement("button");
        button.type = "button";
        button.id = "footer-update";
        button.className = "footer-update hidden";
        button.textContent = "update available";
        button.addEventListener("click", (event) => {
          event.preventDefault();
          const version = button.dataset.version;
          if (version) ctx.quietly(installAppUpdate(version));
        });
        anchor.parentNode.insertBefore(button, anchor.nextSibling);
        anchor.parentNode.insertBefore(sep, button);
      }
      return { sep, button };
    }

    function updateResultInfo(result) {
      if (!isObject(result)) return { available: false, latest: null };
      const available = result.updateAvailable === true || result.update_available === true;
      const latest = pick(result, "latestVersion", "latest_version");
      return { available, latest: present(latest) ? String(latest) : null };
    }

    function setFooterUpdateHint(result) {
      const { sep, button } = footerUpdateElements();
      if (!button || S.appUpdateBusy) return;
      const info = updateResultInfo(result);
      if (!info.available) {
        ctx.show(sep, false);
        ctx.show(button, false);
        return;
      }
      if (info.latest) button.dataset.version = info.latest;
      else delete button.dataset.version;
      button.textContent = info.latest ? info.latest + " available" : "update available";
      button.title = info.latest ? "Download and install version " + info.latest : "Download and install update";
      ctx.show(sep, true);
      ctx.show(button, true);
    }

    function updateReminderIsDue() {
      const now = clock.now();
      let stored = null;
      try {
        const store = storage();
        stored = store ? store.getItem(UPDATE_REMINDER_KEY) : null;
      } catch (_) {
        stored = null;
      }
      return now >= updateReminderDueAt(now, S.updateReminderAfter, stored, L.UPDATE_REMINDER_DELAY_MS);
    }

    function postponeUpdateReminder() {
      S.updateReminderAfter = clock.now() + L.UPDATE_REMINDER_DELAY_MS;
      try {
        const store = storage();
        if (store) store.setItem(UPDATE_REMINDER_KEY, String(S.updateReminderAfter));
      } catch (_) {
        // Only the persistence of the postponement is lost.
      }
    }

    function updateOfferDialog() {
      return $("app-update-offer");
    }

    function otherDialogOpen() {
      for (const dialog of doc.querySelectorAll("dialog[open]")) if (dialog.id !== "app-update-offer") return true;
      return false;
    }

    function anyOverlayShown() {
      for (const overlay of doc.querySelectorAll(".overlay")) if (!overlay.classList.contains("hidden")) return true;
      return false;
    }

    function canPresentUpdateOffer() {
      if (S.appUpdateBusy || !ctx.pageVisible() || !ctx.pageFocused()) return false;
      if (S.activeSession || S.sessionEstablished || S.pendingConnectId !== null || S.pendingSessionId !== null) return false;
      if (S.initiatorConnectInProgress || S.acceptedIncomingSessionId !== null || S.targetSessionReadyInFlight !== null) return false;
      if (S.hostSessionManagers.size > 0 || S.initiatorSessionManagers.size > 0) return false;
      return !anyOverlayShown() && !otherDialogOpen();
    }

    function openDialog(dialog) {
      if (typeof dialog.showModal === "function") {
        try {
          dialog.showModal();
          return;
        } catch (_) {
          // Falls back to the attribute below.
        }
      }
      dialog.setAttribute("open", "");
    }

    function closeDialog(dialog) {
      if (!dialog) return;
      if (typeof dialog.close === "function") {
        try {
          dialog.close();
        } catch (_) {
          // Removed below anyway.
        }
      }
      dialog.removeAttribute("open");
      if (dialog.parentNode) dialog.parentNode.removeChild(dialog);
    }

    function dialogButton(text, className, onClick) {
      const button = doc.createElement("button");
      button.type = "button";
      if (className) button.className = className;
      button.textContent = text;
      button.addEventListener("click", (event) => {
        event.preventDefault();
        onClick();
      });
      return button;
    }

    function closeUpdateOffer() {
      if (S.updateOfferWatchTimer !== null) {
        clock.clearInterval(S.updateOfferWatchTimer);
        S.updateOfferWatchTimer = null;
      }
      closeDialog(updateOfferDialog());
    }

    function maybeShowUpdateOffer() {
      const offer = S.availableUpdateOffer;
      if (!offer || updateOfferDialog() || !updateReminderIsDue() || !canPresentUpdateOffer()) return false;
      const version = updateResultInfo(offer).latest;
      if (!version) return false;
      const dialog = doc.createElement("dialog");
      dialog.id = "app-update-offer";
      dialog.className = "app-update-dialog";
      dialog.setAttribute("aria-modal", "true");
      dialog.setAttribute("aria-labelledby", "app-update-offer-title");
      const title = doc.createElement("h2");
      title.id = "app-update-offer-title";
      title.textContent = "Update available";
      const text = doc.createElement("p");
      text.textContent = "Version " + version + " is available. Update Kavlud now? The app will reopen after installation.";
      const actions = doc.createElement("div");
      actions.className = "app-update-actions";
      const later = dialogButton("Later", "ghost-btn", () => {
        postponeUpdateReminder();
        closeUpdateOffer();
      });
      const update = dialogButton("Update", "app-update-primary", () => {
        closeUpdateOffer();
        ctx.quietly(installAppUpdate(version));
      });
      actions.appendChild(later);
      actions.appendChild(update);
      dialog.appendChild(title);
      dialog.appendChild(text);
      dialog.appendChild(actions);
      dialog.addEventListener("cancel", (event) => {
        event.preventDefault();
        postponeUpdateReminder();
        closeUpdateOffer();
      });
      doc.body.appendChild(dialog);
      openDialog(dialog);
      try {
        update.focus();
      } catch (_) {
        // Focus is a courtesy.
      }
      // Showing counts: a restart must not bring the offer back sooner.
      postponeUpdateReminder();
      S.updateOfferWatchTimer = clock.setInterval(() => {
        if (!canPresentUpdateOffer()) closeUpdateOffer();
      }, L.UPDATE_OFFER_WATCH_MS);
      return true;
    }

    async function checkForAppUpdate() {
      if (S.updateCheckInFlight || S.appUpdateBusy) return;
      S.updateCheckInFlight = true;
      try {
        const result = await ctx.invokeTimed("check_app_update", {}, L.UPDATE_CHECK_TIMEOUT_MS);
        setFooterUpdateHint(result);
        if (updateResultInfo(result).available) {
          S.availableUpdateOffer = result;
        } else {
          S.availableUpdateOffer = null;
          closeUpdateOffer();
        }
        maybeShowUpdateOffer();
      } catch (_) {
        // A short network failure must not hide an update already shown.
      } finally {
        S.updateCheckInFlight = false;
      }
    }

    function startAppUpdateChecks() {
      stopAppUpdateChecks();
      const tryOffer = () => {
        maybeShowUpdateOffer();
      };
      win.addEventListener("focus", tryOffer);
      doc.addEventListener("visibilitychange", tryOffer);
      S.updateListenersBound = tryOffer;
      S.updateReminderTimer = clock.setInterval(tryOffer, L.UPDATE_OFFER_RETRY_MS);
      S.updateStartTimer = clock.setTimeout(() => {
        S.updateStartTimer = null;
        ctx.quietly(checkForAppUpdate());
        S.updateCheckTimer = clock.setInterval(() => ctx.quietly(checkForAppUpdate()), L.UPDATE_CHECK_INTERVAL_MS);
      }, L.UPDATE_CHECK_START_DELAY_MS);
    }

    function stopAppUpdateChecks() {
      closeUpdateOffer();
      if (S.updateReminderTimer !== null) clock.clearInterval(S.updateReminderTimer);
      if (S.updateCheckTimer !== null) clock.clearInterval(S.updateCheckTimer);
      if (S.updateStartTimer !== null) clock.clearTimeout(S.updateStartTimer);
      S.updateReminderTimer = null;
      S.updateCheckTimer = null;
      S.updateStartTimer = null;
      if (S.updateListenersBound) {
        win.removeEventListener("focus", S.updateListenersBound);
        doc.removeEventListener("visibilitychange", S.updateListenersBound);
        S.updateListenersBound = null;
      }
    }

    function buildUpdateProgressDialog(version) {
      const old = $("app-update-dialog");
      if (old) closeDialog(old);
      const dialog = doc.createElement("dialog");
      dialog.id = "app-update-dialog";
      dialog.className = "app-update-dialog";
      dialog.setAttribute("aria-modal", "true");
      dialog.setAttribute("aria-labelledby", "app-update-title");
      const title = doc.createElement("h2");
      title.id = "app-update-title";
      title.textContent = "Updating to " + version;
      const status = doc.createElement("p");
      status.className = "app-update-status";
      status.setAttribute("role", "status");
      status.setAttribute("aria-live", "polite");
      status.textContent = "Checking for updates\u2026";
      const bar = doc.createElement("progress");
      bar.className = "app-update-progress";
      bar.max = 100;
      bar.setAttribute("aria-label", "Downloading update");
      const note = doc.createElement("p");
      note.className = "hint";
      note.textContent = "Kavlud will restart after installation. Your operating system may ask for administrator permission.";
      const actions = doc.createElement("div");
      actions.className = "app-update-actions";
      const close = dialogButton("Close", "ghost-btn hidden", () => closeDialog(dialog));
      actions.appendChild(close);
      dialog.appendChild(title);
      dialog.appendChild(status);
      dialog.appendChild(bar);
      dialog.appendChild(note);
      dialog.appendChild(actions);
      dialog.addEventListener("cancel", (event) => {
        if (S.appUpdateBusy) event.preventDefault();
      });
      doc.body.appendChild(dialog);
      openDialog(dialog);
      return { dialog, status, bar, close };
    }

    function applyUpdateProgress(ui, payload) {
      const p = isObject(payload) ? payload : {};
      if (p.phase === "download") {
        const percent = updateDownloadPercent(p.received, p.total);
        if (percent === null) {
          // The total is unknown: the bar only shows that something moves.
          ui.bar.removeAttribute("value");
          ui.status.textContent = "Downloading update\u2026";
        } else {
          ui.bar.value = percent;
          ui.status.textContent = "Downloading update: " + percent + "%";
        }
      } else if (p.phase === "install") {
        ui.bar.removeAttribute("value");
        ui.status.textContent = "Installing update\u2026";
      } else if (p.phase === "restart") {
        ui.status.textContent = "Restarting Kavlud\u2026";
      }
    }

    async function installAppUpdate(version) {
      if (!present(version) || S.appUpdateBusy) return;
      closeUpdateOffer();
      S.appUpdateBusy = true;
      const { button } = footerUpdateElements();
      if (button) button.disabled = true;
      const ui = buildUpdateProgressDialog(String(version));
      let unlisten = () => {};
      try {
        unlisten = await ctx.listen("app-update-progress", (event) => applyUpdateProgress(ui, isObject(event) ? event.payload : null));
      } catch (_) {
        unlisten = () => {};
      }
      try {
        await ctx.invoke("install_app_update", { expectedVersion: String(version) });
      } catch (err) {
        ctx.show(ui.bar, false);
        ui.status.textContent = ctx.userError(err);
        ctx.show(ui.close, true);
        try {
          ui.close.focus();
        } catch (_) {
          // Focus is a courtesy.
        }
      } finally {
        try {
          unlisten();
        } catch (_) {
          // Nothing to stop.
        }
        S.appUpdateBusy = false;
        if (button) button.disabled = false;
        ctx.quietly(checkForAppUpdate());
      }
    }

    Object.assign(ctx, { setFooterUpdateHint, updateReminderIsDue, postponeUpdateReminder, canPresentUpdateOffer,
      closeUpdateOffer, maybeShowUpdateOffer, checkForAppUpdate, startAppUpdateChecks, stopAppUpdateChecks,
      installAppUpdate });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["updates"] = part;
  });
})();
