// The in-session commands through the program's dispatcher, against a
// running relay session between two agents on 127.0.0.1: the viewer's
// input reaches the host's input sink once the code overlay is down (and
// not before), wheel deltas arrive as the user turned the wheel, keyframe
// requests are counted and sent, the video-lane signal moves, and each
// command refuses bad input and missing sessions with the texts the pages
// read.

#include "app/dispatch.hpp"
#include "app/viewer_commands.hpp"
#include "dispatch_call.hpp"

#include "acceptance/tests/host_agent_fixture.hpp"
#include "kavlud/core/crypto/base64.hpp"
#include "remote_view/native_view.hpp"
#include "remote_view/presentation.hpp"
#include "remote_view/session_tables.hpp"
#include "sessions/viewer_transport.hpp"

#include <gtest/gtest.h>

#include <future>

namespace kavlud::app {
namespace {

using namespace std::chrono_literals;
using sessions::eventually;

using testing::text_of;

CommandResult call(const DispatchContext& context, std::string_view name, const nlohmann::json& args) {
  return testing::call_command(context, name, args.dump());
}

std::string base64_of(std::string_view text) {
  return core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class ViewerCommands : public acceptance::testing::HostAgent {
 protected:
  // A session joined, both relays up and the host's first picture shown on
  // the viewer; the viewer's presentation holds the session, its code
  // overlay up, bound to the session's relay handle.
  std::string running_session() {
    const std::string id = joined_session();
    if (HasFailure()) return id;
    EXPECT_TRUE(start_relay_session(id));
    EXPECT_TRUE(eventually([&] { return !decoder->shown().empty(); }, 10s));
    presentation->register_viewer_presentation(id, true);
    presentation->bind_viewer_connection(id, viewer_entry(id)->bridge_slot);
    return id;
  }

  DispatchContext viewer_context() {
    DispatchContext context;
    context.executor = runtime->executor();
    context.state = env->state;
    context.viewer_presentation = presentation;
    return context;
  }

  remote_view::ViewerSessionTables tables;
  remote_view::NativeView native{*viewer_events, tables};
  std::shared_ptr<remote_view::ViewerPresentation> presentation =
      std::make_shared<remote_view::ViewerPresentation>(*viewer_events, native, tables);
};

TEST_F(ViewerCommands, TheViewersInputReachesTheHostOnceTheCodeIsConfirmed) {
  const std::string id = running_session();
  ASSERT_FALSE(HasFailure());
  const DispatchContext viewer = viewer_context();

  // While the code overlay shows, the command succeeds and sends nothing.
  const std::string early = R"({"type":"mousemove","x":0.1,"y":0.1})";
  EXPECT_EQ(text_of(call(viewer, "relay_send_input", {{"data", base64_of(early)}, {"sessionId", id}})), "null");

  presentation->set_viewer_sas_overlay(id, false);
  // The page sends wheel deltas negated; the host gets them as turned.
  const std::string wheel = R"({"type":"wheel","delta_x":0,"delta_y":-120})";
  const std::string move = R"({"type":"mousemove","x":0.5,"y":0.25})";
  EXPECT_EQ(text_of(call(viewer, "relay_send_input", {{"data", base64_of(wheel)}, {"sessionId", id}})), "null");
  // Without a session id the active session's handle carries it.
  EXPECT_EQ(text_of(call(viewer, "relay_send_input", {{"data", base64_of(move)}})), "null");

  ASSERT_TRUE(eventually([&] { return host_input->seen().size() >= 2; }, 5s));
  std::this_thread::sleep_for(100ms);
  const std::vector<std::string> seen = host_input->seen();
  ASSERT_EQ(seen.size(), 2U) << "the event sent under the overlay must not arrive";
  EXPECT_EQ(nlohmann::json::parse(seen[0]),
            nlohmann::json::parse(R"({"type":"wheel","delta_x":0,"delta_y":120})"));
  EXPECT_EQ(nlohmann::json::parse(seen[1]), nlohmann::json::parse(move));
}

TEST_F(ViewerCommands, KeyframeRequestsAndVideoLaneReconnectsActOnTheNamedSession) {
  const std::string id = running_session();
  ASSERT_FALSE(HasFailure());
  const DispatchContext viewer = viewer_context();
  auto* entry = viewer_entry(id);
  ASSERT_NE(entry, nullptr);
  const std::uint64_t requests = entry->metrics.viewer->keyframe_requests_sent.load();
  const std::uint64_t signal = entry->video_lane_control.get();

  EXPECT_EQ(text_of(call(viewer, "relay_request_keyframe", {{"sessionId", id}})), "null");
  EXPECT_EQ(entry->metrics.viewer->keyframe_requests_sent.load(), requests + 1);

  EXPECT_EQ(text_of(call(viewer, "reconnect_video_lanes", {{"sessionId", id}})), "null");
  EXPECT_EQ(entry->video_lane_control.get(), signal + 1);
  // The control lane stays: input still reaches the host afterwards.
  presentation->set_viewer_sas_overlay(id, false);
  const std::string move = R"({"type":"mousemove","x":0.75,"y":0.5})";
  EXPECT_EQ(text_of(call(viewer, "relay_send_input", {{"data", base64_of(move)}, {"sessionId", id}})), "null");
  EXPECT_TRUE(eventually([&] { return !host_input->seen().empty(); }, 5s));
}

// Refusals on an agent with no session at all, and in a process without
// sessions.
TEST_F(ViewerCommands, RefuseBadInputAndMissingSessionsWithThePagesTexts) {
  DispatchContext idle = viewer_context();
  DispatchContext none;
  none.executor = runtime->executor();
  const std::string move = base64_of(R"({"type":"mousemove","x":0.5,"y":0.5})");
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string idle_answer;  // an "error: " prefix matches the start
  };
  const Case cases[] = {
      {"relay_send_input", {{"data", "***not base64***"}}, "error: Invalid IPC data (base64): "},
      {"relay_send_input", {{"data", base64_of("\xff\xfe{}")}}, "error: Invalid input event"},
      // No presentation entry for the handle: nothing is sent.
      {"relay_send_input", {{"data", move}, {"sessionId", "s-unknown"}}, "null"},
      {"relay_request_keyframe", {{"sessionId", "s-unknown"}}, "error: The bridge is not running"},
      {"reconnect_video_lanes", nlohmann::json::object(), "error: No active session"},
      {"reconnect_video_lanes", {{"sessionId", "s-unknown"}}, "error: Session video lane is missing"},
      {"relay_send_clipboard", {{"data", base64_of("text")}}, "error: No active session"},
      {"relay_send_clipboard", {{"data", "***"}}, "error: Invalid IPC data (base64): "},
  };
  for (const Case& c : cases) {
    const std::string got = text_of(call(idle, c.command, c.args));
    if (c.idle_answer.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.idle_answer)) << c.command << " " << c.args.dump() << ": " << got;
    } else {
      EXPECT_EQ(got, c.idle_answer) << c.command << " " << c.args.dump();
    }
    EXPECT_EQ(text_of(call(none, c.command, c.args)), "error: " + std::string(kSessionStateUnavailable))
        << c.command;
  }
  // The keyframe request is counted also when it cannot be sent.
  const std::uint64_t before = env->state->sessions.app.metrics.viewer
                                   ? env->state->sessions.app.metrics.viewer->keyframe_requests_sent.load()
                                   : 0;
  (void)call(idle, "relay_request_keyframe", nlohmann::json::object());
  if (env->state->sessions.app.metrics.viewer) {
    EXPECT_EQ(env->state->sessions.app.metrics.viewer->keyframe_requests_sent.load(), before + 1);
  }
}

// The host injects an event a page received elsewhere only under a
// session's control right: without a known session a press is refused.
TEST_F(ViewerCommands, InjectInputWithoutASessionLetsNoPressThrough) {
  DispatchContext host;
  host.executor = runtime->executor();
  host.state = host_state;
  EXPECT_EQ(text_of(call(host, "inject_input", {{"eventJson", R"({"type":"mousedown","button":0})"}})), "false");
  EXPECT_EQ(text_of(call(host, "inject_input",
                         {{"eventJson", R"({"type":"mousedown","button":0})"}, {"sessionId", "s-unknown"}})),
            "false");
}

}  // namespace
}  // namespace kavlud::app
