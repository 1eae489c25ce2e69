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
            return MISSING_BODY.test(text) ? null : cmd + ": " + text;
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
      keys: function () {
        keysReady = true;
        manager.markSessionCryptoReady(false);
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
