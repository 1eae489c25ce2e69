// Tests of the file-transfer page: sizes, speeds, roots, rows, selection and the requests to the main window.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { JSDOM } = require("jsdom");
const { webFile, settle, FakeClock, fakeBridge, fakeI18n } = require("./helpers.js");
const ft = require("../file-transfer.js");

test("sizes and speeds are shown in steps of 1,024", () => {
  const cases = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048576, "1.0 MB"],
    [1073741824, "1.00 GB"],
  ];
  for (const [bytes, text] of cases) assert.equal(ft.formatSize(bytes), text);
  assert.equal(ft.formatSpeed(2048), "2.0 KB/s");
  assert.equal(ft.formatSpeed(0), "");
  assert.equal(ft.formatSpeed(NaN), "");
  assert.equal(ft.progressPercent(5, 0), 0);
  assert.equal(ft.progressPercent(150, 100), 100);
});

test("the root selector follows the longest matching root", () => {
  const roots = [
    { id: "home", label: "Home", path: "/home/u" },
    { id: "downloads", label: "Downloads", path: "/home/u/Downloads" },
  ];
  assert.equal(ft.matchRoot(roots, "/home/u/Downloads/x").id, "downloads");
  assert.equal(ft.matchRoot(roots, "/home/u/Down").id, "home");
  assert.equal(ft.matchRoot(roots, "/etc").id, "home");
  assert.equal(ft.matchRoot([{ path: "C:\\Users" }], "C:\\Users\\a").path, "C:\\Users");
});

test("rows keep a cancel and compute their speed from samples", () => {
  let row = ft.applyRowUpdate(undefined, { id: "t", size: 100 }, 0);
  assert.equal(row.status, "pending");
  assert.equal(row.direction, "send");
  assert.equal(row.name, "file");
  row = ft.applyRowUpdate(row, { id: "t", transferred: 0, status: "transferring" }, 1000);
  row = ft.applyRowUpdate(row, { id: "t", transferred: 40, status: "transferring" }, 1200);
  assert.equal(row.speedBps, 0, "a sample younger than 0.4 s changes nothing");
  row = ft.applyRowUpdate(row, { id: "t", transferred: 50, status: "transferring" }, 1500);
  assert.equal(row.speedBps, 100);
  row = ft.applyRowUpdate(row, { id: "t", transferred: 10, status: "transferring" }, 2000);
  assert.equal(row.speedBps, 0, "fewer bytes restart the sample");
  row.status = "cancelled";
  row = ft.applyRowUpdate(row, { id: "t", transferred: 60, status: "transferring" }, 2500);
  assert.equal(row.status, "cancelled");
  assert.equal(row.speedBps, 0);
});

test("selection follows plain, ctrl and shift clicks", () => {
  const entries = ["a", "b", "c", "d"].map((name) => ({ name, path: "/" + name }));
  let s = ft.selectEntries(entries, new Set(), -1, 2, { shift: true });
  assert.deepEqual([...s.selected], ["/c"], "shift without an anchor selects just the entry");
  s = ft.selectEntries(entries, s.selected, s.anchor, 0, { shift: true });
  assert.deepEqual([...s.selected].sort(), ["/a", "/b", "/c"]);
  s = ft.selectEntries(entries, s.selected, s.anchor, 1, { ctrl: true });
  assert.deepEqual([...s.selected].sort(), ["/a", "/c"]);
  s = ft.selectEntries(entries, s.selected, s.anchor, 3, {});
  assert.deepEqual([...s.selected], ["/d"]);
});

// The page in jsdom with a bridge that plays the main window.
function loadFileTransferPage(search, mainWindow) {
  const dom = new JSDOM(webFile("file-transfer.html"), { url: "https://kavlud.localhost/file-transfer.html" + search });
  const clock = new FakeClock();
  const bridge = fakeBridge({
    emit_file_transfer_event: (args) => {
      if (mainWindow) setImmediate(() => mainWindow(args, bridge));
      return null;
    },
    file_transfer_cancel: () => null,
  });
  dom.window.KavludShell = bridge;
  dom.window.KavludI18n = fakeI18n();
  const page = ft.createFileTransferPage({ window: dom.window, document: dom.window.document, clock });
  page.start();
  return { dom, document: dom.window.document, bridge, clock, page };
}

function answer(bridge, payload) {
  bridge.emit("file-transfer-fs-result", payload);
}

// A main window that lists two fixed folders on each side.
function mainWindow(args, bridge) {
  const { event, payload } = args;
  const entries = [
    { name: "docs", path: "/r/docs", kind: "dir", size: 0, mtime: null },
    { name: "a.txt", path: "/r/a.txt", kind: "file", size: 2048, mtime: 1 },
  ];
  const requestId = payload.requestId;
  if (event === "file-transfer-ui-fs-roots") answer(bridge, { requestId, op: "roots", roots: [{ id: "home", label: "Home", path: "/r" }] });
  if (event === "file-transfer-ui-local-roots") answer(bridge, { requestId, op: "local-roots", roots: [{ id: "home", label: "Home", path: "/l" }] });
  if (event === "file-transfer-ui-fs-list") answer(bridge, { requestId, op: "list", path: payload.path, parent: "/", entries });
  if (event === "file-transfer-ui-local-list") answer(bridge, { requestId, op: "local-list", path: payload.path, parent: null, entries: [] });
  if (event === "file-transfer-ui-fs-fetch") answer(bridge, { requestId, op: "fetch" });
}

function emitted(bridge) {
  return bridge.calls.filter((c) => c.cmd === "emit_file_transfer_event").map((c) => c.args.event);
}

test("on the host the page shows the queue only and never lists folders", async () => {
  const { document, bridge } = loadFileTransferPage("?session=s-1&role=target", mainWindow);
  await settle(10);
  assert.ok(document.getElementById("ft-app").classList.contains("ft-host"));
  assert.deepEqual(emitted(bridge), []);
  bridge.emit("file-transfer-incoming", { id: "t", name: "x.bin", size: 10, relativePath: "dir/x.bin" });
  assert.equal(document.querySelector(".ft-item-name").textContent, "dir/x.bin");
});

test("the viewer lists both sides, copies the selection and shows progress", async () => {
  const { document, bridge } = loadFileTransferPage("?session=s-1&role=initiator", mainWindow);
  await settle(20);
  assert.deepEqual(emitted(bridge), [
    "file-transfer-ui-local-roots",
    "file-transfer-ui-local-list",
    "file-transfer-ui-fs-roots",
    "file-transfer-ui-fs-list",
  ]);
  const remoteRows = document.querySelectorAll("#ft-pane-remote .ft-row");
  assert.equal(remoteRows.length, 2);
  assert.equal(document.querySelector("#ft-pane-remote .ft-pane-path").textContent, "/r");
  const toLocal = document.getElementById("ft-copy-to-local");
  assert.equal(toLocal.disabled, true);
  remoteRows[1].dispatchEvent(new document.defaultView.MouseEvent("click", { bubbles: true }));
  assert.equal(toLocal.disabled, false);
  toLocal.click();
  await settle(10);
  const fetch = bridge.calls.find((c) => c.args && c.args.event === "file-transfer-ui-fs-fetch");
  assert.deepEqual(fetch.args.payload.paths, ["/r/a.txt"]);
  assert.equal(fetch.args.payload.destDir, "/l");
  assert.equal(fetch.args.payload.sessionId, "s-1");

  bridge.emit("file-transfer-progress", { id: "t", name: "a.txt", size: 100, direction: "receive", transferred: 50 });
  assert.equal(document.querySelector(".ft-progress > div").style.width, "50%");
  assert.match(document.querySelector(".ft-item-line").textContent, /Remote → Local · 50 B \/ 100 B/);
  bridge.emit("file-transfer-complete", { id: "t", name: "a.txt", size: 100, direction: "receive", path: "/l/a.txt" });
  assert.match(document.querySelector(".ft-item-line").textContent, /Done$/);
  assert.equal(document.querySelector(".ft-progress"), null);
});

// A desktop without a colour emoji font has no glyph for a folder or a page:
// the rows draw their icons, and hold no text but the name and the size.
test("pane rows draw a folder or a file icon and hold no icon character", async () => {
  const { document } = loadFileTransferPage("?session=s-1&role=initiator", mainWindow);
  await settle(20);
  const rows = [...document.querySelectorAll("#ft-pane-remote .ft-row")];
  assert.deepEqual(rows.map((row) => row.textContent), ["docs", "a.txt2.0 KB"]);
  const icons = rows.map((row) => row.firstElementChild);
  assert.deepEqual(icons.map((icon) => [icon.namespaceURI, icon.getAttribute("class")]), [
    ["http://www.w3.org/2000/svg", "icon ft-row-icon is-dir"],
    ["http://www.w3.org/2000/svg", "icon ft-row-icon is-file"],
  ]);
  for (const icon of icons) {
    assert.equal(icon.getAttribute("aria-hidden"), "true");
    assert.equal(icon.getAttribute("viewBox"), "0 0 24 24");
    assert.ok(icon.querySelectorAll("path").length > 0 && [...icon.querySelectorAll("path")].every((p) => p.getAttribute("d")));
  }
  assert.notEqual(icons[0].innerHTML, icons[1].innerHTML, "a folder is drawn unlike a file");
});

// The window reads as the same program: the product sheet's families and
// tokens reach it (they are set for the Linux body class), its own sheet last.
test("the file-transfer window loads the product sheet and the body class it sets the families for", () => {
  const dom = new JSDOM(webFile("file-transfer.html"));
  const { document } = dom.window;
  assert.deepEqual([...document.querySelectorAll("link[rel=stylesheet]")].map((l) => l.getAttribute("href")), [
    "assets/fonts.css", "styles/base.css", "styles/kavlud.css", "styles/file-transfer.css",
  ]);
  assert.ok(document.body.classList.contains("platform-linux"));
  assert.match(webFile("styles/kavlud.css"), /body\.platform-linux\s*\{\s*--font: "DM Sans"/);
  const own = webFile("styles/file-transfer.css").replace(/\/\*[\s\S]*?\*\//g, "");
  for (const family of own.matchAll(/font-family:\s*([^;]+)/g)) assert.fail("own family " + family[1]);
});

test("a silent main window fails the request after 25 s and a late answer is ignored", async () => {
  const { document, bridge, clock, page } = loadFileTransferPage("?session=s-1", null);
  await settle(5);
  await clock.advance(25000);
  const first = bridge.calls.find((c) => c.args && c.args.event === "file-transfer-ui-local-roots");
  answer(bridge, { requestId: first.args.payload.requestId, roots: [] });
  assert.equal(page.state.pending.size, 1, "only the folder listing that followed still waits");
  await clock.advance(25000);
  assert.equal(document.getElementById("ft-error").textContent, "The local file system did not respond in time.");
});

test("ten completions refresh the local pane once, 250 ms after the last", async () => {
  const { bridge, clock } = loadFileTransferPage("?session=s-1", mainWindow);
  await settle(20);
  const lists = () => emitted(bridge).filter((e) => e === "file-transfer-ui-local-list").length;
  const before = lists();
  for (let i = 0; i < 10; i++) {
    bridge.emit("file-transfer-complete", { id: "t" + i, name: "f", size: 1, direction: "receive" });
    await clock.advance(100);
  }
  assert.equal(lists(), before);
  await clock.advance(200);
  await settle(10);
  assert.equal(lists(), before + 1);
});

// A main window whose local folder changes as copies land in it; with
// `hold` set, local listings wait until `release()` answers them.
function changingLocalFolder() {
  const local = {
    entries: [
      { name: "notes", path: "/l/notes", kind: "dir", size: 0, mtime: 1 },
      { name: "mine.bin", path: "/l/mine.bin", kind: "file", size: 10, mtime: 1 },
    ],
    hold: false,
    held: [],
  };
  local.release = () => {
    for (const answerHeld of local.held.splice(0)) answerHeld();
  };
  local.mainWindow = (args, bridge) => {
    const { event, payload } = args;
    const requestId = payload.requestId;
    if (event === "file-transfer-ui-local-list") {
      const entries = local.entries.slice();
      const reply = () => answer(bridge, { requestId, op: "local-list", path: "/l", parent: null, entries });
      if (local.hold) local.held.push(reply);
      else reply();
    } else if (event === "file-transfer-ui-local-walk") {
      answer(bridge, { requestId, op: "local-walk", files: payload.paths.map((path) => ({ path, relativePath: path.slice(3), size: 1 })) });
    } else {
      mainWindow(args, bridge);
    }
  };
  return local;
}

// The refresh after a finished copy must not undo the user's pick: a row
// picked before or while it runs stays picked when the new listing holds it
// (wherever it moved), and "←" sends it. A pick the listing lost is dropped.
test("the refresh after a copy keeps the local selection the listing still holds", async () => {
  const cases = [
    { name: "picked before the refresh", pickWhileHeld: false, arrived: ["/l/in.bin"], pick: "/l/mine.bin", kept: ["/l/mine.bin"] },
    { name: "picked while the refresh is under way", pickWhileHeld: true, arrived: ["/l/in.bin", "/l/in-folder"], pick: "/l/mine.bin", kept: ["/l/mine.bin"] },
    { name: "picked entry gone from the listing", pickWhileHeld: false, arrived: [], pick: "/l/notes", gone: "/l/notes", kept: [] },
  ];
  for (const c of cases) {
    const local = changingLocalFolder();
    const { document, bridge, clock, page } = loadFileTransferPage("?session=s-1", local.mainWindow);
    await settle(20);
    const rowOf = (path) =>
      [...document.querySelectorAll("#ft-pane-local .ft-row")].find((row) => page.state.panes.local.entries[Number(row.dataset.index)].path === path);
    const pick = () => rowOf(c.pick).dispatchEvent(new document.defaultView.MouseEvent("click", { bubbles: true }));
    if (!c.pickWhileHeld) pick();
    // Copies land: new entries sort in ahead of the picked one.
    local.entries = [
      ...c.arrived.map((path) => ({ name: path.slice(3), path, kind: "file", size: 1, mtime: 2 })),
      ...local.entries.filter((entry) => entry.path !== c.gone),
    ];
    local.hold = c.pickWhileHeld;
    bridge.emit("file-transfer-complete", { id: "t", name: "in.bin", size: 1, direction: "receive" });
    await clock.advance(250);
    await settle(10);
    if (c.pickWhileHeld) {
      pick();
      local.release();
      await settle(10);
    }
    assert.equal(document.querySelectorAll("#ft-pane-local .ft-row").length, local.entries.length, c.name);
    assert.deepEqual([...page.state.panes.local.selected], c.kept, c.name);
    const shown = [...document.querySelectorAll("#ft-pane-local .ft-row.is-selected .ft-row-name")].map((n) => "/l/" + n.textContent);
    assert.deepEqual(shown, c.kept, c.name);
    const toRemote = document.getElementById("ft-copy-to-remote");
    assert.equal(toRemote.disabled, c.kept.length === 0, c.name);
    if (c.kept.length === 0) continue;
    toRemote.click();
    await settle(20);
    const batch = bridge.calls.find((call) => call.args && call.args.event === "file-transfer-ui-send-batch");
    assert.ok(batch, c.name + ": nothing was sent");
    assert.deepEqual(batch.args.payload.paths, c.kept, c.name);
  }
});

test("opening or reloading a folder clears the selection", async () => {
  const local = changingLocalFolder();
  const { document, page } = loadFileTransferPage("?session=s-1", local.mainWindow);
  await settle(20);
  document.querySelector("#ft-pane-local .ft-row").dispatchEvent(new document.defaultView.MouseEvent("click", { bubbles: true }));
  assert.equal(page.state.panes.local.selected.size, 1);
  document.querySelector("#ft-pane-local .ft-refresh").click();
  await settle(20);
  assert.equal(page.state.panes.local.selected.size, 0);
  assert.equal(document.getElementById("ft-copy-to-remote").disabled, true);
});

test("cancel marks the row at once, calls the table and tells the main window", async () => {
  const { document, bridge } = loadFileTransferPage("?session=s-1&role=target", mainWindow);
  bridge.emit("file-transfer-progress", { id: "t", name: "a", size: 10, transferred: 1, direction: "send" });
  const button = document.querySelector(".ft-item-action");
  assert.equal(button.textContent, "Cancel");
  button.dispatchEvent(new document.defaultView.MouseEvent("mousedown", { bubbles: true, button: 0 }));
  await settle(5);
  assert.ok(bridge.calls.some((c) => c.cmd === "file_transfer_cancel" && c.args.id === "t"));
  assert.ok(bridge.calls.some((c) => c.args && c.args.event === "file-transfer-ui-cancel" && c.args.payload.id === "t"));
  bridge.emit("file-transfer-progress", { id: "t", transferred: 5, status: "transferring" });
  assert.match(document.querySelector(".ft-item-line").textContent, /Canceled$/);
  assert.equal(document.querySelector(".ft-item-action").textContent, "Remove from history");
});

// A main window whose listings wait until the test answers them: `held`
// keeps each listing request with its path, `reply(i)` or `fail(i)` settles it.
function heldListings() {
  const held = [];
  const window = (args, bridge) => {
    const { event, payload } = args;
    if (event !== "file-transfer-ui-fs-list" && event !== "file-transfer-ui-local-list") return mainWindow(args, bridge);
    const remote = event === "file-transfer-ui-fs-list";
    const path = payload.path;
    const requestId = payload.requestId;
    held.push({
      remote,
      path,
      reply: () =>
        answer(bridge, {
          requestId,
          op: remote ? "list" : "local-list",
          path,
          parent: "/",
          entries: [{ name: path.split("/").pop() + ".txt", path: path + "/" + path.split("/").pop() + ".txt", kind: "file", size: 1, mtime: 1 }],
        }),
      fail: () => answer(bridge, { requestId, op: remote ? "list" : "local-list", error: "Permission denied" }),
    });
  };
  return { held, window };
}

// Only a pane's latest load shows: a slow listing overtaken by another
// folder, whether it answers or fails, changes nothing; a refresh after a
// copy that lands while the user opens another folder lists that folder.
test("an overtaken folder listing leaves the pane on the folder opened last", async () => {
  const cases = [
    { name: "slow answer arrives last", side: "remote", settleOld: "reply" },
    { name: "slow failure arrives last", side: "remote", settleOld: "fail" },
    { name: "local pane, slow answer", side: "local", settleOld: "reply" },
  ];
  for (const c of cases) {
    const listings = heldListings();
    const { document, page } = loadFileTransferPage("?session=s-1", listings.window);
    await settle(10);
    // Let the first listings of both panes through.
    while (listings.held.length) {
      listings.held.shift().reply();
      await settle(10);
    }
    const pane = page.state.panes[c.side];
    page.loadFolder(c.side, "/x/slow");
    await settle(5);
    page.loadFolder(c.side, "/x/fast");
    await settle(5);
    const [slow, fast] = listings.held.splice(0);
    assert.equal(slow.path, "/x/slow", c.name);
    fast.reply();
    await settle(5);
    slow[c.settleOld]();
    await settle(5);
    assert.equal(pane.path, "/x/fast", c.name);
    assert.deepEqual(pane.entries.map((e) => e.name), ["fast.txt"], c.name);
    assert.equal(document.querySelector(`#ft-pane-${c.side} .ft-pane-path`).textContent, "/x/fast", c.name);
    assert.equal(document.getElementById("ft-error").textContent, "", c.name);
  }
});

test("a refresh after a copy while another folder opens lists that folder", async () => {
  const listings = heldListings();
  const { clock, bridge, page } = loadFileTransferPage("?session=s-1", listings.window);
  await settle(10);
  while (listings.held.length) {
    listings.held.shift().reply();
    await settle(10);
  }
  const shown = page.state.panes.local.path;
  page.loadFolder("local", "/x/next");
  await settle(5);
  bridge.emit("file-transfer-complete", { id: "t", name: "in.bin", size: 1, direction: "receive" });
  await clock.advance(250);
  await settle(5);
  const paths = listings.held.map((h) => h.path);
  assert.deepEqual(paths, ["/x/next", "/x/next"], `the refresh listed ${paths[1]} instead of the folder being opened (shown: ${shown})`);
  listings.held[1].reply();
  await settle(5);
  listings.held[0].reply();
  await settle(5);
  assert.equal(page.state.panes.local.path, "/x/next");
});
