// Writing a text to the clipboard, as the page's copy buttons do it.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("./module.js") : window.KavludModule;

  // Hands `text` to `copyFn` when one is given (the shell's or a test's),
  // else to the window's clipboard. Always a promise: it settles as the
  // write does, and rejects where there is no way to write or the call throws.
  function writeText(win, text, copyFn) {
    const clipboard = win && win.navigator && win.navigator.clipboard;
    try {
      if (typeof copyFn === "function") return Promise.resolve(copyFn(text));
      if (clipboard && typeof clipboard.writeText === "function") return Promise.resolve(clipboard.writeText(text));
      return Promise.reject(new Error("no clipboard"));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  const exported = Object.freeze({ writeText });
  Module.publish(typeof module === "object" ? module : null, exported, (win) => {
    win.KavludClipboard = exported;
  }, { document: false });
})();
