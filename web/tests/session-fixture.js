// A session manager wired to fakes: a scripted `invoke` that records every
// command, a connection trace that keeps its entries, a window that only
// carries events, the fake clock and recorded callbacks.
"use strict";

const { FakeClock, settle } = require("./helpers");
const sessionModule = require("../session/manager.js");

const { RemoteSessionManager } = sessionModule;

function fakeTrace() {
  const trace = {
    entries: [],
    firstFrame: false,
    log(step, status, detail) {
      trace.entries.push({ step, status, detail });
    },
    noteFirstFrame() {
      trace.firstFrame = true;
    },
    hasFirstFrame() {
      return trace.firstFrame;
    },
    // Entries as "step status detail" lines, for readable assertions.
    lines() {
      return trace.entries.map((e) => `${e.step} ${e.status} ${e.detail}`.trimEnd());
    },
    has(step, status, detail) {
      return trace.entries.some(
        (e) => e.step === step && (status === undefined || e.status === status) && (detail === undefined || e.detail === detail)
      );
    },
  };
  return trace;
}

function sessionRecord(overrides = {}) {
  return Object.assign(
    {
      id: "s-1",
      status: "signaling",
      unattended: false,
      target_device_id: "dev-target",
      initiator: { name: "Viewer", kavlud_id: "111222333", platform: "linux", hostname: "viewer" },
      target: { name: "Host", kavlud_id: "444555666", platform: "linux", hostname: "host" },
      relay_fallback: {
        node_id: "node-1",
        session_id: "relay-s-1",
        tcp_host: "127.0.0.1",
        tcp_port: 7443,
        tcp_tls: true,
        join_token: "abcd.efgh.ijkl.mnop",
        epoch: 1,
      },
    },
    overrides
  );
}

// A promise whose settling the test decides.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// answers: command name -> value, or function (args, callIndex) returning a
// value or promise, or throwing. Unlisted commands answer null.
function harness(options = {}) {
  const clock = new FakeClock();
  // What a call just started lets run first, so a wait it begins on the
  // clock is in place before time moves.
  const advanceClock = clock.advance.bind(clock);
  clock.advance = async (ms) => {
    await settle();
    return advanceClock(ms);
  };
  const calls = [];
  const answers = Object.assign({}, options.answers || {});
  const state = { keysReady: false };
  const invoke = (cmd, args) => {
    calls.push({ cmd, args });
    if (cmd === "is_session_crypto_ready" && !(cmd in answers)) return Promise.resolve(state.keysReady);
    const answer = answers[cmd];
    if (answer === undefined) return Promise.resolve(null);
    if (typeof answer !== "function") return Promise.resolve(answer);
    try {
      return Promise.resolve(answer(args, calls.filter((c) => c.cmd === cmd).length - 1));
    } catch (err) {
      return Promise.reject(err);
    }
  };
  const win = new EventTarget();
  const trace = fakeTrace();
  const events = [];
  const record = (name) => (...args) => {
    events.push([name, ...args]);
  };
  let nextRequest = 1;
  const manager = new RemoteSessionManager({
    invoke,
    onStatus: record("status"),
    onRemoteReady: record("remoteReady"),
    onRelayViewerStarted: record("relayViewerStarted"),
    onPeerHangup: record("peerHangup"),
    onEnded: record("ended"),
    onError: record("error"),
    onReconnectExhausted: record("reconnectExhausted"),
    onSessionTerminated: record("terminated"),
    onTransportSuperseded: record("superseded"),
    isFileAccessAllowed: options.isFileAccessAllowed,
    env: {
      clock,
      trace,
      window: win,
      platform: options.platform || "linux",
      limits: options.limits,
      storage: options.storage,
      randomId: () => `req-${nextRequest++}`,
    },
  });

  const h = {
    clock,
    calls,
    answers,
    manager,
    trace,
    events,
    win,
    state,
    commands(name) {
      return calls.filter((c) => c.cmd === name).map((c) => c.args);
    },
    commandNames() {
      return calls.map((c) => c.cmd);
    },
    // Signaling messages sent, as [type, payload], optionally of one type.
    signals(type) {
      return calls
        .filter((c) => c.cmd === "send_signaling_message" && (type === undefined || c.args.msgType === type))
        .map((c) => [c.args.msgType, c.args.payload]);
    },
    statuses() {
      return events.filter((e) => e[0] === "status").map((e) => e[1]);
    },
    callbacks(name) {
      return events.filter((e) => e[0] === name).map((e) => e.slice(1));
    },
    clearCalls() {
      calls.length = 0;
    },
    // Like the page, does not wait for the handling (it may wait for keys
    // or timers); only lets what can run now run.
    async signal(type, payload, sessionId = "s-1") {
      manager.onSignalingMessage({ event_type: type, session_id: sessionId, payload });
      await settle();
    },
    // The back end's "session-crypto-ready", as the page passes it on.
    async keys(parallel = false) {
      state.keysReady = true;
      manager.markSessionCryptoReady(parallel);
      win.dispatchEvent(new CustomEvent("kavlud-session-crypto-ready", { detail: { sessionId: "s-1" } }));
      await settle();
    },
    async startInitiator(overrides) {
      await manager.startInitiator(sessionRecord(overrides));
      await settle();
    },
    async prepareTarget(overrides) {
      await manager.prepareTarget(sessionRecord(overrides));
      await settle();
    },
    settle,
  };
  return h;
}

// The JSON record inside a base64 data argument.
function decodeData(data) {
  return JSON.parse(Buffer.from(data, "base64").toString("utf8"));
}

module.exports = { harness, sessionRecord, deferred, decodeData, fakeTrace, settle, sessionModule, RemoteSessionManager };
