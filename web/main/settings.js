// Main window: the settings overlay.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { isObject, normalizeView } = common;

  function install(ctx) {
    const { S } = ctx;
    const form = ctx.views.settings;

    function isSettingsOpen() {
      return form.isOpen();
    }

    function showSettingsError(message) {
      form.setError(message);
    }

    function clearSettingsError() {
      form.setError(null);
    }

    function resetUnattendedSettingsUi(view) {
      const v = view === undefined ? S.state : view;
      const device = v && isObject(v.device) ? v.device : {};
      form.setUnattended(Boolean(v && v.unattended_password_configured));
      form.setDebugSharing(Boolean(v && v.debug_report_sharing_enabled));
      const capable = device.wake_on_lan_capable === true;
      form.setWakeOnLan(device.wake_on_lan_enabled === true, capable);
      form.setWakeOnLanHint(
        capable
          ? "Another computer running Kavlud must be online on the same network. Ethernet and BIOS/UEFI setup are usually required."
          : "No network adapter with a MAC address was found. Connect Ethernet and restart the app."
      );
      form.clearPassword();
      clearSettingsError();
      updateUnattendedSettingsUi();
    }

    function updateUnattendedSettingsUi() {
      const on = form.values().unattendedEnabled;
      const configured = Boolean(S.state && S.state.unattended_password_configured);
      form.showPasswordField(on);
      let hint;
      if (!on) hint = "A permanent password lets you connect without confirmation on this computer.";
      else if (configured) hint = "An unattended password is saved. Linux is accessible only while Kavlud is running. Enter a new password to replace it.";
      else hint = "The unattended password works only while Kavlud is running in your user session.";
      form.setUnattendedHint(hint);
    }

    function openSettings() {
      ctx.closeRecentsPopover();
      resetUnattendedSettingsUi(S.state);
      form.setOpen(true);
      ctx.quietly(ctx.refreshSystemPermissions());
      ctx.startPermissionPolling();
    }

    function permissionsOverlayShown() {
      return form.permissionsShown();
    }

    function closeSettings() {
      form.setOpen(false);
      resetUnattendedSettingsUi(S.state);
      if (!permissionsOverlayShown()) ctx.stopPermissionPolling();
    }

    async function saveSettings() {
      if (S.settingsSaveInFlight) return;
      clearSettingsError();
      const { unattendedEnabled, password, debugReportSharingEnabled, wakeOnLanEnabled } = form.values();
      const configured = Boolean(S.state && S.state.unattended_password_configured);
      const focusPassword = () => form.focusPassword();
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
      form.setSaving(true);
      try {
        const device = S.state && isObject(S.state.device) ? S.state.device : {};
        if (unattendedEnabled && device.unattended_enabled !== true && !(await ctx.ensureMacosUnattendedPermissionsBeforeSave())) return;
        const raw = await ctx.invokeTimed("save_settings", {
          unattendedEnabled,
          unattendedPassword: password || null,
          debugReportSharingEnabled,
          wakeOnLanEnabled,
        });
        form.setOpen(false);
        const state = normalizeView(raw);
        if (state) ctx.renderState(state);
        if (!permissionsOverlayShown()) ctx.stopPermissionPolling();
        ctx.quietly(ctx.invokeTimed("refresh_device", {}));
      } catch (err) {
        showSettingsError(ctx.userError(err));
      } finally {
        S.settingsSaveInFlight = false;
        form.setSaving(false);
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
