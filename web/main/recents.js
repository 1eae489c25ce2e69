// Main window: the recent connections popover: list, statuses, rename, remove, wake and thumbnails.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { RECENT_THUMBNAIL_MAX_BYTES, digitsOf, formatConnectTargetInput, formatKavludId, isBrowserHostPeer, isObject,
    pick, present, relayVideoPayloadBytes, textOf } = common;

  function install(ctx) {
    const { L, clock, S } = ctx;
    const view = ctx.views.recents;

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
      return view.isOpen();
    }

    // A close while the list loads (the settings or a connect overlay
    // opening) wins over the opening that is still waiting.
    async function openRecentsPopover() {
      S.recentsOpenGeneration += 1;
      const generation = S.recentsOpenGeneration;
      await refreshRecentConnections();
      if (generation !== S.recentsOpenGeneration) return;
      view.setOpen(true);
    }

    function closeRecentsPopover() {
      S.recentsOpenGeneration += 1;
      view.setOpen(false);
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

    // What a tile shows of one recent connection.
    function recentTileModel(item) {
      const id = recentId(item);
      const shownId = formatKavludId(id);
      const host = textOf(item.hostname).trim();
      const waking = item.online !== true && S.wakeWaits.has(id);
      const wakeable = item.online !== true && item.wake_on_lan_available === true;
      return {
        id,
        shownId,
        title: host ? shownId + " \u00b7 " + host : shownId,
        thumbnail: recentThumbnail(item),
        status: {
          word: waking ? "Waking up..." : item.online === true ? "Ready" : "Offline",
          kind: waking ? "is-waking" : item.online === true ? "is-online" : "is-offline",
        },
        wake: wakeable
          ? { waking, title: waking ? "Waiting for computer" : "Wake on LAN", label: waking ? "Waking " + shownId : "Wake " + shownId }
          : null,
        name: recentName(item),
      };
    }

    function renderRecentConnections(items) {
      const list = Array.isArray(items) ? items : [];
      S.recentConnectionsCache = list;
      view.render(list.filter((item) => recentId(item).length === 9).map(recentTileModel));
      const rename = S.activeRecentRename;
      if (rename) {
        S.activeRecentRename = null;
        beginRenameRecentConnection(rename.id, rename.name);
      }
    }

    function recentItem(id) {
      return S.recentConnectionsCache.find((item) => recentId(item) === id) || null;
    }

    function showRecentNotice(message, options) {
      const error = !options || options.error !== false;
      const remove = view.showNotice(textOf(message), error);
      if (!remove) return;
      if (S.recentsNoticeTimer !== null) clock.clearTimeout(S.recentsNoticeTimer);
      S.recentsNoticeTimer = clock.setTimeout(() => {
        S.recentsNoticeTimer = null;
        remove();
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
      const startName = textOf(currentName);
      const done = (save, typed) => {
        if (S.activeRecentRename && S.activeRecentRename.id === digits) S.activeRecentRename = null;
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
      // Recorded before the field takes the focus, whose blur may end it.
      const previous = S.activeRecentRename;
      S.activeRecentRename = { id: digits, name: startName };
      if (!view.beginRename(digits, startName, "Name for " + formatKavludId(digits), done)) S.activeRecentRename = previous;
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
      ctx.views.deviceCard.setConnectInputValue(formatConnectTargetInput(digits));
      return ctx.initiateConnectToTarget(digits);
    }

    function bindRecentsGrid() {
      view.bind({
        wake: (id) => ctx.quietly(wakeRecentConnection(id)),
        rename: (id) => {
          const item = recentItem(id);
          beginRenameRecentConnection(id, item ? recentName(item) : "");
        },
        remove: (id) => ctx.quietly(removeRecentConnection(id)),
        connect: (id) => ctx.quietly(applyRecentConnectionTarget(id)),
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
