// The default clock of the page parts: the window's timers (or the global ones) and Date.now.
//
// Tests hand in a fake with the same five calls.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("./module.js") : window.KavludModule;

  // Every call looks the timer up on `win` when it runs; without a window
  // the global timers serve.
  function of(win) {
    const host = win || globalThis;
    return {
      now: () => Date.now(),
      setTimeout: (fn, ms) => host.setTimeout(fn, ms),
      clearTimeout: (id) => host.clearTimeout(id),
      setInterval: (fn, ms) => host.setInterval(fn, ms),
      clearInterval: (id) => host.clearInterval(id),
    };
  }

  const exported = Object.freeze({ of });
  Module.publish(typeof module === "object" ? module : null, exported, (win) => {
    win.KavludClock = exported;
  }, { document: false });
})();
