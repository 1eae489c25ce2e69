// Main window: waits, warnings, the script bridge and the application window's operations, shared by every part.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { BRIDGE_UNAVAILABLE, WINDOW_UNAVAILABLE } = common;

  function install(ctx) {
    const { env, win, L, clock } = ctx;

    function sleep(ms) {
      return new Promise((resolve) => clock.setTimeout(resolve, ms));
    }

    function nextFrame() {
      return new Promise((resolve) => {
        const raf = env.requestAnimationFrame || win.requestAnimationFrame;
        if (typeof raf === "function") {
          try {
            raf.call(win, () => resolve());
            return;
          } catch (_) {
            // Falls back to a timer below.
          }
        }
        clock.setTimeout(resolve, 16);
      });
    }

    function warn(...args) {
      try {
        if (win.console && typeof win.console.warn === "function") win.console.warn(...args);
      } catch (_) {
        // Nothing to report to.
      }
    }

    // Runs a promise-returning step whose failure is of no interest.
    function quietly(promise) {
      if (promise && typeof promise.then === "function") promise.then(undefined, () => {});
      return promise;
    }

    // ---- Script bridge ----

    const { bridge } = ctx;
    const { invoke, invokeTimed, listen } = bridge;

    function getBridge() {
      const b = bridge.object();
      if (!bridge.invokeFn(b)) throw new Error(BRIDGE_UNAVAILABLE);
      return b;
    }

    function bridgeReady() {
      return bridge.available();
    }

    function waitForBridge(maxMs) {
      return bridge.waitFor(maxMs === undefined || maxMs === null ? L.BRIDGE_WAIT_MS : maxMs, L.BRIDGE_POLL_MS);
    }

    function getCurrentWindow() {
      const current = bridge.currentWindow();
      if (!current) throw new Error(WINDOW_UNAVAILABLE);
      return current;
    }

    // One window operation, when the platform offers it; every failure is
    // absorbed, the layout never depends on it.
    function windowOp(name, ...args) {
      let current;
      try {
        current = getCurrentWindow();
      } catch (_) {
        return Promise.resolve(false);
      }
      if (!current || typeof current[name] !== "function") return Promise.resolve(false);
      try {
        return Promise.resolve(current[name](...args)).then(
          () => true,
          () => false
        );
      } catch (_) {
        return Promise.resolve(false);
      }
    }

    Object.assign(ctx, { sleep, nextFrame, warn, quietly, getBridge, bridgeReady, invoke, invokeTimed, listen,
      waitForBridge, getCurrentWindow, windowOp });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["runtime"] = part;
  });
})();
