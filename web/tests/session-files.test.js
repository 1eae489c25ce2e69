// The page side of file transfer: chunk frames, control messages, the
// receiver's reorder buffer and acknowledgements, the sender's windows,
// the file-system requests in both directions and their access rule.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { harness, deferred, decodeData, settle, sessionModule } = require("./session-fixture");

const { encodeFileChunk, parseFileChunk, LIMITS, TEXT, MAX_PENDING_CHUNKS_PER_ID, MAX_HELD_CHUNK_BYTES, FILE_ACK_STRIDE } =
  sessionModule;

const MiB = 1024 * 1024;

// The back end answers a chunk write with the bytes written so far.
function writeAnswer(args) {
  return args.offset + Buffer.from(args.data, "base64").length;
}

// Polls of the sender run every few milliseconds; longer steps keep the fake
// clock quick without changing what is decided. The start-up's own timers
// (session request, connect time-out) are moved out of the way: these
// sessions are past their start.
const QUICK_POLLS = {
  FILE_READY_POLL_MS: 500,
  FILE_ACK_POLL_MS: 500,
  SESSION_REQUEST_INTERVAL_MS: 3600000,
  SESSION_CONNECT_TIMEOUT_MS: 3600000,
};

async function session(role, options = {}) {
  const h = harness(
    Object.assign({}, options, {
      limits: Object.assign({}, QUICK_POLLS, options.limits || {}),
      answers: Object.assign(
        {
          file_transfer_write_chunk: writeAnswer,
          file_transfer_prepare_receive: null,
          file_transfer_finish_receive: "/home/u/Downloads/a.bin",
        },
        options.answers || {}
      ),
    })
  );
  if (role === "initiator") await h.startInitiator();
  else await h.prepareTarget();
  h.manager.mode = options.mode || "relay";
  h.clearCalls();
  return h;
}

// Control messages sent to the peer, as {word, message}.
function sentControls(h) {
  return h
    .commands("relay_send_file")
    .filter((a) => a.msgType !== "chunk")
    .map((a) => ({ word: a.msgType, message: decodeData(a.data) }));
}

function sentMessages(h, type) {
  return sentControls(h)
    .map((c) => c.message)
    .filter((m) => type === undefined || m.type === type);
}

function uiEvents(h, name) {
  return h
    .commands("emit_file_transfer_event")
    .filter((a) => name === undefined || a.event === name)
    .map((a) => a.payload);
}

function written(h) {
  return h.commands("file_transfer_write_chunk").map((a) => [a.offset, Buffer.from(a.data, "base64").toString("latin1")]);
}

function chunk(id, offset, text) {
  return encodeFileChunk(id, offset, Buffer.from(text, "latin1"));
}

test("chunk frames: the layout round-trips; truncated and hostile frames are refused", () => {
  const frame = encodeFileChunk("fä-1", 2 ** 40 + 5, new Uint8Array([7, 8, 9]));
  const idBytes = Buffer.from("fä-1", "utf8");
  assert.deepEqual([...frame.subarray(0, 2)], [0, idBytes.length]);
  assert.deepEqual(Buffer.from(frame.subarray(2, 2 + idBytes.length)), idBytes);
  assert.deepEqual([...frame.subarray(2 + idBytes.length, 10 + idBytes.length)], [0, 0, 1, 0, 0, 0, 0, 5]);
  const parsed = parseFileChunk(frame);
  assert.equal(parsed.id, "fä-1");
  assert.equal(parsed.offset, 2 ** 40 + 5);
  assert.deepEqual([...parsed.data], [7, 8, 9]);
  assert.deepEqual([...parseFileChunk(frame.buffer).data], [7, 8, 9], "an ArrayBuffer is read as well");
  // The back end's event carries the bytes as an array of byte values.
  assert.equal(parseFileChunk(Array.from(frame)).offset, 2 ** 40 + 5);

  const header = (idLength, idBytesGiven, tail) => new Uint8Array([idLength >> 8, idLength & 0xff, ...idBytesGiven, ...tail]);
  const eight = [0, 0, 0, 0, 0, 0, 0, 0];
  const cases = [
    ["nothing", new Uint8Array(0), null],
    ["shorter than any header", new Uint8Array(9), null],
    ["an empty id", header(0, [], eight), null],
    ["an id longer than the frame", header(200, [0x61, 0x62], eight), null],
    ["the offset cut short by one byte", header(2, [0x61, 0x62], [0, 0, 0, 0, 0, 0, 0]), null],
    ["an id that is no UTF-8", header(2, [0xff, 0xfe], eight), null],
    ["an offset past exact numbers", header(1, [0x61], [0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]), null],
    ["not bytes at all", "AAEAYQAAAAAAAAAA", null],
    ["a whole header without data", header(1, [0x61], eight), { id: "a", offset: 0, length: 0 }],
  ];
  for (const [name, input, want] of cases) {
    const got = parseFileChunk(input);
    if (want === null) assert.equal(got, null, name);
    else assert.deepEqual({ id: got.id, offset: got.offset, length: got.data.length }, want, name);
  }
  assert.throws(() => encodeFileChunk("", 0, new Uint8Array(1)));
  assert.throws(() => encodeFileChunk("a", -1, new Uint8Array(1)));
});

test("control messages travel as base64 JSON in the frame their type names; without a transport they fail", async () => {
  const h = await session("initiator");
  const cases = [
    ["file-ack", "ack"],
    ["file-done", "done"],
    ["file-cancel", "cancel"],
    ["file-reject", "cancel"],
    ["file-meta", "meta"],
    ["fs-list", "meta"],
    ["file-transfer-window-close", "meta"],
  ];
  for (const [type] of cases) await h.manager.sendFileControl({ type, id: "é" });
  assert.deepEqual(
    sentControls(h).map((c) => [c.message.type, c.word]),
    cases
  );
  const first = h.commands("relay_send_file")[0];
  assert.equal(first.sessionId, "s-1");
  assert.equal(first.data, Buffer.from(JSON.stringify({ type: "file-ack", id: "é" }), "utf8").toString("base64"));

  h.manager.mode = null;
  await assert.rejects(h.manager.sendFileControl({ type: "file-ack", id: "x" }), { message: TEXT.fileChannelNotReady });
  await assert.rejects(h.manager.requestRemoteFsRoots(), { message: TEXT.fileChannelNotReady });
});

test("incoming file: chunks that overtake the preparation are written in order after it, then the readiness", async () => {
  const prepared = deferred();
  const h = await session("initiator", { answers: { file_transfer_prepare_receive: () => prepared.promise } });
  const meta = h.manager.handleRelayFileMeta(JSON.stringify({ type: "file-meta", id: "f1", name: "a.bin", size: 6 }));
  await settle();
  await h.manager.handleRelayFileChunk(chunk("f1", 4, "ef"));
  await h.manager.handleRelayFileChunk(chunk("f1", 0, "ab"));
  assert.deepEqual(written(h), [], "nothing is written before the file is prepared");
  prepared.resolve(null);
  await meta;
  await settle();
  assert.deepEqual(written(h), [[0, "ab"]], "the chunk at 4 waits for the gap before it");
  assert.deepEqual(sentMessages(h, "file-ack").pop(), { type: "file-ack", id: "f1", offset: 0 }, "readiness follows the kept chunk");
  await h.manager.handleRelayFileChunk(chunk("f1", 2, "cd"));
  await settle();
  assert.deepEqual(written(h), [
    [0, "ab"],
    [2, "cd"],
    [4, "ef"],
  ]);
  assert.deepEqual(sentMessages(h, "file-ack").pop(), { type: "file-ack", id: "f1", offset: 6 }, "the complete file is acknowledged");
  assert.deepEqual(h.commands("open_file_transfer_window"), [{ sessionId: "s-1" }]);
  assert.deepEqual(uiEvents(h, "file-transfer-incoming"), [
    { id: "f1", name: "a.bin", size: 6, destDir: null, relativePath: null },
  ]);

  await h.manager.handleRelayFileChunk(chunk("f1", 2, "zz"));
  await h.manager.handleRelayFileChunk(chunk("other", 0, "zz"));
  await settle();
  assert.equal(written(h).length, 3, "a repeated chunk and a chunk of an unknown id are dropped");

  await h.manager.handleRelayFileMeta({ type: "file-done", id: "f1" });
  assert.deepEqual(h.commands("file_transfer_finish_receive"), [{ id: "f1" }]);
  assert.deepEqual(uiEvents(h, "file-transfer-complete"), [
    { id: "f1", name: "a.bin", size: 6, direction: "receive", path: "/home/u/Downloads/a.bin" },
  ]);
  assert.equal(h.manager.fileTransfers.size, 0);
});

test("incoming file: acknowledgements come every 1 MiB and at the end, never per chunk", async () => {
  const h = await session("initiator");
  const size = 3 * MiB + 100;
  await h.manager.handleRelayFileMeta({ type: "file-meta", id: "big", name: "big", size });
  const piece = 256 * 1024;
  const data = new Uint8Array(piece);
  for (let offset = 0; offset < 3 * MiB; offset += piece) await h.manager.handleRelayFileChunk(encodeFileChunk("big", offset, data));
  await h.manager.handleRelayFileChunk(encodeFileChunk("big", 3 * MiB, new Uint8Array(100)));
  await settle();
  assert.equal(FILE_ACK_STRIDE, MiB);
  assert.deepEqual(
    sentMessages(h, "file-ack").map((m) => m.offset),
    [0, MiB, 2 * MiB, 3 * MiB, size]
  );
  // The interval: 50 ms after the last one a single chunk is acknowledged.
  const k = await session("initiator");
  await k.manager.handleRelayFileMeta({ type: "file-meta", id: "f", name: "f", size: 10 });
  await k.manager.handleRelayFileChunk(chunk("f", 0, "ab"));
  await settle();
  assert.deepEqual(sentMessages(k, "file-ack").map((m) => m.offset), [0]);
  k.clock.time += LIMITS.FILE_ACK_INTERVAL_MS;
  await k.manager.handleRelayFileChunk(chunk("f", 2, "cd"));
  await settle();
  assert.deepEqual(sentMessages(k, "file-ack").map((m) => m.offset), [0, 4]);
});

test("incoming file: the peer cannot choose where it is written, unless it names the folder this side chose", async () => {
  const h = await session("initiator");
  await h.manager.handleRelayFileMeta({ type: "file-meta", id: "f1", name: "x", size: 1, destDir: "/home/u/.config/autostart", relativePath: "d/x" });
  const pending = h.manager.fetchRemotePathsToLocal({ paths: ["/srv/a"], destDir: "/home/u/Chosen" });
  pending.catch(() => {});
  await settle();
  await h.manager.handleRelayFileMeta({ type: "file-meta", id: "f2", name: "y", size: 1, destDir: "/home/u/Chosen" });
  assert.deepEqual(h.commands("file_transfer_prepare_receive"), [
    { id: "f1", name: "x", size: 1, destDir: null, relativePath: "d/x" },
    { id: "f2", name: "y", size: 1, destDir: "/home/u/Chosen", relativePath: null },
  ]);
  // A second announcement of an id in use is not taken as a new file.
  await h.manager.handleRelayFileMeta({ type: "file-meta", id: "f1", name: "z", size: 1 });
  assert.equal(h.commands("file_transfer_prepare_receive").length, 2);
});

test("incoming file: held chunks are capped per transfer and in bytes", async () => {
  const prepared = deferred();
  const h = await session("initiator", { answers: { file_transfer_prepare_receive: () => prepared.promise } });
  h.manager.handleRelayFileMeta({ type: "file-meta", id: "many", name: "m", size: 10 * MiB });
  h.manager.handleRelayFileMeta({ type: "file-meta", id: "wide", name: "w", size: 100 * MiB });
  await settle();
  for (let i = 0; i < MAX_PENDING_CHUNKS_PER_ID + 10; i++) h.manager.handleRelayFileChunk(chunk("many", 1 + i, "x"));
  await settle(20);
  assert.equal(h.manager.pendingFileChunks.get("many").size, MAX_PENDING_CHUNKS_PER_ID);

  const big = new Uint8Array(4 * MiB);
  for (let i = 0; i < 12; i++) h.manager.handleRelayFileChunk(encodeFileChunk("wide", MiB + i * big.length, big));
  await settle(20);
  assert.ok(h.manager._heldChunkBytes <= MAX_HELD_CHUNK_BYTES, "the session holds no more than its cap");
  assert.equal(h.manager.pendingFileChunks.get("wide").size, Math.floor((MAX_HELD_CHUNK_BYTES - MAX_PENDING_CHUNKS_PER_ID) / big.length));
});

test("incoming file: a failed preparation, write, native write or a peer cancel each end the transfer with their text", async () => {
  const cases = [
    {
      name: "prepare",
      answers: { file_transfer_prepare_receive: () => Promise.reject("Disk full") },
      act: async () => {},
      cancel: { type: "file-cancel", id: "f", reason: "prepare_failed" },
      error: "Disk full",
      localCancel: false,
    },
    {
      name: "write",
      answers: { file_transfer_write_chunk: () => Promise.reject("") },
      act: async (h) => h.manager.handleRelayFileChunk(chunk("f", 0, "ab")),
      cancel: { type: "file-cancel", id: "f", reason: "write_failed" },
      error: TEXT.writeFailed,
      localCancel: true,
    },
    {
      name: "native write",
      act: async (h) => h.manager.handleNativeFileError({ id: "f" }),
      cancel: { type: "file-cancel", id: "f", reason: "write_failed" },
      error: TEXT.nativeWriteFailed,
      localCancel: true,
    },
    {
      name: "peer cancel",
      act: async (h) => h.manager.handleRelayFileMeta({ type: "file-reject", id: "f", reason: "user" }),
      cancel: null,
      error: TEXT.transferCanceled,
      localCancel: true,
    },
  ];
  for (const c of cases) {
    const h = await session("initiator", { answers: c.answers });
    await h.manager.handleRelayFileMeta({ type: "file-meta", id: "f", name: "f", size: 10 });
    await c.act(h);
    await settle();
    assert.deepEqual(sentMessages(h, "file-cancel"), c.cancel ? [c.cancel] : [], c.name);
    assert.deepEqual(uiEvents(h, "file-transfer-error"), [{ id: "f", message: c.error }], c.name);
    assert.equal(h.commands("file_transfer_cancel").length, c.localCancel ? 1 : 0, c.name);
    await h.manager.handleRelayFileChunk(chunk("f", 2, "cd"));
    assert.equal(h.commands("file_transfer_write_chunk").filter((a) => a.offset === 2).length, 0, `${c.name}: later chunks are dropped`);
  }
});

test("incoming file: a preparation or save that fails after a cancel does not overwrite it", async () => {
  const stages = {
    // The answer held back, and the steps that leave the transfer waiting for it.
    prepare: {
      command: "file_transfer_prepare_receive",
      reach: async (h) => {
        h.manager.handleRelayFileMeta({ type: "file-meta", id: "f", name: "f", size: 2 });
      },
    },
    save: {
      command: "file_transfer_finish_receive",
      reach: async (h) => {
        await h.manager.handleRelayFileMeta({ type: "file-meta", id: "f", name: "f", size: 2 });
        await h.manager.handleRelayFileChunk(chunk("f", 0, "ab"));
        h.manager.handleRelayFileMeta({ type: "file-done", id: "f" });
      },
    },
  };
  const cancels = {
    local: {
      act: (h) => h.manager.cancelFileTransfer("f"),
      errors: [],
      cancels: [{ type: "file-cancel", id: "f" }],
    },
    peer: {
      act: (h) => h.manager.handleRelayFileMeta({ type: "file-cancel", id: "f" }),
      errors: [{ id: "f", message: TEXT.transferCanceled }],
      cancels: [],
    },
  };
  for (const [stageName, stage] of Object.entries(stages)) {
    for (const [cancelName, c] of Object.entries(cancels)) {
      const name = `${cancelName} cancel during ${stageName}`;
      const held = deferred();
      const h = await session("initiator", { answers: { [stage.command]: () => held.promise } });
      await stage.reach(h);
      await settle();
      h.clearCalls();
      await c.act(h);
      held.reject("The transfer was cancelled");
      await settle();
      assert.deepEqual(uiEvents(h, "file-transfer-error"), c.errors, name);
      assert.deepEqual(sentMessages(h, "file-cancel"), c.cancels, name);
      assert.equal(h.manager.fileTransfers.size, 0, name);
    }
  }
});

test("native progress acknowledges what the back end wrote itself", async () => {
  const h = await session("initiator");
  await h.manager.handleRelayFileMeta({ type: "file-meta", id: "f", name: "f", size: 10 });
  h.manager.handleNativeFileProgress({ id: "f", offset: 8 });
  h.manager.handleNativeFileProgress({ id: "nope", offset: 8 });
  await settle();
  assert.deepEqual(sentMessages(h, "file-ack").map((m) => m.offset), [0, 8]);
  assert.equal(uiEvents(h, "file-transfer-progress").pop().transferred, 8);
});

// An outgoing transfer on its way: meta sent, waiting for the peer.
async function sending(options = {}) {
  const h = await session("target", options);
  const run = h.manager.startOutgoingFileTransfer(
    Object.assign({ id: "out", name: "a.bin", size: 3 * MiB, destDir: "/home/v/Chosen", relativePath: "" }, options.file || {})
  );
  run.catch(() => {});
  await settle();
  return { h, run };
}

function ack(h, offset) {
  return h.manager.handleRelayFileMeta({ type: "file-ack", id: "out", offset });
}

test("outgoing file: the meta, the readiness, the stream, and file-done only once nothing is in flight", async () => {
  const { h, run } = await sending({ answers: { relay_stream_file: { bytesQueued: 3 * MiB, cancelled: false } } });
  assert.deepEqual(sentMessages(h), [{ type: "file-meta", id: "out", name: "a.bin", size: 3 * MiB, destDir: "/home/v/Chosen" }]);
  await h.clock.advance(5000);
  assert.equal(h.commands("relay_stream_file").length, 0, "nothing streams before the peer is ready");
  await ack(h, 0);
  await h.clock.advance(LIMITS.FILE_READY_POLL_MS + 500);
  assert.deepEqual(h.commands("relay_stream_file"), [{ id: "out", sessionId: "s-1" }]);
  await ack(h, MiB);
  await ack(h, 2 * MiB);
  await ack(h, MiB);
  await h.clock.advance(5000);
  assert.deepEqual(sentMessages(h, "file-done"), [], "no file-done while bytes are unacknowledged");
  assert.equal(h.manager.fileTransfers.get("out").ackedOffset, 2 * MiB, "an older acknowledgement never lowers the mark");
  await ack(h, 3 * MiB);
  await h.clock.advance(1000);
  await run;
  assert.deepEqual(sentMessages(h, "file-done"), [{ type: "file-done", id: "out" }]);
  assert.deepEqual(uiEvents(h, "file-transfer-complete"), [{ id: "out", name: "a.bin", size: 3 * MiB, direction: "send" }]);
  assert.deepEqual(h.commands("file_transfer_cancel"), [{ id: "out" }], "the local file is released");
});

test("outgoing file: a peer that never gets ready, or stops acknowledging, cancels after 30 s", async () => {
  const never = await sending();
  await never.h.clock.advance(LIMITS.FILE_READY_TIMEOUT_MS - 1000);
  assert.deepEqual(sentMessages(never.h, "file-cancel"), []);
  await never.h.clock.advance(2000);
  await never.run;
  assert.deepEqual(sentMessages(never.h, "file-cancel"), [{ type: "file-cancel", id: "out", reason: "ready_timeout" }]);
  assert.deepEqual(uiEvents(never.h, "file-transfer-error"), [{ id: "out", message: TEXT.notReady }]);
  assert.deepEqual(never.h.commands("file_transfer_cancel"), [{ id: "out" }]);
  assert.equal(never.h.commands("relay_stream_file").length, 0);

  const silent = await sending({ answers: { relay_stream_file: { bytesQueued: 3 * MiB, cancelled: false } } });
  await ack(silent.h, 0);
  await silent.h.clock.advance(1000);
  await ack(silent.h, MiB);
  await silent.h.clock.advance(LIMITS.FILE_ACK_TIMEOUT_MS + 1000);
  await silent.run;
  assert.deepEqual(sentMessages(silent.h, "file-cancel"), [{ type: "file-cancel", id: "out", reason: "ack_timeout" }]);
  assert.deepEqual(uiEvents(silent.h, "file-transfer-error"), [{ id: "out", message: TEXT.ackTimeout }]);
  assert.deepEqual(sentMessages(silent.h, "file-done"), []);
});

test("outgoing file: a failed stream tells the peer why; a cancelled one stops quietly", async () => {
  const failed = await sending({ answers: { relay_stream_file: () => Promise.reject("Transport closed") } });
  await ack(failed.h, 0);
  await failed.h.clock.advance(1000);
  await failed.run;
  assert.deepEqual(sentMessages(failed.h, "file-cancel"), [{ type: "file-cancel", id: "out", reason: "Transport closed" }]);
  assert.deepEqual(uiEvents(failed.h, "file-transfer-error"), [{ id: "out", message: "Transport closed" }]);

  const cancelled = await sending({ answers: { relay_stream_file: { bytesQueued: 10, cancelled: true } } });
  await ack(cancelled.h, 0);
  await cancelled.h.clock.advance(1000);
  await cancelled.run;
  assert.deepEqual(sentMessages(cancelled.h, "file-cancel"), []);
  assert.deepEqual(sentMessages(cancelled.h, "file-done"), []);
});

test("cancelling locally tells the peer and releases the file; the window's close reaches the host", async () => {
  const { h, run } = await sending();
  await h.manager.cancelFileTransfer("out");
  await h.clock.advance(1000);
  await run;
  assert.deepEqual(h.commands("file_transfer_cancel"), [{ id: "out" }]);
  assert.deepEqual(sentMessages(h, "file-cancel"), [{ type: "file-cancel", id: "out" }]);
  assert.equal(h.commands("relay_stream_file").length, 0, "a cancelled transfer does not stream");

  await h.manager.handleRelayFileMeta({ type: "file-transfer-window-close" });
  assert.deepEqual(h.commands("close_file_transfer_window"), [{}]);
  const v = await session("initiator");
  await v.manager.handleRelayFileMeta({ type: "file-transfer-window-close" });
  assert.equal(v.commands("close_file_transfer_window").length, 0, "only the host closes its window on request");
  await v.manager.notifyFileTransferWindowClosed();
  assert.deepEqual(sentMessages(v), [{ type: "file-transfer-window-close" }]);
});

test("file-system requests: answers settle by id, errors reject, silence times out", async () => {
  const h = await session("initiator");
  const list = h.manager.requestRemoteFsList("/home/h");
  await settle();
  assert.deepEqual(sentMessages(h), [{ type: "fs-list", id: "req-1", path: "/home/h" }]);
  await h.manager.handleRelayFileMeta({ type: "fs-list-result", id: "req-other", entries: [{ name: "no" }] });
  await h.manager.handleRelayFileMeta({ type: "fs-list-result", id: "req-1", path: "/home/h", entries: [{ name: "a" }] });
  assert.deepEqual(await list, { path: "/home/h", parent: null, entries: [{ name: "a" }] });

  const roots = h.manager.requestRemoteFsRoots();
  await settle();
  await h.manager.handleRelayFileMeta({ type: "fs-roots-result", id: "req-2", roots: [], error: "roots_failed" });
  await assert.rejects(roots, { message: "roots_failed" });

  const walk = h.manager.requestRemoteFsWalk(["/a", "", 5]);
  walk.catch(() => {});
  await settle();
  assert.deepEqual(sentMessages(h).pop(), { type: "fs-walk", id: "req-3", paths: ["/a"] });
  await h.clock.advance(LIMITS.FS_REQUEST_TIMEOUT_MS + 1000);
  let settled = false;
  walk.then(
    () => (settled = true),
    () => (settled = true)
  );
  await settle();
  assert.equal(settled, false, "a walk gets the longer time");
  await h.clock.advance(LIMITS.FS_WALK_TIMEOUT_MS - LIMITS.FS_REQUEST_TIMEOUT_MS);
  await assert.rejects(walk, { message: TEXT.fsTimeout });
  assert.equal(h.manager.fileFsPending.size, 0);

  const late = h.manager.requestRemoteFsList("");
  late.catch(() => {});
  await settle();
  await h.manager.stop(false);
  await assert.rejects(late, { message: TEXT.sessionEnded }, "a stop fails what still waits");
});

test("serving the peer's browse requests: only a host, only while its user allows file access", async () => {
  const answers = {
    file_transfer_list_dir: { path: "/home/h", parent: "/home", entries: [{ name: "a" }] },
    file_transfer_local_roots: [{ path: "/home/h" }],
    file_transfer_walk_paths: [{ path: "/home/h/a", relativePath: "a", size: 1 }],
  };
  const requests = [
    [{ type: "fs-list", id: "1", path: "/home/h" }, "file_transfer_list_dir", { path: "/home/h" },
      { type: "fs-list-result", id: "1", path: "/home/h", parent: "/home", entries: [{ name: "a" }] }],
    [{ type: "fs-roots", id: "2" }, "file_transfer_local_roots", {}, { type: "fs-roots-result", id: "2", roots: [{ path: "/home/h" }] }],
    [{ type: "fs-walk", id: "3", paths: ["/home/h/a", 7] }, "file_transfer_walk_paths", { paths: ["/home/h/a"] },
      { type: "fs-walk-result", id: "3", files: [{ path: "/home/h/a", relativePath: "a", size: 1 }] }],
  ];
  let allowed = true;
  const host = await session("target", { answers, isFileAccessAllowed: () => allowed });
  for (const [request, command, args, answer] of requests) {
    await host.manager.handleRelayFileMeta(request);
    assert.deepEqual(host.commands(command), [args], command);
    assert.deepEqual(sentMessages(host).pop(), answer, command);
  }

  allowed = false;
  host.clearCalls();
  const refused = { "fs-list": "entries", "fs-roots": "roots", "fs-walk": "files" };
  for (const [request] of requests) {
    await host.manager.handleRelayFileMeta(request);
    assert.deepEqual(sentMessages(host).pop(), { type: `${request.type}-result`, id: request.id, [refused[request.type]]: [], error: TEXT.fileAccessNotAllowed });
  }
  assert.deepEqual(host.commandNames().filter((n) => n.startsWith("file_transfer_")), [], "nothing of the disk is read");

  const failing = await session("target", {
    answers: { file_transfer_list_dir: () => Promise.reject(""), file_transfer_local_roots: () => Promise.reject("No home") },
  });
  await failing.manager.handleRelayFileMeta({ type: "fs-list", id: "4" });
  await failing.manager.handleRelayFileMeta({ type: "fs-roots", id: "5" });
  await failing.manager.handleRelayFileMeta({ type: "fs-list" });
  assert.deepEqual(sentMessages(failing), [
    { type: "fs-list-result", id: "4", entries: [], error: "list_failed" },
    { type: "fs-roots-result", id: "5", roots: [], error: "No home" },
  ]);

  const viewer = await session("initiator", { answers });
  for (const [request] of requests) await viewer.manager.handleRelayFileMeta(request);
  assert.deepEqual(sentMessages(viewer), [], "a viewer never answers for its own files");
});

test("serving a copy request: accepted at once, then each file in turn; empty or refused requests get their error", async () => {
  const files = [
    { path: "/home/h/d/a", relativePath: "d/a", size: 1 },
    { path: "/home/h/d/b", relativePath: "d/b", size: 2 },
  ];
  let prepared = 0;
  const h = await session("target", {
    answers: {
      file_transfer_walk_paths: files,
      file_transfer_prepare_send: () => ({ id: `t${++prepared}`, name: `n${prepared}`, size: prepared }),
      relay_stream_file: (args) => ({ bytesQueued: Number(args.id.slice(1)), cancelled: false }),
    },
  });
  await h.manager.handleRelayFileMeta({ type: "fs-fetch", id: "r1", destDir: "/home/v/Chosen", paths: ["/home/h/d"] });
  await settle();
  assert.deepEqual(sentMessages(h).slice(0, 3), [
    { type: "fs-fetch-accepted", requestId: "r1" },
    { type: "fs-fetch-start", requestId: "r1", id: "t1", name: "d/a", size: 1 },
    { type: "file-meta", id: "t1", name: "n1", size: 1, destDir: "/home/v/Chosen", relativePath: "d/a" },
  ]);
  assert.equal(h.commands("file_transfer_prepare_send").length, 1, "the second file waits for the first");
  for (const id of ["t1", "t2"]) {
    await h.manager.handleRelayFileMeta({ type: "file-ack", id, offset: 0 });
    await h.clock.advance(1000);
    await h.manager.handleRelayFileMeta({ type: "file-ack", id, offset: Number(id.slice(1)) });
    await h.clock.advance(1000);
  }
  assert.deepEqual(h.commands("file_transfer_prepare_send"), [
    { path: "/home/h/d/a", id: null },
    { path: "/home/h/d/b", id: null },
  ]);
  assert.deepEqual(sentMessages(h, "file-done"), [
    { type: "file-done", id: "t1" },
    { type: "file-done", id: "t2" },
  ]);

  const errors = [
    [{ destDir: "", paths: ["/a"] }, {}, TEXT.nothingToCopy],
    [{ destDir: "/d", paths: [] }, {}, TEXT.nothingToCopy],
    [{ destDir: "/d", paths: ["/a"] }, { file_transfer_walk_paths: [] }, TEXT.noRemoteFiles],
    [{ destDir: "/d", paths: ["/a"] }, { file_transfer_walk_paths: () => Promise.reject("") }, TEXT.readRemoteFailed],
    [{ destDir: "/d", paths: ["/a"] }, { file_transfer_walk_paths: files, file_transfer_prepare_send: () => Promise.reject("") }, TEXT.sendFileFailed],
  ];
  for (const [request, answers, message] of errors) {
    const k = await session("target", { answers });
    await k.manager.handleRelayFileMeta(Object.assign({ type: "fs-fetch", id: "r2" }, request));
    await settle();
    assert.deepEqual(sentMessages(k, "fs-fetch-error")[0], { type: "fs-fetch-error", requestId: "r2", message }, message);
  }
  const closed = await session("target", { answers: { file_transfer_walk_paths: files }, isFileAccessAllowed: () => false });
  await closed.manager.handleRelayFileMeta({ type: "fs-fetch", id: "r3", destDir: "/d", paths: ["/a"] });
  assert.deepEqual(sentMessages(closed), [{ type: "fs-fetch-error", requestId: "r3", message: TEXT.fileAccessNotAllowed }]);
  assert.equal(closed.commands("file_transfer_walk_paths").length, 0);
});

test("asking the peer for files: settled by its acceptance or start; its error is shown", async () => {
  const h = await session("initiator");
  await assert.rejects(h.manager.fetchRemotePathsToLocal({ paths: [""], destDir: "/d" }), { message: TEXT.nothingToCopy });
  const asked = h.manager.fetchRemotePathsToLocal({ paths: ["/srv/a"], destDir: "/home/u/Chosen" });
  await settle();
  assert.deepEqual(sentMessages(h), [{ type: "fs-fetch", id: "req-1", destDir: "/home/u/Chosen", paths: ["/srv/a"] }]);
  await h.manager.handleRelayFileMeta({ type: "fs-fetch-start", requestId: "req-1", id: "t9", name: "a", size: 4 });
  assert.equal((await asked).id, "t9");
  assert.deepEqual(uiEvents(h, "file-transfer-progress"), [
    { id: "t9", name: "a", size: 4, direction: "receive", transferred: 0, status: "pending" },
  ]);

  const refused = h.manager.fetchRemotePathsToLocal({ paths: ["/srv/b"], destDir: "/d" });
  await settle();
  await h.manager.handleRelayFileMeta({ type: "fs-fetch-error", requestId: "req-2" });
  await assert.rejects(refused, { message: TEXT.startCopyFailed });
  assert.deepEqual(uiEvents(h, "file-transfer-error"), [{ id: "req-2", message: TEXT.remoteStartCopyFailed }]);
});

test("sending local files: required paths, the walk's errors, and one file after another", async () => {
  const h = await session("initiator", {
    answers: {
      file_transfer_walk_paths: [
        { path: "/l/a", relativePath: "a", size: 1 },
        { path: "/l/b", relativePath: "", size: 1 },
      ],
      file_transfer_prepare_send: (args) => ({ id: `id-${args.path.slice(3)}`, name: args.path.slice(3), size: 1 }),
      relay_stream_file: { bytesQueued: 1, cancelled: false },
    },
  });
  await assert.rejects(h.manager.sendLocalPathsToRemote({ paths: ["/l"] }), { message: TEXT.nothingToCopy });
  await h.manager.sendLocalPathsToRemote({ paths: ["/l"], destDir: "/r" });
  await settle();
  assert.deepEqual(uiEvents(h, "file-transfer-progress"), [
    { id: "id-a", name: "a", size: 1, direction: "send", transferred: 0, status: "transferring" },
  ]);
  assert.equal(sentMessages(h, "file-meta").length, 1, "the second file waits on the send chain");
  await h.manager.handleRelayFileMeta({ type: "file-ack", id: "id-a", offset: 0 });
  await h.clock.advance(1000);
  await h.manager.handleRelayFileMeta({ type: "file-ack", id: "id-a", offset: 1 });
  await h.clock.advance(1000);
  assert.deepEqual(sentMessages(h, "file-meta").map((m) => [m.id, m.relativePath]), [
    ["id-a", "a"],
    ["id-b", undefined],
  ]);
  assert.equal(uiEvents(h, "file-transfer-progress").filter((p) => p.status === "transferring").pop().name, "b");

  const cases = [
    [{ file_transfer_walk_paths: () => Promise.reject("") }, TEXT.readLocalFailed],
    [{ file_transfer_walk_paths: () => Promise.reject("Permission denied") }, "Permission denied"],
    [{ file_transfer_walk_paths: [] }, TEXT.noLocalFiles],
  ];
  for (const [answers, message] of cases) {
    const k = await session("initiator", { answers });
    await assert.rejects(k.manager.sendLocalPathsToRemote({ paths: ["/l"], destDir: "/r" }), { message });
  }
});
