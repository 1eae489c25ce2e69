// Main window: the settings overlay.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { isObject, normalizeView } = common;

  function install(ctx) {
    const { $, els, S } = ctx;

    function isSettingsOpen() {
      return !ctx.isHidden(els["settings-overlay"]);
    }

    function showSettingsError(message) {
      ctx.setText(els["settings-error"], message);
      ctx.show(els["settings-error"], true);
    }

    function clearSettingsError() {
      ctx.setText(els["settings-error"], "");
      ctx.show(els["settings-error"], false);
    }

    function unattendedHint() {
      const overlay = els["settings-overlay"];
      return overlay ? overlay.querySelector(".settings-hint") || (els["settings-unattended-password-wrap"] ? els["settings-unattended-password-wrap"].querySelector(".hint") : null) : null;
    }

    function resetUnattendedSettingsUi(view) {
      const v = view === undefined ? S.state : view;
      const device = v && isObject(v.device) ? v.device : {};
      const unattended = els["settings-unattended-enabled"];
      if (unattended) unattended.checked = Boolean(v && v.unattended_password_configured);
      const sharing = els["settings-debug-sharing-enabled"];
      if (sharing) sharing.checked = Boolean(v && v.debug_report_sharing_enabled);
      const capable = device.wake_on_lan_capable === true;
      const wake = els["settings-wake-on-lan-enabled"];
      if (wake) {
        wake.checked = device.wake_on_lan_enabled === true;
        wake.disabled = !capable;
      }
      if (els["settings-wake-on-lan-wrap"]) els["settings-wake-on-lan-wrap"].classList.toggle("is-unavailable", !capable);
      ctx.setText(
        els["settings-wake-on-lan-hint"],
        capable
          ? "Another computer running Kavlud must be online on the same network. Ethernet and BIOS/UEFI setup are usually required."
          : "No network adapter with a MAC address was found. Connect Ethernet and restart the app."
      );
      const password = els["settings-unattended-password"];
      if (password) {
        password.value = "";
        ctx.dispatchInputEvent(password);
      }
      clearSettingsError();
      updateUnattendedSettingsUi();
    }

    function updateUnattendedSettingsUi() {
      const on = Boolean(els["settings-unattended-enabled"] && els["settings-unattended-enabled"].checked);
      const configured = Boolean(S.state && S.state.unattended_password_configured);
      const password = els["settings-unattended-password"];
      const field = password ? password.closest(".input-wrap") || password : null;
      ctx.show(field, on);
      const wrap = els["settings-unattended-password-wrap"];
      ctx.show(wrap ? wrap.querySelector(".field-label") : null, on);
      let hint;
      if (!on) hint = "A permanent password lets you connect without confirmation on this computer.";
      else if (configured) hint = "An unattended password is saved. Linux is accessible only while Kavlud is running. Enter a new password to replace it.";
      else hint = "The unattended password works only while Kavlud is running in your user session.";
      ctx.setText(unattendedHint(), hint);
    }

    function openSettings() {
      ctx.closeRecentsPopover();
      resetUnattendedSettingsUi(S.state);
      ctx.setOverlayVisible(els["settings-overlay"], true);
      ctx.quietly(ctx.refreshSystemPermissions());
      ctx.startPermissionPolling();
    }

    function permissionsOverlayShown() {
      return !ctx.isHidden(els["permissions-overlay"]);
    }

    function closeSettings() {
      ctx.setOverlayVisible(els["settings-overlay"], false);
      resetUnattendedSettingsUi(S.state);
      if (!permissionsOverlayShown()) ctx.stopPermissionPolling();
    }

    async function saveSettings() {
      if (S.settingsSaveInFlight) return;
      clearSettingsError();
      const unattendedEnabled = Boolean(els["settings-unattended-enabled"] && els["settings-unattended-enabled"].checked);
      const passwordInput = els["settings-unattended-password"];
      const password = passwordInput ? passwordInput.value.trim() : "";
      const debugReportSharingEnabled = Boolean(els["settings-debug-sharing-enabled"] && els["settings-debug-sharing-enabled"].checked);
      const wakeOnLanEnabled = Boolean(els["settings-wake-on-lan-enabled"] && els["settings-wake-on-lan-enabled"].checked);
      const configured = Boolean(S.state && S.state.unattended_password_configured);
      const focusPassword = () => {
        if (passwordInput && typeof passwordInput.focus === "function") passwordInput.focus();
      };
      if (unattendedEnabled && !password && !configured) {
        showSettingsError("Enter an unattended access password.");
        focusPassword();
        return;
      }
      if (password && password.length < 4) {
        showSettingsError("The password must contain at least 4 characters");
        focusPassword();
        return;
      }
      S.settingsSaveInFlight = true;
      const save = $("btn-save-settings");
      if (save) save.disabled = true;
      try {
        const device = S.state && isObject(S.state.device) ? S.state.device : {};
        if (unattendedEnabled && device.unattended_enabled !== true && !(await ctx.ensureMacosUnattendedPermissionsBeforeSave())) return;
        const raw = await ctx.invokeTimed("save_settings", {
          unattendedEnabled,
          unattendedPassword: password || null,
          debugReportSharingEnabled,
          wakeOnLanEnabled,
        });
        ctx.setOverlayVisible(els["settings-overlay"], false);
        const view = normalizeView(raw);
        if (view) ctx.renderState(view);
        if (!permissionsOverlayShown()) ctx.stopPermissionPolling();
        ctx.quietly(ctx.invokeTimed("refresh_device", {}));
      } catch (err) {
        showSettingsError(ctx.userError(err));
      } finally {
        S.settingsSaveInFlight = false;
        if (save) save.disabled = false;
      }
    }

    Object.assign(ctx, { isSettingsOpen, showSettingsError, resetUnattendedSettingsUi, updateUnattendedSettingsUi,
      openSettings, closeSettings, saveSettings });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["settings"] = part;
  });
})();
