// Main window: update checks, offers, reminders and installation.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { UPDATE_REMINDER_KEY, isObject, pick, present, updateDownloadPercent, updateReminderDueAt } = common;

  function install(ctx) {
    const { win, doc, L, clock, S } = ctx;
    const view = ctx.views.updates;
    view.onFooterInstall((version) => ctx.quietly(installAppUpdate(version)));

    function storage() {
      try {
        return win.localStorage || null;
      } catch (_) {
        return null;
      }
    }

    function updateResultInfo(result) {
      if (!isObject(result)) return { available: false, latest: null };
      const available = result.updateAvailable === true || result.update_available === true;
      const latest = pick(result, "latestVersion", "latest_version");
      return { available, latest: present(latest) ? String(latest) : null };
    }

    function setFooterUpdateHint(result) {
      if (!view.hasFooter() || S.appUpdateBusy) return;
      const info = updateResultInfo(result);
      if (!info.available) {
        view.hideFooterHint();
        return;
      }
      view.showFooterHint(
        info.latest,
        info.latest ? info.latest + " available" : "update available",
        info.latest ? "Download and install version " + info.latest : "Download and install update"
      );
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

    function canPresentUpdateOffer() {
      if (S.appUpdateBusy || !ctx.pageVisible() || !ctx.pageFocused()) return false;
      if (S.activeSession || S.sessionEstablished || S.pendingConnectId !== null || S.pendingSessionId !== null) return false;
      if (S.initiatorConnectInProgress || S.acceptedIncomingSessionId !== null || S.targetSessionReadyInFlight !== null) return false;
      if (S.hostSessionManagers.size > 0 || S.initiatorSessionManagers.size > 0) return false;
      return !view.overlayShown() && !view.otherDialogOpen();
    }

    function closeUpdateOffer() {
      if (S.updateOfferWatchTimer !== null) {
        clock.clearInterval(S.updateOfferWatchTimer);
        S.updateOfferWatchTimer = null;
      }
      view.closeOffer();
    }

    function maybeShowUpdateOffer() {
      const offer = S.availableUpdateOffer;
      if (!offer || view.offerShown() || !updateReminderIsDue() || !canPresentUpdateOffer()) return false;
      const version = updateResultInfo(offer).latest;
      if (!version) return false;
      const later = () => {
        postponeUpdateReminder();
        closeUpdateOffer();
      };
      view.openOffer("Version " + version + " is available. Update Kavlud now? The app will reopen after installation.", {
        later,
        update: () => {
          closeUpdateOffer();
          ctx.quietly(installAppUpdate(version));
        },
        cancel: later,
      });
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

    function applyUpdateProgress(ui, payload) {
      const p = isObject(payload) ? payload : {};
      if (p.phase === "download") {
        const percent = updateDownloadPercent(p.received, p.total);
        if (percent === null) {
          // The total is unknown: the bar only shows that something moves.
          ui.setProgress(null, "Downloading update\u2026");
        } else {
          ui.setProgress(percent, "Downloading update: " + percent + "%");
        }
      } else if (p.phase === "install") {
        ui.setProgress(null, "Installing update\u2026");
      } else if (p.phase === "restart") {
        ui.setStatus("Restarting Kavlud\u2026");
      }
    }

    async function installAppUpdate(version) {
      if (!present(version) || S.appUpdateBusy) return;
      closeUpdateOffer();
      S.appUpdateBusy = true;
      view.setFooterBusy(true);
      const ui = view.openProgress("Updating to " + String(version), () => S.appUpdateBusy);
      let unlisten = () => {};
      try {
        unlisten = await ctx.listen("app-update-progress", (event) => applyUpdateProgress(ui, isObject(event) ? event.payload : null));
      } catch (_) {
        unlisten = () => {};
      }
      try {
        await ctx.invoke("install_app_update", { expectedVersion: String(version) });
      } catch (err) {
        ui.fail(ctx.userError(err));
      } finally {
        try {
          unlisten();
        } catch (_) {
          // Nothing to stop.
        }
        S.appUpdateBusy = false;
        view.setFooterBusy(false);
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
