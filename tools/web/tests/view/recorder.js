// Added to the page before its own scripts by the view test: keeps what the
// page reports as going wrong (console errors and warnings, uncaught errors,
// unhandled rejections, content-policy violations) for the test to read.
(function () {
  "use strict";
  var problems = [];
  window.__pageProblems = problems;
  ["error", "warn"].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      problems.push("console." + level + ": " + Array.prototype.map.call(arguments, String).join(" "));
      return original.apply(console, arguments);
    };
  });
  window.addEventListener("error", function (e) {
    problems.push("error: " + (e.message || String(e.error)) + " at " + (e.filename || "?") + ":" + (e.lineno || 0));
  });
  window.addEventListener("unhandledrejection", function (e) {
    var reason = e.reason;
    problems.push("unhandled rejection: " + (reason && reason.message ? reason.message : String(reason)));
  });
  document.addEventListener("securitypolicyviolation", function (e) {
    problems.push("content policy: " + e.violatedDirective + " " + e.blockedURI);
  });
})();
