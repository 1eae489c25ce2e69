// Placeholder for the main-window controller until it lands. The page needs
// one thing of it to be usable: the controller's start-up hides the start-up
// loader, which otherwise covers the home screen for good. The boot script
// paints the ID, the one-time password and the connection status meanwhile.
(function () {
  "use strict";
  function hide() {
    if (typeof window.__KAVLUD_HIDE_STARTUP_LOADER__ === "function") window.__KAVLUD_HIDE_STARTUP_LOADER__();
  }
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", hide);
  } else {
    hide();
  }
})();
