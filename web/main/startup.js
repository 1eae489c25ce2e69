// Main window: the start-up sequence: first view, listeners, probes and update checks.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { normalizeView, textOf } = common;

  function install(ctx) {
    const { win, L, S } = ctx;

    function configureLinuxRelayVideoDecoder() {
      if (textOf(win.__KAVLUD_PLATFORM__).toLowerCase() !== "linux") return Promise.resolve();
      return ctx.invokeTimed("set_linux_webview_vp9_enabled", { enabled: false });
    }

    function hideStartupLoader() {
      ctx.callHook("__KAVLUD_HIDE_STARTUP_LOADER__");
    }

    async function fetchFirstView() {
      const boot = normalizeView(win.__KAVLUD_BOOT__);
      try {
        let view;
        if (win.__KAVLUD_BOOTSTRAP_DONE__ === true && boot && boot.online) {
          view = normalizeView(await ctx.invokeTimed("get_app_state", {}, L.STARTUP_STATE_TIMEOUT_MS));
        } else {
          view = normalizeView(await ctx.invokeTimed("bootstrap", {}, L.STARTUP_BOOTSTRAP_TIMEOUT_MS));
          if (view && view.online) win.__KAVLUD_BOOTSTRAP_DONE__ = true;
        }
        if (view) ctx.handleDeviceUpdated(view);
      } catch (_) {
        try {
          const view = normalizeView(await ctx.invokeTimed("get_app_state", {}, L.STARTUP_STATE_TIMEOUT_MS));
          if (view) ctx.handleDeviceUpdated(view);
        } catch (_) {
          // The boot script keeps its status cycle running.
        }
      }
    }

    async function main() {
      try {
        ctx.teardownSessionUi();
        S.sessionEnding = false;
        ctx.clearConnectNotice();
        ctx.clearPasswordError();
        win.__KAVLUD_APP_READY__ = true;
        win.__KAVLUD_PAIRING_PENDING__ = false;
        win.__KAVLUD_COPY_TRACE__ = (text) => ctx.invokeTimed("copy_to_clipboard", { text: textOf(text) });
        const t = ctx.trace();
        if (t) {
          // Start from an empty log: the reset above wrote to it.
          if (typeof t.clear === "function") t.clear();
          if (typeof t.init === "function") t.init();
        }
        const panel = ctx.metrics();
        if (panel && typeof panel.init === "function") panel.init();
        if (win.__KAVLUD_BOOT__) await ctx.applyBootView(win.__KAVLUD_BOOT__);
        await ctx.waitForBridge();
        try {
          await configureLinuxRelayVideoDecoder();
        } catch (_) {
          // The web view keeps its default.
        }
        ctx.wireInputClears();
        ctx.updateConnectButton();
        await ctx.registerEventListeners();
        ctx.quietly(ctx.refreshRecentConnections());
        if (win.__KAVLUD_BOOT__) await ctx.applyBootView(win.__KAVLUD_BOOT__);
        await fetchFirstView();
        ctx.quietly(ctx.runStartupPermissionCheck());
        ctx.startAppUpdateChecks();
        if (S.state && S.state.online) ctx.markConnectionOnline();
        else ctx.startNetworkProbe();
        hideStartupLoader();
      } catch (_) {
        ctx.stopNetworkProbe();
        ctx.stopAppUpdateChecks();
        hideStartupLoader();
      }
    }

    Object.assign(ctx, { configureLinuxRelayVideoDecoder, main });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["startup"] = part;
  });
})();
