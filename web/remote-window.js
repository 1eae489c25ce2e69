// The main window's controller of the remote-view window: its tabs, its opening and closing, and what it is sent.
//
// The main window's controller of the remote-view window: it keeps one tab
// per viewer session, opens the window for the first tab, tells the window's
// page to open, activate and close tabs, forwards pictures and session status
// to it, and withdraws the window when the last tab goes.
//
// Openings are serialised: a later one waits for the one in flight. Every
// close starts a new generation, and an opening that finds the generation
// changed when it resumes gives up and withdraws the window again, so a late
// opening never revives a window that a teardown closed.
//
// It reaches the back end only through the remote-view window commands and
// the page only through events sent with `emit_remote_view_event`. Publishes
// KavludRemoteWindow; node gets the factory for tests with a fake window.
(function () {
  "use strict";

  const Module = typeof require === "function" ? require("./kit/module.js") : window.KavludModule;
  const Bridge = Module.kit("bridge");
  const Clock = Module.kit("clock");
  const { trimmed, messageOf } = Module.kit("text");

  const LIMITS = {
    EMIT_TIMEOUT_MS: 8000,
    READY_WAIT_MS: 15000,
    PREFERENCES_WAIT_MS: 500,
    TAB_OPEN_REPEAT_MS: 120,
    TAB_OPEN_SENDS: 4,
    P2P_FRAME_INTERVAL_MS: 66,
  };
  const WINDOW_LABEL = "remote-view";
  const DEFAULT_TITLE = "Remote desktop";
  const P2P_JPEG_QUALITY = 0.72;
  const UNAVAILABLE = "Desktop runtime is unavailable";

  function normalizeMode(mode) {
    return mode === "p2p" ? "p2p" : "relay";
  }

  // Typed arrays do not survive JSON as arrays of numbers; plain arrays do.
  function plainBytes(bytes) {
    if (bytes instanceof ArrayBuffer) return Array.from(new Uint8Array(bytes));
    if (ArrayBuffer.isView(bytes)) return Array.from(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength));
    return bytes;
  }

  // env: { window, clock?, limits?, requestAnimationFrame? }.
  function createRemoteWindow(env) {
    const win = env.window;
    const limits = Object.assign({}, LIMITS, env.limits || {});
    const clock = env.clock || Clock.of(win);
    const nextFrame =
      env.requestAnimationFrame ||
      ((fn) => (typeof win.requestAnimationFrame === "function" ? win.requestAnimationFrame(fn) : clock.setTimeout(() => fn(clock.now()), 16)));

    let remoteWindowOpen = false;
    let openPromise = null;
    let openGeneration = 0;
    const tabs = new Map();
    let activeTabId = null;
    let remoteViewReady = false;
    let preferencesReady = false;

    const bridge = Bridge.create(win, { unavailable: UNAVAILABLE, clock });

    function sleep(ms) {
      return new Promise((resolve) => clock.setTimeout(resolve, ms));
    }

    function emitDirect(event, payload) {
      const events = bridge.emitter();
      if (!events) return Promise.reject(new Error(UNAVAILABLE));
      const toAll = () => {
        if (typeof events.emit !== "function") throw new Error(UNAVAILABLE);
        return events.emit(event, payload);
      };
      if (typeof events.emitTo !== "function") return Promise.resolve().then(toAll);
      // The shell refuses an emission to a window it does not have; then the
      // event goes to every window.
      return Promise.resolve()
        .then(() => events.emitTo(WINDOW_LABEL, event, payload))
        .catch(toAll);
    }

    // The command, bounded by 8 s; when it fails or is slow, the event goes
    // out directly, whose errors reach the caller.
    function emitToRemote(event, payload) {
      const body = payload === undefined ? {} : payload;
      return new Promise((resolve, reject) => {
        let settled = false;
        const fallBack = () => {
          if (settled) return;
          settled = true;
          emitDirect(event, body).then(() => resolve(), reject);
        };
        const timer = clock.setTimeout(fallBack, limits.EMIT_TIMEOUT_MS);
        bridge.invoke("emit_remote_view_event", { event, payload: body }).then(
          () => {
            clock.clearTimeout(timer);
            if (settled) return;
            settled = true;
            resolve();
          },
          () => {
            clock.clearTimeout(timer);
            fallBack();
          }
        );
      });
    }

    // Resolves true on the event, false on time-out or when listening fails.
    // Listening starts at once, so an event sent while the caller is still
    // busy is not missed.
    function waitForEvent(name, ms) {
      let finish = null;
      const promise = new Promise((resolve) => {
        let done = false;
        let unlisten = null;
        let timer = null;
        finish = (value) => {
          if (done) return;
          done = true;
          if (timer !== null) clock.clearTimeout(timer);
          if (typeof unlisten === "function") {
            try {
              unlisten();
            } catch (_) {
              // The listener is gone already.
            }
          }
          resolve(value);
        };
        timer = clock.setTimeout(() => finish(false), ms);
        const events = bridge.emitter();
        if (!events || typeof events.listen !== "function") {
          finish(false);
          return;
        }
        Promise.resolve()
          .then(() => events.listen(name, () => finish(true)))
          .then(
            (stop) => {
              unlisten = stop;
              if (done && typeof stop === "function") stop();
            },
            () => finish(false)
          );
      });
      return { promise, cancel: () => finish(false) };
    }

    async function ensureRemoteWindowVisible(sessionId, mode, peerLabel, targetDeviceId) {
      remoteViewReady = false;
      preferencesReady = false;
      const ready = waitForEvent("remote-view-ready", limits.READY_WAIT_MS);
      const preferences = waitForEvent("remote-view-preferences-ready", limits.PREFERENCES_WAIT_MS);
      try {
        await bridge.invoke("open_remote_view_window", {
          title: DEFAULT_TITLE,
          mode,
          peerLabel,
          sessionId: sessionId || null,
          targetDeviceId: targetDeviceId || null,
        });
      } catch (error) {
        ready.cancel();
        preferences.cancel();
        throw error;
      }
      remoteWindowOpen = true;
      await ready.promise;
      // A page that never says so still gets its tab events.
      remoteViewReady = true;
      preferencesReady = await preferences.promise;
      return true;
    }

    function stopForwarder(tab) {
      if (tab) tab.p2pForwardToken += 1;
    }

    function firstTabId() {
      const first = tabs.keys().next();
      return first.done ? null : first.value;
    }

    async function closeStaleTabs(sessionId, targetDeviceId) {
      if (!targetDeviceId) return;
      let activeRemoved = false;
      for (const [id, tab] of Array.from(tabs)) {
        if (id === sessionId || tab.targetDeviceId !== targetDeviceId) continue;
        stopForwarder(tab);
        tabs.delete(id);
        if (activeTabId === id) activeRemoved = true;
        if (remoteWindowOpen) {
          try {
            await emitToRemote("remote-view-tab-close", { sessionId: id });
          } catch (_) {
            // The page drops a tab whose session it no longer hears about.
          }
        }
      }
      if (activeRemoved) activeTabId = tabs.has(sessionId) ? sessionId : firstTabId();
    }

    function traceFailure(error) {
      const detail = messageOf(error) || "open failed";
      try {
        if (win.console) win.console.error("[KavludRemoteWindow] open failed", error);
        const trace = win.KavludConnectionTrace;
        if (trace && typeof trace.log === "function") trace.log("remote_view", "fail", detail);
      } catch (_) {
        // Diagnostics only.
      }
    }

    async function openTab(sessionId, mode, peerLabel, targetDeviceId, activate) {
      const id = trimmed(sessionId);
      if (!id || !bridge.invokeFn()) return false;
      const tabMode = normalizeMode(mode === undefined ? "relay" : mode);
      const label = trimmed(peerLabel);
      const target = trimmed(targetDeviceId);
      const activating = activate !== false;

      while (openPromise) {
        try {
          await openPromise;
        } catch (_) {
          // Its failure is its caller's.
        }
      }

      // From here to the slot being taken nothing waits, so two openings
      // that were both waiting cannot both start.
      const generation = openGeneration;
      const run = (async () => {
        try {
          await closeStaleTabs(id, target);
          const existing = tabs.get(id);
          if (existing && remoteWindowOpen) {
            if (label) existing.peerLabel = label;
            if (target) existing.targetDeviceId = target;
            existing.mode = tabMode;
            if (activating) {
              activeTabId = id;
              await emitToRemote("remote-view-tab-activate", { sessionId: id }).catch(() => {});
            }
            return true;
          }
          await ensureRemoteWindowVisible(id, tabMode, label, target);
          if (openGeneration !== generation) {
            remoteWindowOpen = false;
            await bridge.invoke("close_remote_view_window").catch(() => {});
            return false;
          }
          const previous = tabs.get(id);
          tabs.set(id, {
            mode: tabMode,
            peerLabel: label || (previous ? previous.peerLabel : ""),
            targetDeviceId: target || (previous ? previous.targetDeviceId : ""),
            p2pForwardToken: previous ? previous.p2pForwardToken : 0,
          });
          if (activating) activeTabId = id;
          const tab = tabs.get(id);
          const payload = {
            sessionId: id,
            mode: tab.mode,
            peerLabel: tab.peerLabel,
            targetDeviceId: tab.targetDeviceId,
            activate: activating,
          };
          for (let i = 0; i < limits.TAB_OPEN_SENDS; i++) {
            if (openGeneration !== generation) return false;
            await emitToRemote("remote-view-tab-open", payload);
            if (openGeneration !== generation) return false;
            if (i < limits.TAB_OPEN_SENDS - 1) await sleep(limits.TAB_OPEN_REPEAT_MS);
          }
          if (openGeneration !== generation) return false;
          if (activating) await emitToRemote("remote-view-tab-activate", { sessionId: id });
          return true;
        } catch (error) {
          traceFailure(error);
          return false;
        }
      })();
      openPromise = run;
      // Registered before anyone else waits, so the slot is free when they resume.
      run.finally(() => {
        if (openPromise === run) openPromise = null;
      });
      return run;
    }

    function open(options) {
      const o = options || {};
      if (!trimmed(o.sessionId)) return Promise.resolve(false);
      return openTab(o.sessionId, o.mode, o.peerLabel, o.targetDeviceId, o.activate);
    }

    async function close() {
      openGeneration += 1;
      const inFlight = openPromise;
      for (const tab of tabs.values()) stopForwarder(tab);
      tabs.clear();
      activeTabId = null;
      if (remoteWindowOpen) {
        try {
          await emitToRemote("remote-view-tabs-reset", {});
        } catch (_) {
          // The window is withdrawn all the same.
        }
      }
      remoteWindowOpen = false;
      await bridge.invoke("close_remote_view_window").catch(() => {});
      if (inFlight) {
        try {
          await inFlight;
        } catch (_) {
          // Only its outcome matters here.
        }
        // An opening that showed the window late is undone.
        if (!remoteWindowOpen) await bridge.invoke("close_remote_view_window").catch(() => {});
      }
    }

    async function closeTab(sessionId, options) {
      const o = options || {};
      const closeWindowIfEmpty = o.closeWindowIfEmpty !== false;
      const keepLast = o.keepLastTabUntilWindowClose === true;
      const id = trimmed(sessionId);
      if (!id) return;
      if (keepLast && tabs.size === 1 && tabs.has(id)) return;
      stopForwarder(tabs.get(id));
      tabs.delete(id);
      if (activeTabId === id) activeTabId = firstTabId();
      if (remoteWindowOpen) {
        try {
          await emitToRemote("remote-view-tab-close", { sessionId: id });
          if (activeTabId) await emitToRemote("remote-view-tab-activate", { sessionId: activeTabId });
        } catch (_) {
          // The page's own watchdog removes a tab that stays.
        }
      }
      if (closeWindowIfEmpty && tabs.size === 0) await close();
    }

    // Asks the back end to show and focus the window, only while this
    // opening generation still has tabs; the back end decides whether it may.
    async function focus() {
      const generation = openGeneration;
      const counts = () => generation === openGeneration && remoteWindowOpen && tabs.size > 0;
      if (!counts()) return false;
      try {
        await bridge.invoke("present_remote_view_window");
        if (counts()) await bridge.invoke("focus_native_remote_view");
        return counts();
      } catch (_) {
        return false;
      }
    }

    async function activateTab(sessionId) {
      const id = trimmed(sessionId);
      if (!tabs.has(id)) return false;
      activeTabId = id;
      try {
        await emitToRemote("remote-view-tab-activate", { sessionId: id });
      } catch (_) {
        // Focusing still brings the window forward.
      }
      return focus();
    }

    function reopen() {
      const id = activeTabId && tabs.has(activeTabId) ? activeTabId : firstTabId();
      if (!id) return Promise.resolve(false);
      const tab = tabs.get(id);
      return openTab(id, tab.mode, tab.peerLabel, tab.targetDeviceId, true);
    }

    function forwardRelayFrame(sessionId, bytes, frameId) {
      const id = trimmed(sessionId);
      if (!remoteWindowOpen || !id) return;
      emitToRemote("remote-tab-relay-frame", {
        sessionId: id,
        frameId: frameId === undefined ? null : frameId,
        bytes: plainBytes(bytes),
      }).catch(() => {});
    }

    function notifyViewerStatus(sessionId, status) {
      const id = trimmed(sessionId);
      if (!id || !status || !remoteWindowOpen) return;
      emitToRemote("remote-view-session-status", { sessionId: id, status }).catch(() => {});
    }

    // Copies the pictures of a browser video element into the session's tab,
    // about every 66 ms, as JPEG.
    function startP2pFrameForward(sessionId, video) {
      const id = trimmed(sessionId);
      if (!id || !video) return;
      if (!tabs.has(id)) tabs.set(id, { mode: "p2p", peerLabel: "", targetDeviceId: "", p2pForwardToken: 0 });
      const tab = tabs.get(id);
      stopForwarder(tab);
      const token = tab.p2pForwardToken;
      const doc = win.document;
      const canvas = doc ? doc.createElement("canvas") : null;
      if (!canvas) return;
      let lastCapture = -Infinity;
      let encoding = false;
      const running = () => tab.p2pForwardToken === token && remoteWindowOpen;
      const tick = () => {
        if (!running()) return;
        const width = video.videoWidth || 0;
        const height = video.videoHeight || 0;
        const now = clock.now();
        if (width > 0 && height > 0 && !encoding && now - lastCapture >= limits.P2P_FRAME_INTERVAL_MS) {
          lastCapture = now;
          const context = canvas.getContext("2d");
          if (context) {
            if (canvas.width !== width) canvas.width = width;
            if (canvas.height !== height) canvas.height = height;
            context.drawImage(video, 0, 0, width, height);
            encoding = true;
            canvas.toBlob(
              (blob) => {
                if (!blob || !running()) {
                  encoding = false;
                  return;
                }
                blob.arrayBuffer().then(
                  (buffer) => {
                    encoding = false;
                    if (!running()) return;
                    emitToRemote("remote-tab-p2p-frame", { sessionId: id, bytes: plainBytes(buffer) }).catch(() => {});
                  },
                  () => {
                    encoding = false;
                  }
                );
              },
              "image/jpeg",
              P2P_JPEG_QUALITY
            );
          }
        }
        nextFrame(tick);
      };
      nextFrame(tick);
    }

    function stopP2pFrameForward(sessionId) {
      stopForwarder(tabs.get(trimmed(sessionId)));
    }

    // The back end reports the window destroyed.
    function onClosed() {
      remoteWindowOpen = false;
      remoteViewReady = false;
      for (const tab of tabs.values()) stopForwarder(tab);
      tabs.clear();
      activeTabId = null;
    }

    return Object.freeze({
      isSupported: () => bridge.invokeFn() !== null,
      isActive: () => remoteWindowOpen,
      // The bridge offers no lookup of a window by label, so this knows only
      // what the controller itself opened.
      isOpen: () => remoteWindowOpen,
      open,
      openTab,
      closeTab,
      close,
      focus,
      activateTab,
      reopen,
      forwardRelayFrame,
      notifyViewerStatus,
      startP2pFrameForward,
      stopP2pFrameForward,
      getActiveTabId: () => activeTabId,
      hasTab: (sessionId) => tabs.has(trimmed(sessionId)),
      tabCount: () => tabs.size,
      onClosed,
      // For diagnostics and tests.
      isRemoteViewReady: () => remoteViewReady,
      isPreferencesReady: () => preferencesReady,
    });
  }

  const exported = { LIMITS, WINDOW_LABEL, createRemoteWindow };
  Module.publish(typeof module === "object" ? module : null, exported, (win) => {
    win.KavludRemoteWindow = createRemoteWindow({ window: win });
  });
})();
