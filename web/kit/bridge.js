// The shell's script bridge as every page part reaches it: probe, commands, time limit, events, window.
//
// The shell publishes the global KavludShell before the page's scripts run.
// Its command call is `invoke(name, args) -> Promise`, on the object itself
// or on its `core` member; `listen(name, handler) -> Promise<unlisten>`, the
// handler receiving {event, payload}, sits on its `event` member, on `core`
// or on the object. Each probe runs at the moment of the call, so a bridge
// that arrives late is found.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("./module.js") : window.KavludModule;
  const Clock = Module.kit("clock");

  const GLOBAL = "KavludShell";
  const UNAVAILABLE = "The desktop runtime is unavailable. Restart Kavlud.";
  const noop = () => {};

  // The handler's argument as the bridge delivers it: {event, payload}; a
  // bare value passes as it is.
  function payloadOf(event) {
    return event && typeof event === "object" && "payload" in event ? event.payload : event;
  }

  // options: { unavailable?: text of the refusal without a bridge,
  //   clock?: the timers of invokeTimed (the window's by default),
  //   timeoutMs?: invokeTimed's limit when its caller names none,
  //   timeoutText?: (command) -> the text of its time-out ("timeout <command>"),
  //   errorText?: when given, every failure that is not an Error becomes
  //   one with this text of it; without it failures pass as they are }.
  function create(win, options) {
    const opts = options || {};
    const unavailable = opts.unavailable || UNAVAILABLE;
    const clock = opts.clock || Clock.of(win);
    const describe = typeof opts.errorText === "function" ? opts.errorText : null;
    const timeoutText = typeof opts.timeoutText === "function" ? opts.timeoutText : (command) => "timeout " + command;

    function object() {
      const b = win ? win[GLOBAL] : null;
      return b && (typeof b === "object" || typeof b === "function") ? b : null;
    }

    // The command call, bound to its owner: `core.invoke` first.
    function invokeFn(b) {
      const owner = b === undefined ? object() : b;
      if (!owner) return null;
      if (owner.core && typeof owner.core.invoke === "function") return owner.core.invoke.bind(owner.core);
      if (typeof owner.invoke === "function") return owner.invoke.bind(owner);
      return null;
    }

    function available() {
      return invokeFn() !== null;
    }

    // Rejects with Error(unavailable) when there is no command call; a
    // synchronous throw of the call becomes a rejection.
    function invoke(command, args) {
      const call = invokeFn();
      if (!call) return Promise.reject(new Error(unavailable));
      let answer;
      try {
        answer = call(command, args === undefined || args === null ? {} : args);
      } catch (err) {
        return Promise.reject(describe ? new Error(describe(err)) : err);
      }
      const pending = Promise.resolve(answer);
      if (!describe) return pending;
      return pending.then(undefined, (err) => {
        throw err instanceof Error ? err : new Error(describe(err));
      });
    }

    // The limit only ends the wait, with Error(timeoutText(command)): the
    // command keeps running and its effects stand, so callers compare their
    // tokens after it.
    function invokeTimed(command, args, ms) {
      const limit = ms === undefined || ms === null ? opts.timeoutMs : ms;
      return new Promise((resolve, reject) => {
        let settled = false;
        const timer = clock.setTimeout(() => {
          if (settled) return;
          settled = true;
          reject(new Error(timeoutText(command)));
        }, limit);
        invoke(command, args).then(
          (value) => {
            if (settled) return;
            settled = true;
            clock.clearTimeout(timer);
            resolve(value);
          },
          (err) => {
            if (settled) return;
            settled = true;
            clock.clearTimeout(timer);
            reject(err);
          }
        );
      });
    }

    // The owner of `listen`: `event`, then `core`, then the object.
    function listener(b) {
      const owner = b === undefined ? object() : b;
      if (!owner) return null;
      if (owner.event && typeof owner.event.listen === "function") return owner.event;
      if (owner.core && typeof owner.core.listen === "function") return owner.core;
      if (typeof owner.listen === "function") return owner;
      return null;
    }

    // The owner of `emit` and `emitTo`: the `event` member when it carries
    // `listen`, else the object itself (which may lack them).
    function emitter() {
      const b = object();
      if (!b) return null;
      return b.event && typeof b.event.listen === "function" ? b.event : b;
    }

    // Answers a promise of the unsubscribe function (a no-op when the bridge
    // has no events); rejects with Error(unavailable) without a bridge.
    function listen(event, handler) {
      const b = object();
      if (!b || !invokeFn(b)) return Promise.reject(new Error(unavailable));
      const facility = listener(b);
      if (!facility) return Promise.resolve(noop);
      let pending;
      try {
        pending = Promise.resolve(facility.listen(event, handler));
      } catch (err) {
        return Promise.reject(err);
      }
      return pending.then((unlisten) => (typeof unlisten === "function" ? unlisten : noop));
    }

    // Hands `handler` the payload of every `name` event, through the same
    // facility as emitter(); a handler that throws goes to onFailure(error)
    // and later events still arrive. Answers a promise of the unsubscribe
    // function, or of null without events; it never rejects.
    function follow(name, handler, onFailure) {
      const events = emitter();
      if (!events || typeof events.listen !== "function") return Promise.resolve(null);
      const wrapped = (event) => {
        try {
          handler(payloadOf(event));
        } catch (error) {
          if (typeof onFailure === "function") onFailure(error);
        }
      };
      try {
        return Promise.resolve(events.listen(name, wrapped)).then(
          (stop) => (typeof stop === "function" ? stop : null),
          () => null
        );
      } catch (_) {
        return Promise.resolve(null);
      }
    }

    // Resolves with the bridge once its command call is there, polling every
    // pollMs; rejects with Error(unavailable) after limitMs.
    function waitFor(limitMs, pollMs) {
      return new Promise((resolve, reject) => {
        const started = clock.now();
        const check = () => {
          const b = object();
          if (invokeFn(b)) {
            resolve(b);
            return;
          }
          if (clock.now() - started >= limitMs) {
            reject(new Error(unavailable));
            return;
          }
          clock.setTimeout(check, pollMs);
        };
        check();
      });
    }

    // The current window's handle, or null: the accessors in the shapes the
    // bridge offers, in this order. An accessor that throws throws here.
    function currentWindow() {
      const b = object();
      if (!b) return null;
      const accessors = [
        [b, "getCurrentWebviewWindow"],
        [b, "getCurrentWindow"],
        [b.webviewWindow, "getCurrentWebviewWindow"],
        [b.webviewWindow, "getCurrent"],
        [b.window, "getCurrentWindow"],
      ];
      for (const [owner, name] of accessors) {
        if (owner && typeof owner[name] === "function") {
          const current = owner[name].call(owner);
          if (current) return current;
        }
      }
      return null;
    }

    return Object.freeze({
      object,
      invokeFn,
      available,
      invoke,
      invokeTimed,
      listener,
      emitter,
      listen,
      follow,
      waitFor,
      currentWindow,
    });
  }

  const exported = Object.freeze({ GLOBAL, UNAVAILABLE, payloadOf, create });
  Module.publish(typeof module === "object" ? module : null, exported, (win) => {
    win.KavludBridge = exported;
  }, { document: false });
})();
