// Fixture of the main-window controller tests: the main page in jsdom with
// none of its scripts run, the controller built on a fake clock, a scripted
// bridge, and fakes of the page globals that the controller drives (session
// managers, the remote-window controller, the connection trace and the
// metrics panel). Each fake records what was asked of it.
"use strict";

const { FakeClock, loadPage, fakeBridge, settle, onlineView } = require("./helpers");
const app = require("../main/main.js");

// A promise with its settle functions, for answers a test releases later.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Stands in for KavludSessionManager: the fields the controller reads and
// writes, and every operation it calls, recorded in `calls`.
class FakeManager {
  constructor(options) {
    this.options = options;
    this.calls = [];
    this.session = null;
    this.role = null;
    this.mode = null;
    this.stopped = false;
    this.connectedNotified = false;
    this.sessionCryptoReady = false;
    this.firstFrameReceived = false;
    this.parallelTransport = false;
    this.parallelTransportStarted = false;
    this.parallelCommitted = false;
    this.reconnecting = false;
    this.relayHostStarted = false;
    this.relayHostBridged = false;
    this.relayViewerStarted = false;
    this.relayStartPromise = null;
    this.relayCaptureStarted = false;
    this.relayReconnectCycles = 0;
    this.relayClosedTimer = null;
    this.relayResyncRequired = false;
    this.sasPresentationComplete = false;
    this.lastPictureTraceSequence = 0;
    this.onEnded = options.onEnded;
    this.behaviour = Object.assign({}, FakeManager.nextBehaviour);
    FakeManager.instances.push(this);
  }

  record(name, args) {
    this.calls.push({ name, args });
  }

  called(name) {
    return this.calls.filter((c) => c.name === name);
  }

  startInitiator(session) {
    this.record("startInitiator", [session]);
    this.session = session;
    this.role = "initiator";
    if (this.behaviour.startInitiator) return this.behaviour.startInitiator(session);
    return Promise.resolve();
  }

  prepareTarget(session) {
    this.record("prepareTarget", [session]);
    this.session = session;
    this.role = "target";
    this.stopped = false;
    return Promise.resolve();
  }

  // As the real one, stopped at once and ended (its onEnded) once the back
  // end answered: at `behaviour.stopAnswered` when a test holds that back.
  stop(notifyBackend = true, options = {}) {
    this.record("stop", [notifyBackend, options]);
    if (this.stopped) return Promise.resolve();
    this.stopped = true;
    const end = () => {
      const onEnded = this.onEnded;
      this.session = null;
      if (!(options.immediate && options.skipOnEnded) && typeof onEnded === "function") onEnded(this.behaviour.endNotice || null);
    };
    if (this.behaviour.stopAnswered) return this.behaviour.stopAnswered.then(end);
    end();
    return Promise.resolve();
  }

  markConnected(mode, reason) {
    this.record("markConnected", [mode, reason]);
    const first = !this.connectedNotified;
    this.connectedNotified = true;
    this.mode = mode;
    if (first && typeof this.options.onStatus === "function") this.options.onStatus("active");
  }

  onRelayHostReady(reason) {
    this.record("onRelayHostReady", [reason]);
  }

  tryRelayFallback(reason) {
    this.record("tryRelayFallback", [reason]);
    return this.behaviour.tryRelayFallback ? this.behaviour.tryRelayFallback(reason) : Promise.resolve();
  }

  sendInput(input) {
    this.record("sendInput", [input]);
  }

  sendLocalPathsToRemote(request) {
    this.record("sendLocalPathsToRemote", [request]);
    return Promise.resolve();
  }

  fetchRemotePathsToLocal(request) {
    this.record("fetchRemotePathsToLocal", [request]);
    return this.behaviour.fetch ? this.behaviour.fetch(request) : Promise.resolve();
  }
}
FakeManager.instances = [];
FakeManager.nextBehaviour = {};
for (const name of [
  "onSignalingMessage", "markSessionCryptoReady", "ensureRelayCapture", "attemptRelayClosedReconnect",
  "onRelayHostFailed", "scheduleRelayVideoWatchdog", "clearRelayVideoWatchdog", "failViewerSession",
  "repairSignaling", "handleSignalingReplaced", "cancelFileTransfer", "notifyFileTransferWindowClosed",
  "requestRemoteFsList", "requestRemoteFsRoots", "handleRelayFileMeta", "handleRelayFileChunk",
  "handleNativeFileProgress", "handleNativeFileError", "emitFileUi", "releaseLocalResources",
]) {
  FakeManager.prototype[name] = function (...args) {
    this.record(name, args);
    return undefined;
  };
}

// Stands in for KavludRemoteWindow.
function fakeRemoteWindow() {
  const rw = {
    calls: [],
    tabs: new Set(),
    open_: false,
    openAnswer: null,
    isSupported: () => true,
    isActive: () => rw.open_,
    isOpen: () => rw.open_,
    hasTab: (id) => rw.tabs.has(String(id)),
    tabCount: () => rw.tabs.size,
    open(args) {
      rw.calls.push({ name: "open", args });
      const finish = (ok) => {
        if (ok) {
          rw.open_ = true;
          rw.tabs.add(String(args.sessionId));
        }
        return ok;
      };
      if (rw.openAnswer) return Promise.resolve(rw.openAnswer(args)).then(finish);
      return Promise.resolve(finish(true));
    },
    activateTab(id) {
      rw.calls.push({ name: "activateTab", args: id });
      return Promise.resolve(true);
    },
    focus() {
      rw.calls.push({ name: "focus" });
    },
    closeTab(id, options) {
      rw.calls.push({ name: "closeTab", args: [id, options] });
      rw.tabs.delete(String(id));
      if (rw.tabs.size === 0 && options && options.closeWindowIfEmpty) rw.open_ = false;
      return Promise.resolve();
    },
    close() {
      rw.calls.push({ name: "close" });
      rw.tabs.clear();
      rw.open_ = false;
      return Promise.resolve();
    },
    onClosed() {
      rw.calls.push({ name: "onClosed" });
      rw.tabs.clear();
      rw.open_ = false;
    },
    startP2pFrameForward() {},
    stopP2pFrameForward() {},
    notifyViewerStatus(id, status) {
      rw.calls.push({ name: "notifyViewerStatus", args: [id, status] });
    },
    names() {
      return rw.calls.map((c) => c.name);
    },
  };
  return rw;
}

function fakeTrace() {
  const t = {
    entries: [],
    resets: [],
    firstFrames: [],
    log(step, status, detail) {
      t.entries.push({ step, status, detail });
    },
    reset(meta) {
      t.resets.push(meta);
    },
    clear() {
      t.entries = [];
    },
    init() {},
    noteFirstFrame(source) {
      t.firstFrames.push(source);
    },
    getReportPayload(sessionId) {
      return { context: { sessionId }, entries: [] };
    },
    getMilestones() {
      return { first_frame_ms: null };
    },
    formatRole(role) {
      return role === "target" ? "host" : role === "initiator" ? "viewer" : "";
    },
    has(step, status, detail) {
      return t.entries.some((e) => e.step === step && (status === undefined || e.status === status) && (detail === undefined || e.detail === detail));
    },
  };
  return t;
}

function fakeMetrics() {
  const m = {
    starts: 0,
    stops: 0,
    snapshot: null,
    init() {},
    start() {
      m.starts += 1;
      return Promise.resolve();
    },
    stop() {
      m.stops += 1;
    },
    getLastSnapshot() {
      return m.snapshot;
    },
    buildExportPayload(runtime, connect) {
      return { runtime, connect };
    },
  };
  return m;
}

const LOCAL_DEVICE = { id: "dev-local", kavlud_id: "111222333", name: "Here" };

// A viewer session record as the back end answers `connect_to_device`.
function viewerSession(id, overrides = {}) {
  return Object.assign(
    {
      id,
      status: "signaling",
      initiator_device_id: LOCAL_DEVICE.id,
      target_device_id: "dev-" + id,
      target: { kavlud_id: "987654321", hostname: "remote-" + id, platform: "linux" },
      initiator: { kavlud_id: LOCAL_DEVICE.kavlud_id },
    },
    overrides
  );
}

// A host session record as "target-session-ready" carries it.
function hostSession(id, overrides = {}) {
  return Object.assign(
    {
      id,
      status: "active",
      initiator_device_id: "dev-peer-" + id,
      target_device_id: LOCAL_DEVICE.id,
      initiator: { kavlud_id: "444555666", hostname: "viewer-" + id, platform: "linux" },
    },
    overrides
  );
}

// Builds the controller. `answers` are the bridge's command answers (see
// helpers.fakeBridge); unknown commands fail.
async function setup({ answers = {}, limits = {}, view = onlineView({ device: LOCAL_DEVICE }), remoteWindow = true, globals = {} } = {}) {
  const page = await loadPage();
  const { window, document } = page;
  const clock = new FakeClock();
  const bridge = fakeBridge(answers);
  FakeManager.instances = [];
  FakeManager.nextBehaviour = {};
  window.KavludShell = bridge;
  window.KavludSessionManager = FakeManager;
  const rw = remoteWindow ? fakeRemoteWindow() : null;
  if (rw) window.KavludRemoteWindow = rw;
  const trace = fakeTrace();
  const metrics = fakeMetrics();
  window.KavludConnectionTrace = trace;
  window.KavludSessionMetrics = metrics;
  window.__KAVLUD_PLATFORM__ = "linux";
  Object.assign(window, globals);
  document.hasFocus = () => true;
  const ctl = app.createController({
    window,
    document,
    clock,
    limits,
    requestAnimationFrame: (fn) => Promise.resolve().then(fn),
  });
  if (view) ctl.renderState(app.normalizeView(view), { skipStatus: true });
  const $ = (id) => document.getElementById(id);
  const visible = (id) => {
    const el = $(id);
    return Boolean(el) && !el.classList.contains("hidden");
  };
  return { ...page, clock, bridge, ctl, S: ctl.S, rw, trace, metrics, $, visible, managers: FakeManager.instances };
}

// A host session made ready by its event, and a viewer session joined
// without a password: the managers the flows under test then use.
async function hostUp(f, id, overrides) {
  await f.ctl.handleTargetSessionReadyEvent({ payload: { session: hostSession(id, overrides), role: "target" } });
  await settle();
  return f.S.hostSessionManagers.get(id);
}

async function viewerUp(f, id) {
  f.S.pendingSessionId = id;
  f.S.pendingConnectId = "987654321";
  await f.ctl.completeInitiatorConnect({ sessionId: id, targetId: "987654321", allowWithoutPassword: true });
  await settle();
  return f.S.initiatorSessionManagers.get(id);
}

// The command answers every controller test starts from: a viewer session
// that comes up and the window, transfer and list commands the controller
// calls around a session. A test file lays its own commands over them, and
// a test its own answers over those.
function controllerAnswers(...layers) {
  return Object.assign(
    {
      respond_session: () => null,
      connect_to_device: (args) => ({ session: viewerSession(args.sessionId), role: "initiator" }),
      end_active_session: () => null,
      set_active_viewer_session: () => null,
      get_connect_status: () => ({ status: "active" }),
      file_transfer_cancel_all: () => null,
      close_file_transfer_window: () => null,
      minimize_main_window_for_remote_view: () => true,
      set_viewer_sas_visible: () => null,
      set_main_window_always_on_top: () => null,
      record_recent_connection: () => [],
      get_device_statuses: () => [],
    },
    ...layers
  );
}

// The calls of one command, and an event handed to its handler.
const calls = (f, cmd) => f.bridge.calls.filter((c) => c.cmd === cmd);
const handle = (f, name, payload) => f.ctl.EVENT_HANDLERS[name](payload, { payload });

module.exports = {
  app,
  deferred,
  FakeManager,
  fakeRemoteWindow,
  fakeTrace,
  setup,
  settle,
  viewerSession,
  hostSession,
  LOCAL_DEVICE,
  onlineView,
  hostUp,
  viewerUp,
  calls,
  controllerAnswers,
  handle,
};
