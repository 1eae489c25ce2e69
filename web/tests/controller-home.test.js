"use strict";

// The home screen: device card and connection status, recent connections,
// update offers and the settings overlay.

const test = require("node:test");
const assert = require("node:assert/strict");
const boot = require("../boot.js");
const { app, deferred, setup, settle, viewerSession, LOCAL_DEVICE, onlineView, calls } = require("./controller-fixture");

const NNBSP = "\u202f";
const view = (overrides = {}) => app.normalizeView(onlineView(Object.assign({ device: LOCAL_DEVICE }, overrides)));

test("the ID is grouped with narrow no-break spaces, the password with a space; an 8-digit ID copies nothing", async () => {
  const f = await setup({ answers: { copy_to_clipboard: () => null } });
  assert.equal(f.$("kavlud-id").textContent, `111${NNBSP}222${NNBSP}333`);
  assert.equal(f.$("pairing-code").querySelector(".pairing-value").textContent, "654 321");
  await f.ctl.copyKavludId();
  assert.deepEqual(calls(f, "copy_to_clipboard").map((c) => c.args), [{ text: "111222333" }]);
  assert.ok(f.$("btn-copy-id").classList.contains("is-copied"));
  assert.equal(f.$("btn-copy-id").getAttribute("aria-label"), "Copied!");
  await f.clock.advance(1500);
  assert.equal(f.$("btn-copy-id").getAttribute("aria-label"), "Copy ID");

  const g = await setup({ answers: { copy_to_clipboard: () => null }, view: onlineView({ device: { id: "d", kavlud_id: "12345678" } }) });
  assert.equal(g.$("kavlud-id").textContent, "- - -");
  await g.ctl.copyKavludId();
  assert.equal(calls(g, "copy_to_clipboard").length, 0);
});

test("an offline view while Ready turns the pill offline and starts the probe, which the first online view stops", async () => {
  let online = false;
  const f = await setup({
    answers: { refresh_device: () => null, get_app_state: () => onlineView({ device: LOCAL_DEVICE, online }) },
  });
  const b = boot.createBoot({ window: f.window, document: f.document, clock: f.clock });
  b.start();
  f.window.__KAVLUD_AFTER_SERVER_OFFLINE__ = f.ctl.startNetworkProbe;
  f.ctl.markConnectionOnline();
  assert.equal(f.$("status-label").textContent, "Ready");
  f.ctl.handleDeviceUpdated(view({ online: false }));
  assert.equal(f.$("status-label").textContent, "Offline");
  assert.equal(f.$("pairing-code").querySelector(".pairing-value").textContent, "-");
  assert.equal(f.$("btn-rotate-pairing").disabled, true);
  await f.clock.advance(4500);
  const probes = calls(f, "get_app_state").length;
  assert.ok(probes >= 2, "the probe asks every 2 s");
  online = true;
  await f.clock.advance(2100);
  assert.equal(f.$("status-label").textContent, "Ready");
  const after = calls(f, "get_app_state").length;
  await f.clock.advance(6000);
  assert.equal(calls(f, "get_app_state").length, after, "stopped");
});

test("a new view clears the password error, keeps the connect notice and leaves an open settings sheet as the user typed it", async () => {
  const f = await setup();
  f.ctl.showConnectNotice("The remote computer is offline.");
  f.ctl.showPasswordError("Incorrect password.");
  f.ctl.openSettings();
  f.$("settings-unattended-enabled").checked = true;
  f.$("settings-unattended-password").value = "typed";
  f.ctl.handleDeviceUpdated(view({ unattended_password_configured: false }));
  // Why the last request ended stays readable through the routine views.
  assert.ok(f.visible("connect-notice"));
  assert.ok(!f.visible("password-error"));
  assert.equal(f.$("settings-unattended-password").value, "typed");
  assert.equal(f.$("settings-unattended-enabled").checked, true);
  f.ctl.closeSettings();
  f.ctl.openSettings();
  assert.equal(f.$("settings-unattended-password").value, "", "reopening shows the stored state");
  assert.equal(f.$("settings-unattended-enabled").checked, false);
});

test("rotating the password shows the loading state until the new code, and a view meanwhile does not show the old one", async () => {
  const rotation = deferred();
  const f = await setup({ answers: { rotate_pairing_code: () => rotation.promise } });
  const rotating = f.ctl.rotatePairingCode();
  const value = () => f.$("pairing-code").querySelector(".pairing-value").textContent;
  assert.ok(f.$("pairing-code").classList.contains("is-loading"));
  f.ctl.EVENT_HANDLERS["device-updated"](onlineView({ device: LOCAL_DEVICE, pairing_code: "654321" }));
  assert.equal(value(), "");
  rotation.resolve(onlineView({ device: LOCAL_DEVICE, pairing_code: "111999" }));
  await rotating;
  assert.equal(value(), "111 999");
  assert.equal(f.$("btn-rotate-pairing").disabled, false);

  const g = await setup({ answers: { rotate_pairing_code: () => Promise.reject("offline") } });
  await g.ctl.rotatePairingCode();
  assert.equal(g.$("pairing-code").querySelector(".pairing-value").textContent, "654 321", "a failed rotation keeps the previous code");
});

test("the last ID comes back into the input only when no session or request is active", async () => {
  const f = await setup();
  f.ctl.rememberLastConnectTargetId("987654321");
  f.S.pendingConnectId = "123123123";
  f.ctl.restoreLastConnectTargetInput();
  assert.equal(f.$("connect-input").value, "");
  f.S.pendingConnectId = null;
  f.ctl.restoreLastConnectTargetInput();
  assert.equal(f.$("connect-input").value, "987 654 321");
});

function recentsBackEnd(items, statuses) {
  const backEnd = {
    items,
    statuses,
    answers: {
      list_recent_connections: () => backEnd.items,
      get_device_statuses: (args) => (typeof backEnd.statuses === "function" ? backEnd.statuses(args) : backEnd.statuses),
      rename_recent_connection: (args) => {
        backEnd.items = backEnd.items.map((i) => (i.kavludId === args.kavludId ? Object.assign({}, i, { customName: args.name }) : i));
        return backEnd.items;
      },
      remove_recent_connection: (args) => (backEnd.items = backEnd.items.filter((i) => i.kavludId !== args.kavludId)),
      record_recent_connection: (args) => {
        backEnd.recorded = (backEnd.recorded || []).concat([args]);
        return backEnd.items;
      },
      wake_device: () => backEnd.wake,
    },
  };
  return backEnd;
}

test("recent tiles: only 9-digit IDs, statuses from the service, user text only as text", async () => {
  const backEnd = recentsBackEnd(
    [
      { kavludId: "111111111", hostname: "desk", customName: "<img src=x onerror=alert(1)>", thumbnailDataUrl: "data:image/jpeg;base64,/9j/AA==" },
      { kavludId: "222222222", hostname: "", customName: "" },
      { kavlud_id: "33333333", custom_name: "short" },
      { kavludId: "444444444", thumbnailDataUrl: 'data:image/jpeg;base64,AA=="); background: url("https://x' },
    ],
    [
      { kavludId: "111111111", online: true },
      { kavludId: "222222222", online: false, wakeOnLanAvailable: true },
    ]
  );
  const f = await setup({ answers: backEnd.answers });
  await f.ctl.openRecentsPopover();
  const tiles = [...f.$("recents-grid").querySelectorAll(".recent-tile")];
  assert.deepEqual(tiles.map((t) => t.dataset.kavludId), ["111111111", "222222222", "444444444"]);
  assert.equal(tiles[0].querySelector(".recent-tile-status").textContent, "Ready");
  assert.equal(tiles[0].title, `111${NNBSP}111${NNBSP}111 \u00b7 desk`);
  assert.equal(tiles[0].querySelector(".recent-tile-name").textContent, "<img src=x onerror=alert(1)>");
  assert.equal(tiles[0].querySelector("img"), null);
  assert.ok(tiles[0].style.backgroundImage.includes("data:image/jpeg;base64,/9j/AA=="));
  assert.equal(tiles[2].style.backgroundImage, "", "a thumbnail that is no plain image is not placed in the style");
  assert.equal(tiles[1].querySelector(".recent-tile-status").textContent, "Offline");
  assert.ok(tiles[1].querySelector(".recent-tile-wake"));
  assert.equal(tiles[0].querySelector(".recent-tile-wake"), null);
  assert.equal(f.$("recents-popover").getAttribute("aria-hidden"), "false");

  backEnd.statuses = () => Promise.reject("offline");
  await f.ctl.refreshRecentConnections();
  assert.ok([...f.$("recents-grid").querySelectorAll(".recent-tile-status")].every((s) => s.textContent === "Offline"));

  backEnd.items = [];
  await f.ctl.refreshRecentConnections();
  assert.ok(f.visible("recents-empty"));
  assert.ok(!f.visible("recents-grid"));
});

test("a popover still loading stays shut when the settings or a connect overlay open meanwhile", async () => {
  for (const [what, act] of [
    ["settings", (f) => f.ctl.openSettings()],
    ["connecting overlay", (f) => f.ctl.openConnectingOverlay("987654321", null)],
  ]) {
    const statuses = deferred();
    const backEnd = recentsBackEnd([{ kavludId: "111111111" }], () => statuses.promise);
    const f = await setup({ answers: backEnd.answers });
    const opening = f.ctl.openRecentsPopover();
    await settle();
    act(f);
    statuses.resolve([{ kavludId: "111111111", online: true }]);
    await opening;
    assert.ok(!f.ctl.isRecentsOpen(), what);
    assert.equal(f.$("recents-popover").getAttribute("aria-hidden"), "true", what);
    assert.equal(f.$("recents-grid").querySelector(".recent-tile-status").textContent, "Ready", "the list is still refreshed");
    await f.ctl.openRecentsPopover();
    assert.ok(f.ctl.isRecentsOpen(), "a later opening works");
  }
});

test("a slow status answer of an older list does not bring back a tile removed since", async () => {
  const backEnd = recentsBackEnd(
    [{ kavludId: "111111111" }, { kavludId: "222222222" }, { kavludId: "333333333" }],
    [{ kavludId: "111111111", online: true }]
  );
  const f = await setup({ answers: backEnd.answers });
  await f.ctl.openRecentsPopover();
  const answers = [];
  backEnd.statuses = () => {
    const d = deferred();
    answers.push(d);
    return d.promise;
  };
  const first = f.ctl.removeRecentConnection("222222222");
  await settle();
  const second = f.ctl.removeRecentConnection("333333333");
  await settle();
  assert.equal(answers.length, 2);
  answers[1].resolve([]);
  await second;
  answers[0].resolve([]);
  await first;
  const shown = () => [...f.$("recents-grid").querySelectorAll(".recent-tile")].map((t) => t.dataset.kavludId);
  assert.deepEqual(shown(), ["111111111"]);
  assert.deepEqual(f.S.recentConnectionsCache.map((i) => i.kavludId), ["111111111"]);
});

test("renaming sends only a changed name, and an empty one clears it", async () => {
  const backEnd = recentsBackEnd([{ kavludId: "111111111", customName: "Desk" }], [{ kavludId: "111111111", online: true }]);
  const f = await setup({ answers: backEnd.answers });
  f.ctl.start();
  await settle();
  await f.ctl.refreshRecentConnections();
  const rename = async (text, key = "Enter") => {
    f.$("recents-grid").querySelector(".recent-tile-rename").click();
    const field = f.$("recents-grid").querySelector(".recent-tile-rename-input");
    field.value = text;
    field.dispatchEvent(new f.window.KeyboardEvent("keydown", { key, bubbles: true }));
    await settle();
  };
  await rename("  Desk ");
  assert.equal(calls(f, "rename_recent_connection").length, 0);
  await rename("Office", "Escape");
  assert.equal(calls(f, "rename_recent_connection").length, 0);
  await rename("");
  assert.deepEqual(calls(f, "rename_recent_connection").map((c) => c.args), [{ kavludId: "111111111", name: "" }]);
  assert.equal(f.$("recents-grid").querySelector(".recent-tile-name").textContent, "");
});

test("waking a computer that is already online says so and the tile returns to normal", async () => {
  const backEnd = recentsBackEnd([{ kavludId: "222222222" }], [{ kavludId: "222222222", online: false, wakeOnLanAvailable: true }]);
  backEnd.wake = { status: "already_online" };
  const f = await setup({ answers: backEnd.answers });
  await f.ctl.openRecentsPopover();
  const waking = f.ctl.wakeRecentConnection("222222222");
  assert.equal(f.$("recents-grid").querySelector(".recent-tile-status").textContent, "Waking up...");
  assert.equal(f.$("recents-grid").querySelector(".recent-tile-wake").disabled, true);
  await waking;
  const notice = f.$("recents-popover").querySelector(".recents-notice");
  assert.equal(notice.textContent, "The computer is already online.");
  assert.ok(!notice.classList.contains("is-error"));
  assert.equal(f.$("recents-grid").querySelector(".recent-tile-status").textContent, "Offline");
  await f.clock.advance(4000);
  assert.equal(f.$("recents-popover").querySelector(".recents-notice"), null);
});

test("a woken computer is watched every 2 s for 90 s, then reported still offline", async () => {
  const backEnd = recentsBackEnd([{ kavludId: "222222222" }], [{ kavludId: "222222222", online: false, wakeOnLanAvailable: true }]);
  backEnd.wake = { status: "sent" };
  const f = await setup({ answers: backEnd.answers });
  let done = false;
  const started = f.clock.now();
  f.ctl.wakeRecentConnection("222222222").then(() => (done = true));
  while (!done && f.clock.now() - started < 120000) await f.clock.advance(2000);
  assert.ok(f.clock.now() - started >= 90000);
  assert.equal(f.$("recents-popover").querySelector(".recents-notice").textContent, "The computer is still offline. Check Wake on LAN, BIOS and Ethernet.");
  assert.ok(calls(f, "get_device_statuses").length >= 45);
  assert.equal(f.S.wakeWaits.size, 0);
});

test("a viewer connection is recorded once with the wallpaper that arrives in time, and updated by a later one", async () => {
  const backEnd = recentsBackEnd([], []);
  const f = await setup({ answers: backEnd.answers });
  const session = viewerSession("v1");
  const manager = { role: "initiator", session, stopped: false };
  f.S.sessionManager = manager;
  f.S.activeSession = session;
  const recording = f.ctl.rememberRecentSuccessfulConnection(manager);
  await f.clock.advance(2500);
  await recording;
  assert.equal(backEnd.recorded.length, 1);
  assert.deepEqual(backEnd.recorded[0], { kavludId: "987654321", deviceId: "dev-v1", hostname: "remote-v1", thumbnailJpeg: null });
  await f.ctl.rememberRecentSuccessfulConnection(manager);
  assert.equal(backEnd.recorded.length, 1, "once per session");
  for (const bad of [[0xff, 0xd8, 0xff], [0x89, 0x50, 0x4e, 0x47], Array.from({ length: 262145 }, (_, i) => (i === 0 ? 0xff : i === 1 ? 0xd8 : 0))]) {
    f.ctl.noteRecentBackgroundThumbnail({ data: bad });
  }
  await settle();
  assert.equal(backEnd.recorded.length, 1, "short, non-JPEG and oversized thumbnails are ignored");
  f.ctl.noteRecentBackgroundThumbnail({ data: [0xff, 0xd8, 0xff, 0xe0, 1] });
  await settle();
  assert.equal(backEnd.recorded.length, 2);
  assert.deepEqual(backEnd.recorded[1].thumbnailJpeg, [0xff, 0xd8, 0xff, 0xe0, 1]);

  const g = await setup({ answers: recentsBackEnd([], []).answers });
  const browser = viewerSession("v2", { target: { platform: "web", hostname: "browser-host", kavlud_id: "987654321" } });
  await g.ctl.rememberRecentSuccessfulConnection({ role: "initiator", session: browser });
  assert.equal(calls(g, "record_recent_connection").length, 0, "the browser host is never recorded");
});

function updateBackEnd(result) {
  const backEnd = { result, answers: { check_app_update: () => (typeof backEnd.result === "function" ? backEnd.result() : backEnd.result) } };
  return backEnd;
}

const UPDATE = { updateAvailable: true, currentVersion: "0.1.0", latestVersion: "1.2.3", notes: "" };

test("an available update is offered in an idle, focused window within 30 s of the first check, and not during a session", async () => {
  const f = await setup({ answers: updateBackEnd(UPDATE).answers });
  f.ctl.startAppUpdateChecks();
  await f.clock.advance(5000);
  assert.ok(f.$("footer-update") && !f.$("footer-update").classList.contains("hidden"));
  assert.equal(f.$("footer-update").textContent, "1.2.3 available");
  assert.equal(f.$("footer-update").title, "Download and install version 1.2.3");
  const offer = f.$("app-update-offer");
  assert.ok(offer && offer.hasAttribute("open"));
  assert.equal(offer.querySelector("p").textContent, "Version 1.2.3 is available. Update Kavlud now? The app will reopen after installation.");
  // A connection request starts: the offer closes within a second.
  f.S.pendingConnectId = "987654321";
  await f.clock.advance(1000);
  assert.equal(f.$("app-update-offer"), null);
  f.ctl.stopAppUpdateChecks();

  const g = await setup({ answers: updateBackEnd(UPDATE).answers });
  g.S.activeSession = viewerSession("v1");
  g.ctl.startAppUpdateChecks();
  await g.clock.advance(40000);
  assert.equal(g.$("app-update-offer"), null);
  g.ctl.stopAppUpdateChecks();
});

test("Later, or merely showing, holds the offer back for 24 hours, across a restart; a stored time days ahead is ignored", async () => {
  const f = await setup({ answers: updateBackEnd(UPDATE).answers });
  await f.ctl.checkForAppUpdate();
  const offer = f.$("app-update-offer");
  [...offer.querySelectorAll("button")].find((b) => b.textContent === "Later").click();
  assert.equal(f.$("app-update-offer"), null);
  assert.equal(f.ctl.maybeShowUpdateOffer(), false);
  const restarted = app.createController({ window: f.window, document: f.document, clock: f.clock });
  restarted.S.availableUpdateOffer = UPDATE;
  assert.equal(restarted.updateReminderIsDue(), false, "the stored time survives a restart");
  await f.clock.advance(24 * 3600 * 1000);
  assert.equal(restarted.updateReminderIsDue(), true);
  f.window.localStorage.setItem("kavlud.updateReminderAfter", String(f.clock.now() + 3 * 24 * 3600 * 1000));
  assert.equal(restarted.updateReminderIsDue(), true, "a time three days ahead is corrupt and ignored");
  assert.equal(app.updateReminderDueAt(1000, 0, "abc"), 0);
});

test("a check without update hides the hint and closes the offer; a failing check changes neither", async () => {
  const backEnd = updateBackEnd(UPDATE);
  const f = await setup({ answers: backEnd.answers });
  await f.ctl.checkForAppUpdate();
  assert.ok(f.$("app-update-offer"));
  backEnd.result = () => Promise.reject("network error: down");
  await f.ctl.checkForAppUpdate();
  assert.ok(f.$("app-update-offer"));
  assert.ok(!f.$("footer-update").classList.contains("hidden"));
  backEnd.result = { updateAvailable: false, currentVersion: "0.1.0", latestVersion: null, notes: "" };
  await f.ctl.checkForAppUpdate();
  assert.equal(f.$("app-update-offer"), null);
  assert.ok(f.$("footer-update").classList.contains("hidden"));
});

test("installing shows each phase; Escape cannot close it while it runs, Close can after a failure", async () => {
  const install = deferred();
  const f = await setup({ answers: Object.assign(updateBackEnd(UPDATE).answers, { install_app_update: () => install.promise }) });
  const running = f.ctl.installAppUpdate("1.2.3");
  await settle();
  const dialog = f.$("app-update-dialog");
  assert.equal(dialog.querySelector("#app-update-title").textContent, "Updating to 1.2.3");
  const status = () => dialog.querySelector(".app-update-status").textContent;
  const bar = dialog.querySelector("progress");
  const progress = (payload) => f.bridge.emit("app-update-progress", payload);
  progress({ phase: "download", received: 512, total: 1024 });
  assert.equal(status(), "Downloading update: 50%");
  assert.equal(bar.value, 50);
  progress({ phase: "download", received: 4096, total: 1024 });
  assert.equal(status(), "Downloading update: 100%");
  progress({ phase: "download", received: 10, total: 0 });
  assert.equal(bar.hasAttribute("value"), false, "an unknown total gives a bar without a value");
  progress({ phase: "install" });
  assert.equal(status(), "Installing update\u2026");
  const cancel = new f.window.Event("cancel", { cancelable: true });
  dialog.dispatchEvent(cancel);
  assert.equal(cancel.defaultPrevented, true);
  assert.deepEqual(calls(f, "install_app_update").map((c) => c.args), [{ expectedVersion: "1.2.3" }]);
  install.reject("End all remote sessions before updating.");
  await running;
  assert.equal(status(), "End all remote sessions before updating.");
  const close = [...dialog.querySelectorAll("button")].find((b) => b.textContent === "Close");
  assert.ok(!close.classList.contains("hidden"));
  const after = new f.window.Event("cancel", { cancelable: true });
  dialog.dispatchEvent(after);
  assert.equal(after.defaultPrevented, false);
  close.click();
  assert.equal(f.$("app-update-dialog"), null);
  assert.equal(calls(f, "check_app_update").length, 1, "a check runs again at once");
});

test("settings: the unattended password rules hold before anything is sent", async () => {
  const f = await setup({ answers: { save_settings: () => onlineView({ device: LOCAL_DEVICE, unattended_password_configured: true }), refresh_device: () => null } });
  f.ctl.openSettings();
  const on = f.$("settings-unattended-enabled");
  const password = f.$("settings-unattended-password");
  on.checked = true;
  await f.ctl.saveSettings();
  assert.equal(f.$("settings-error").textContent, "Enter an unattended access password.");
  password.value = " abc ";
  await f.ctl.saveSettings();
  assert.equal(f.$("settings-error").textContent, "The password must contain at least 4 characters");
  assert.equal(calls(f, "save_settings").length, 0);
  password.value = "abcd";
  await f.ctl.saveSettings();
  assert.deepEqual(calls(f, "save_settings")[0].args, { unattendedEnabled: true, unattendedPassword: "abcd", debugReportSharingEnabled: false, wakeOnLanEnabled: false });
  assert.ok(!f.visible("settings-overlay"));
  assert.equal(calls(f, "refresh_device").length, 1);

  // A configured password is kept when the field stays empty.
  f.ctl.openSettings();
  assert.equal(f.$("settings-unattended-enabled").checked, true);
  await f.ctl.saveSettings();
  assert.equal(calls(f, "save_settings")[1].args.unattendedPassword, null);
});

test("settings: a failed save keeps the sheet with the back end's message; Wake-on-LAN without a network adapter is unavailable", async () => {
  const f = await setup({
    answers: { save_settings: () => Promise.reject("End active connections before disabling unattended access.") },
    view: onlineView({ device: Object.assign({}, LOCAL_DEVICE, { wake_on_lan_capable: false }) }),
  });
  f.window.KavludI18n = { resolve: (t) => (t === "End active connections before disabling unattended access." ? { key: t } : null) };
  f.ctl.openSettings();
  assert.equal(f.$("settings-wake-on-lan-enabled").disabled, true);
  assert.ok(f.$("settings-wake-on-lan-wrap").classList.contains("is-unavailable"));
  assert.equal(f.$("settings-wake-on-lan-hint").textContent, "No network adapter with a MAC address was found. Connect Ethernet and restart the app.");
  await f.ctl.saveSettings();
  assert.ok(f.visible("settings-overlay"));
  assert.equal(f.$("settings-error").textContent, "End active connections before disabling unattended access.");
  assert.equal(f.$("btn-save-settings").disabled, false);
});
