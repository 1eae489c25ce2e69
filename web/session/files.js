// The session manager's file channel: transfers both ways, the chunk stream and the remote file-system requests.
//
// The fields it owns, cleared by _resetFileState at every session reset:
// fileTransfers, pendingFileChunks, _heldChunkBytes, fileReceiveQueues, fileFsPending, fileSendQueue,
//   _fileChannelGeneration.
// The fields it owns that the constructor sets up once:
// _chosenDestinations.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("../kit/module.js") : window.KavludModule;
  const Common = typeof require === "function" ? require("./common.js") : window.KavludSessionCommon;
  const { FILE_ACK_STRIDE, MAX_PENDING_CHUNKS_PER_ID, MAX_HELD_CHUNK_BYTES, MAX_CHOSEN_DESTINATIONS, TEXT,
    FILE_FRAME_WORDS, isObject, present, pick, nonEmptyText, finiteNumber, contains, errorText, toError,
    bytesToBase64, base64OfJson, encodeFileChunk, parseFileChunk } = Common;

  // Sends one file the back end has prepared (`file_transfer_prepare_send`)
  // into destDir on the peer, under its path relative to the walked root.
  function runPreparedSend(manager, prepared, destDir, relativePath) {
    return manager.runOutgoingFileTransfer({
      id: prepared.id,
      name: prepared.name,
      size: prepared.size,
      destDir: destDir,
      relativePath: relativePath,
    });
  }

  class FilesPart {
    // ---- File channel ----

    // The fields of this part, cleared at every session reset.
    _resetFileState() {
      this.fileTransfers = new Map();
      this.pendingFileChunks = new Map();
      this._heldChunkBytes = 0;
      this.fileReceiveQueues = new Map();
      this.fileFsPending = new Map();
      this.fileSendQueue = Promise.resolve();
      this._fileChannelGeneration = (this._fileChannelGeneration || 0) + 1;
    }

    fileChannelReady() {
      return !this.stopped && this.session !== null && (this.mode === "relay" || this.mode === "p2p");
    }

    async sendFileControl(message) {
      if (!this.fileChannelReady()) throw new Error(TEXT.fileChannelNotReady);
      const word = FILE_FRAME_WORDS[message.type] || "meta";
      await this.call("relay_send_file", { msgType: word, data: base64OfJson(message), sessionId: this.sessionId() });
    }

    _sendFileControlQuietly(message) {
      return this.sendFileControl(message).catch(function () {});
    }

    async sendFileChunk(id, offset, data) {
      if (!this.fileChannelReady()) throw new Error(TEXT.fileChannelNotReady);
      const frame = encodeFileChunk(id, offset, data);
      await this.call("relay_send_file", { msgType: "chunk", data: bytesToBase64(frame), sessionId: this.sessionId() });
    }

    emitFileUi(event, payload) {
      return this.call("emit_file_transfer_event", { event: event, payload: payload }).catch(function () {});
    }

    _emitFileProgress(id, t) {
      return this.emitFileUi("file-transfer-progress", {
        id: id,
        name: t.name,
        size: t.size,
        direction: t.direction,
        transferred: t.transferred,
        status: t.status,
      });
    }

    _emitFileError(id, message) {
      return this.emitFileUi("file-transfer-error", { id: id, message: message });
    }

    _newTransfer(fields) {
      const now = this.now();
      return Object.assign(
        {
          name: "file",
          size: 0,
          direction: "receive",
          transferred: 0,
          status: "preparing",
          waitingAck: false,
          waitingAckSince: now,
          nextOffset: 0,
          ackedOffset: 0,
          lastAckAt: now,
          lastAckSent: 0,
          lastAckEmitAt: now,
          destDir: null,
          relativePath: null,
        },
        fields
      );
    }

    _dropHeldChunks(id) {
      const held = this.pendingFileChunks.get(id);
      if (held) {
        const self = this;
        held.forEach(function (data) {
          self._heldChunkBytes -= data.length;
        });
      }
      this.pendingFileChunks.delete(id);
    }

    _forgetTransfer(id) {
      this._dropHeldChunks(id);
      this.fileTransfers.delete(id);
      this.fileReceiveQueues.delete(id);
    }

    _rejectFsRequests() {
      const self = this;
      const pending = this.fileFsPending || new Map();
      pending.forEach(function (entry) {
        self._clock.clearTimeout(entry.timer);
        entry.reject(new Error(TEXT.sessionEnded));
      });
      pending.clear();
    }

    // The folders the local user chose as copy destinations: a file that
    // the peer announces is stored in its named folder only when it is one
    // of these; otherwise the back end picks the Downloads folder.
    _rememberChosenDestination(folder) {
      let list = this._chosenDestinations.filter(function (f) {
        return f !== folder;
      });
      list.push(folder);
      if (list.length > MAX_CHOSEN_DESTINATIONS) list = list.slice(list.length - MAX_CHOSEN_DESTINATIONS);
      this._chosenDestinations = list;
    }

    _chosenDestination(folder) {
      return typeof folder === "string" && contains(this._chosenDestinations, folder) ? folder : null;
    }

    // The host answers the peer's file-system requests only while its user
    // lets this session reach the files.
    fileAccessAllowed() {
      if (this.role !== "target" || this.stopped || !this.session) return false;
      if (typeof this.isFileAccessAllowed === "function") {
        try {
          return this.isFileAccessAllowed(this) === true;
        } catch (_) {
          return false;
        }
      }
      const allowed = pick(this.session, "can_control", "canControl");
      return allowed !== false;
    }

    // The back-end events "file-transfer-meta", "-ack", "-done", "-cancel".
    handleRelayFileMeta(raw) {
      let message = raw;
      if (typeof raw === "string") {
        try {
          message = JSON.parse(raw);
        } catch (_) {
          return Promise.resolve();
        }
      }
      if (!isObject(message) || typeof message.type !== "string") return Promise.resolve();
      const running = this._handleFileControl(message);
      running.catch(function () {});
      return running;
    }

    async _handleFileControl(msg) {
      if (this.stopped) return;
      switch (msg.type) {
        case "file-transfer-window-close":
          if (this.role === "target") await this.call("close_file_transfer_window", {}).catch(function () {});
          return;
        case "file-meta":
          return this._onFileMeta(msg);
        case "file-ack":
          this._onFileAck(msg);
          return;
        case "file-done":
          return this._onFileDone(msg);
        case "file-cancel":
        case "file-reject":
          return this._onPeerCancel(msg);
        case "fs-list":
        case "fs-roots":
        case "fs-walk":
          return this._serveFsRequest(msg);
        case "fs-list-result":
        case "fs-roots-result":
        case "fs-walk-result":
          this._settleFsRequest(msg.id, msg, typeof msg.error === "string" && msg.error !== "" ? msg.error : null);
          return;
        case "fs-fetch":
          return this._serveFsFetch(msg);
        case "fs-fetch-accepted":
          this._settleFsRequest(msg.requestId, msg, null);
          return;
        case "fs-fetch-start":
          this._onFetchStart(msg);
          return;
        case "fs-fetch-error":
          this._settleFsRequest(msg.requestId, msg, nonEmptyText(msg.message) || TEXT.startCopyFailed);
          this._emitFileError(nonEmptyText(msg.requestId), nonEmptyText(msg.message) || TEXT.remoteStartCopyFailed);
          return;
        default:
          return;
      }
    }

    // The back-end event "file-transfer-chunk", as chunk frame bytes.
    handleRelayFileChunk(bytes) {
      const chunk = parseFileChunk(bytes);
      if (!chunk || this.stopped) return Promise.resolve(false);
      const t = this.fileTransfers.get(chunk.id);
      // Only a transfer that this side registered for receiving takes data.
      if (!t || t.direction !== "receive") return Promise.resolve(false);
      const self = this;
      const previous = this.fileReceiveQueues.get(chunk.id) || Promise.resolve();
      const next = previous.then(function () {
        return self._processChunk(chunk);
      });
      const queued = next.catch(function () {});
      this.fileReceiveQueues.set(chunk.id, queued);
      return queued.then(function () {
        return true;
      });
    }

    _holdChunk(chunk) {
      let held = this.pendingFileChunks.get(chunk.id);
      if (!held) {
        held = new Map();
        this.pendingFileChunks.set(chunk.id, held);
      }
      if (held.has(chunk.offset)) return;
      if (held.size >= MAX_PENDING_CHUNKS_PER_ID) return;
      if (this._heldChunkBytes + chunk.data.length > MAX_HELD_CHUNK_BYTES) return;
      // A copy: the event's buffer is not ours to keep.
      held.set(chunk.offset, chunk.data.slice());
      this._heldChunkBytes += chunk.data.length;
    }

    _takeHeldChunk(id, offset) {
      const held = this.pendingFileChunks.get(id);
      if (!held || !held.has(offset)) return null;
      const data = held.get(offset);
      held.delete(offset);
      this._heldChunkBytes -= data.length;
      if (held.size === 0) this.pendingFileChunks.delete(id);
      return { id: id, offset: offset, data: data };
    }

    async _processChunk(chunk) {
      const t = this.fileTransfers.get(chunk.id);
      if (!t || t.direction !== "receive" || this.stopped) return;
      if (t.status === "preparing") {
        this._holdChunk(chunk);
        return;
      }
      if (t.status !== "transferring") return;
      // File lanes are independent streams and may overtake each other.
      if (chunk.offset > t.transferred) {
        this._holdChunk(chunk);
        return;
      }
      if (chunk.offset < t.transferred) return;
      let current = chunk;
      while (current) {
        const ok = await this._writeChunk(t, current);
        if (!ok) return;
        current = this._takeHeldChunk(current.id, t.transferred);
      }
    }

    async _writeChunk(t, chunk) {
      const id = chunk.id;
      let written;
      try {
        written = await this.call("file_transfer_write_chunk", { id: id, offset: chunk.offset, data: bytesToBase64(chunk.data) });
      } catch (err) {
        if (this.fileTransfers.get(id) !== t || t.status !== "transferring") return false;
        t.status = "error";
        this._dropHeldChunks(id);
        this._sendFileControlQuietly({ type: "file-cancel", id: id, reason: "write_failed" });
        this.call("file_transfer_cancel", { id: id }).catch(function () {});
        this._emitFileError(id, errorText(err) || TEXT.writeFailed);
        return false;
      }
      if (this.fileTransfers.get(id) !== t || t.status !== "transferring") return false;
      const count = finiteNumber(written);
      t.transferred = count !== null ? count : chunk.offset + chunk.data.length;
      const now = this.now();
      const complete = t.size > 0 && t.transferred >= t.size;
      if (complete || t.transferred - t.lastAckSent >= FILE_ACK_STRIDE || now - t.lastAckAt >= this.limits.FILE_ACK_INTERVAL_MS) {
        t.lastAckSent = t.transferred;
        t.lastAckAt = now;
        this._sendFileControlQuietly({ type: "file-ack", id: id, offset: t.transferred });
        this._emitFileProgress(id, t);
      }
      return true;
    }

    async _onFileMeta(msg) {
      const id = nonEmptyText(msg.id);
      if (!id) return;
      // An id that is already in use is refused rather than reused.
      if (this.fileTransfers.has(id)) return;
      const name = nonEmptyText(msg.name) || "file";
      let size = finiteNumber(msg.size);
      size = size !== null && size >= 0 ? Math.floor(size) : 0;
      const destDir = this._chosenDestination(msg.destDir);
      const relativePath = nonEmptyText(msg.relativePath);
      // Registered at once, so chunks that overtake the preparation are held.
      const t = this._newTransfer({ name: name, size: size, direction: "receive", status: "preparing", destDir: destDir, relativePath: relativePath });
      this.fileTransfers.set(id, t);
      try {
        await this.call("file_transfer_prepare_receive", {
          id: id,
          name: name,
          size: size,
          destDir: destDir,
          relativePath: relativePath,
        });
      } catch (err) {
        // A cancel meanwhile has told the peer and the page already.
        if (t.status === "cancelled") return;
        if (this.fileTransfers.get(id) === t) this._forgetTransfer(id);
        this._sendFileControlQuietly({ type: "file-cancel", id: id, reason: "prepare_failed" });
        this._emitFileError(id, errorText(err) || TEXT.prepareFailed);
        return;
      }
      if (this.fileTransfers.get(id) !== t || t.status !== "preparing" || this.stopped) return;
      t.status = "transferring";
      t.lastAckSent = 0;
      t.lastAckAt = this.now();
      // Kept chunks go first, in offset order; the readiness follows them.
      const self = this;
      const previous = this.fileReceiveQueues.get(id) || Promise.resolve();
      const drained = previous.then(function () {
        const first = self._takeHeldChunk(id, t.transferred);
        return first ? self._processChunk(first) : undefined;
      });
      const queued = drained.catch(function () {});
      this.fileReceiveQueues.set(id, queued);
      await queued;
      if (this.fileTransfers.get(id) !== t || t.status !== "transferring") return;
      this._sendFileControlQuietly({ type: "file-ack", id: id, offset: 0 });
      this.call("open_file_transfer_window", { sessionId: this.sessionId() }).catch(function () {});
      this.emitFileUi("file-transfer-incoming", {
        id: id,
        name: name,
        size: size,
        destDir: destDir,
        relativePath: relativePath,
      });
    }

    _onFileAck(msg) {
      const id = nonEmptyText(msg.id);
      const t = id ? this.fileTransfers.get(id) : null;
      if (!t || t.direction !== "send") return;
      t.waitingAck = false;
      const offset = finiteNumber(msg.offset);
      if (offset === null) return;
      if (offset > t.ackedOffset) t.ackedOffset = offset;
      if (offset > t.transferred) t.transferred = Math.min(offset, t.size);
      t.lastAckAt = this.now();
      this._emitFileProgress(id, t);
    }

    async _onFileDone(msg) {
      const id = nonEmptyText(msg.id);
      const t = id ? this.fileTransfers.get(id) : null;
      if (!t || t.direction !== "receive") return;
      const self = this;
      const previous = this.fileReceiveQueues.get(id) || Promise.resolve();
      const finishing = previous.then(async function () {
        if (self.fileTransfers.get(id) !== t || t.status !== "transferring") return;
        try {
          const path = await self.call("file_transfer_finish_receive", { id: id });
          if (self.fileTransfers.get(id) !== t) return;
          t.status = "completed";
          t.transferred = t.size;
          self.emitFileUi("file-transfer-complete", { id: id, name: t.name, size: t.size, direction: "receive", path: path });
        } catch (err) {
          if (t.status === "cancelled") return;
          t.status = "error";
          self._emitFileError(id, errorText(err) || TEXT.saveFailed);
        }
        self._forgetTransfer(id);
      });
      const queued = finishing.catch(function () {});
      this.fileReceiveQueues.set(id, queued);
      await queued;
    }

    async _onPeerCancel(msg) {
      const id = nonEmptyText(msg.id);
      const t = id ? this.fileTransfers.get(id) : null;
      if (!t) return;
      t.status = "cancelled";
      this._forgetTransfer(id);
      await this.call("file_transfer_cancel", { id: id }).catch(function () {});
      this._emitFileError(id, TEXT.transferCanceled);
    }

    async cancelFileTransfer(id) {
      const key = nonEmptyText(id);
      if (!key) return;
      const t = this.fileTransfers.get(key);
      if (t) t.status = "cancelled";
      this._forgetTransfer(key);
      await this.call("file_transfer_cancel", { id: key }).catch(function () {});
      await this._sendFileControlQuietly({ type: "file-cancel", id: key });
    }

    async notifyFileTransferWindowClosed() {
      if (this.role !== "initiator") return;
      await this._sendFileControlQuietly({ type: "file-transfer-window-close" });
    }

    handleNativeFileProgress(payload) {
      const id = isObject(payload) ? nonEmptyText(payload.id) : null;
      const offset = isObject(payload) ? finiteNumber(payload.offset) : null;
      const t = id ? this.fileTransfers.get(id) : null;
      if (!t || t.direction !== "receive" || offset === null) return;
      if (offset > t.transferred) t.transferred = offset;
      this._sendFileControlQuietly({ type: "file-ack", id: id, offset: offset });
      this._emitFileProgress(id, t);
    }

    handleNativeFileError(payload) {
      const id = isObject(payload) ? nonEmptyText(payload.id) : null;
      const message = nonEmptyText(pick(payload, "message", "error")) || TEXT.nativeWriteFailed;
      if (id) {
        const t = this.fileTransfers.get(id);
        if (t) t.status = "error";
        this._forgetTransfer(id);
        this._sendFileControlQuietly({ type: "file-cancel", id: id, reason: "write_failed" });
        this.call("file_transfer_cancel", { id: id }).catch(function () {});
      }
      this._emitFileError(id, message);
    }

    // Sends one file-system request to the peer and waits for its answer.
    requestFsRpc(type, payload, timeout) {
      const self = this;
      const id = String(this._randomId());
      return new Promise(function (resolve, reject) {
        const entry = { resolve: resolve, reject: reject, timer: null };
        entry.timer = self._clock.setTimeout(function () {
          if (self.fileFsPending.get(id) !== entry) return;
          self.fileFsPending.delete(id);
          reject(new Error(TEXT.fsTimeout));
        }, timeout);
        self.fileFsPending.set(id, entry);
        self.sendFileControl(Object.assign({ type: type, id: id }, payload || {})).catch(function (err) {
          if (self.fileFsPending.get(id) !== entry) return;
          self.fileFsPending.delete(id);
          self._clock.clearTimeout(entry.timer);
          reject(toError(err));
        });
      });
    }

    _settleFsRequest(id, msg, error) {
      const key = nonEmptyText(id);
      const entry = key ? this.fileFsPending.get(key) : null;
      if (!entry) return;
      this.fileFsPending.delete(key);
      this._clock.clearTimeout(entry.timer);
      if (error !== null) entry.reject(new Error(error));
      else entry.resolve(msg);
    }

    async requestRemoteFsList(path) {
      const answer = await this.requestFsRpc("fs-list", { path: typeof path === "string" ? path : "" }, this.limits.FS_REQUEST_TIMEOUT_MS);
      return {
        path: present(answer.path) ? answer.path : path || "",
        parent: present(answer.parent) ? answer.parent : null,
        entries: Array.isArray(answer.entries) ? answer.entries : [],
      };
    }

    async requestRemoteFsRoots() {
      const answer = await this.requestFsRpc("fs-roots", {}, this.limits.FS_REQUEST_TIMEOUT_MS);
      return Array.isArray(answer.roots) ? answer.roots : [];
    }

    async requestRemoteFsWalk(paths) {
      const list = Array.isArray(paths) ? paths.filter(nonEmptyText) : [];
      const answer = await this.requestFsRpc("fs-walk", { paths: list }, this.limits.FS_WALK_TIMEOUT_MS);
      return Array.isArray(answer.files) ? answer.files : [];
    }

    async _serveFsRequest(msg) {
      const id = nonEmptyText(msg.id);
      // Only a host serves its files; a viewer never answers for its own.
      if (!id || this.role !== "target") return;
      const answerType = msg.type + "-result";
      const empty = { "fs-list": "entries", "fs-roots": "roots", "fs-walk": "files" }[msg.type];
      const fallback = { "fs-list": "list_failed", "fs-roots": "roots_failed", "fs-walk": "walk_failed" }[msg.type];
      let answer = { type: answerType, id: id };
      if (!this.fileAccessAllowed()) {
        answer[empty] = [];
        answer.error = TEXT.fileAccessNotAllowed;
        await this._sendFileControlQuietly(answer);
        return;
      }
      try {
        if (msg.type === "fs-list") {
          let listing = await this.call("file_transfer_list_dir", { path: nonEmptyText(msg.path) });
          listing = isObject(listing) ? listing : {};
          answer.path = present(listing.path) ? listing.path : null;
          answer.parent = present(listing.parent) ? listing.parent : null;
          answer.entries = Array.isArray(listing.entries) ? listing.entries : [];
        } else if (msg.type === "fs-roots") {
          const roots = await this.call("file_transfer_local_roots", {});
          answer.roots = Array.isArray(roots) ? roots : [];
        } else {
          const paths = Array.isArray(msg.paths) ? msg.paths.filter(nonEmptyText) : [];
          const files = await this.call("file_transfer_walk_paths", { paths: paths });
          answer.files = Array.isArray(files) ? files : [];
        }
      } catch (err) {
        answer = { type: answerType, id: id };
        answer[empty] = [];
        answer.error = errorText(err) || fallback;
      }
      if (!this.fileAccessAllowed()) {
        answer = { type: answerType, id: id };
        answer[empty] = [];
        answer.error = TEXT.fileAccessNotAllowed;
      }
      await this._sendFileControlQuietly(answer);
    }

    _enqueueFileSend(task) {
      const generation = this._fileChannelGeneration;
      const self = this;
      const next = this.fileSendQueue.then(function () {
        if (self._fileChannelGeneration !== generation || self.stopped) return undefined;
        return task();
      });
      this.fileSendQueue = next.catch(function () {});
      return next;
    }

    async _serveFsFetch(msg) {
      const requestId = nonEmptyText(msg.id);
      if (!requestId || this.role !== "target") return;
      const fetchError = function (message) {
        return { type: "fs-fetch-error", requestId: requestId, message: message };
      };
      if (!this.fileAccessAllowed()) {
        await this._sendFileControlQuietly(fetchError(TEXT.fileAccessNotAllowed));
        return;
      }
      const destDir = nonEmptyText(msg.destDir);
      const paths = Array.isArray(msg.paths) ? msg.paths.filter(nonEmptyText) : [];
      if (!destDir || paths.length === 0) {
        await this._sendFileControlQuietly(fetchError(TEXT.nothingToCopy));
        return;
      }
      await this._sendFileControlQuietly({ type: "fs-fetch-accepted", requestId: requestId });
      let files;
      try {
        files = await this.call("file_transfer_walk_paths", { paths: paths });
      } catch (err) {
        const text = errorText(err) || TEXT.readRemoteFailed;
        this._emitFileError(requestId, text);
        await this._sendFileControlQuietly(fetchError(text));
        return;
      }
      files = Array.isArray(files) ? files.filter(isObject) : [];
      if (files.length === 0) {
        await this._sendFileControlQuietly(fetchError(TEXT.noRemoteFiles));
        return;
      }
      const self = this;
      files.forEach(function (file) {
        self._enqueueFileSend(async function () {
          // Access may be withdrawn while the queue runs.
          if (!self.fileAccessAllowed()) {
            await self._sendFileControlQuietly(fetchError(TEXT.fileAccessNotAllowed));
            return;
          }
          try {
            const prepared = await self.call("file_transfer_prepare_send", { path: file.path, id: null });
            const relativePath = nonEmptyText(file.relativePath);
            await self.sendFileControl({
              type: "fs-fetch-start",
              requestId: requestId,
              id: prepared.id,
              name: relativePath || prepared.name,
              size: prepared.size,
            });
            await runPreparedSend(self, prepared, destDir, relativePath);
          } catch (err) {
            const text = errorText(err) || TEXT.sendFileFailed;
            self._emitFileError(requestId, text);
            await self._sendFileControlQuietly(fetchError(text));
          }
        });
      });
    }

    _onFetchStart(msg) {
      this._settleFsRequest(msg.requestId, msg, null);
      const id = nonEmptyText(msg.id);
      if (!id) return;
      const size = finiteNumber(msg.size);
      this.emitFileUi("file-transfer-progress", {
        id: id,
        name: nonEmptyText(msg.name) || "file",
        size: size !== null ? size : 0,
        direction: "receive",
        transferred: 0,
        status: "pending",
      });
    }

    async fetchRemotePathsToLocal(request) {
      request = isObject(request) ? request : {};
      const paths = Array.isArray(request.paths) ? request.paths.filter(nonEmptyText) : [];
      const destDir = nonEmptyText(request.destDir);
      if (paths.length === 0 || !destDir) throw new Error(TEXT.nothingToCopy);
      this._rememberChosenDestination(destDir);
      return this.requestFsRpc("fs-fetch", { destDir: destDir, paths: paths }, this.limits.FS_REQUEST_TIMEOUT_MS);
    }

    async sendLocalPathsToRemote(request) {
      request = isObject(request) ? request : {};
      const paths = Array.isArray(request.paths) ? request.paths.filter(nonEmptyText) : [];
      const destDir = nonEmptyText(request.destDir);
      if (paths.length === 0 || !destDir) throw new Error(TEXT.nothingToCopy);
      let files;
      try {
        files = await this.call("file_transfer_walk_paths", { paths: paths });
      } catch (err) {
        throw new Error(errorText(err) || TEXT.readLocalFailed);
      }
      files = Array.isArray(files) ? files.filter(isObject) : [];
      if (files.length === 0) throw new Error(TEXT.noLocalFiles);
      const self = this;
      files.forEach(function (file) {
        self._enqueueFileSend(async function () {
          try {
            const prepared = await self.call("file_transfer_prepare_send", { path: file.path, id: null });
            const relativePath = nonEmptyText(file.relativePath);
            self.emitFileUi("file-transfer-progress", {
              id: prepared.id,
              name: relativePath || prepared.name,
              size: prepared.size,
              direction: "send",
              transferred: 0,
              status: "transferring",
            });
            await runPreparedSend(self, prepared, destDir, relativePath);
          } catch (err) {
            self._emitFileError(null, errorText(err) || TEXT.sendFileFailed);
          }
        });
      });
    }

    // Queues one prepared outgoing file on the send chain.
    startOutgoingFileTransfer(file) {
      const self = this;
      return this._enqueueFileSend(function () {
        return self.runOutgoingFileTransfer(file);
      });
    }

    async runOutgoingFileTransfer(file) {
      const id = nonEmptyText(file && file.id);
      if (!id) throw new Error(TEXT.sendFileFailed);
      const L = this.limits;
      let size = finiteNumber(file.size);
      size = size !== null && size >= 0 ? size : 0;
      const name = nonEmptyText(file.name) || "file";
      const t = this._newTransfer({
        name: name,
        size: size,
        direction: "send",
        status: "transferring",
        waitingAck: true,
        destDir: nonEmptyText(file.destDir),
        relativePath: nonEmptyText(file.relativePath),
      });
      this.fileTransfers.set(id, t);
      const self = this;
      const live = function () {
        return !self.stopped && t.status === "transferring" && self.fileTransfers.get(id) === t;
      };
      const fail = function (message, reason) {
        t.status = "error";
        self._emitFileError(id, message);
        if (reason) self._sendFileControlQuietly({ type: "file-cancel", id: id, reason: reason });
        self.call("file_transfer_cancel", { id: id }).catch(function () {});
        self._forgetTransfer(id);
      };
      const meta = { type: "file-meta", id: id, name: name, size: size };
      if (t.destDir) meta.destDir = t.destDir;
      if (t.relativePath) meta.relativePath = t.relativePath;
      try {
        await this.sendFileControl(meta);
      } catch (err) {
        fail(errorText(err) || TEXT.streamFailed, null);
        throw err;
      }
      t.waitingAckSince = this.now();
      while (t.waitingAck) {
        if (!live()) return;
        if (this.now() - t.waitingAckSince >= L.FILE_READY_TIMEOUT_MS) {
          fail(TEXT.notReady, "ready_timeout");
          return;
        }
        await this.sleep(L.FILE_READY_POLL_MS);
      }
      if (!live()) return;
      let streamed;
      try {
        streamed = await this.call("relay_stream_file", { id: id, sessionId: this.sessionId() });
      } catch (err) {
        if (!live()) return;
        const text = errorText(err);
        fail(text || TEXT.streamFailed, text || "stream_failed");
        return;
      }
      if (isObject(streamed) && streamed.cancelled === true) return;
      if (!live()) return;
      const queued = isObject(streamed) ? finiteNumber(streamed.bytesQueued) : null;
      t.nextOffset = queued !== null ? queued : size;
      for (;;) {
        if (!live()) return;
        if (t.ackedOffset >= t.nextOffset) {
          // Nothing is in flight any more: only now is the file done.
          this._sendFileControlQuietly({ type: "file-done", id: id });
          t.status = "completed";
          t.transferred = size;
          this.emitFileUi("file-transfer-complete", { id: id, name: name, size: size, direction: "send" });
          this.call("file_transfer_cancel", { id: id }).catch(function () {});
          this._forgetTransfer(id);
          return;
        }
        if (this.now() - t.lastAckAt > L.FILE_ACK_TIMEOUT_MS) {
          fail(TEXT.ackTimeout, "ack_timeout");
          return;
        }
        await this.sleep(L.FILE_ACK_POLL_MS);
      }
    }
  }

  function install(Manager) {
    return Common.installPart(FilesPart, Manager);
  }

  Module.publish(typeof module === "object" ? module : null, { install: install }, function (win) {
    install(win.KavludSessionManager);
  }, { document: false });
})();
