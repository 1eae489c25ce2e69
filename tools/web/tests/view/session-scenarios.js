// Evaluated in the real main page by the view test: drives the page's
// `KavludSessionManager` through whole starts, over the relay and over LAN,
// in both roles, with the page's own connection trace, timers and window
// events. The peer and the session back end are played here. Every command
// the manager sends is also passed to the real bridge, so that its allow
// table and the dispatcher's argument decoding judge each call; the answers
// of those real calls are collected (the session bodies themselves are
// answered here).
(function () {
  "use strict";

  var MISSING_BODY = /^The command [a-z0-9_]+ is not available yet: its body is not built$/;
  // A built session body in a shell without a session environment (no
  // service here): the call passed the allow table and the decoding.
  var NO_SESSIONS = /^Sessions are not available in this process$/;

  function sessionRecord(id, initiatorPlatform) {
    return {
      id: id,
      status: "signaling",
      unattended: false,
      target_device_id: "dev-target",
      initiator: { name: "Viewer", kavlud_id: "111222333", platform: initiatorPlatform || "linux", hostname: "viewer" },
      target: { name: "Host", kavlud_id: "444555666", platform: "linux", hostname: "host" },
      relay_fallback: { session_id: "relay-" + id, tcp_host: "127.0.0.1", tcp_port: 7443, tcp_tls: true },
    };
  }

  // A file chunk frame: u16 id length, the id, u64 offset, the data (ASCII
  // ids and offsets below 2^32 are enough here).
  function chunkFrame(id, offset, data) {
    var frame = new Uint8Array(10 + id.length + data.length);
    frame[0] = id.length >> 8;
    frame[1] = id.length & 0xff;
    for (var i = 0; i < id.length; i++) frame[2 + i] = id.charCodeAt(i);
    new DataView(frame.buffer).setUint32(6 + id.length, offset);
    frame.set(data, 10 + id.length);
    return frame;
  }

  function delay(ms) {
    return new Promise(function (resolve) {
      setTimeout(resolve, ms);
    });
  }

  async function until(check, what, limit) {
    var deadline = Date.now() + (limit || 8000);
    while (!check()) {
      if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
      await delay(20);
    }
  }

  // One session played against a scripted back end and peer.
  function stage(id, answers, limits) {
    var calls = [];
    var bridgeChecks = [];
    var events = [];
    var keysReady = false;
    var invoke = function (cmd, args) {
      calls.push({ cmd: cmd, args: args });
      bridgeChecks.push(
        window.KavludShell.invoke(cmd, args).then(
          function () {
            return null;
          },
          function (error) {
            var text = String(error);
            return MISSING_BODY.test(text) || NO_SESSIONS.test(text) ? null : cmd + ": " + text;
          }
        )
      );
      if (cmd === "is_session_crypto_ready") return Promise.resolve(keysReady);
      if (Object.prototype.hasOwnProperty.call(answers, cmd)) {
        var answer = answers[cmd];
        return Promise.resolve(typeof answer === "function" ? answer(args) : answer);
      }
      return Promise.resolve(null);
    };
    var record = function (name) {
      return function (value) {
        events.push(value === undefined ? name : name + ":" + (typeof value === "string" ? value : JSON.stringify(value)));
      };
    };
    window.KavludConnectionTrace.reset({ sessionId: id });
    var manager = new window.KavludSessionManager({
      invoke: invoke,
      onStatus: record("status"),
      onEnded: record("ended"),
      onError: record("error"),
      onRemoteReady: record("remoteReady"),
      onRelayViewerStarted: record("relayViewerStarted"),
      onReconnectExhausted: record("exhausted"),
      onSessionTerminated: record("terminated"),
      env: limits ? { limits: limits } : undefined,
    });
    return {
      manager: manager,
      calls: calls,
      events: events,
      signal: function (type, payload) {
        return manager.onSignalingMessage({ event_type: type, session_id: id, payload: payload === undefined ? {} : payload });
      },
      // As the page does on the back end's "session-crypto-ready".
      keys: function (parallel) {
        keysReady = true;
        manager.markSessionCryptoReady(parallel === true);
        window.dispatchEvent(new CustomEvent("kavlud-session-crypto-ready", { detail: { sessionId: id } }));
      },
      sent: function (type) {
        return calls.filter(function (c) {
          return c.cmd === "send_signaling_message" && c.args.msgType === type;
        });
      },
      async finish() {
        var connected = { mode: manager.mode, connected: manager.connectedNotified };
        var trace = window.KavludConnectionTrace.getReportPayload(id).entries.map(function (e) {
          return e.step + " " + e.status;
        });
        await manager.stop();
        var refused = (await Promise.all(bridgeChecks)).filter(function (text) {
          return text !== null;
        });
        return {
          mode: connected.mode,
          connected: connected.connected,
          statuses: events.filter(function (e) {
            return e.indexOf("status:") === 0;
          }),
          events: events.filter(function (e) {
            return e.indexOf("status:") !== 0;
          }),
          trace: trace,
          commands: calls.length,
          called: calls
            .map(function (c) {
              return c.cmd;
            })
            .filter(function (name, i, all) {
              return all.indexOf(name) === i;
            }),
          refused: refused,
        };
      },
    };
  }

  var scenarios = {
    // The viewer: accepted, keys, the host's relay fallback, the relay viewer.
    "initiator-relay": async function () {
      var s = stage("view-1", {});
      await s.manager.startInitiator(sessionRecord("view-1"));
      s.signal("session_accept");
      await delay(50);
      s.keys();
      s.signal("relay_fallback", { relay_session_id: "relay-view-1", relay_tcp_host: "127.0.0.1", relay_tcp_port: 7443, relay_tcp_tls: true });
      await until(function () {
        return s.manager.connectedNotified;
      }, "the relay viewer");
      // Input and a file control message take the relay's own commands.
      s.manager.sendInput({ type: "keydown", key: "a", code: "KeyA" });
      s.manager.sendInput({ type: "mousemove", x: 0.5, y: 0.25, button: 0 });
      await s.manager.sendFileControl({ type: "fs-roots", id: "r-1" });
      await delay(50);
      return s.finish();
    },
    // The viewer: the host's LAN offer, of which only the local address is dialled.
    "initiator-lan": async function () {
      var s = stage("view-2", {});
      await s.manager.startInitiator(sessionRecord("view-2"));
      s.signal("session_accept");
      await delay(50);
      s.keys();
      await until(function () {
        return s.manager.lanP2pWaiting;
      }, "the LAN wait");
      s.signal("p2p_candidates", { port: 40123, addresses: ["203.0.113.9", "127.0.0.1"] });
      await until(function () {
        return s.manager.connectedNotified;
      }, "the LAN dial");
      var result = await s.finish();
      result.dialled = s.calls
        .filter(function (c) {
          return c.cmd === "start_p2p_viewer";
        })
        .map(function (c) {
          return c.args.host + ":" + c.args.port;
        });
      return result;
    },
    // The host: its LAN offer reaches the viewer, which arrives on the listener.
    "target-lan": async function () {
      var s = stage("host-1", { start_p2p_listener: { port: 40124, addresses: ["127.0.0.1"] } });
      await s.manager.prepareTarget(sessionRecord("host-1"));
      s.signal("session_accept");
      s.keys();
      await until(function () {
        return s.sent("p2p_candidates").length > 0;
      }, "the LAN offer");
      await s.manager.onP2pHostReady();
      await until(function () {
        return s.manager.connectedNotified;
      }, "the LAN host");
      return s.finish();
    },
    // The host: no viewer on the LAN within its window, so the relay host
    // attaches, tells the peer, and is connected once the relay pairs it.
    "target-relay": async function () {
      var s = stage("host-2", { start_p2p_listener: { port: 40125, addresses: ["127.0.0.1"] } }, { LAN_P2P_PEER_TIMEOUT_MS: 600 });
      await s.manager.prepareTarget(sessionRecord("host-2"));
      s.signal("session_accept");
      s.keys();
      await until(function () {
        return s.sent("relay_fallback").length > 0;
      }, "the relay fallback");
      await s.manager.onRelayHostReady("relay_ready");
      await until(function () {
        return s.manager.connectedNotified;
      }, "the relay host");
      return s.finish();
    },
  };

  // A connected viewer and host go through their recovery and file paths,
  // so that each command of the script meets the real decoding once.
  var QUICK = {
    FIRST_VIDEO_FRAME_TIMEOUT_MS: 200,
    VIDEO_LANE_RECOVERY_GRACE_MS: 0,
    PEER_HANGUP_POLL_MS: 10,
    RELAY_RECONNECT_COOLDOWN_MS: 10,
    RECONNECT_FIRST_DELAY_MS: 10,
    FILE_READY_POLL_MS: 10,
    FILE_ACK_POLL_MS: 10,
  };

  scenarios["initiator-recovery-files"] = async function () {
    var health = { signaling_ok: false, relay_ok: false, host_transport_superseded: false };
    var s = stage(
      "view-3",
      {
        get_session_metrics: { frames_decoded: 0, video_packets_received: 0, decode_errors: 0, last_frame_age_ms: 9000 },
        is_transport_healthy: function () {
          return health;
        },
        get_connect_status: { status: "active" },
        apply_remote_clipboard: true,
        file_transfer_write_chunk: function (args) {
          return args.offset + atob(args.data).length;
        },
        file_transfer_finish_receive: "/home/viewer/Downloads/a.txt",
        file_transfer_walk_paths: [{ path: "/home/viewer/a.txt", relativePath: "a.txt", size: 3 }],
        file_transfer_prepare_send: { id: "out-1", name: "a.txt", size: 3 },
        relay_stream_file: { bytesQueued: 3, cancelled: false },
      },
      QUICK
    );
    try {
      window.localStorage.setItem("kavlud.viewerDisplayByTarget", JSON.stringify({ "dev-target": 1 }));
    } catch (_) {
      // Without storage the saved display is simply not pushed.
    }
    await s.manager.startInitiator(sessionRecord("view-3"));
    s.signal("session_accept");
    await delay(50);
    s.keys();
    s.signal("relay_fallback", { relay_session_id: "relay-view-3", relay_tcp_host: "127.0.0.1", relay_tcp_port: 7443, relay_tcp_tls: true });
    await until(function () {
      return s.manager.connectedNotified;
    }, "the relay viewer");
    // Stale video: a keyframe, then only the video lanes.
    await s.manager.checkRelayHealth();
    await delay(20);
    await s.manager.checkRelayHealth();
    // The first-frame watchdog refreshes the view.
    await until(function () {
      return s.calls.some(function (c) {
        return c.cmd === "refresh_native_remote_view";
      });
    }, "the first-frame watchdog");
    // The relay closed: signaling first, then the transport.
    await s.manager.repairSignaling("signaling_error");
    await s.manager.attemptRelayClosedReconnect();
    health = { signaling_ok: true, relay_ok: true, host_transport_superseded: false };
    await s.manager.handleRemoteClipboard("from the host");
    // A file from the host, and one to it.
    await s.manager.handleRelayFileMeta({ type: "file-meta", id: "in-1", name: "b.txt", size: 3 });
    await s.manager.handleRelayFileChunk(chunkFrame("in-1", 0, [104, 105, 33]));
    await s.manager.handleRelayFileMeta(JSON.stringify({ type: "file-done", id: "in-1" }));
    await s.manager.sendLocalPathsToRemote({ paths: ["/home/viewer/a.txt"], destDir: "/home/host/In" });
    await until(function () {
      return s.manager.fileTransfers.has("out-1");
    }, "the outgoing file");
    s.manager.handleRelayFileMeta({ type: "file-ack", id: "out-1", offset: 0 });
    await delay(50);
    s.manager.handleRelayFileMeta({ type: "file-ack", id: "out-1", offset: 3 });
    await until(function () {
      return !s.manager.fileTransfers.has("out-1");
    }, "the outgoing file's end");
    await s.manager.handleRelayFileMeta({ type: "file-meta", id: "in-2", name: "c.txt", size: 9 });
    await s.manager.cancelFileTransfer("in-2");
    return s.finish();
  };

  scenarios["target-parallel-files"] = async function () {
    var s = stage("host-3", {
      start_parallel_transport: true,
      file_transfer_list_dir: { path: "/home/host", parent: "/home", entries: [] },
      file_transfer_local_roots: [{ path: "/home/host", name: "Home" }],
      file_transfer_walk_paths: [{ path: "/home/host/x.bin", relativePath: "x.bin", size: 4 }],
      file_transfer_prepare_send: { id: "out-2", name: "x.bin", size: 4 },
      relay_stream_file: { bytesQueued: 4, cancelled: false },
    }, QUICK);
    await s.manager.prepareTarget(sessionRecord("host-3"));
    await s.manager.acceptIncoming();
    s.signal("session_accept");
    // The negotiated transport takes the election and selects the relay.
    s.keys(true);
    await until(function () {
      return s.manager.parallelTransportStarted;
    }, "the parallel transport");
    s.manager.onParallelTransportActive({ mode: "relay" });
    await until(function () {
      return s.manager.connectedNotified;
    }, "the selected lane");
    await s.manager.handleRelayFileMeta({ type: "fs-roots", id: "q-1" });
    await s.manager.handleRelayFileMeta({ type: "fs-list", id: "q-2" });
    await s.manager.handleRelayFileMeta({ type: "fs-walk", id: "q-3", paths: ["/home/host/x.bin"] });
    await s.manager.handleRelayFileMeta({ type: "fs-fetch", id: "q-4", destDir: "/home/viewer/In", paths: ["/home/host/x.bin"] });
    await until(function () {
      return s.manager.fileTransfers.has("out-2");
    }, "the fetched file");
    s.manager.handleRelayFileMeta({ type: "file-ack", id: "out-2", offset: 0 });
    await delay(50);
    s.manager.handleRelayFileMeta({ type: "file-ack", id: "out-2", offset: 4 });
    await until(function () {
      return !s.manager.fileTransfers.has("out-2");
    }, "the fetched file's end");
    await s.manager.handleRelayFileMeta({ type: "file-transfer-window-close" });
    return s.finish();
  };

  window.__sessionView = {
    results: {},
    run: function (name) {
      var results = this.results;
      scenarios[name]().then(
        function (value) {
          results[name] = value;
        },
        function (error) {
          results[name] = { failed: String(error && error.message ? error.message : error) };
        }
      );
      return true;
    },
  };
})();
