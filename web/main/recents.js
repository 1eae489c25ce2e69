// Main window: the recent connections popover: list, statuses, rename, remove, wake and thumbnails.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { RECENT_THUMBNAIL_MAX_BYTES, digitsOf, formatConnectTargetInput, formatKavludId, isBrowserHostPeer, isObject,
    pick, present, relayVideoPayloadBytes, textOf } = common;

  function install(ctx) {
    const { win, doc, L, clock, els, S } = ctx;

    function recentId(item) {
      return digitsOf(pick(item, "kavludId", "kavlud_id"));
    }

    function recentName(item) {
      return textOf(pick(item, "customName", "custom_name")).trim();
    }

    function recentThumbnail(item) {
      const url = textOf(pick(item, "thumbnailDataUrl", "thumbnail_data_url"));
      // Only a plain base64 image goes into the style, so nothing in the
      // stored text can reach beyond the url() it is placed in.
      return /^data:image\/(?:jpeg|png);base64,[A-Za-z0-9+/=]+$/.test(url) ? url : null;
    }

    function isRecentsOpen() {
      return !ctx.isHidden(els["recents-popover"]);
    }

    function positionRecentsPopover() {
      const popover = els["recents-popover"];
      const button = els["btn-recents"];
      if (!popover || !button) return;
      popover.style.removeProperty("transform");
      const margin = 12;
      const pop = popover.getBoundingClientRect();
      const btn = button.getBoundingClientRect();
      const width = win.innerWidth || doc.documentElement.clientWidth || 0;
      let shift = btn.right - pop.right;
      if (pop.right + shift > width - margin) shift = width - margin - pop.right;
      if (pop.left + shift < margin) shift = margin - pop.left;
      shift = Math.round(shift);
      if (shift !== 0) popover.style.setProperty("transform", "translateX(" + shift + "px)");
    }

    // A close while the list loads (the settings or a connect overlay
    // opening) wins over the opening that is still waiting.
    async function openRecentsPopover() {
      S.recentsOpenGeneration += 1;
      const generation = S.recentsOpenGeneration;
      await refreshRecentConnections();
      if (generation !== S.recentsOpenGeneration) return;
      const popover = els["recents-popover"];
      if (!popover) return;
      popover.classList.remove("hidden");
      popover.setAttribute("aria-hidden", "false");
      if (els["btn-recents"]) els["btn-recents"].setAttribute("aria-expanded", "true");
      positionRecentsPopover();
    }

    function closeRecentsPopover() {
      S.recentsOpenGeneration += 1;
      const popover = els["recents-popover"];
      if (!popover) return;
      popover.classList.add("hidden");
      popover.setAttribute("aria-hidden", "true");
      if (els["btn-recents"]) els["btn-recents"].setAttribute("aria-expanded", "false");
    }

    // Lists that wait for their online states can finish out of order; only
    // the one read last is rendered.
    async function refreshRecentConnections() {
      S.recentsListGeneration += 1;
      const generation = S.recentsListGeneration;
      let items;
      try {
        const list = await ctx.invokeTimed("list_recent_connections", {});
        items = await attachRecentConnectionStatuses(Array.isArray(list) ? list : []);
      } catch (_) {
        if (generation === S.recentsListGeneration) renderRecentConnections(S.recentConnectionsCache);
        return;
      }
      if (generation === S.recentsListGeneration) renderRecentConnections(items);
    }

    async function attachRecentConnectionStatuses(items) {
      const list = Array.isArray(items) ? items.filter(isObject).map((item) => Object.assign({}, item)) : [];
      if (list.length === 0) return list;
      const ids = [...new Set(list.map(recentId).filter((id) => id.length === 9))];
      const offline = () => list.map((item) => Object.assign(item, { online: false, wake_on_lan_available: false }));
      if (ids.length === 0) return offline();
      let statuses;
      try {
        statuses = await ctx.invokeTimed("get_device_statuses", { kavludIds: ids });
      } catch (_) {
        return offline();
      }
      const byId = new Map();
      for (const entry of Array.isArray(statuses) ? statuses : []) {
        if (isObject(entry)) byId.set(digitsOf(pick(entry, "kavludId", "kavlud_id")), entry);
      }
      return list.map((item) => {
        const entry = byId.get(recentId(item));
        return Object.assign(item, {
          online: Boolean(entry) && entry.online === true,
          wake_on_lan_available: Boolean(entry) && (entry.wakeOnLanAvailable === true || entry.wake_on_lan_available === true),
        });
      });
    }

    function recentIcon(kind) {
      const svg = ctx.svgElement("svg", { class: "icon icon-small", viewBox: "0 0 16 16", "aria-hidden": "true" });
      const paths = {
        rename: ["M3 13l1-3.5 6.5-6.5 2.5 2.5L6.5 12z", "M9.5 4l2.5 2.5"],
        remove: ["M4.5 4.5l7 7", "M11.5 4.5l-7 7"],
        wake: ["M8 2.5v5", "M4.8 4.6a4.5 4.5 0 1 0 6.4 0"],
      };
      for (const d of paths[kind]) svg.appendChild(ctx.svgElement("path", { d }));
      return svg;
    }

    function recentButton(className, kind, title, label, id) {
      const button = doc.createElement("button");
      button.type = "button";
      button.className = className;
      button.title = title;
      button.setAttribute("aria-label", label);
      button.dataset.kavludId = id;
      button.appendChild(recentIcon(kind));
      return button;
    }

    function buildRecentTile(item) {
      const id = recentId(item);
      const shownId = formatKavludId(id);
      const host = textOf(item.hostname).trim();
      const waking = item.online !== true && S.wakeWaits.has(id);
      const tile = doc.createElement("div");
      tile.className = "recent-tile";
      tile.dataset.kavludId = id;
      tile.setAttribute("role", "button");
      tile.tabIndex = 0;
      tile.title = host ? shownId + " \u00b7 " + host : shownId;
      tile.setAttribute("aria-label", "Connect to " + shownId);
      const thumbnail = recentThumbnail(item);
      if (thumbnail) {
        tile.style.backgroundImage = 'linear-gradient(rgba(20, 18, 28, 0.22), rgba(20, 18, 28, 0.55)), url("' + thumbnail + '")';
      }
      const status = doc.createElement("span");
      const word = waking ? "Waking up..." : item.online === true ? "Ready" : "Offline";
      status.className = "recent-tile-status " + (waking ? "is-waking" : item.online === true ? "is-online" : "is-offline");
      status.textContent = word;
      status.title = word;
      tile.appendChild(status);
      tile.appendChild(recentButton("recent-tile-rename", "rename", "Rename", "Rename " + shownId, id));
      tile.appendChild(recentButton("recent-tile-remove", "remove", "Remove", "Remove " + shownId + " from recent connections", id));
      if (item.online !== true && item.wake_on_lan_available === true) {
        const wake = recentButton(
          "recent-tile-wake" + (waking ? " is-waking" : ""),
          "wake",
          waking ? "Waiting for computer" : "Wake on LAN",
          waking ? "Waking " + shownId : "Wake " + shownId,
          id
        );
        wake.disabled = waking;
        tile.appendChild(wake);
      }
      const idEl = doc.createElement("span");
      idEl.className = "recent-tile-id";
      idEl.textContent = shownId;
      const nameEl = doc.createElement("span");
      nameEl.className = "recent-tile-name";
      nameEl.textContent = recentName(item);
      tile.appendChild(idEl);
      tile.appendChild(nameEl);
      return tile;
    }

    function renderRecentConnections(items) {
      const list = Array.isArray(items) ? items : [];
      S.recentConnectionsCache = list;
      const grid = els["recents-grid"];
      if (grid) grid.replaceChildren();
      const shown = list.filter((item) => recentId(item).length === 9);
      ctx.show(els["recents-empty"], shown.length === 0);
      ctx.show(grid, shown.length > 0);
      if (grid) for (const item of shown) grid.appendChild(buildRecentTile(item));
      const rename = S.activeRecentRename;
      if (rename) {
        S.activeRecentRename = null;
        beginRenameRecentConnection(rename.id, rename.name);
      }
    }

    function recentTile(id) {
      const grid = els["recents-grid"];
      if (!grid) return null;
      for (const tile of grid.querySelectorAll(".recent-tile")) if (tile.dataset.kavludId === id) return tile;
      return null;
    }

    function recentItem(id) {
      return S.recentConnectionsCache.find((item) => recentId(item) === id) || null;
    }

    function showRecentNotice(message, options) {
      const error = !options || options.error !== false;
      const grid = els["recents-grid"];
      const popover = els["recents-popover"];
      if (!popover) return;
      let notice = popover.querySelector(".recents-notice");
      if (!notice) {
        notice = doc.createElement("p");
        if (grid && grid.parentNode === popover) popover.insertBefore(notice, grid);
        else popover.appendChild(notice);
      }
      notice.className = "recents-notice" + (error ? " is-error" : "");
      notice.textContent = textOf(message);
      if (S.recentsNoticeTimer !== null) clock.clearTimeout(S.recentsNoticeTimer);
      S.recentsNoticeTimer = clock.setTimeout(() => {
        S.recentsNoticeTimer = null;
        if (notice.parentNode) notice.parentNode.removeChild(notice);
      }, L.RECENTS_NOTICE_MS);
    }

    async function renderRecentList(list) {
      S.recentsListGeneration += 1;
      const generation = S.recentsListGeneration;
      const items = await attachRecentConnectionStatuses(Array.isArray(list) ? list : []);
      if (generation === S.recentsListGeneration) renderRecentConnections(items);
    }

    async function removeRecentConnection(id) {
      const digits = digitsOf(id);
      try {
        await renderRecentList(await ctx.invokeTimed("remove_recent_connection", { kavludId: digits }));
      } catch (_) {
        await refreshRecentConnections();
      }
    }

    function beginRenameRecentConnection(id, currentName) {
      const digits = digitsOf(id);
      const tile = recentTile(digits);
      if (!tile || tile.dataset.renaming === "1") return;
      const startName = textOf(currentName);
      const field = doc.createElement("input");
      field.type = "text";
      field.className = "recent-tile-rename-input";
      field.maxLength = 40;
      field.placeholder = "Connection name";
      field.setAttribute("aria-label", "Name for " + formatKavludId(digits));
      field.value = startName;
      const hidden = [tile.querySelector(".recent-tile-id"), tile.querySelector(".recent-tile-name")];
      for (const el of hidden) ctx.show(el, false);
      tile.dataset.renaming = "1";
      tile.appendChild(field);
      S.activeRecentRename = { id: digits, name: startName };
      let settled = false;
      const settle = (save) => {
        if (settled) return;
        settled = true;
        if (S.activeRecentRename && S.activeRecentRename.id === digits) S.activeRecentRename = null;
        delete tile.dataset.renaming;
        const typed = field.value;
        if (field.parentNode) field.parentNode.removeChild(field);
        for (const el of hidden) ctx.show(el, true);
        if (!save || typed.trim() === startName.trim()) return;
        ctx.quietly(
          (async () => {
            try {
              await renderRecentList(await ctx.invokeTimed("rename_recent_connection", { kavludId: digits, name: typed.trim() }));
            } catch (_) {
              showRecentNotice("Could not save the connection name");
              await refreshRecentConnections();
            }
          })()
        );
      };
      field.addEventListener("keydown", (event) => {
        event.stopPropagation();
        if (event.key === "Enter") {
          event.preventDefault();
          settle(true);
        } else if (event.key === "Escape") {
          event.preventDefault();
          settle(false);
        }
      });
      field.addEventListener("click", (event) => event.stopPropagation());
      field.addEventListener("blur", () => settle(true));
      try {
        field.focus();
        field.select();
      } catch (_) {
        // Focus is a courtesy.
      }
    }

    async function wakeRecentConnection(id) {
      const digits = digitsOf(id);
      if (digits.length !== 9 || S.wakeWaits.has(digits)) return;
      const token = {};
      S.wakeWaits.set(digits, token);
      const owns = () => S.wakeWaits.get(digits) === token;
      renderRecentConnections(S.recentConnectionsCache);
      try {
        const answer = await ctx.invokeTimed("wake_device", { kavludId: digits });
        if (isObject(answer) && answer.status === "already_online") {
          showRecentNotice("The computer is already online.", { error: false });
        } else {
          showRecentNotice("Wake command sent. Waiting for the computer...", { error: false });
          const started = clock.now();
          let online = false;
          while (!online && clock.now() - started < L.WAKE_WAIT_MS && owns()) {
            await ctx.sleep(L.WAKE_POLL_MS);
            if (!owns()) break;
            try {
              const statuses = await ctx.invokeTimed("get_device_statuses", { kavludIds: [digits] });
              online = Array.isArray(statuses) && isObject(statuses[0]) && statuses[0].online === true;
            } catch (_) {
              online = false;
            }
          }
          if (online) showRecentNotice("The computer is now online.", { error: false });
          else if (owns()) showRecentNotice("The computer is still offline. Check Wake on LAN, BIOS and Ethernet.");
        }
      } catch (err) {
        showRecentNotice(ctx.userError(err));
      } finally {
        if (owns()) S.wakeWaits.delete(digits);
      }
      await refreshRecentConnections();
    }

    function applyRecentConnectionTarget(id) {
      const digits = digitsOf(id).slice(0, 9);
      closeRecentsPopover();
      ctx.rememberLastConnectTargetId(digits);
      const input = els["connect-input"];
      if (input) {
        input.value = formatConnectTargetInput(digits);
        ctx.dispatchInputEvent(input);
      }
      return ctx.initiateConnectToTarget(digits);
    }

    function bindRecentsGrid() {
      const grid = els["recents-grid"];
      if (!grid) return;
      grid.addEventListener("click", (event) => {
        const target = event.target && event.target.closest ? event.target : null;
        if (!target) return;
        const tile = target.closest(".recent-tile");
        if (!tile) return;
        const id = tile.dataset.kavludId;
        const button = target.closest("button");
        if (button) {
          event.stopPropagation();
          if (button.disabled) return;
          if (button.classList.contains("recent-tile-wake")) ctx.quietly(wakeRecentConnection(id));
          else if (button.classList.contains("recent-tile-rename")) {
            const item = recentItem(id);
            beginRenameRecentConnection(id, item ? recentName(item) : "");
          } else if (button.classList.contains("recent-tile-remove")) ctx.quietly(removeRecentConnection(id));
          return;
        }
        if (target.closest(".recent-tile-rename-input")) return;
        ctx.quietly(applyRecentConnectionTarget(id));
      });
      grid.addEventListener("keydown", (event) => {
        if (event.key !== "Enter" && event.key !== " ") return;
        const tile = event.target;
        if (!tile || !tile.classList || !tile.classList.contains("recent-tile")) return;
        event.preventDefault();
        ctx.quietly(applyRecentConnectionTarget(tile.dataset.kavludId));
      });
    }

    function recentPeerOf(session) {
      return isObject(session) && isObject(session.target) ? session.target : null;
    }

    function recentTargetDigits(peer) {
      for (const candidate of [pick(peer, "kavlud_id", "kavludId"), S.pendingConnectId, S.lastUsedConnectTargetId]) {
        const digits = digitsOf(candidate);
        if (digits) return digits;
      }
      return "";
    }

    function bytesToList(bytes) {
      return bytes ? Array.from(bytes) : null;
    }

    async function rememberRecentSuccessfulConnection(manager) {
      if (!ctx.isViewerManager(manager) || S.recentRecordInFlight) return;
      const session = isObject(manager.session) ? manager.session : S.activeSession;
      const sid = ctx.sessionIdOf(session);
      if (sid === null || S.recentRecordedSessionId === sid) return;
      const peer = recentPeerOf(session);
      if (isBrowserHostPeer(peer)) return;
      const digits = recentTargetDigits(peer);
      if (digits.length !== 9) return;
      S.recentRecordInFlight = true;
      try {
        const jpeg = await waitForRecentBackgroundThumbnail(L.RECENT_THUMBNAIL_WAIT_MS);
        const list = await ctx.invokeTimed("record_recent_connection", {
          kavludId: digits,
          deviceId: present(session.target_device_id) ? String(session.target_device_id) : null,
          hostname: peer && present(peer.hostname) ? String(peer.hostname) : null,
          thumbnailJpeg: bytesToList(jpeg),
        });
        S.recentRecordedSessionId = sid;
        S.recentRecordedWithThumbnail = Boolean(jpeg);
        await renderRecentList(list);
      } catch (_) {
        // Best effort; never shown.
      } finally {
        S.recentRecordInFlight = false;
      }
    }

    function noteRecentBackgroundThumbnail(payload) {
      if (!ctx.isLocalInitiatorSession()) return;
      const bytes = relayVideoPayloadBytes(payload);
      if (!bytes || bytes.length < 4 || bytes.length > RECENT_THUMBNAIL_MAX_BYTES || bytes[0] !== 0xff || bytes[1] !== 0xd8) return;
      S.pendingRecentBackgroundJpeg = bytes.slice();
      const waiters = S.pendingRecentBackgroundWaiters;
      S.pendingRecentBackgroundWaiters = [];
      for (const resolve of waiters) resolve(bytes.slice());
      if (S.recentRecordedSessionId !== null && S.recentRecordedSessionId === ctx.activeSessionId() && !S.recentRecordedWithThumbnail && !S.recentRecordInFlight) {
        S.recentRecordedWithThumbnail = true;
        ctx.quietly(refreshRecentConnectionThumbnail(bytes));
      }
    }

    function clearPendingRecentBackground() {
      S.pendingRecentBackgroundJpeg = null;
      const waiters = S.pendingRecentBackgroundWaiters;
      S.pendingRecentBackgroundWaiters = [];
      for (const resolve of waiters) resolve(null);
    }

    function waitForRecentBackgroundThumbnail(timeoutMs) {
      if (S.pendingRecentBackgroundJpeg) return Promise.resolve(S.pendingRecentBackgroundJpeg.slice());
      const limit = timeoutMs === undefined ? L.RECENT_THUMBNAIL_WAIT_MS : timeoutMs;
      return new Promise((resolve) => {
        let done = false;
        const finish = (value) => {
          if (done) return;
          done = true;
          resolve(value);
        };
        S.pendingRecentBackgroundWaiters.push(finish);
        clock.setTimeout(() => {
          S.pendingRecentBackgroundWaiters = S.pendingRecentBackgroundWaiters.filter((w) => w !== finish);
          finish(S.pendingRecentBackgroundJpeg ? S.pendingRecentBackgroundJpeg.slice() : null);
        }, limit);
      });
    }

    async function refreshRecentConnectionThumbnail(bytes) {
      if (!ctx.isViewerManager(S.sessionManager) || !bytes || bytes.length < 1) return;
      const session = isObject(S.sessionManager.session) ? S.sessionManager.session : S.activeSession;
      const peer = recentPeerOf(session);
      if (isBrowserHostPeer(peer)) return;
      const digits = recentTargetDigits(peer);
      if (digits.length !== 9) return;
      try {
        const list = await ctx.invokeTimed("record_recent_connection", {
          kavludId: digits,
          deviceId: session && present(session.target_device_id) ? String(session.target_device_id) : null,
          hostname: peer && present(peer.hostname) ? String(peer.hostname) : null,
          thumbnailJpeg: bytesToList(bytes),
        });
        await renderRecentList(list);
      } catch (_) {
        // Best effort.
      }
    }

    Object.assign(ctx, { isRecentsOpen, openRecentsPopover, closeRecentsPopover, refreshRecentConnections,
      attachRecentConnectionStatuses, renderRecentConnections, removeRecentConnection, beginRenameRecentConnection,
      wakeRecentConnection, applyRecentConnectionTarget, bindRecentsGrid, rememberRecentSuccessfulConnection,
      noteRecentBackgroundThumbnail, clearPendingRecentBackground, waitForRecentBackgroundThumbnail });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["recents"] = part;
  });
})();
