// The device view's one-time password, as the home page's parts handle it.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("./module.js") : window.KavludModule;

  function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  // A copy of the view without its one-time password: used while a new
  // password is being requested, so an older code is never painted again.
  function withoutPairing(view) {
    if (!isObject(view)) return view;
    const copy = Object.assign({}, view);
    copy.pairing_code = null;
    copy.pairing_code_expires_at = null;
    if ("pairingCode" in copy) copy.pairingCode = null;
    if ("pairingCodeExpiresAt" in copy) copy.pairingCodeExpiresAt = null;
    return copy;
  }

  const exported = Object.freeze({ withoutPairing });
  Module.publish(typeof module === "object" ? module : null, exported, (win) => {
    win.KavludPairing = exported;
  }, { document: false });
})();
