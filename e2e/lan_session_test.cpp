// A session carried by the direct LAN connection, as two users on one
// network run it: the relay takes no pair, the host offers its LAN address
// (the loopback address, both desks being on this machine) and the viewer's
// direct connection carries the whole session, from the picture and input to
// the end.

#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavlud::e2e {
namespace {

// The session the service holds, once one is active; null before.
nlohmann::json active_session(const Service& service) {
  const auto sessions = service.get("/__test/sessions");
  if (!sessions.is_array()) return nullptr;
  for (const auto& session : sessions)
    if (session.value("status", "") == "active") return session;
  return nullptr;
}

// What an agent process holds, by name: "thread <comm>" and "fd <target>"
// lines, for the message when its counts differ from the earlier ones.
std::multiset<std::string> holdings(Program& program) {
  std::multiset<std::string> held;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return held;
  while (const dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0 || ::getpgid(pid) != program.pid()) continue;
    const fs::path dir = fs::path("/proc") / e->d_name;
    std::error_code error;
    if (fs::read_symlink(dir / "exe", error).filename() != fs::path(KAVLUD_E2E_AGENT).filename() || error) continue;
    for (const auto& task : fs::directory_iterator(dir / "task", error)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      held.insert("thread " + name);
    }
    for (const auto& fd : fs::directory_iterator(dir / "fd", error)) {
      std::string target = fs::read_symlink(fd.path(), error).string();
      // Socket and pipe numbers differ from run to run: only the kind counts.
      if (const auto bracket = target.find(":["); bracket != std::string::npos) target.resize(bracket);
      held.insert("fd " + target);
    }
  }
  ::closedir(proc);
  return held;
}

// What `after` holds beyond `before`, and what it lost, one a line.
std::string difference(const std::multiset<std::string>& before, const std::multiset<std::string>& after) {
  std::vector<std::string> more, fewer;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(more));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(fewer));
  std::string text;
  for (const auto& m : more) text += "  + " + m + "\n";
  for (const auto& f : fewer) text += "  - " + f + "\n";
  return text;
}

// The title of the viewer's remote-view window ("Remote desktop · <mode> ·
// …"), or empty while it has none.
std::string remote_view_title(Desk& viewer) {
  for (const ShownWindow& window : viewer.windows())
    if (window.title.starts_with("Remote desktop")) return window.title;
  return {};
}

TEST_F(EndToEnd, ASessionCarriedByTheLanCandidateShowsTheHostTakesInputAndEnds) {
  const fs::path events = artefacts_ / "host-client-events.jsonl";
  Program client({KAVLUD_E2E_TEST_CLIENT, events.string()}, {{"DISPLAY", host_->display_name()}},
                 artefacts_ / "host-client.log");
  ASSERT_TRUE(wait_until([&] { return latest_phase(client_events(events)) >= 0; }, 10s)) << client.log_text();

  // The relay pairs nothing: only the LAN candidate can carry the session.
  ASSERT_TRUE(service_.post("/__test/relay/pairing", R"({"paired":false})"));
  const Shown host = start_agent(*host_, host_agent_, {{"KAVLUD_TEST_LAN_ADDRESS", "127.0.0.1"}});
  const Shown viewer = start_agent(*viewer_, viewer_agent_);
  ASSERT_EQ(host.id.size(), 9U);
  ASSERT_EQ(viewer.id.size(), 9U);

  // The service records the direct connection, and the viewer's remote view
  // names it in its title; the host's pattern shows there.
  const auto carried_directly = [&](const std::string& step) {
    nlohmann::json session;
    const bool recorded = wait_until(
        [&] {
          session = active_session(service_);
          return session.is_object() && session.value("connection_mode", nlohmann::json()) == "p2p";
        },
        45s, 500ms);
    EXPECT_TRUE(recorded) << step << ": no active session over the LAN: " << service_.get("/__test/sessions").dump();
    std::string title;
    const bool named = wait_until(
        [&] {
          title = remote_view_title(*viewer_);
          return title.find("Direct") != std::string::npos;
        },
        30s, 500ms);
    viewer_->snapshot(step + "-direct");
    EXPECT_TRUE(named) << step << ": the remote view's title does not name the direct connection: \"" << title << "\"";
    // The viewer's main window makes way for the picture once the code has
    // shown.
    EXPECT_TRUE(wait_until(
        [&] {
          const auto main = viewer_->window_titled(kMainWindowTitle);
          return main && !main->visible;
        },
        40s, 500ms))
        << step << ": the viewer's main window still shows over the remote view";
    Image shown;
    int phase = -1;
    const bool picture = pattern_shows(*viewer_, events, shown, phase);
    viewer_->snapshot(step + "-remote-view");
    host_->snapshot(step + "-in-session");
    EXPECT_TRUE(picture) << step << ": the viewer never showed the host's pattern: " << why_no_picture(*viewer_, shown);
    return picture ? phase : -1;
  };

  // The viewer's user disconnects in the remote view: both sides return to
  // idle and the service holds no open session.
  const auto disconnect_on_viewer = [&](const std::string& step) {
    const auto disconnect = viewer_->wait_for_word("Disconnect", 10s);
    ASSERT_TRUE(disconnect) << step << ": no Disconnect in the remote view: " << describe(viewer_->read());
    viewer_->click(disconnect->box.centre_x(), disconnect->box.centre_y());
    EXPECT_TRUE(wait_until([&] { return remote_view_title(*viewer_).empty(); }, 20s, 500ms))
        << step << ": the remote view is still open: \"" << remote_view_title(*viewer_) << "\"";
    EXPECT_TRUE(wait_until([&] { return !find_phrase(host_->read(host.window), "Active session"); }, 20s))
        << step << ": the host still shows the session: " << describe(host_->read(host.window));
    viewer_->snapshot(step + "-ended");
    host_->snapshot(step + "-ended");
    EXPECT_TRUE(wait_until(
        [&] {
          const auto sessions = service_.get("/__test/sessions");
          if (!sessions.is_array()) return false;
          static const std::set<std::string> ended = {"ended", "failed", "rejected", "cancelled", "superseded"};
          return std::all_of(sessions.begin(), sessions.end(),
                             [](const auto& s) { return ended.contains(s.value("status", "")); });
        },
        15s))
        << step << ": " << service_.get("/__test/sessions").dump();
  };

  // The first session: the picture follows the host, a click and typed
  // text reach its test client, and it stays direct throughout.
  ASSERT_TRUE(connect_and_accept(host, viewer));
  const int phase = carried_directly("first");
  ASSERT_GE(phase, 0);
  ASSERT_TRUE(picture_goes_on(*viewer_, events, phase, 20s))
      << "the host's change never reached the viewer: " << why_no_picture(*viewer_, viewer_->screenshot());
  click_and_type_reach_the_host(*host_, *viewer_, events);
  if (HasFatalFailure()) return;
  EXPECT_EQ(active_session(service_).value("connection_mode", nlohmann::json()), "p2p")
      << "the session left the LAN: " << service_.get("/__test/sessions").dump();
  disconnect_on_viewer("first");
  if (HasFatalFailure()) return;

  // The first session leaves what the program keeps for the next one (the
  // hidden remote-view window with its web view and video thread, the
  // service client's connections; its extra transfer threads end once
  // idle). A second session over the LAN must leave nothing more: no LAN
  // listener, lane, thread or descriptor of its own.
  const auto settle = [](Program& program, const Resources& want) {
    Resources now;
    wait_until(
        [&] {
          now = resources_of(program);
          return now.threads <= want.threads && now.descriptors <= want.descriptors;
        },
        20s, 1s);
    return now;
  };
  std::this_thread::sleep_for(3s);
  const Resources host_kept = resources_of(host_agent_->program());
  const Resources viewer_kept = resources_of(viewer_agent_->program());
  const auto host_held = holdings(host_agent_->program());
  const auto viewer_held = holdings(viewer_agent_->program());

  ASSERT_TRUE(connect_again(host, viewer));
  ASSERT_TRUE(accept_on_host(host));
  ASSERT_GE(carried_directly("second"), 0);
  disconnect_on_viewer("second");
  if (HasFatalFailure()) return;
  const Resources host_after = settle(host_agent_->program(), host_kept);
  const Resources viewer_after = settle(viewer_agent_->program(), viewer_kept);
  const std::string host_left = difference(host_held, holdings(host_agent_->program()));
  const std::string viewer_left = difference(viewer_held, holdings(viewer_agent_->program()));
  EXPECT_LE(host_after.threads, host_kept.threads) << host_left;
  EXPECT_LE(viewer_after.threads, viewer_kept.threads) << viewer_left;
  EXPECT_LE(host_after.descriptors, host_kept.descriptors) << host_left;
  EXPECT_LE(viewer_after.descriptors, viewer_kept.descriptors) << viewer_left;
}

}  // namespace
}  // namespace kavlud::e2e
