// Main window: routes file-transfer events between the back end and the session managers.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const common = typeof require === "function" ? require("./common.js") : window.KavludMain.common;
  const { errorText, isObject, parseFileTransferChunkEvent, present, textOf } = common;

  function install(ctx) {
    const { L, clock, S } = ctx;

    function emitFileTransferEvent(event, payload) {
      return ctx.quietly(ctx.invokeTimed("emit_file_transfer_event", { event, payload }));
    }

    function liveFileManager(payload) {
      const manager = ctx.resolveFileTransferManager(payload);
      return ctx.isLive(manager) ? manager : null;
    }

    function pathTexts(paths) {
      return Array.isArray(paths) ? paths.filter((p) => typeof p === "string") : [];
    }

    // A copy request equal to the previous accepted one within the window is
    // a double click, not a second copy.
    function isDuplicateCopyRequest(kind, destDir, paths) {
      const previous = S.lastFileCopyRequest;
      const now = clock.now();
      const same =
        previous &&
        previous.kind === kind &&
        previous.destDir === destDir &&
        previous.paths.length === paths.length &&
        previous.paths.every((p, i) => p === paths[i]) &&
        now - previous.at < L.FILE_REQUEST_DEDUP_MS;
      if (same) return true;
      S.lastFileCopyRequest = { kind, destDir, paths: paths.slice(), at: now };
      return false;
    }

    async function onFileSendBatch(payload) {
      const p = isObject(payload) ? payload : {};
      const manager = liveFileManager(p);
      if (!manager) return;
      const paths = pathTexts(p.paths);
      const destDir = textOf(p.destDir);
      if (isDuplicateCopyRequest("send-batch", destDir, paths)) return;
      try {
        await manager.sendLocalPathsToRemote({ paths, destDir });
      } catch (err) {
        emitFileTransferEvent("file-transfer-error", { message: errorText(err) || "Could not start copying" });
      }
    }

    async function onFileFetch(payload) {
      const p = isObject(payload) ? payload : {};
      const requestId = p.requestId === undefined ? null : p.requestId;
      const answer = (error) => {
        emitFileTransferEvent("file-transfer-fs-result", { requestId, op: "fetch", error: error === undefined ? null : error });
        if (error) ctx.traceLog("file_fetch", "fail", error);
        else ctx.traceLog("file_fetch", "ok", "The remote computer accepted the request");
      };
      const manager = liveFileManager(p);
      if (!manager) {
        answer("There is no active connection for file transfer.");
        return;
      }
      const paths = pathTexts(p.paths);
      const destDir = textOf(p.destDir);
      if (isDuplicateCopyRequest("fetch", destDir, paths)) {
        answer("This copy request has already been sent.");
        return;
      }
      ctx.traceLog("file_fetch", "pending", "Download request sent");
      try {
        await manager.fetchRemotePathsToLocal({ paths, destDir });
        answer();
      } catch (err) {
        answer(errorText(err) || "Could not start copying");
      }
    }

    async function onFileRemoteQuery(payload, op, fallbackError) {
      const p = isObject(payload) ? payload : {};
      const manager = liveFileManager(p);
      if (!manager) return;
      const requestId = p.requestId === undefined ? null : p.requestId;
      try {
        if (op === "list") {
          const listing = await manager.requestRemoteFsList(present(p.path) ? String(p.path) : "");
          const l = isObject(listing) ? listing : {};
          emitFileTransferEvent("file-transfer-fs-result", { requestId, op, path: l.path, parent: l.parent, entries: l.entries });
        } else {
          const roots = await manager.requestRemoteFsRoots();
          emitFileTransferEvent("file-transfer-fs-result", { requestId, op, roots });
        }
      } catch (err) {
        emitFileTransferEvent("file-transfer-fs-result", { requestId, op, error: errorText(err) || fallbackError });
      }
    }

    async function onFileLocalQuery(payload, kind) {
      const p = isObject(payload) ? payload : {};
      const requestId = p.requestId === undefined ? null : p.requestId;
      const table = {
        list: { command: "file_transfer_list_dir", op: "local-list", error: "local_list_failed", args: { path: present(p.path) ? String(p.path) : null } },
        roots: { command: "file_transfer_local_roots", op: "local-roots", error: "local_roots_failed", args: {}, field: "roots" },
        walk: { command: "file_transfer_walk_paths", op: "local-walk", error: "local_walk_failed", args: { paths: pathTexts(p.paths) }, field: "files" },
      }[kind];
      try {
        const result = await ctx.invokeTimed(table.command, table.args);
        let fields;
        if (table.field) fields = { [table.field]: isObject(result) && result[table.field] !== undefined ? result[table.field] : result };
        else fields = isObject(result) ? result : {};
        emitFileTransferEvent("file-transfer-fs-result", Object.assign({}, fields, { requestId, op: table.op }));
      } catch (err) {
        emitFileTransferEvent("file-transfer-fs-result", { requestId, op: table.op, error: errorText(err) || table.error });
      }
    }

    function onFileChunk(payload) {
      const parsed = parseFileTransferChunkEvent(payload);
      if (!parsed.bytes) return;
      const manager = liveFileManager(parsed.sessionId !== null ? { session_id: parsed.sessionId } : null);
      if (manager) ctx.callManager(manager, "handleRelayFileChunk", parsed.bytes);
    }

    function onFileWindowClosed(payload) {
      const manager = liveFileManager(payload);
      if (ctx.isViewerManager(manager)) ctx.callManager(manager, "notifyFileTransferWindowClosed");
    }

    function withManager(method, transform) {
      return (payload) => {
        const manager = liveFileManager(payload);
        if (manager) ctx.callManager(manager, method, transform ? transform(payload) : payload);
      };
    }

    Object.assign(ctx, { liveFileManager, onFileSendBatch, onFileFetch, onFileRemoteQuery, onFileLocalQuery,
      onFileChunk, onFileWindowClosed, withManager });
  }

  const part = Object.freeze({ install });
  Module.publish(typeof module === "object" ? module : null, part, (win) => {
    win.KavludMain.parts["file-routing"] = part;
  });
})();
