// Wheel movement in the units the input records carry: 100 make one notch.
// Browsers report a wheel event in pixels, lines or pages (deltaMode 0, 1,
// 2); a line is one notch here and a page twelve. Publishes KavludScroll; in
// node the same object is exported for the tests.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("./kit/module.js") : window.KavludModule;

  const DOM_DELTA_LINE = 1;
  const DOM_DELTA_PAGE = 2;
  const UNITS_PER_LINE = 100;
  const UNITS_PER_PAGE = 1200;

  function finiteOrZero(value) {
    const number = Number(value);
    return Number.isFinite(number) ? number : 0;
  }

  function unitsPerDelta(deltaMode) {
    if (deltaMode === DOM_DELTA_LINE) return UNITS_PER_LINE;
    if (deltaMode === DOM_DELTA_PAGE) return UNITS_PER_PAGE;
    return 1;
  }

  // One axis: a number with its deltaMode, or a wheel event (its vertical
  // delta and its own deltaMode).
  function wheelDeltaForWire(deltaOrEvent, deltaMode) {
    if (deltaOrEvent !== null && typeof deltaOrEvent === "object") {
      return finiteOrZero(deltaOrEvent.deltaY) * unitsPerDelta(deltaOrEvent.deltaMode);
    }
    return finiteOrZero(deltaOrEvent) * unitsPerDelta(deltaMode);
  }

  // Both axes of a wheel event. A Shift+wheel with no horizontal movement
  // scrolls sideways, as it does in the browser itself.
  function wheelDeltasForWire(event) {
    const source = event || {};
    let x = finiteOrZero(source.deltaX);
    let y = finiteOrZero(source.deltaY);
    if (source.shiftKey && x === 0) {
      x = y;
      y = 0;
    }
    const units = unitsPerDelta(source.deltaMode);
    return { delta_x: x * units, delta_y: y * units };
  }

  // Nothing to load: the conversion is ready at once.
  function whenReady() {
    return Promise.resolve();
  }

  const api = Object.freeze({
    UNITS_PER_LINE,
    UNITS_PER_PAGE,
    wheelDeltaForWire,
    wheelDeltasForWire,
    whenReady,
  });

  Module.publish(typeof module === "object" ? module : null, api, (win) => {
    win.KavludScroll = api;
  }, { document: false });
})();
