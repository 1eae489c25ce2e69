// Small text helpers of the page parts: trimmed values, a failure's text,
// finite numbers and the page's translations.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("./module.js") : window.KavludModule;

  function trimmed(value) {
    return value === null || value === undefined ? "" : String(value).trim();
  }

  // The text of a failure: a text as it is, an error's message, else the value as text.
  function messageOf(error) {
    if (error === null || error === undefined) return "";
    if (typeof error === "string") return error;
    if (typeof error.message === "string") return error.message;
    return String(error);
  }

  function finiteNumber(value) {
    return typeof value === "number" && Number.isFinite(value) ? value : null;
  }

  // The window's localisation runtime (KavludI18n), looked up at every call
  // so that one loaded late is used; without it each text passes unchanged.
  function translator(win) {
    const runtime = () => (win && win.KavludI18n) || null;
    return Object.freeze({
      t(text, values) {
        const r = runtime();
        return r && typeof r.t === "function" ? r.t(text, values) : text;
      },
      format(text) {
        const r = runtime();
        return r && typeof r.format === "function" ? r.format(text) : text;
      },
      error(text) {
        const r = runtime();
        return r && typeof r.error === "function" ? r.error(text) : text;
      },
    });
  }

  const exported = Object.freeze({ trimmed, messageOf, finiteNumber, translator });
  Module.publish(typeof module === "object" ? module : null, exported, (win) => {
    win.KavludText = exported;
  }, { document: false });
})();
