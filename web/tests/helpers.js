// Shared fixtures of the front-end tests: a fake clock that the scripts take
// in place of the window's timers, the main page in jsdom, a scripted bridge
// and a small stand-in for the localisation runtime.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { JSDOM } = require("jsdom");

const WEB_DIR = path.resolve(__dirname, "..");

function webFile(name) {
  return fs.readFileSync(path.join(WEB_DIR, name), "utf8");
}

// Lets every pending promise continuation run.
function flush() {
  return new Promise((resolve) => setImmediate(resolve));
}

async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i++) await flush();
}

// Timers ordered by due time, fired only by advance(); now() follows them.
class FakeClock {
  constructor(start = Date.UTC(2024, 4, 1, 12, 0, 0, 0)) {
    this.time = start;
    this.timers = new Map();
    this.nextId = 1;
    this.now = () => this.time;
    this.setTimeout = (fn, ms) => this.add(fn, ms, false);
    this.setInterval = (fn, ms) => this.add(fn, ms, true);
    this.clearTimeout = (id) => this.timers.delete(id);
    this.clearInterval = (id) => this.timers.delete(id);
  }

  add(fn, ms, repeat) {
    const id = this.nextId++;
    const delay = Math.max(0, Number(ms) || 0);
    this.timers.set(id, { fn, delay, due: this.time + delay, repeat });
    return id;
  }

  // The delays of the running intervals.
  intervals() {
    return [...this.timers.values()].filter((t) => t.repeat).map((t) => t.delay);
  }

  async advance(ms) {
    const end = this.time + ms;
    for (;;) {
      let nextId = null;
      let next = null;
      for (const [id, timer] of this.timers) {
        if (timer.due <= end && (next === null || timer.due < next.due || (timer.due === next.due && id < nextId))) {
          next = timer;
          nextId = id;
        }
      }
      if (next === null) break;
      this.time = next.due;
      if (next.repeat) next.due += next.delay || 1;
      else this.timers.delete(nextId);
      next.fn();
      await settle(3);
    }
    this.time = end;
    await settle(3);
  }
}

// The main page, parsed but with none of its scripts run. jsdom sends its
// own "DOMContentLoaded" shortly after parsing; the page is handed over only
// after that, so the tests decide when the scripts see the event.
async function loadPage() {
  const dom = new JSDOM(webFile("index.html"), { url: "https://kavlud.localhost/index.html" });
  if (dom.window.document.readyState !== "complete") {
    await new Promise((resolve) => dom.window.addEventListener("load", resolve, { once: true }));
  }
  return { dom, window: dom.window, document: dom.window.document };
}

// The shell's bridge as the page sees it. `answers` maps a command name to a
// function (args, callIndex) returning a value, a promise, or throwing.
function fakeBridge(answers = {}) {
  const calls = [];
  const listeners = new Map();
  const bridge = {
    calls,
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      if (!answer) return Promise.reject(`unknown command ${cmd}`);
      try {
        return Promise.resolve(answer(args, calls.filter((c) => c.cmd === cmd).length - 1));
      } catch (err) {
        return Promise.reject(err);
      }
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {});
    },
    emit(event, payload) {
      for (const handler of listeners.get(event) || []) handler({ event, payload });
    },
    commands() {
      return calls.map((c) => c.cmd);
    },
  };
  bridge.core = { invoke: bridge.invoke };
  bridge.event = { listen: bridge.listen };
  return bridge;
}

// Enough of the localisation runtime for the scripts that call it.
function fakeI18n(language = "en", table = {}) {
  return {
    language,
    t(key) {
      return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
    },
  };
}

function onlineView(overrides = {}) {
  return Object.assign(
    {
      language: "en",
      online: true,
      device: { id: "dev-1", kavlud_id: "123456789", name: "Desk" },
      pairing_code: "654321",
      pairing_code_expires_at: "2024-05-01T12:10:00Z",
      agent_version: "0.1.0",
    },
    overrides
  );
}

module.exports = { WEB_DIR, webFile, flush, settle, FakeClock, loadPage, fakeBridge, fakeI18n, onlineView };
