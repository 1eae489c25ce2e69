// The file-transfer window's page: two panes of files, the transfer queue and their requests to the main window.
//
// The file-transfer window's page. On the viewer a two-pane commander (the
// remote computer on the left, this computer on the right, arrows between
// them) over the transfer queue; on the host only the queue. The page keeps
// no connection of its own: it asks the main window through broadcast
// events (emit_file_transfer_event) and listens to the main window's
// answers and progress events; its only other command is
// file_transfer_cancel.
//
// File names and paths reach the document only as text content.
//
// In node the pure parts and the factory are exported for the tests; in the
// page the factory runs once against the real window.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("./kit/module.js") : window.KavludModule;
  const Bridge = Module.kit("bridge");
  const Clock = Module.kit("clock");
  const Text = Module.kit("text");

  const LIMITS = {
    REQUEST_TIMEOUT_MS: 25000,
    REFRESH_DELAY_MS: 250,
    SPEED_SAMPLE_MS: 400,
  };
  const TRANSLATED_ROOTS = ["Home", "Downloads", "Desktop", "Documents", "Root"];
  const TEXT = {
    remoteTimeout: "The remote computer did not respond in time.",
    localTimeout: "The local file system did not respond in time.",
    unavailable: "The desktop runtime is unavailable. Reopen the transfer window.",
    waitingRemote: "Waiting for the remote computer...",
  };

  // The rows' icons: line drawings on a 24 x 24 grid, stroked in the row's
  // colour like the main window's, so that no desktop needs a glyph for them.
  const SVG_NS = "http://www.w3.org/2000/svg";
  const ENTRY_ICONS = {
    dir: ["M3 6.5a1.5 1.5 0 0 1 1.5-1.5h4.3l2 2.2h8.7A1.5 1.5 0 0 1 21 8.7v9.8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z"],
    file: ["M6.5 3h7.5l4.5 4.5v12A1.5 1.5 0 0 1 17 21H6.5A1.5 1.5 0 0 1 5 19.5v-15A1.5 1.5 0 0 1 6.5 3z", "M13.5 3v5h5"],
  };

  // ---- Pure helpers ----

  function formatSize(bytes) {
    const n = Number(bytes);
    if (!Number.isFinite(n) || n < 0) return "0 B";
    if (n < 1024) return Math.round(n) + " B";
    if (n < 1048576) return (n / 1024).toFixed(1) + " KB";
    if (n < 1073741824) return (n / 1048576).toFixed(1) + " MB";
    return (n / 1073741824).toFixed(2) + " GB";
  }

  function formatSpeed(bytesPerSecond) {
    const n = Number(bytesPerSecond);
    if (!Number.isFinite(n) || n === 0) return "";
    return formatSize(n) + "/s";
  }

  function progressPercent(transferred, size) {
    const total = Number(size);
    if (!Number.isFinite(total) || total <= 0) return 0;
    return Math.min(100, Math.round((100 * Number(transferred || 0)) / total));
  }

  function isActive(status) {
    return status === "pending" || status === "transferring";
  }

  // The root whose path is the longest prefix of `path`; the first root when
  // none matches.
  function matchRoot(roots, path) {
    if (!Array.isArray(roots) || roots.length === 0) return null;
    let best = null;
    for (const root of roots) {
      const base = root && typeof root.path === "string" ? root.path : "";
      if (!base) continue;
      const separator = base.includes("\\") && !base.includes("/") ? "\\" : "/";
      const prefix = base.endsWith(separator) ? base : base + separator;
      if (path === base || String(path).startsWith(prefix)) {
        if (!best || base.length > best.path.length) best = root;
      }
    }
    return best || roots[0];
  }

  // The speed after an update of a row: {speedBps, speedSampleAt, speedSampleBytes}.
  function nextSpeed(row, transferred, now) {
    if (!isActive(row.status)) return { speedBps: 0, speedSampleAt: null, speedSampleBytes: null };
    if (row.speedSampleAt === null || row.speedSampleAt === undefined) {
      return { speedBps: row.speedBps || 0, speedSampleAt: now, speedSampleBytes: transferred };
    }
    if (transferred < row.speedSampleBytes) return { speedBps: 0, speedSampleAt: now, speedSampleBytes: transferred };
    const elapsed = now - row.speedSampleAt;
    if (elapsed < LIMITS.SPEED_SAMPLE_MS) {
      return { speedBps: row.speedBps, speedSampleAt: row.speedSampleAt, speedSampleBytes: row.speedSampleBytes };
    }
    const instant = ((transferred - row.speedSampleBytes) * 1000) / elapsed;
    const speed = row.speedBps ? 0.65 * row.speedBps + 0.35 * instant : instant;
    return { speedBps: speed, speedSampleAt: now, speedSampleBytes: transferred };
  }

  // A row after an update; a new row starts as a pending "send" named "file".
  function applyRowUpdate(previous, update, now) {
    const row = Object.assign(
      {
        id: update.id,
        name: "file",
        size: 0,
        direction: "send",
        transferred: 0,
        status: "pending",
        error: "",
        path: "",
        speedBps: 0,
        speedSampleAt: null,
        speedSampleBytes: null,
      },
      previous || {}
    );
    for (const key of ["name", "size", "direction", "transferred", "path", "error"]) {
      if (update[key] !== undefined && update[key] !== null) row[key] = update[key];
    }
    let status = update.status || row.status;
    if (row.status === "cancelled" && isActive(status)) status = "cancelled";
    row.status = status;
    Object.assign(row, nextSpeed(row, Number(row.transferred) || 0, now));
    return row;
  }

  // The selection after a click on entry `index`: {selected, anchor}.
  function selectEntries(entries, selected, anchor, index, modifiers) {
    const paths = entries.map((entry) => entry.path);
    const toggle = Boolean(modifiers && (modifiers.ctrl || modifiers.meta));
    if (modifiers && modifiers.shift && anchor >= 0 && anchor < paths.length) {
      const next = toggle ? new Set(selected) : new Set();
      const [from, to] = anchor < index ? [anchor, index] : [index, anchor];
      for (let i = from; i <= to; i++) next.add(paths[i]);
      return { selected: next, anchor };
    }
    if (toggle) {
      const next = new Set(selected);
      if (next.has(paths[index])) next.delete(paths[index]);
      else next.add(paths[index]);
      return { selected: next, anchor: index };
    }
    return { selected: new Set([paths[index]]), anchor: index };
  }

  function pageParams(search) {
    const params = new URLSearchParams(search || "");
    return { sessionId: params.get("session") || "", role: params.get("role") || "initiator" };
  }

  function newRequestId(win) {
    const c = win && win.crypto;
    if (c && typeof c.randomUUID === "function") return c.randomUUID();
    return "req-" + Date.now() + "-" + Math.random().toString(16).slice(2);
  }

  // ---- The page ----

  function createFileTransferPage(env) {
    const win = env.window;
    const doc = env.document;
    const clock = env.clock || Clock.of(win);
    const limits = Object.assign({}, LIMITS, env.limits || {});
    const params = pageParams(win.location ? win.location.search : "");
    const page = { sessionId: params.sessionId, role: params.role, copying: false, activeSide: "local", ipcSuspended: false, loaded: false };
    const panes = {
      remote: { side: "remote", path: "", parent: null, entries: [], selected: new Set(), anchor: -1, roots: [], loading: false, loads: 0, target: null },
      local: { side: "local", path: "", parent: null, entries: [], selected: new Set(), anchor: -1, roots: [], loading: false, loads: 0, target: null },
    };
    const rows = new Map();
    const pending = new Map();
    let refreshTimer = null;
    let refreshSides = new Set();
    let emptyText = "No transfers yet";

    const el = (id) => doc.getElementById(id);
    const paneEl = (side) => el(side === "remote" ? "ft-pane-remote" : "ft-pane-local");

    const translations = Text.translator(win);
    const t = translations.t;
    function errorText(error, fallback) {
      const text = error && typeof error === "object" && typeof error.message === "string" ? error.message : error ? String(error) : "";
      if (!text) return t(fallback);
      return translations.error(text);
    }

    // ---- Bridge ----

    const bridge = Bridge.create(win, { unavailable: TEXT.unavailable, clock });

    function invoke(command, args) {
      if (page.ipcSuspended) return Promise.reject(new Error(TEXT.unavailable));
      return bridge.invoke(command, args);
    }
    function emit(event, payload) {
      return invoke("emit_file_transfer_event", { event, payload });
    }
    // Without events the page shows its queue only.
    function listen(name, handler) {
      bridge.follow(name, (payload) => handler(payload || {}), (error) => {
        if (win.console) win.console.warn("file-transfer: handler of", name, "failed", error);
      });
    }

    // A request to the main window, settled by "file-transfer-fs-result".
    function request(event, payload, remote) {
      const requestId = newRequestId(win);
      return new Promise((resolve, reject) => {
        const timer = clock.setTimeout(() => {
          pending.delete(requestId);
          reject(new Error(remote ? TEXT.remoteTimeout : TEXT.localTimeout));
        }, limits.REQUEST_TIMEOUT_MS);
        pending.set(requestId, { resolve, reject, timer });
        emit(event, Object.assign({ requestId }, payload)).catch((error) => {
          clock.clearTimeout(timer);
          pending.delete(requestId);
          reject(error);
        });
      });
    }

    function settle(result) {
      const entry = pending.get(result.requestId);
      if (!entry) return;  // late or foreign answers are ignored
      pending.delete(result.requestId);
      clock.clearTimeout(entry.timer);
      if (result.error !== undefined && result.error !== null) entry.reject(new Error(String(result.error)));
      else entry.resolve(result);
    }

    // ---- Panes ----

    function showError(text) {
      const node = el("ft-error");
      if (node) node.textContent = text || "";
    }

    function statusText(pane) {
      if (pane.loading) return t("Loading") + "…";
      let text = t("{count} items", { count: pane.entries.length });
      if (pane.selected.size > 0) text += " · " + t("selected {count}", { count: pane.selected.size });
      return text;
    }

    function entryIcon(kind) {
      const icon = doc.createElementNS(SVG_NS, "svg");
      const attributes = { class: "icon ft-row-icon is-" + kind, viewBox: "0 0 24 24", width: "16", height: "16", "aria-hidden": "true" };
      for (const key of Object.keys(attributes)) icon.setAttribute(key, attributes[key]);
      for (const d of ENTRY_ICONS[kind]) {
        const path = doc.createElementNS(SVG_NS, "path");
        path.setAttribute("d", d);
        icon.append(path);
      }
      return icon;
    }

    function renderPane(side) {
      const pane = panes[side];
      const root = paneEl(side);
      if (!root) return;
      root.querySelector(".ft-pane-path").textContent = pane.path || "-";
      root.querySelector(".ft-up").disabled = !pane.parent;
      const list = root.querySelector(".ft-list");
      list.textContent = "";
      pane.entries.forEach((entry, index) => {
        const row = doc.createElement("li");
        row.className = "ft-row" + (pane.selected.has(entry.path) ? " is-selected" : "");
        row.dataset.index = String(index);
        row.setAttribute("role", "option");
        row.setAttribute("translate", "no");
        const icon = entryIcon(entry.kind === "dir" ? "dir" : "file");
        const name = doc.createElement("span");
        name.className = "ft-row-name";
        name.textContent = entry.name;
        row.append(icon, name);
        if (entry.kind === "file") {
          const size = doc.createElement("span");
          size.className = "ft-row-size";
          size.textContent = formatSize(entry.size);
          row.append(size);
        }
        list.append(row);
      });
      renderRoots(side);
      renderStatus(side);
      renderArrows();
    }

    function renderStatus(side) {
      const root = paneEl(side);
      if (root) root.querySelector(".ft-status").textContent = statusText(panes[side]);
    }

    function renderSelection(side) {
      const pane = panes[side];
      const root = paneEl(side);
      if (!root) return;
      for (const row of root.querySelectorAll(".ft-row")) {
        const entry = pane.entries[Number(row.dataset.index)];
        row.classList.toggle("is-selected", Boolean(entry && pane.selected.has(entry.path)));
      }
      renderStatus(side);
      renderArrows();
    }

    function renderRoots(side) {
      const pane = panes[side];
      const select = paneEl(side) && paneEl(side).querySelector(".ft-roots");
      if (!select) return;
      select.textContent = "";
      for (const root of pane.roots) {
        const option = doc.createElement("option");
        option.value = root.path;
        const label = root.label || root.path;
        option.textContent = TRANSLATED_ROOTS.includes(label) ? t(label) : label;
        if (!TRANSLATED_ROOTS.includes(label)) option.setAttribute("translate", "no");
        select.append(option);
      }
      const match = matchRoot(pane.roots, pane.path);
      if (match) select.value = match.path;
    }

    function renderArrows() {
      const toLocal = el("ft-copy-to-local");
      const toRemote = el("ft-copy-to-remote");
      if (toLocal) toLocal.disabled = page.copying || panes.remote.selected.size === 0 || !panes.local.path;
      if (toRemote) toRemote.disabled = page.copying || panes.local.selected.size === 0 || !panes.remote.path;
    }

    // Opening a folder clears the selection. The refresh that follows a
    // finished copy (`keepSelection`) is not the user's doing: the entries
    // they picked meanwhile, even while it was under way, stay picked as
    // long as the new listing still holds them, so an arrow pressed next
    // copies what the pane shows as selected.
    // Only the pane's latest load counts: an answer (or failure) for a
    // folder left since, such as a slow listing overtaken by another click
    // or the refresh after a copy, changes nothing.
    async function loadFolder(side, path, options) {
      const pane = panes[side];
      const keepSelection = Boolean(options && options.keepSelection);
      const load = ++pane.loads;
      pane.target = path;
      pane.loading = true;
      renderStatus(side);
      try {
        const listing =
          side === "remote"
            ? await request("file-transfer-ui-fs-list", { sessionId: page.sessionId, path }, true)
            : await request("file-transfer-ui-local-list", { path }, false);
        if (load !== pane.loads) return;
        const entries = Array.isArray(listing.entries) ? listing.entries : [];
        const samePath = (listing.path || "") === pane.path;
        const anchorPath = pane.anchor >= 0 && pane.entries[pane.anchor] ? pane.entries[pane.anchor].path : null;
        const listed = new Set(entries.map((entry) => entry.path));
        pane.path = listing.path || "";
        pane.parent = listing.parent || null;
        pane.entries = entries;
        if (keepSelection && samePath) {
          pane.selected = new Set([...pane.selected].filter((p) => listed.has(p)));
          pane.anchor = anchorPath === null ? -1 : entries.findIndex((entry) => entry.path === anchorPath);
        } else {
          pane.selected = new Set();
          pane.anchor = -1;
        }
        pane.loading = false;
        renderPane(side);
      } catch (error) {
        if (load !== pane.loads) return;
        pane.loading = false;
        renderStatus(side);
        const fallback = side === "remote" ? "Could not list remote files" : "Could not open the local folder";
        showError(errorText(error, fallback));
        if (side === "remote") paneEl(side).querySelector(".ft-status").textContent = errorText(error, "Could not list files");
      }
    }

    async function loadRoots(side) {
      const pane = panes[side];
      try {
        const answer =
          side === "remote"
            ? await request("file-transfer-ui-fs-roots", { sessionId: page.sessionId }, true)
            : await request("file-transfer-ui-local-roots", {}, false);
        pane.roots = Array.isArray(answer.roots) ? answer.roots : [];
        return true;
      } catch (error) {
        const fallback = side === "remote" ? "Remote computer disconnected" : "Could not load folders";
        const root = paneEl(side);
        if (root) root.querySelector(".ft-status").textContent = errorText(error, fallback);
        return false;
      }
    }

    async function loadPanes() {
      if (page.loaded || page.role === "target") return;
      page.loaded = true;
      await loadRoots("local");
      await loadFolder("local", panes.local.roots.length ? panes.local.roots[0].path : null);
      if (await loadRoots("remote")) {
        if (panes.remote.roots.length) await loadFolder("remote", panes.remote.roots[0].path);
        else paneEl("remote").querySelector(".ft-status").textContent = t(TEXT.waitingRemote);
      }
    }

    function bindPane(side) {
      const root = paneEl(side);
      if (!root) return;
      const pane = panes[side];
      const activate = () => {
        page.activeSide = side;
        for (const s of ["local", "remote"]) paneEl(s).classList.toggle("is-active", s === side);
      };
      root.addEventListener("mousedown", activate);
      root.addEventListener("focusin", activate);
      root.querySelector(".ft-up").addEventListener("click", () => {
        if (pane.parent) loadFolder(side, pane.parent);
      });
      root.querySelector(".ft-refresh").addEventListener("click", () => loadFolder(side, pane.path || null));
      root.querySelector(".ft-roots").addEventListener("change", (event) => loadFolder(side, event.target.value));
      const list = root.querySelector(".ft-list");
      list.addEventListener("click", (event) => {
        const row = event.target.closest(".ft-row");
        if (!row) return;
        const next = selectEntries(pane.entries, pane.selected, pane.anchor, Number(row.dataset.index), {
          ctrl: event.ctrlKey,
          meta: event.metaKey,
          shift: event.shiftKey,
        });
        pane.selected = next.selected;
        pane.anchor = next.anchor;
        renderSelection(side);
      });
      list.addEventListener("dblclick", (event) => {
        const row = event.target.closest(".ft-row");
        const entry = row && pane.entries[Number(row.dataset.index)];
        if (entry && entry.kind === "dir") loadFolder(side, entry.path);
      });
    }

    async function copyToLocal() {
      if (page.copying) return;
      page.copying = true;
      renderArrows();
      emptyText = TEXT.waitingRemote;
      renderQueue();
      try {
        await request("file-transfer-ui-fs-fetch", { sessionId: page.sessionId, destDir: panes.local.path, paths: Array.from(panes.remote.selected) }, true);
        emptyText = "Request accepted. Preparing files...";
      } catch (error) {
        emptyText = "Could not start the transfer";
        showError(errorText(error, "Could not start the transfer"));
      }
      page.copying = false;
      renderArrows();
      renderQueue();
    }

    async function copyToRemote() {
      if (page.copying) return;
      page.copying = true;
      renderArrows();
      const paths = Array.from(panes.local.selected);
      try {
        const walked = await request("file-transfer-ui-local-walk", { paths }, false);
        if (!Array.isArray(walked.files) || walked.files.length === 0) {
          showError(t("No files to copy."));
        } else {
          await emit("file-transfer-ui-send-batch", { sessionId: page.sessionId, destDir: panes.remote.path, paths });
        }
      } catch (error) {
        showError(errorText(error, "Could not start the transfer."));
      }
      page.copying = false;
      renderArrows();
    }

    // ---- Queue ----

    function statusLabel(row) {
      if (row.status === "completed") return t("Done");
      if (row.status === "cancelled") return t("Canceled");
      if (row.status === "error") return errorText(row.error, "Transfer failed");
      return row.direction === "receive" ? t("Receiving") + "..." : t("Sending") + "...";
    }

    function renderQueue() {
      const list = el("ft-queue");
      const empty = el("ft-queue-empty");
      if (!list || !empty) return;
      empty.hidden = rows.size > 0;
      empty.textContent = t(emptyText);
      list.textContent = "";
      for (const row of Array.from(rows.values()).reverse()) {
        const item = doc.createElement("li");
        item.className = "ft-item";
        item.dataset.id = row.id;
        const name = doc.createElement("div");
        name.className = "ft-item-name";
        name.setAttribute("translate", "no");
        name.textContent = row.name;
        const line = doc.createElement("div");
        line.className = "ft-item-line";
        const parts = [t(row.direction === "receive" ? "Remote → Local" : "Local → Remote"), formatSize(row.transferred) + " / " + formatSize(row.size)];
        if (isActive(row.status) && formatSpeed(row.speedBps)) parts.push(formatSpeed(row.speedBps));
        parts.push(statusLabel(row));
        line.textContent = parts.join(" · ");
        const action = doc.createElement("button");
        action.type = "button";
        action.className = "ft-btn ft-item-action";
        action.textContent = isActive(row.status) ? t("Cancel") : t("Remove from history");
        const act = () => (isActive(row.status) ? cancelRow(row.id) : removeRow(row.id));
        action.addEventListener("mousedown", (event) => {
          if (event.button === 0) act();
        });
        action.addEventListener("keydown", (event) => {
          if (event.key === "Enter" || event.key === " ") {
            event.preventDefault();
            act();
          }
        });
        action.addEventListener("click", (event) => {
          if (event.detail === 0) act();  // from the keyboard
        });
        item.append(name, action, line);
        if (isActive(row.status)) {
          const bar = doc.createElement("div");
          bar.className = "ft-progress";
          const fill = doc.createElement("div");
          fill.style.width = progressPercent(row.transferred, row.size) + "%";
          bar.append(fill);
          item.append(bar);
        }
        list.append(item);
      }
    }

    function updateRow(update) {
      if (!update || typeof update.id !== "string") return;
      rows.set(update.id, applyRowUpdate(rows.get(update.id), update, Date.now()));
      renderQueue();
    }

    function cancelRow(id) {
      const row = rows.get(id);
      if (!row) return Promise.resolve();
      row.status = "cancelled";
      Object.assign(row, nextSpeed(row, row.transferred, Date.now()));
      renderQueue();
      return Promise.allSettled([invoke("file_transfer_cancel", { id }), emit("file-transfer-ui-cancel", { id, sessionId: page.sessionId })]);
    }

    function removeRow(id) {
      rows.delete(id);
      renderQueue();
    }

    function scheduleRefresh(side) {
      refreshSides.add(side);
      if (refreshTimer !== null) clock.clearTimeout(refreshTimer);
      refreshTimer = clock.setTimeout(() => {
        refreshTimer = null;
        const sides = refreshSides;
        refreshSides = new Set();
        for (const s of sides) {
          // A folder the user is opening replaces the one shown: refresh that.
          const path = panes[s].loading ? panes[s].target : panes[s].path;
          if (path) loadFolder(s, path, { keepSelection: true });
        }
      }, limits.REFRESH_DELAY_MS);
    }

    function applyRole() {
      const app = el("ft-app");
      if (app) app.classList.toggle("ft-host", page.role === "target");
    }

    function subscribe() {
      listen("file-transfer-init", (p) => {
        if (typeof p.sessionId === "string") page.sessionId = p.sessionId;
        if (p.role === "initiator" || p.role === "target") page.role = p.role;
        applyRole();
        loadPanes();
      });
      listen("file-transfer-fs-result", (p) => settle(p));
      listen("file-transfer-progress", (p) => updateRow(Object.assign({}, p, { status: p.status || "transferring" })));
      listen("file-transfer-complete", (p) => {
        updateRow(Object.assign({}, p, { status: "completed", transferred: p.size }));
        if (page.role !== "target") scheduleRefresh(p.direction === "receive" ? "local" : "remote");
      });
      listen("file-transfer-error", (p) => {
        if (typeof p.id === "string" && p.id) updateRow({ id: p.id, status: "error", error: p.message || "Transfer failed" });
        else if (p.message) showError(errorText(p.message, "Transfer failed"));
      });
      listen("file-transfer-incoming", (p) => {
        updateRow({ id: p.id, name: p.relativePath || p.name, size: p.size, direction: "receive", status: "transferring" });
      });
    }

    function start() {
      applyRole();
      renderQueue();
      bindPane("remote");
      bindPane("local");
      el("ft-copy-to-local").addEventListener("click", copyToLocal);
      el("ft-copy-to-remote").addEventListener("click", copyToRemote);
      doc.addEventListener("contextmenu", (event) => event.preventDefault());
      const leave = () => {
        page.ipcSuspended = true;
        page.copying = false;
        for (const side of ["local", "remote"]) panes[side].loading = false;
      };
      win.addEventListener("pagehide", leave);
      win.addEventListener("beforeunload", leave);
      subscribe();
      loadPanes();
    }

    return { start, state: { page, panes, rows, pending }, updateRow, cancelRow, loadFolder, request, settle };
  }

  const exported = {
    LIMITS,
    formatSize,
    formatSpeed,
    progressPercent,
    matchRoot,
    nextSpeed,
    applyRowUpdate,
    selectEntries,
    pageParams,
    createFileTransferPage,
  };

  Module.publish(typeof module === "object" ? module : null, exported, (win) => {
    win.KavludFileTransfer = createFileTransferPage({ window: win, document: win.document });
    win.KavludFileTransfer.start();
  });
})();
