// The main window's controller in the real web view, driven as a user
// drives it: the pointer and the keyboard come through XTest into the
// private Xvfb, the page is the program's own embedded front end, and the
// calls go through the real bridge and allow table. The session commands
// are answered by a recording stand-in for the back end; every other call
// reaches the program's dispatcher. Screenshots of each step are kept under
// the build folder.

#include "app/app_view.hpp"
#include "app/context.hpp"
#include "app/embedded_assets.hpp"
#include "gui_fixture.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace kavlud::app {
namespace {

using namespace testing;
using Json = nlohmann::json;

// The back end's session commands as a test scripts them: every call is
// recorded, and answered by its rule (a command without a rule goes on to
// the dispatcher).
class ScriptedBackEnd {
 public:
  using Rule = std::function<std::expected<Json, std::string>(const Json& args)>;
  std::map<std::string, Rule> rules;
  std::vector<std::pair<std::string, Json>> calls;

  bool answer(shell::CommandCall& call) {
    Json args = Json::object();
    if (!call.args.is_null() && !kavlud::json::read_json_value(call.args, args)) args = "unreadable";
    calls.emplace_back(call.name, args);
    const auto rule = rules.find(call.name);
    if (rule == rules.end()) return false;
    auto result = rule->second(args);
    if (result) call.responder->resolve(*result);
    else call.responder->reject(result.error());
    return true;
  }

  [[nodiscard]] std::vector<Json> calls_of(const std::string& name) const {
    std::vector<Json> found;
    for (const auto& [command, args] : calls)
      if (command == name) found.push_back(args);
    return found;
  }
};

// The user's hands: pointer and keys through XTest on the test display.
class User {
 public:
  User() : display_(XOpenDisplay(nullptr)) {}
  ~User() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  User(const User&) = delete;
  User& operator=(const User&) = delete;
  [[nodiscard]] bool ready() const {
    int event = 0, error = 0, major = 0, minor = 0;
    return display_ != nullptr && XTestQueryExtension(display_, &event, &error, &major, &minor) != 0;
  }

  void click(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
    pump_for(60ms);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
    pump_for(120ms);
  }

  void press(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(display_, sym);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XFlush(display_);
    pump_for(40ms);
  }

  // Letters in lower case and digits only: no modifier is needed.
  void type(std::string_view text) {
    for (const char c : text) press(XStringToKeysym(std::string(1, c).c_str()));
  }

 private:
  Display* display_;
};

// One folder per test under the build folder's artefacts.
std::string artefact_dir() {
  const std::string dir = std::string(KAVLUD_TEST_ARTEFACTS "/controller-gui/") +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::filesystem::create_directories(dir);
  return dir;
}

class ControllerGui : public WindowTest {
 protected:
  // Runs `body` with the real main page shown and ready, then ends.
  void run(const std::function<void(shell::Shell&)>& body, const std::string& page_script = {}) {
    config::AppConfig config = config::default_config();
    records::Device device;
    device.id = "dev-1";
    device.kavlud_id = "123456789";
    device.platform = "linux";
    config.device = device;
    // The page starts from an online view of this device.
    const Json view = build_app_view(config, true, std::nullopt);
    backend.rules["bootstrap"] = [view](const Json&) { return view; };
    backend.rules["get_app_state"] = [view](const Json&) { return view; };

    const GeneratedContext context = build_generated_context(embedded_assets());
    ShellRun shell_run;
    shell_run.application_id = "com.kavlud.agent.controller-test";
    shell_run.language = "en";
    shell_run.assets = context.assets;
    shell_run.windows = context.windows;
    // Script errors of the page, for the failure messages.
    shell_run.user_scripts = {
        "window.__errors = []; window.addEventListener('error', (e) => window.__errors.push(String(e.message)));"};
    if (!page_script.empty()) shell_run.user_scripts.push_back(page_script);
    shell_run.answer_first = [this](shell::CommandCall& call) { return backend.answer(call); };
    run_shell(shell_run, [&](shell::Shell& shell) {
      EXPECT_TRUE(shell.present("main"));
      const auto ready = wait_for_value(shell, "main",
                                        "document.getElementById('kavlud-id') && "
                                        "document.getElementById('kavlud-id').textContent.replace(/\\D/g, '') === "
                                        "'123456789' && !document.getElementById('connect-input').disabled ? true : null",
                                        20s);
      EXPECT_TRUE(ready) << "the main page never showed the device: "
                         << evaluate(shell, "main", "JSON.stringify(window.__errors)").value_or("(no answer)");
      if (ready) body(shell);
    });
  }

  // The screen point at the centre of the element `id` of the main page,
  // once the element itself is what a pointer there would hit (no loader or
  // fading overlay above it).
  static std::optional<std::pair<int, int>> centre_of(shell::Shell& shell, const std::string& id) {
    const auto origin = shell.outer_position("main");
    const auto rect = wait_for_value(
        shell, "main",
        "(() => { const e = document.getElementById('" + id +
            "'); const r = e.getBoundingClientRect(); if (r.width <= 0) return null;"
            " const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);"
            " const hit = document.elementFromPoint(x, y);"
            " return hit && (hit === e || e.contains(hit)) ? [x, y] : null; })()",
        10s);
    if (!origin || !rect) return std::nullopt;
    const Json point = Json::parse(*rect);
    return std::make_pair(origin->x + point[0].get<int>(), origin->y + point[1].get<int>());
  }

  // Clicks the element `id` where it is drawn; false when it is not shown.
  bool click(shell::Shell& shell, const std::string& id) {
    const auto point = centre_of(shell, id);
    if (!point) return false;
    user.click(point->first, point->second);
    return true;
  }

  static bool overlay_shown(shell::Shell& shell, const std::string& id, bool shown) {
    const std::string test = "!document.getElementById('" + id + "').classList.contains('hidden')";
    return wait_for_value(shell, "main", "(" + test + ") === " + (shown ? "true" : "false") + " ? true : null", 10s)
        .has_value();
  }

  // Whether the page's `condition` comes true within a few seconds: the web
  // process handles the keys and clicks after they were sent.
  static bool becomes(shell::Shell& shell, const std::string& condition) {
    return wait_for_value(shell, "main", "(" + condition + ") ? true : null", 5s).has_value();
  }

  static std::string text_of(shell::Shell& shell, const std::string& id) {
    const auto value = evaluate(shell, "main", "document.getElementById('" + id + "').textContent.trim()");
    return value ? Json::parse(*value).get<std::string>() : std::string();
  }

  static void snapshot(const std::string& step) {
    pump_for(300ms);
    Screenshot shot;
    if (shot.valid()) shot.save(artefact_dir() + "/" + step + ".png");
  }

  ScriptedBackEnd backend;
  User user;
};

TEST_F(ControllerGui, IncomingRequestShowsItsPromptAndAcceptAndDeclineAnswerTheBackEnd) {
  ASSERT_TRUE(user.ready()) << "no XTest on the test display";
  backend.rules["accept_pending_session"] = [](const Json&) { return Json::object(); };
  backend.rules["respond_session"] = [](const Json&) { return Json(nullptr); };
  run([this](shell::Shell& shell) {
    const Json request = {{"session_id", "s-in-1"},
                          {"pairing_code", "482913"},
                          {"initiator", {{"kavlud_id", "987654321"}, {"hostname", "<b>viewer-box</b>"}}}};
    ASSERT_TRUE(shell.emit_all("incoming-session", request));
    ASSERT_TRUE(overlay_shown(shell, "incoming-overlay", true)) << "the prompt never opened";
    EXPECT_EQ(text_of(shell, "incoming-pairing-code"), "482 913");
    // The peer's name is text, never markup.
    EXPECT_EQ(evaluate(shell, "main", "document.querySelector('#incoming-overlay b') === null"), "true");
    EXPECT_NE(evaluate(shell, "main", "document.getElementById('incoming-overlay').textContent")
                  .value_or("")
                  .find("<b>viewer-box</b>"),
              std::string::npos);
    snapshot("1-incoming-prompt");

    ASSERT_TRUE(click(shell, "btn-accept"));
    ASSERT_TRUE(overlay_shown(shell, "incoming-overlay", false)) << "Accept left the prompt open";
    const auto accepted = backend.calls_of("accept_pending_session");
    ASSERT_EQ(accepted.size(), 1U);
    EXPECT_EQ(accepted[0], (Json{{"sessionId", "s-in-1"}}));
    EXPECT_TRUE(backend.calls_of("respond_session").empty());
    snapshot("2-incoming-accepted");

    // A cleared request closes the other one's prompt only; a new one is
    // declined.
    ASSERT_TRUE(shell.emit_all("incoming-session-cleared", Json{{"session_id", "s-in-1"}}));
    const Json second = {{"session_id", "s-in-2"},
                         {"pairing_code", "105577"},
                         {"initiator", {{"kavlud_id", "555000111"}, {"hostname", "laptop"}}}};
    ASSERT_TRUE(shell.emit_all("incoming-session", second));
    ASSERT_TRUE(overlay_shown(shell, "incoming-overlay", true));
    EXPECT_EQ(text_of(shell, "incoming-pairing-code"), "105 577");
    snapshot("3-second-prompt");
    ASSERT_TRUE(click(shell, "btn-decline"));
    ASSERT_TRUE(overlay_shown(shell, "incoming-overlay", false)) << "Decline left the prompt open";
    ASSERT_TRUE(pump_until([&] { return !backend.calls_of("respond_session").empty(); }, 5s));
    EXPECT_EQ(backend.calls_of("respond_session")[0], (Json{{"sessionId", "s-in-2"}, {"accept", false}}));
    EXPECT_EQ(backend.calls_of("accept_pending_session").size(), 1U);
    snapshot("4-declined");
  });
}

TEST_F(ControllerGui, TypedIdSendsTheRequestShowsItsStateAndCancelWithdrawsIt) {
  ASSERT_TRUE(user.ready()) << "no XTest on the test display";
  int polls = 0;
  backend.rules["request_connect"] = [](const Json&) {
    return Json{{"id", "s-out-1"},
                {"status", "pending"},
                {"target", {{"kavlud_id", "111222333"}, {"platform", "linux"}, {"hostname", "far"}}}};
  };
  backend.rules["get_connect_status"] = [&polls](const Json&) {
    ++polls;
    return Json{{"status", "pending"}, {"target_acknowledged", false}};
  };
  backend.rules["cancel_connect_request"] = [](const Json&) { return Json(nullptr); };
  run([&](shell::Shell& shell) {
    ASSERT_TRUE(click(shell, "connect-input"));
    ASSERT_TRUE(becomes(shell, "document.activeElement && document.activeElement.id === 'connect-input'"))
        << "the click did not reach the input";
    user.type("11122233");
    ASSERT_TRUE(becomes(shell, "document.getElementById('connect-input').value.replace(/\\D/g, '') === '11122233'"));
    EXPECT_EQ(evaluate(shell, "main", "document.getElementById('btn-connect').disabled"), "true")
        << "eight digits cannot connect";
    user.type("3");
    ASSERT_TRUE(becomes(shell, "!document.getElementById('btn-connect').disabled"));
    EXPECT_EQ(evaluate(shell, "main", "document.getElementById('connect-input').value.replace(/\\s/g, ' ')"),
              "\"111 222 333\"");
    snapshot("1-id-typed");

    user.press(XK_Return);
    ASSERT_TRUE(overlay_shown(shell, "connecting-overlay", true)) << "no request state shown";
    ASSERT_TRUE(pump_until([&] { return polls >= 2; }, 5s)) << "the request's acknowledgement is not polled";
    const auto requested = backend.calls_of("request_connect");
    ASSERT_EQ(requested.size(), 1U);
    EXPECT_EQ(requested[0], (Json{{"targetKavludId", "111222333"}}));
    EXPECT_EQ(backend.calls_of("get_connect_status")[0], (Json{{"sessionId", "s-out-1"}}));
    EXPECT_EQ(text_of(shell, "connecting-message"), "Waiting for the remote computer");  // as the catalogue has it
    snapshot("2-waiting-for-the-computer");

    ASSERT_TRUE(click(shell, "btn-cancel-connect"));
    ASSERT_TRUE(overlay_shown(shell, "connecting-overlay", false)) << "Cancel left the request on screen";
    ASSERT_TRUE(pump_until([&] { return !backend.calls_of("cancel_connect_request").empty(); }, 5s));
    EXPECT_EQ(backend.calls_of("cancel_connect_request")[0], (Json{{"sessionId", "s-out-1"}}));
    // The withdrawn request is no longer polled.
    const int after_cancel = polls;
    pump_for(1500ms);
    EXPECT_EQ(polls, after_cancel);
    snapshot("3-cancelled");
  });
}

TEST_F(ControllerGui, AcknowledgedRequestAsksForThePasswordAndAWrongOneKeepsWhatWasTyped) {
  ASSERT_TRUE(user.ready()) << "no XTest on the test display";
  backend.rules["request_connect"] = [](const Json&) {
    return Json{{"id", "s-out-2"}, {"status", "pending"}, {"target", {{"kavlud_id", "444555666"}, {"platform", "linux"}}}};
  };
  backend.rules["get_connect_status"] = [](const Json&) {
    return Json{{"status", "pending"}, {"target_acknowledged", true}};
  };
  backend.rules["connect_to_device"] = [](const Json&) -> std::expected<Json, std::string> {
    return std::unexpected("Invalid unattended password.");
  };
  backend.rules["cancel_connect_request"] = [](const Json&) { return Json(nullptr); };
  run([&](shell::Shell& shell) {
    ASSERT_TRUE(click(shell, "connect-input"));
    ASSERT_TRUE(becomes(shell, "document.activeElement && document.activeElement.id === 'connect-input'"));
    user.type("444555666");
    ASSERT_TRUE(becomes(shell, "!document.getElementById('btn-connect').disabled"));
    ASSERT_TRUE(click(shell, "btn-connect"));
    ASSERT_TRUE(overlay_shown(shell, "password-overlay", true)) << "the acknowledged request asked for no password";
    EXPECT_EQ(text_of(shell, "password-title"), "Password: 444555666");
    ASSERT_TRUE(becomes(shell, "document.activeElement && document.activeElement.id === 'password-input'"));
    user.type("abc");
    ASSERT_TRUE(becomes(shell, "document.getElementById('password-input').value.length === 3"));
    EXPECT_EQ(evaluate(shell, "main", "document.getElementById('btn-confirm-password').disabled"), "true")
        << "three characters cannot be sent";
    user.type("d");
    ASSERT_TRUE(becomes(shell, "!document.getElementById('btn-confirm-password').disabled"));
    snapshot("1-password-typed");

    user.press(XK_Return);
    ASSERT_TRUE(pump_until([&] { return !backend.calls_of("connect_to_device").empty(); }, 5s));
    EXPECT_EQ(backend.calls_of("connect_to_device")[0], (Json{{"sessionId", "s-out-2"}, {"remotePassword", "abcd"}}));
    // The refusal reopens the prompt with its text and the typed password.
    ASSERT_TRUE(wait_for_value(shell, "main",
                               "!document.getElementById('password-error').classList.contains('hidden') && "
                               "!document.getElementById('password-overlay').classList.contains('hidden') ? true : null",
                               10s));
    EXPECT_EQ(text_of(shell, "password-error"), "The unattended access password is incorrect.");
    EXPECT_EQ(evaluate(shell, "main", "document.getElementById('password-input').value"), "\"abcd\"");
    snapshot("2-wrong-password");

    ASSERT_TRUE(click(shell, "btn-close-password"));
    ASSERT_TRUE(overlay_shown(shell, "password-overlay", false));
    ASSERT_TRUE(pump_until([&] { return !backend.calls_of("cancel_connect_request").empty(); }, 5s));
    EXPECT_EQ(backend.calls_of("cancel_connect_request")[0], (Json{{"sessionId", "s-out-2"}}));
    snapshot("3-withdrawn");
  });
}

// The page's session object, replaced once the page has loaded: the back
// end's session commands that the real one sends are not built in this
// program yet, so its set-up would fail and end every session at once. The
// stand-in keeps what the controller sets and records its calls in
// window.__managerCalls.
constexpr const char* kStandInSessionManager = R"js(
window.__managerCalls = [];
window.KavludSessionManager = class {
  constructor(options) {
    this.options = options;
    this.onEnded = options.onEnded;
    this.session = null;
    this.role = null;
    this.stopped = false;
    this.lastPictureTraceSequence = 0;
  }
  prepareTarget(session) {
    window.__managerCalls.push(["prepareTarget", session.id]);
    this.session = session;
    this.role = "target";
    return Promise.resolve();
  }
  markSessionCryptoReady() { window.__managerCalls.push(["markSessionCryptoReady"]); }
  stop(notifyBackend, options) {
    window.__managerCalls.push(["stop", notifyBackend === true, Boolean(options && options.immediate)]);
    this.stopped = true;
    return Promise.resolve();
  }
};
true
)js";

TEST_F(ControllerGui, AcceptedSessionShowsTheCodeOfItsOwnSessionAndEitherSideEndsIt) {
  ASSERT_TRUE(user.ready()) << "no XTest on the test display";
  backend.rules["accept_pending_session"] = [](const Json&) { return Json::object(); };
  backend.rules["respond_session"] = [](const Json&) { return Json(nullptr); };
  backend.rules["end_active_session"] = [](const Json&) { return Json(nullptr); };
  backend.rules["set_sas_capture_mask"] = [](const Json&) { return Json(nullptr); };
  const auto session_of = [](const std::string& id) {
    return Json{{"id", id},
                {"status", "active"},
                {"sas_required", true},
                {"initiator", {{"kavlud_id", "987654321"}, {"hostname", "viewer-box"}, {"platform", "linux"}}}};
  };
  const auto home = [](shell::Shell& shell) {
    return wait_for_value(shell, "main",
                          "document.getElementById('session-panel').classList.contains('hidden') && "
                          "document.getElementById('session-sas').classList.contains('hidden') ? true : null",
                          10s)
        .has_value();
  };
  run(
      [&](shell::Shell& shell) {
        ASSERT_EQ(evaluate(shell, "main", kStandInSessionManager), "true");
        ASSERT_TRUE(shell.emit_all("incoming-session", Json{{"session_id", "s-1"},
                                                            {"pairing_code", "482913"},
                                                            {"initiator", session_of("s-1")["initiator"]}}));
        ASSERT_TRUE(click(shell, "btn-accept"));
        ASSERT_TRUE(pump_until([&] { return !backend.calls_of("accept_pending_session").empty(); }, 5s));
        // The back end's answer once the viewer has joined.
        ASSERT_TRUE(shell.emit_all("target-session-ready", Json{{"session", session_of("s-1")}, {"role", "target"}}));
        ASSERT_TRUE(overlay_shown(shell, "session-panel", true)) << "the accepted session never showed";
        EXPECT_EQ(evaluate(shell, "main", "JSON.stringify(window.__managerCalls[0])"), R"("[\"prepareTarget\",\"s-1\"]")");

        // Another session's code is not this one's.
        ASSERT_TRUE(shell.emit_all("session-crypto-ready", Json{{"session_id", "s-other"}, {"session_sas", "9999"}}));
        pump_for(500ms);
        EXPECT_EQ(evaluate(shell, "main", "document.getElementById('session-sas').classList.contains('hidden')"), "true");
        ASSERT_TRUE(shell.emit_all("session-crypto-ready", Json{{"session_id", "s-1"}, {"session_sas", "4821"}}));
        ASSERT_TRUE(overlay_shown(shell, "session-sas", true)) << "the code never showed";
        EXPECT_EQ(text_of(shell, "session-sas-code"), "48 21");
        snapshot("1-session-with-code");

        // Ended here: the End button.
        ASSERT_TRUE(click(shell, "btn-end-session"));
        ASSERT_TRUE(home(shell)) << "End left the session on screen";
        // The back end ends this session, with a hang-up to the viewer, and
        // the host's capture plate over the code is taken away.
        ASSERT_TRUE(pump_until([&] { return !backend.calls_of("end_active_session").empty(); }, 5s));
        EXPECT_EQ(backend.calls_of("end_active_session")[0], (Json{{"sendHangup", true}, {"sessionId", "s-1"}}));
        const auto masks = backend.calls_of("set_sas_capture_mask");
        ASSERT_GE(masks.size(), 2U);
        EXPECT_EQ(masks.front()["visible"], true);
        EXPECT_EQ(masks.back()["visible"], false);
        snapshot("2-ended-here");

        // Ended by the other side: the back end reports the end.
        ASSERT_TRUE(shell.emit_all("incoming-session", Json{{"session_id", "s-2"},
                                                            {"pairing_code", "105577"},
                                                            {"initiator", session_of("s-2")["initiator"]}}));
        ASSERT_TRUE(click(shell, "btn-accept"));
        ASSERT_TRUE(shell.emit_all("target-session-ready", Json{{"session", session_of("s-2")}, {"role", "target"}}));
        ASSERT_TRUE(overlay_shown(shell, "session-panel", true));
        ASSERT_TRUE(shell.emit_all("session-crypto-ready", Json{{"session_id", "s-2"}, {"session_sas", "1357"}}));
        ASSERT_TRUE(overlay_shown(shell, "session-sas", true));
        EXPECT_EQ(text_of(shell, "session-sas-code"), "13 57");
        snapshot("3-second-session");
        ASSERT_TRUE(shell.emit_all("session-ended", Json{{"session_id", "s-2"}, {"reason", "hangup"}}));
        ASSERT_TRUE(home(shell)) << "the peer's end left the session on screen";
        EXPECT_EQ(evaluate(shell, "main", "document.getElementById('incoming-overlay').classList.contains('hidden')"),
                  "true");
        snapshot("4-ended-by-the-peer");
      });
}

// The page's own session script after an accept, fed the events and answers
// in the forms and order the program sends them (recorded from a run of two
// agents): the session, its code and End session stay on screen, and End
// session ends this session at the back end.
TEST_F(ControllerGui, AcceptedRequestRunsThePagesSessionScriptToTheCodeAndEndSession) {
  ASSERT_TRUE(user.ready()) << "no XTest on the test display";
  const std::string sid = "sess-3-43ecca99";
  const Json initiator = {{"hostname", "viewer-box"}, {"identity_key_version", 1},
                          {"identity_public_key", "uIhBxCN2yXLtfRhSdam8uYLI2RGqiMsIdUsoKP2Kffc="},
                          {"kavlud_id", "401367568"}, {"name", "viewer-box"}, {"platform", "linux"}};
  const Json record = {{"can_control", true},   {"connection_mode", nullptr}, {"id", sid},
                       {"initiator", initiator}, {"initiator_device_id", "dev-2"}, {"pairing_code", "504352"},
                       {"sas_required", true},   {"status", "active"},          {"target_device_id", "dev-1"},
                       {"unattended", false}};
  for (const char* command : {"accept_pending_session", "respond_session", "end_active_session", "set_sas_capture_mask",
                              "send_signaling_message", "patch_session_status", "stop_p2p_listener_cmd"}) {
    backend.rules[command] = [](const Json&) { return Json(nullptr); };
  }
  backend.rules["start_parallel_transport"] = [](const Json&) { return Json(true); };
  backend.rules["is_session_crypto_ready"] = [](const Json&) { return Json(true); };
  backend.rules["get_session_metrics"] = [](const Json&) { return Json::object(); };
  backend.rules["get_connect_status"] = [](const Json&) { return Json{{"status", "active"}}; };
  backend.rules["is_transport_healthy"] = [](const Json&) {
    return Json{{"host_transport_superseded", false}, {"relay_ok", true}, {"signaling_ok", true}};
  };
  run([&](shell::Shell& shell) {
    ASSERT_TRUE(shell.emit_all("incoming-session", Json{{"initiator", initiator},
                                                        {"pairing_code", "504352"},
                                                        {"session_id", sid},
                                                        {"unattended", false}}));
    ASSERT_TRUE(click(shell, "btn-accept"));
    ASSERT_TRUE(pump_until([&] { return !backend.calls_of("accept_pending_session").empty(); }, 5s));
    ASSERT_TRUE(shell.emit_all("incoming-session-cleared", Json{{"session_id", sid}}));
    ASSERT_TRUE(shell.emit_all("signaling-connected", Json{{"role", "target"}, {"session_id", sid}}));
    ASSERT_TRUE(shell.emit_all("target-session-ready", Json{{"role", "target"}, {"session", record}}));
    ASSERT_TRUE(overlay_shown(shell, "session-panel", true)) << "the accepted session never showed";
    ASSERT_TRUE(shell.emit_all("incoming-session", Json{{"initiator", nullptr}, {"session_id", sid}, {"unattended", false}}));
    ASSERT_TRUE(shell.emit_all("session-crypto-ready", Json{{"parallel_transport_v1", true},
                                                            {"peer_replaced", false},
                                                            {"role", "target"},
                                                            {"session_id", sid},
                                                            {"session_sas", "8534"}}));
    ASSERT_TRUE(overlay_shown(shell, "session-sas", true)) << "the code never showed";
    ASSERT_TRUE(shell.emit_all("parallel-transport-active", Json{{"mode", "relay"}, {"role", "target"}, {"session_id", sid}}));
    // A while later the session is still up: nothing in the set-up ended it.
    pump_for(2s);
    EXPECT_EQ(text_of(shell, "session-sas-code"), "85 34");
    EXPECT_TRUE(backend.calls_of("end_active_session").empty());
    EXPECT_FALSE(backend.calls_of("start_parallel_transport").empty());
    ASSERT_FALSE(backend.calls_of("respond_session").empty());
    EXPECT_EQ(backend.calls_of("respond_session")[0], (Json{{"accept", true}, {"sessionId", sid}}));
    EXPECT_EQ(evaluate(shell, "main", "JSON.stringify(window.__errors)"), R"("[]")");
    snapshot("1-session-with-code");

    ASSERT_TRUE(click(shell, "btn-end-session"));
    ASSERT_TRUE(pump_until([&] { return !backend.calls_of("end_active_session").empty(); }, 5s));
    EXPECT_EQ(backend.calls_of("end_active_session")[0], (Json{{"sendHangup", true}, {"sessionId", sid}}));
    EXPECT_TRUE(overlay_shown(shell, "session-panel", false)) << "End left the session on screen";
    snapshot("2-ended");
  });
}

// The viewer's side in the real view: the user connects by the host's ID,
// the host accepts, and the page's own session script joins. The security
// code shows on the main window, pinned above the remote view, while the
// remote picture is held blurred; after the code's time the page itself
// releases the picture (set_viewer_sas_visible false) and the pin, and the
// host's end of the session returns the window to idle.
TEST_F(ControllerGui, AJoinedViewerShowsTheCodeOnTheMainWindowThenReleasesThePictureAndAnEndReturnsItToIdle) {
  ASSERT_TRUE(user.ready()) << "no XTest on the test display";
  const std::string sid = "sess-3-5b1f0c2e";
  const Json host_peer = {{"hostname", "host-box"}, {"kavlud_id", "302993776"}, {"platform", "linux"}};
  const Json record = {{"can_control", true},
                       {"connection_mode", nullptr},
                       {"id", sid},
                       {"initiator", {{"hostname", "me"}, {"kavlud_id", "123456789"}, {"platform", "linux"}}},
                       {"initiator_device_id", "dev-1"},
                       {"sas_required", true},
                       {"status", "active"},
                       {"target", host_peer},
                       {"target_accepted", true},
                       {"target_device_id", "dev-2"},
                       {"unattended", false}};
  backend.rules["request_connect"] = [&](const Json&) {
    return Json{{"id", sid}, {"status", "pending"}, {"target", host_peer}};
  };
  backend.rules["get_connect_status"] = [&](const Json&) {
    return Json{{"status", "active"}, {"target_acknowledged", true}, {"target_accepted", true}, {"target", host_peer}};
  };
  backend.rules["connect_to_device"] = [&](const Json&) { return Json{{"role", "initiator"}, {"session", record}}; };
  for (const char* command : {"send_signaling_message", "patch_session_status", "set_viewer_sas_visible",
                              "set_main_window_always_on_top", "end_active_session", "stop_p2p_listener_cmd",
                              "relay_request_keyframe", "get_session_sas", "open_remote_view_window",
                              "close_remote_view_window", "emit_remote_view_event", "set_active_viewer_session"}) {
    backend.rules[command] = [](const Json&) { return Json(nullptr); };
  }
  backend.rules["start_parallel_transport"] = [](const Json&) { return Json(true); };
  backend.rules["is_session_crypto_ready"] = [](const Json&) { return Json(true); };
  backend.rules["minimize_main_window_for_remote_view"] = [](const Json&) { return Json(true); };
  backend.rules["get_session_metrics"] = [](const Json&) { return Json::object(); };
  backend.rules["is_transport_healthy"] = [](const Json&) {
    return Json{{"host_transport_superseded", false}, {"relay_ok", true}, {"signaling_ok", true}};
  };
  const auto visibility = [&] {
    std::vector<bool> seen;
    for (const auto& args : backend.calls_of("set_viewer_sas_visible")) {
      EXPECT_EQ(args["sessionId"], sid) << "another session's code";
      seen.push_back(args["visible"].get<bool>());
    }
    return seen;
  };
  run([&](shell::Shell& shell) {
    ASSERT_TRUE(click(shell, "connect-input"));
    user.type("302993776");
    ASSERT_TRUE(becomes(shell, "!document.getElementById('btn-connect').disabled"));
    user.press(XK_Return);
    ASSERT_TRUE(pump_until([&] { return !backend.calls_of("connect_to_device").empty(); }, 10s))
        << "the accepted request was never joined";
    ASSERT_TRUE(shell.emit_all("signaling-message", Json{{"event_type", "session_accept"}, {"payload", Json::object()},
                                                          {"session_id", sid}}));
    ASSERT_TRUE(shell.emit_all("session-crypto-ready", Json{{"parallel_transport_v1", true},
                                                            {"peer_replaced", false},
                                                            {"role", "initiator"},
                                                            {"session_id", sid},
                                                            {"session_sas", "7586"}}));
    ASSERT_TRUE(overlay_shown(shell, "connecting-sas", true)) << "the code never showed on the main window";
    EXPECT_EQ(text_of(shell, "connecting-sas-code"), "75 86");
    ASSERT_TRUE(shell.emit_all("parallel-transport-active", Json{{"mode", "relay"}, {"role", "initiator"}, {"session_id", sid}}));
    ASSERT_TRUE(shell.emit_all("viewer-frame-ready", Json{{"height", 800}, {"session_id", sid}, {"width", 1280}}));
    ASSERT_TRUE(pump_until([&] { return !backend.calls_of("open_remote_view_window").empty(); }, 5s))
        << "the first picture did not open the remote view";
    EXPECT_EQ(visibility(), (std::vector<bool>{true})) << "the picture is held while the code shows";
    ASSERT_FALSE(backend.calls_of("set_main_window_always_on_top").empty());
    EXPECT_EQ(backend.calls_of("set_main_window_always_on_top").back(), (Json{{"alwaysOnTop", true}}));
    snapshot("1-code-on-the-main-window");

    // The code's time runs out in the real view (its paint frames included).
    ASSERT_TRUE(pump_until([&] { return visibility().size() >= 2; }, 15s))
        << "the picture was never released: " << evaluate(shell, "main", "JSON.stringify(window.__errors)").value_or("");
    EXPECT_EQ(visibility(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(overlay_shown(shell, "connecting-sas", false)) << "the code stayed on screen";
    EXPECT_EQ(backend.calls_of("set_main_window_always_on_top").back(), (Json{{"alwaysOnTop", false}}))
        << "the window stays pinned";
    snapshot("2-code-gone");

    // The host ends the session.
    ASSERT_TRUE(shell.emit_all("session-ended", Json{{"session_id", sid}, {"reason", "hangup"}}));
    EXPECT_TRUE(overlay_shown(shell, "session-panel", false)) << "the ended session stayed on screen";
    EXPECT_TRUE(overlay_shown(shell, "connecting-overlay", false));
    EXPECT_TRUE(becomes(shell, "!document.getElementById('connect-input').disabled")) << "cannot connect again";
    EXPECT_EQ(evaluate(shell, "main", "JSON.stringify(window.__errors)"), R"("[]")");
    snapshot("3-idle-after-the-host-ended");
  });
}

}  // namespace
}  // namespace kavlud::app
