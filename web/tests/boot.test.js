// Tests of the boot script: the ID and password formats, the painted view and the status pill's cycle.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { FakeClock, loadPage, fakeBridge, fakeI18n, onlineView, settle } = require("./helpers");
const boot = require("../boot.js");

const NNBSP = "\u202f";

// The page with the boot script started on a fake clock, before
// "DOMContentLoaded" (the script is deferred, so it runs first).
async function startBoot({ bridge = null, i18n = null, globals = {} } = {}) {
  const page = await loadPage();
  const clock = new FakeClock();
  if (bridge) page.window.KavludShell = bridge;
  if (i18n) page.window.KavludI18n = i18n;
  Object.assign(page.window, globals);
  const api = boot.createBoot({ window: page.window, document: page.document, clock });
  api.start();
  const $ = (id) => page.document.getElementById(id);
  const contentLoaded = async () => {
    page.document.dispatchEvent(new page.window.Event("DOMContentLoaded"));
    await settle();
  };
  return { ...page, clock, api, $, contentLoaded };
}

test("formats the ID in three groups and the one-time password in two", () => {
  const ids = [
    ["123456789", `123${NNBSP}456${NNBSP}789`],
    ["123 456 789", `123${NNBSP}456${NNBSP}789`],
    [123456789, `123${NNBSP}456${NNBSP}789`],
    ["12345678", ""],
    ["1234567890", ""],
    [null, ""],
  ];
  for (const [raw, shown] of ids) assert.equal(boot.formatKavludId(raw), shown, `id ${raw}`);
  const codes = [
    ["654321", "654 321"],
    ["654 321", "654 321"],
    ["65432", ""],
    ["65432a", ""],
    [null, ""],
  ];
  for (const [raw, shown] of codes) assert.equal(boot.formatPairingCode(raw), shown, `code ${raw}`);
});

test("paints a view: ID, password and the two buttons", async () => {
  const cases = [
    {
      name: "online with a six-digit code",
      view: onlineView(),
      id: `123${NNBSP}456${NNBSP}789`,
      code: "654 321",
      copy: true,
      rotate: true,
    },
    { name: "offline", view: onlineView({ online: false }), id: `123${NNBSP}456${NNBSP}789`, code: "-", copy: true, rotate: false },
    { name: "camelCase keys", view: { online: true, device: { kavludId: "987654321" }, pairingCode: "111222" }, id: `987${NNBSP}654${NNBSP}321`, code: "111 222", copy: true, rotate: true },
    { name: "five-digit code", view: onlineView({ pairing_code: "12345" }), id: `123${NNBSP}456${NNBSP}789`, code: "-", copy: true, rotate: false },
    { name: "eight-digit ID", view: onlineView({ device: { kavlud_id: "12345678" } }), id: "- - -", code: "-", copy: false, rotate: false, painted: false },
    { name: "no device", view: { online: true }, id: "- - -", code: "-", copy: false, rotate: false, painted: false },
  ];
  for (const c of cases) {
    const { api, $ } = await startBoot();
    assert.equal(api.applyView(c.view), c.painted !== false, c.name);
    assert.equal($("kavlud-id").textContent, c.id, c.name);
    assert.equal($("pairing-code").querySelector(".pairing-value").textContent, c.code, c.name);
    assert.equal($("btn-copy-id").disabled, !c.copy, c.name);
    assert.equal($("btn-rotate-pairing").disabled, !c.rotate, c.name);
  }
});

test("while a new password is pending, the code shows a spinner and an online view is not stored", async () => {
  const bridge = fakeBridge({ bootstrap: () => onlineView() });
  const { $, window, contentLoaded } = await startBoot({ bridge, globals: { __KAVLUD_PAIRING_PENDING__: true } });
  await contentLoaded();
  assert.ok($("pairing-code").classList.contains("is-loading"));
  assert.equal($("pairing-code").querySelector(".pairing-value").textContent, "");
  assert.equal($("btn-rotate-pairing").disabled, true);
  assert.equal($("kavlud-id").textContent, `123${NNBSP}456${NNBSP}789`);
  assert.equal(window.__KAVLUD_BOOT__, undefined);
  assert.notEqual(window.__KAVLUD_CONNECTION_PHASE__, "online");
});

test("with no back end the pill alternates 10 s Connecting and 10 s Offline, and the view is asked for every 2 s", async () => {
  const bridge = fakeBridge({
    bootstrap: () => Promise.reject("unreachable"),
    get_app_state: () => Promise.reject("unreachable"),
  });
  const { $, window, clock, contentLoaded } = await startBoot({ bridge });
  await contentLoaded();
  const pill = $("status-pill");
  const seen = [];
  for (let t = 0; t <= 40000; t += 1000) {
    seen.push([t, $("status-label").textContent, window.__KAVLUD_CONNECTION_PHASE__, pill.classList.contains("connecting")]);
    await clock.advance(1000);
  }
  const at = (t) => seen.find((s) => s[0] === t);
  assert.deepEqual(at(0).slice(1), ["Connecting", "connecting", true]);
  assert.deepEqual(at(9000).slice(1), ["Connecting", "connecting", true]);
  assert.deepEqual(at(10000).slice(1), ["Offline", "offline-wait", false]);
  assert.deepEqual(at(19000).slice(1), ["Offline", "offline-wait", false]);
  assert.deepEqual(at(20000).slice(1), ["Connecting", "connecting", true]);
  assert.deepEqual(at(30000).slice(1), ["Offline", "offline-wait", false]);
  assert.deepEqual(at(40000).slice(1), ["Connecting", "connecting", true]);
  assert.ok(!pill.classList.contains("online"));
  // One refresh at load and one every 2 s: each failed start-up bootstrap
  // clears its mark, so every refresh tries it again, then the view.
  const gets = bridge.calls.filter((c) => c.cmd === "get_app_state").length;
  assert.equal(gets, 21);
  assert.deepEqual(clock.intervals().sort(), [200, 2000]);
});

test("the status words go through the localisation runtime", async () => {
  const i18n = fakeI18n("th", { Connecting: "กำลังเชื่อมต่อ", Ready: "พร้อม" });
  const { $, window } = await startBoot({ i18n });
  assert.equal($("status-label").textContent, "กำลังเชื่อมต่อ");
  window.__KAVLUD_SET_CONNECTION_ONLINE__();
  assert.equal($("status-label").textContent, "พร้อม");
  assert.ok($("status-pill").classList.contains("online"));
});

test("an online answer to the start-up bootstrap paints, stores the view and goes online at the 30 s pace", async () => {
  const view = onlineView();
  const bridge = fakeBridge({ bootstrap: () => view, get_app_state: () => view });
  const { $, window, clock, contentLoaded } = await startBoot({ bridge });
  await contentLoaded();
  assert.deepEqual(bridge.commands(), ["bootstrap"]);
  assert.equal($("startup-loader-status").textContent, "Connecting");
  assert.equal(window.__KAVLUD_BOOT__, view);
  assert.equal(window.__KAVLUD_BOOTSTRAP_DONE__, true);
  assert.equal(window.__KAVLUD_CONNECTION_PHASE__, "online");
  assert.equal($("status-label").textContent, "Ready");
  assert.equal($("pairing-code").textContent, "654 321");
  assert.deepEqual(clock.intervals(), [30000]);
  await clock.advance(30000);
  assert.deepEqual(bridge.commands(), ["bootstrap", "get_app_state"]);
});

test("losing the back end after going online shows Offline, calls the controller's hook and keeps the 30 s pace", async () => {
  let up = true;
  const bridge = fakeBridge({
    bootstrap: () => onlineView(),
    get_app_state: () => (up ? onlineView() : Promise.reject("unreachable")),
  });
  let hookCalls = 0;
  const { $, window, clock, contentLoaded } = await startBoot({ bridge });
  window.__KAVLUD_AFTER_SERVER_OFFLINE__ = () => hookCalls++;
  await contentLoaded();
  up = false;
  await clock.advance(30000);
  assert.equal(window.__KAVLUD_CONNECTION_PHASE__, "offline-wait");
  assert.equal($("status-label").textContent, "Offline");
  assert.equal(hookCalls, 1);
  // The offline copy of the last view: the ID stays, the password goes.
  assert.equal($("kavlud-id").textContent, `123${NNBSP}456${NNBSP}789`);
  assert.equal($("pairing-code").textContent, "-");
  assert.equal(window.__KAVLUD_BOOT__.online, true, "the stored view itself is not changed");
  assert.ok(clock.intervals().includes(30000));
  assert.ok(!clock.intervals().includes(2000));
  // Signalling offline again while already offline does nothing more.
  window.__KAVLUD_ON_SERVER_OFFLINE__();
  assert.equal(hookCalls, 1);
  // After 10 s offline the cycle tries "Connecting" again.
  await clock.advance(10000);
  assert.equal($("status-label").textContent, "Connecting");
});

test("a bootstrap that does not answer in 8 s falls back to the view, and its late answer is ignored", async () => {
  let release;
  const late = new Promise((resolve) => (release = resolve));
  let handed = [];
  const bridge = fakeBridge({ bootstrap: () => late, get_app_state: () => onlineView({ pairing_code: "111111" }) });
  const { $, window, clock, contentLoaded } = await startBoot({ bridge });
  window.__KAVLUD_HANDLE_BOOTSTRAP__ = (view) => handed.push(view.pairing_code);
  await contentLoaded();
  await clock.advance(1999);
  assert.deepEqual(bridge.commands(), ["bootstrap"]);
  // The periodic refresh runs meanwhile; the start-up bootstrap is still
  // marked as started, so it asks for the view.
  await clock.advance(1);
  assert.deepEqual(bridge.commands(), ["bootstrap", "get_app_state"]);
  assert.equal(window.__KAVLUD_CONNECTION_PHASE__, "online");
  handed = [];
  const before = bridge.calls.length;
  await clock.advance(6000);
  // The time-out passed at 8 s: the failure path asks for the view once more.
  assert.deepEqual(bridge.commands().slice(before), ["get_app_state"]);
  release(onlineView({ pairing_code: "999999" }));
  await settle();
  assert.deepEqual(handed, ["111111"]);
  assert.equal(window.__KAVLUD_BOOT__.pairing_code, "111111");
  assert.equal($("kavlud-id").textContent, "- - -", "the controller's handler replaces this script's painting");
});

test("the boot event and the document's load start the bootstrap only once", async () => {
  const bridge = fakeBridge({ bootstrap: () => onlineView(), get_app_state: () => onlineView() });
  const { window, document, $, contentLoaded } = await startBoot({ bridge });
  window.__KAVLUD_BOOT__ = onlineView({ online: false, device: { kavlud_id: "555000111" } });
  window.dispatchEvent(new window.Event("kavlud-boot"));
  assert.equal($("kavlud-id").textContent, `555${NNBSP}000${NNBSP}111`, "the injected view paints at once");
  await contentLoaded();
  assert.deepEqual(bridge.commands(), ["bootstrap", "get_app_state"]);
  assert.equal(document.getElementById("kavlud-id").textContent, `123${NNBSP}456${NNBSP}789`);
});

test("device-updated: online payloads go online, offline ones are ignored while online, pending blanks the code", async () => {
  const bridge = fakeBridge({ bootstrap: () => Promise.reject("down"), get_app_state: () => Promise.reject("down") });
  const { $, window, clock, contentLoaded } = await startBoot({ bridge });
  await contentLoaded();
  bridge.emit("device-updated", onlineView({ online: false, device: { kavlud_id: "111222333" } }));
  assert.equal($("kavlud-id").textContent, `111${NNBSP}222${NNBSP}333`);
  assert.notEqual(window.__KAVLUD_CONNECTION_PHASE__, "online");
  assert.ok(clock.intervals().includes(2000));

  bridge.emit("device-updated", onlineView());
  assert.equal(window.__KAVLUD_CONNECTION_PHASE__, "online");
  assert.equal($("status-label").textContent, "Ready");
  assert.equal(window.__KAVLUD_BOOT__.device.kavlud_id, "123456789");
  assert.deepEqual(clock.intervals(), [30000]);

  bridge.emit("device-updated", onlineView({ online: false, device: { kavlud_id: "999888777" } }));
  assert.equal($("kavlud-id").textContent, `123${NNBSP}456${NNBSP}789`, "an offline payload is left to the controller");
  assert.equal($("status-label").textContent, "Ready");

  window.__KAVLUD_PAIRING_PENDING__ = true;
  bridge.emit("device-updated", onlineView({ pairing_code: "777777" }));
  assert.ok($("pairing-code").classList.contains("is-loading"));
  assert.equal(window.__KAVLUD_BOOT__.pairing_code, "654321", "a pending payload is not stored");
});

test("an offline view never reaches the controller's handler while the page is online", async () => {
  const handed = [];
  const bridge = fakeBridge({ bootstrap: () => onlineView(), get_app_state: () => onlineView({ online: false }) });
  const { window, clock, contentLoaded } = await startBoot({ bridge });
  window.__KAVLUD_HANDLE_BOOTSTRAP__ = (view) => handed.push(view.online);
  await contentLoaded();
  await clock.advance(30000);
  assert.deepEqual(handed, [true]);
  assert.equal(window.__KAVLUD_CONNECTION_PHASE__, "online");
});

test("without a bridge every call fails at once and the page stays in the cycle", async () => {
  const { window, $, clock, contentLoaded } = await startBoot();
  window.__KAVLUD_BOOT__ = onlineView();
  await contentLoaded();
  assert.equal($("kavlud-id").textContent, `123${NNBSP}456${NNBSP}789`);
  assert.equal($("pairing-code").textContent, "-", "the injected view is shown as offline");
  assert.equal(window.__KAVLUD_CONNECTION_PHASE__, "connecting");
  await clock.advance(10000);
  assert.equal($("status-label").textContent, "Offline");
});

test("the controller's cycle functions restart and resume the cycle", async () => {
  const { window, $, clock } = await startBoot();
  await clock.advance(10000);
  assert.equal($("status-label").textContent, "Offline");
  window.__KAVLUD_START_CONNECTION_CYCLE__();
  assert.equal($("status-label").textContent, "Connecting");
  await clock.advance(9800);
  assert.equal($("status-label").textContent, "Connecting");
  window.__KAVLUD_RESUME_CONNECTION_CYCLE__();
  assert.equal(window.__KAVLUD_CONNECTION_PHASE__, "offline-wait");
  assert.equal($("status-label").textContent, "Offline");
  // The controller may write the phase itself; the next tick follows it.
  window.__KAVLUD_CONNECTION_PHASE__ = "online";
  await clock.advance(200);
  assert.equal($("status-label").textContent, "Ready");
  assert.deepEqual(clock.intervals(), []);
});

test("the loader: status text, then hidden and removed 400 ms later, once", async () => {
  const { window, document, clock, $ } = await startBoot();
  window.__KAVLUD_SET_STARTUP_LOADER_STATUS__("");
  assert.equal($("startup-loader-status").textContent, "Loading");
  window.__KAVLUD_SET_STARTUP_LOADER_STATUS__("Connecting");
  assert.equal($("startup-loader-status").textContent, "Connecting");
  window.__KAVLUD_HIDE_STARTUP_LOADER__();
  const loader = $("startup-loader");
  assert.ok(loader.classList.contains("is-hidden"));
  assert.equal(loader.dataset.hidden, "1");
  assert.equal(loader.getAttribute("aria-busy"), "false");
  window.__KAVLUD_HIDE_STARTUP_LOADER__();
  await clock.advance(399);
  assert.ok(document.getElementById("startup-loader"));
  await clock.advance(1);
  assert.equal(document.getElementById("startup-loader"), null);
  window.__KAVLUD_HIDE_STARTUP_LOADER__();
});

test("no context menu anywhere; text selection starts only in editable fields", async () => {
  const { window, document, $ } = await startBoot();
  const menu = new window.MouseEvent("contextmenu", { bubbles: true, cancelable: true });
  $("kavlud-id").dispatchEvent(menu);
  assert.ok(menu.defaultPrevented);
  const select = (target) => {
    const event = new window.Event("selectstart", { bubbles: true, cancelable: true });
    target.dispatchEvent(event);
    return !event.defaultPrevented;
  };
  assert.equal(select($("your-computer-title").firstChild), false, "a label's text");
  assert.equal(select($("kavlud-id")), false);
  assert.equal(select($("connect-input")), true);
  assert.equal(select($("language-select")), true);
  const editable = document.createElement("div");
  editable.setAttribute("contenteditable", "true");
  editable.appendChild(document.createTextNode("x"));
  document.body.appendChild(editable);
  assert.equal(select(editable.firstChild), true);
});
