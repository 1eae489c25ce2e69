// Main window: the system permission lists, banner and polling.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { UNATTENDED_REQUIRED_PERMISSIONS, isObject, normalizePermissionsOverview, textOf } = common;

  function install(ctx) {
    const { win, L, clock, S } = ctx;
    const view = ctx.views.permissions;

    function isMacOsPlatform() {
      const words = [S.state ? S.state.platform : null, win.__KAVLUD_PLATFORM__, isObject(win.__KAVLUD_BOOT__) ? win.__KAVLUD_BOOT__.platform : null];
      return words.some((word) => textOf(word).toLowerCase() === "macos");
    }

    function hidePermissionSurfaces() {
      view.setShown({ section: false, banner: false });
    }

    function renderPermissionStatuses(overview) {
      for (const item of overview.items) {
        view.setStatus(item.kind, item.granted, item.granted ? "Allowed" : "Not allowed \u00b7 " + item.description);
      }
    }

    function updatePermissionUiState(overview) {
      const current = overview || S.permissionsCache;
      if (!current || !current.supported) {
        hidePermissionSurfaces();
        return;
      }
      S.permissionsAllGranted = current.items.every((item) => item.granted);
      const outgoing = ctx.isInitiatorOutgoingActive();
      view.setShown({
        section: !outgoing,
        overlay: !S.permissionsAllGranted && !S.permissionsStartupDismissed && !outgoing,
        banner: !S.permissionsAllGranted && S.permissionsStartupDismissed && !outgoing,
      });
    }

    function applyPermissionsStartup(raw) {
      const overview = normalizePermissionsOverview(raw);
      if (!overview.supported) return;
      S.permissionsCache = overview;
      renderPermissionStatuses(overview);
      updatePermissionUiState(overview);
    }

    async function refreshSystemPermissions() {
      if (!isMacOsPlatform()) {
        hidePermissionSurfaces();
        return undefined;
      }
      let overview;
      try {
        overview = normalizePermissionsOverview(await ctx.invokeTimed("get_system_permissions", {}));
      } catch (_) {
        return { supported: false, items: [], unavailable: true };
      }
      if (overview.supported) applyPermissionsStartup(overview);
      else hidePermissionSurfaces();
      return overview;
    }

    async function runStartupPermissionCheck() {
      if (S.permissionsStartupChecked) return;
      if (!ctx.bridgeReady()) {
        try {
          await ctx.waitForBridge();
        } catch (_) {
          return;
        }
      }
      if (S.permissionsStartupChecked) return;
      S.permissionsStartupChecked = true;
      if (isMacOsPlatform()) await refreshSystemPermissions();
    }

    function startPermissionPolling() {
      stopPermissionPolling();
      S.permissionPollTimer = clock.setInterval(() => ctx.quietly(refreshSystemPermissions()), L.PERMISSION_POLL_MS);
    }

    function stopPermissionPolling() {
      if (S.permissionPollTimer !== null) {
        clock.clearInterval(S.permissionPollTimer);
        S.permissionPollTimer = null;
      }
    }

    async function openPermissionSettings(kind) {
      try {
        await ctx.invokeTimed("open_system_permission_settings", { permission: kind });
      } catch (err) {
        ctx.showConnectNotice(err);
      }
    }

    function bindPermissionListClicks() {
      view.onOpenSettings((kind) => ctx.quietly(openPermissionSettings(kind)));
    }

    async function ensureMacosUnattendedPermissionsBeforeSave() {
      if (!isMacOsPlatform()) return true;
      const overview = await refreshSystemPermissions();
      if (!overview || overview.unavailable) {
        ctx.showSettingsError("Could not check macOS permissions. Restart Kavlud and try again.");
        return false;
      }
      const missing = UNATTENDED_REQUIRED_PERMISSIONS.find((need) => !overview.items.some((item) => item.kind === need.kind && item.granted));
      if (!missing) return true;
      ctx.showSettingsError('Allow Screen Recording and Accessibility for unattended access, then click "Save" again. File access is optional.');
      try {
        await ctx.invokeTimed("open_system_permission_settings", { permission: missing.kind });
      } catch (err) {
        ctx.showSettingsError("Could not open System Settings: " + ctx.userError(err));
      }
      return false;
    }

    Object.assign(ctx, { isMacOsPlatform, updatePermissionUiState, applyPermissionsStartup, refreshSystemPermissions,
      runStartupPermissionCheck, startPermissionPolling, stopPermissionPolling, openPermissionSettings,
      bindPermissionListClicks, ensureMacosUnattendedPermissionsBeforeSave });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["permissions"] = part;
  });
})();
