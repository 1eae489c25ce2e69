// The epilogue every page script shares: exports under node, the start against the window in the page.
(function () {
  "use strict";

  // The kit's parts by name, with the page global each one publishes.
  const GLOBALS = { module: "KavludModule", clock: "KavludClock", bridge: "KavludBridge", pairing: "KavludPairing", text: "KavludText", clipboard: "KavludClipboard" };

  // Under node `mod` (the caller's own module) takes `exported`; in a page
  // `onPage(window)` runs instead. The page is a window with a document,
  // unless options.document is false (scripts that also run in bare
  // windows). Answers where it went: "node", "page" or "".
  function publish(mod, exported, onPage, options) {
    if (typeof mod === "object" && mod && mod.exports) {
      mod.exports = exported;
      return "node";
    }
    const needsDocument = !(options && options.document === false);
    if (typeof window === "object" && window && (!needsDocument || window.document)) {
      if (typeof onPage === "function") onPage(window);
      return "page";
    }
    return "";
  }

  // A part of the kit: node requires its file, the page takes the global
  // that its script (listed before the caller's) published.
  function kit(name) {
    if (!Object.prototype.hasOwnProperty.call(GLOBALS, name)) throw new Error("no kit part " + name);
    if (typeof require === "function") return require("./" + name + ".js");
    return typeof window === "object" && window ? window[GLOBALS[name]] || null : null;
  }

  // Runs `start` once the document is parsed: at once when it is already.
  function whenParsed(doc, start) {
    if (doc.readyState === "loading") {
      doc.addEventListener("DOMContentLoaded", start);
    } else {
      start();
    }
  }

  const exported = Object.freeze({ GLOBALS, publish, kit, whenParsed });
  if (typeof module === "object" && module && module.exports) {
    module.exports = exported;
  } else if (typeof window === "object" && window) {
    window.KavludModule = exported;
  }
})();
