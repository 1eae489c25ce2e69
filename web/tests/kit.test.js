// The shared kit of the page scripts: which member of the shell's bridge each
// call finds, the failures it answers, its time limit and the module
// epilogue in both of its places.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");
const Bridge = require("../kit/bridge.js");
const Module = require("../kit/module.js");
const Pairing = require("../kit/pairing.js");
const Text = require("../kit/text.js");
const Clipboard = require("../kit/clipboard.js");
const { FakeClock, settle } = require("./helpers.js");

const tag = (name) => (...args) => ({ from: name, args });

test("the probe takes core.invoke before invoke, and event, core, then the object for listen", async () => {
  const cases = [
    ["core and own invoke", { core: { invoke: tag("core") }, invoke: tag("own") }, "core"],
    ["own invoke only", { invoke: tag("own") }, "own"],
    ["a function as the bridge", Object.assign(() => {}, { invoke: tag("fn") }), "fn"],
  ];
  for (const [name, shell, from] of cases) {
    const bridge = Bridge.create({ KavludShell: shell });
    const answer = await bridge.invoke("cmd", { a: 1 });
    assert.equal(answer.from, from, name);
    assert.deepEqual(answer.args, ["cmd", { a: 1 }], name);
  }
  const listens = [
    [{ event: { listen: tag("event") }, core: { listen: tag("core") }, listen: tag("own") }, "event"],
    [{ core: { listen: tag("core") }, listen: tag("own") }, "core"],
    [{ listen: tag("own") }, "own"],
  ];
  for (const [shell, from] of listens) {
    assert.equal(Bridge.create({ KavludShell: Object.assign({ invoke: tag("x") }, shell) }).listener().listen().from, from);
  }
  // Emitting goes to `event` only when that member also listens.
  const own = { invoke: tag("x"), event: { emit: tag("event") } };
  assert.equal(Bridge.create({ KavludShell: own }).emitter(), own);
  const withEvents = { invoke: tag("x"), event: { listen: tag("e"), emit: tag("event") } };
  assert.equal(Bridge.create({ KavludShell: withEvents }).emitter(), withEvents.event);
});

test("failures: no bridge, a throwing call, a bare rejection, with and without errorText", async () => {
  const win = {};
  assert.equal(Bridge.create(win).available(), false);
  await assert.rejects(Bridge.create(win).invoke("x"), { message: Bridge.UNAVAILABLE });
  await assert.rejects(Bridge.create(win, { unavailable: "Gone" }).listen("e", () => {}), { message: "Gone" });
  // A bridge that arrives late is found by the next call.
  win.KavludShell = { invoke: () => Promise.resolve(7) };
  assert.equal(await Bridge.create(win).invoke("x"), 7);

  const throwing = { KavludShell: { invoke: () => { throw "sync"; } } };
  const rejecting = { KavludShell: { invoke: () => Promise.reject({ error: "bare" }) } };
  const text = (err) => (typeof err === "string" ? err : err.error);
  await assert.rejects(Bridge.create(throwing).invoke("x"), (err) => err === "sync");
  await assert.rejects(Bridge.create(throwing, { errorText: text }).invoke("x"), { message: "sync" });
  await assert.rejects(Bridge.create(rejecting).invoke("x"), (err) => err.error === "bare");
  await assert.rejects(Bridge.create(rejecting, { errorText: text }).invoke("x"), { message: "bare" });
  const own = new Error("kept");
  const keeps = { KavludShell: { invoke: () => Promise.reject(own) } };
  await assert.rejects(Bridge.create(keeps, { errorText: text }).invoke("x"), (err) => err === own);
});

test("the time limit ends the wait with its text and leaves no timer behind an answer", async () => {
  const clock = new FakeClock();
  let answer = null;
  const shell = { invoke: () => new Promise((resolve) => (answer = resolve)) };
  const cases = [
    [{ clock, timeoutMs: 100 }, undefined, "timeout get_state", 100],
    [{ clock, timeoutMs: 100 }, 30, "timeout get_state", 30],
    [{ clock, timeoutText: () => "timeout" }, 50, "timeout", 50],
  ];
  for (const [options, ms, text, limit] of cases) {
    const pending = Bridge.create({ KavludShell: shell }, options).invokeTimed("get_state", {}, ms);
    let failure = null;
    pending.catch((err) => (failure = err));
    await clock.advance(limit - 1);
    assert.equal(failure, null, text);
    await clock.advance(1);
    assert.equal(failure && failure.message, text);
    answer("late"); // after the limit the answer changes nothing
    await settle();
    assert.equal(failure.message, text);
  }
  const quick = Bridge.create({ KavludShell: { invoke: async () => "ok" } }, { clock, timeoutMs: 100 });
  assert.equal(await quick.invokeTimed("x"), "ok");
  assert.equal(clock.timers.size, 0);
});

test("listen answers the unsubscribe function or a no-op; waitFor polls until the bridge comes", async () => {
  const stop = () => {};
  const shells = [
    [{ invoke: tag("x"), listen: () => Promise.resolve(stop) }, stop],
    [{ invoke: tag("x"), listen: () => Promise.resolve("not a function") }, "noop"],
    [{ invoke: tag("x") }, "noop"],
  ];
  for (const [shell, wanted] of shells) {
    const unlisten = await Bridge.create({ KavludShell: shell }).listen("e", () => {});
    assert.equal(typeof unlisten, "function");
    if (wanted !== "noop") assert.equal(unlisten, wanted);
  }
  assert.equal(Bridge.payloadOf({ event: "e", payload: 3 }), 3);
  assert.equal(Bridge.payloadOf(4), 4);

  const clock = new FakeClock();
  const win = {};
  const waiting = Bridge.create(win, { clock }).waitFor(200, 50);
  let found = null;
  waiting.then((b) => (found = b));
  await clock.advance(100);
  assert.equal(found, null);
  win.KavludShell = { invoke: tag("x") };
  await clock.advance(50);
  assert.equal(found, win.KavludShell);
  await assert.rejects(Bridge.create({}, { clock }).waitFor(0, 50), { message: Bridge.UNAVAILABLE });
});

test("follow hands over payloads, survives a throwing handler and answers null without events", async () => {
  const handlers = [];
  const stop = () => {};
  const shell = { invoke: tag("x"), event: { listen: (name, fn) => (handlers.push(fn), Promise.resolve(stop)) } };
  const seen = [];
  const failures = [];
  const following = Bridge.create({ KavludShell: shell }).follow("e", (payload) => {
    if (payload === "bad") throw new Error("bad payload");
    seen.push(payload);
  }, (err) => failures.push(err.message));
  assert.equal(await following, stop);
  for (const event of [{ event: "e", payload: 1 }, { event: "e", payload: "bad" }, 3]) handlers[0](event);
  assert.deepEqual(seen, [1, 3]);
  assert.deepEqual(failures, ["bad payload"]);
  const refusing = { invoke: tag("x"), listen: () => Promise.reject(new Error("no")) };
  const cases = [[{}, null], [{ invoke: tag("x") }, null], [refusing, null], [{ invoke: tag("x"), listen: () => { throw new Error("sync"); } }, null]];
  for (const [bridge, wanted] of cases) assert.equal(await Bridge.create({ KavludShell: bridge }).follow("e", () => {}), wanted);
});

test("the current window comes from the first accessor that answers one", () => {
  const current = { label: "main" };
  const cases = [
    [{ getCurrentWebviewWindow: () => current, getCurrentWindow: () => ({}) }, current],
    [{ getCurrentWebviewWindow: () => null, getCurrentWindow: () => current }, current],
    [{ webviewWindow: { getCurrent: () => current } }, current],
    [{ window: { getCurrentWindow: () => current } }, current],
    [{}, null],
  ];
  for (const [shell, wanted] of cases) assert.equal(Bridge.create({ KavludShell: shell }).currentWindow(), wanted);
  assert.equal(Bridge.create({}).currentWindow(), null);
});

test("the epilogue exports under node and starts on the page, and the kit reaches its parts by global", () => {
  const mod = { exports: {} };
  const exported = { a: 1 };
  assert.equal(Module.publish(mod, exported, () => assert.fail("no page under node")), "node");
  assert.equal(mod.exports, exported);
  assert.throws(() => Module.kit("nothing"), /no kit part nothing/);

  // The same scripts in a bare page context: no require, no module.
  const started = [];
  const window = { document: {} };
  const context = vm.createContext({ window });
  for (const name of ["module", "clock", "bridge", "pairing", "text", "clipboard"]) {
    vm.runInContext(fs.readFileSync(path.join(__dirname, "../kit", name + ".js"), "utf8"), context);
  }
  assert.deepEqual(Object.keys(window).filter((k) => k.startsWith("Kavlud")), ["KavludModule", "KavludClock", "KavludBridge", "KavludPairing", "KavludText", "KavludClipboard"]);
  assert.equal(window.KavludModule.kit("bridge"), window.KavludBridge);
  assert.equal(window.KavludModule.kit("pairing"), window.KavludPairing);
  assert.equal(window.KavludModule.publish(null, {}, (win) => started.push(win)), "page");
  assert.deepEqual(started, [window]);
  delete window.document;
  assert.equal(window.KavludModule.publish(null, {}, () => started.push("no document")), "");
  assert.equal(window.KavludModule.publish(null, {}, () => started.push("bare"), { document: false }), "page");
  assert.deepEqual(started, [window, "bare"]);
});

test("a view without its one-time password keeps the rest and leaves the original alone", () => {
  for (const value of [null, undefined, "text", 7, [1, 2]]) assert.equal(Pairing.withoutPairing(value), value);
  const view = { online: true, device: { kavlud_id: "123456789" }, pairing_code: "123456", pairing_code_expires_at: 9 };
  assert.deepEqual(Pairing.withoutPairing(view),
    { online: true, device: { kavlud_id: "123456789" }, pairing_code: null, pairing_code_expires_at: null });
  assert.equal(view.pairing_code, "123456");
  // The camel-case names are cleared where the view has them, never added.
  assert.deepEqual(Pairing.withoutPairing({ pairingCode: "654321", pairingCodeExpiresAt: 3 }),
    { pairingCode: null, pairingCodeExpiresAt: null, pairing_code: null, pairing_code_expires_at: null });
});

test("a start waits for the parsed document only while it is loading", () => {
  const listeners = [];
  const doc = { readyState: "loading", addEventListener: (name, fn) => listeners.push([name, fn]) };
  const started = [];
  Module.whenParsed(doc, () => started.push("late"));
  assert.deepEqual(started, []);
  assert.deepEqual(listeners.map(([name]) => name), ["DOMContentLoaded"]);
  listeners[0][1]();
  assert.deepEqual(started, ["late"]);
  for (const readyState of ["interactive", "complete"]) {
    Module.whenParsed({ readyState, addEventListener: () => assert.fail("no wait once parsed") }, () => started.push(readyState));
  }
  assert.deepEqual(started, ["late", "interactive", "complete"]);
});

// A page script takes a kit part from its global, so the part's script must
// stand before it in the page; under node `require` hides a missing one.
test("every page lists each kit part its scripts take, before them", () => {
  for (const page of ["index.html", "remote.html", "file-transfer.html"]) {
    const html = fs.readFileSync(path.join(__dirname, "..", page), "utf8");
    const sources = [...html.matchAll(/<script[^>]*\bsrc="([^"]+)"/g)].map((m) => m[1]);
    assert.ok(sources.length > 0, page);
    sources.forEach((src, index) => {
      if (src === "i18n-messages.js") return; // generated from the locales at build time
      const code = fs.readFileSync(path.join(__dirname, "..", src), "utf8");
      for (const [, name] of code.matchAll(/Module\.kit\("([a-z-]+)"\)/g)) {
        const at = sources.indexOf("kit/" + name + ".js");
        assert.ok(at !== -1 && at < index, `${page}: kit/${name}.js before ${src}`);
      }
    });
  }
});

test("text helpers: trimmed values, a failure's text, finite numbers, translations found late", () => {
  for (const [value, wanted] of [[null, ""], [undefined, ""], ["  a b ", "a b"], [0, "0"], [false, "false"]]) {
    assert.equal(Text.trimmed(value), wanted);
  }
  for (const [error, wanted] of [[null, ""], [undefined, ""], ["refused", "refused"], [new Error("gone"), "gone"], [{ message: "" }, ""], [42, "42"], [{ code: 1 }, "[object Object]"]]) {
    assert.equal(Text.messageOf(error), wanted);
  }
  for (const [value, wanted] of [[3.5, 3.5], [0, 0], [NaN, null], [Infinity, null], ["7", null], [null, null]]) {
    assert.equal(Text.finiteNumber(value), wanted);
  }
  const win = {};
  const tr = Text.translator(win);
  assert.deepEqual([tr.t("Hello", { n: 1 }), tr.format("x"), tr.error("Denied")], ["Hello", "x", "Denied"]);
  win.KavludI18n = { t: (text, values) => `t:${text}:${JSON.stringify(values)}`, error: (text) => `e:${text}` };
  assert.deepEqual([tr.t("Hello", { n: 1 }), tr.format("x"), tr.error("Denied")], ['t:Hello:{"n":1}', "x", "e:Denied"]);
});

test("a clipboard write prefers the given copier, falls back to the window's, and never throws", async () => {
  const written = [];
  const win = { navigator: { clipboard: { writeText: (text) => written.push("clipboard " + text) } } };
  await Clipboard.writeText(win, "a", (text) => written.push("copier " + text));
  await Clipboard.writeText(win, "b");
  assert.deepEqual(written, ["copier a", "clipboard b"]);
  const failing = [
    [{}, undefined, /no clipboard/],
    [null, undefined, /no clipboard/],
    [win, () => { throw new Error("copier broke"); }, /copier broke/],
    [{ navigator: { clipboard: { writeText: () => Promise.reject(new Error("denied")) } } }, undefined, /denied/],
  ];
  for (const [w, copyFn, wanted] of failing) {
    let attempt;
    assert.doesNotThrow(() => { attempt = Clipboard.writeText(w, "c", copyFn); });
    await assert.rejects(attempt, wanted);
  }
});
