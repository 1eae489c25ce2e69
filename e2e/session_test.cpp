// Two agents as two users run them: each on its own display, with its own
// session bus and configuration folder, both registered with one local test
// service over TLS. The tests read the windows as a user reads them (the
// words on the screen) and drive them with real key and pointer events
// (XTest); screenshots of every step are kept under the build folder
// (test-artefacts/e2e/<test>/).

#include "cursor_step.hpp"
#include "ends.hpp"
#include "session_fixture.hpp"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace kavlud::e2e {
namespace {

namespace fs = std::filesystem;

// Step 1: both agents start from the run command and show their ID and
// one-time password.
TEST_F(EndToEnd, BothAgentsStartAndShowTheirIdAndOneTimePassword) {
  const Shown host = start_agent(*host_, host_agent_);
  const Shown viewer = start_agent(*viewer_, viewer_agent_);
  EXPECT_EQ(host.id.size(), 9U);
  EXPECT_EQ(viewer.id.size(), 9U);
  EXPECT_NE(host.id, viewer.id) << "two devices, two registrations";
  EXPECT_EQ(host.password.size(), 6U);
  EXPECT_EQ(viewer.password.size(), 6U);
}

// Step 2: the viewer connects by the host's ID, the host's window asks and
// its user accepts; both windows show the same security code.
TEST_F(EndToEnd, TheViewerConnectsTheHostAcceptsAndBothShowTheSameCode) {
  const Shown host = start_agent(*host_, host_agent_);
  const Shown viewer = start_agent(*viewer_, viewer_agent_);
  ASSERT_EQ(host.id.size(), 9U);
  ASSERT_EQ(viewer.id.size(), 9U);
  if (!type_id_and_connect(host, viewer)) return;
  // Both codes show for a few seconds from the accept on: both desks are
  // watched from the click on.
  std::unique_ptr<ScreenWatch> host_watch, viewer_watch;
  const bool accepted = accept_on_host(host, [&] {
    host_watch = watch_code(*host_, host.window);
    viewer_watch = watch_code(*viewer_, viewer.window);
  });
  ASSERT_TRUE(accepted) << "the host did not take the request";
  const std::string host_code = host_watch ? host_watch->found() : "";
  const std::string viewer_code = viewer_watch ? viewer_watch->found() : "";
  host_->snapshot("after-code");
  viewer_->snapshot("after-code");
  ASSERT_EQ(host_code.size(), 4U) << "no security code on the host: " << describe(host_->read(host.window));
  ASSERT_EQ(viewer_code.size(), 4U) << "no security code on the viewer: " << describe(viewer_->read(viewer.window));
  EXPECT_EQ(host_code, viewer_code);
}


// ---- Files, tooltips and the relay, for steps 6, 7 and 9 ----

// Bytes that differ from file to file, the same on every run.
std::string fixture_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A user's file and small folder in `home`: <name>blob.bin (no "fi" in
// the name: tesseract reads its ligature as "f") and
// <name>folder/ with two files and a folder inside.
void write_user_files(const fs::path& home, const std::string& name, unsigned seed) {
  write_bytes(home / (name + "blob.bin"), fixture_bytes(300 * 1024 + 7, seed));
  write_bytes(home / (name + "folder") / "notes.txt", "notes of " + name + "\n");
  write_bytes(home / (name + "folder") / "data.bin", fixture_bytes(64 * 1024, seed + 1));
  write_bytes(home / (name + "folder") / "inner" / "deep.bin", fixture_bytes(5000, seed + 2));
}

// "<sha256>  <path>" of every file of `entry` (a file or a folder) under
// `home`, sorted: equal for two homes when the copy arrived whole.
std::string checksums(const fs::path& home, const std::string& entry) {
  const std::string command = "cd '" + home.string() + "' && find '" + entry +
                              "' -type f -print0 2>/dev/null | sort -z | xargs -0 -r sha256sum";
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

// Hovers the pointer over each point in turn until a tooltip reading
// `phrase` shows near it; that point.
std::optional<std::pair<int, int>> hover_for_tooltip(Desk& desk, const std::vector<std::pair<int, int>>& points,
                                                     std::string_view phrase) {
  for (const auto& [x, y] : points) {
    desk.move(x, y);
    std::this_thread::sleep_for(900ms);
    const Rect near_pointer{std::max(0, x - 240), std::max(0, y - 40), 520, 120};
    if (find_phrase(desk.read(near_pointer), phrase)) return std::make_pair(x, y);
  }
  return std::nullopt;
}

// Whether two looks at a list read the same words in the same places.
bool same_words(const std::vector<Word>& a, const std::vector<Word>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].text != b[i].text || std::abs(a[i].box.x - b[i].box.x) > 3 || std::abs(a[i].box.y - b[i].box.y) > 3)
      return false;
  }
  return true;
}

// Whether the file-pane row of `name` (a word on `shot`) carries the
// selection's tint: the row's band right of the name, where only the
// row's background shows.
bool row_selected(const Image& shot, const Word& name) {
  constexpr Rgb kSelectedRow{0xf5, 0xe0, 0xd9};  // .ft-row.is-selected
  int tinted = 0;
  for (int x = name.box.x + name.box.width + 4; x < name.box.x + name.box.width + 40 && x < shot.width; x += 4)
    if (near(shot.at(x, name.box.centre_y()), kSelectedRow, 10)) ++tinted;
  return tinted >= 4;
}

TEST_F(EndToEnd, ARunningSessionAsUsersUseIt) {
  // The host's screen: the test client under the agent's window.
  const fs::path events = artefacts_ / "host-client-events.jsonl";
  Program client({KAVLUD_E2E_TEST_CLIENT, events.string()}, {{"DISPLAY", host_->display_name()}},
                 artefacts_ / "host-client.log");
  ASSERT_TRUE(wait_until([&] { return latest_phase(client_events(events)) >= 0; }, 10s)) << client.log_text();

  // Each user's home holds a file and a small folder to copy across.
  const fs::path host_home = artefacts_ / "host-home";
  const fs::path viewer_home = artefacts_ / "viewer-home";
  write_user_files(host_home, "host", 1);
  write_user_files(viewer_home, "viewer", 2);
  const Shown host = start_agent(*host_, host_agent_, {{"HOME", host_home.string()}});
  const Shown viewer = start_agent(*viewer_, viewer_agent_, {{"HOME", viewer_home.string()}});
  ASSERT_EQ(host.id.size(), 9U);
  ASSERT_EQ(viewer.id.size(), 9U);
  // Idle means both event channels are up: the channel's own connection to
  // the service, kept for as long as the program runs, is part of the idle
  // count, however late after the ID on screen it opens.
  ASSERT_TRUE(wait_until([&] { return service_.event_channel_askers() >= 2; }, 30s))
      << "the agents did not both open their event channels; the service received:\n"
      << service_.request_lines();
  const Resources host_idle = resources_of(host_agent_->program());
  const Resources viewer_idle = resources_of(viewer_agent_->program());
  const Footprint host_idle_footprint = footprint_of(process_in_group(host_agent_->program().pid(), KAVLUD_E2E_AGENT));
  const Footprint viewer_idle_footprint =
      footprint_of(process_in_group(viewer_agent_->program().pid(), KAVLUD_E2E_AGENT));
  ASSERT_TRUE(connect_and_accept(host, viewer)) << "no running session: the host did not take the request";

  // The viewer's main window, pinned over the remote view while the code
  // shows, makes way for the picture: it is minimised once the code has
  // been up a while.
  const bool main_gone = wait_until(
      [&] {
        const auto main = viewer_->window_titled(kMainWindowTitle);
        return main && !main->visible;
      },
      40s, 500ms);
  viewer_->snapshot("main-window-minimised");
  EXPECT_TRUE(main_gone) << "the viewer's main window still shows over the remote view";

  // 3. The viewer shows the host's screen, and a change on the host shows.
  Image shown;
  int phase = -1;
  const bool picture = pattern_shows(*viewer_, events, shown, phase);
  viewer_->snapshot("remote-view");
  host_->snapshot("in-session");
  ASSERT_TRUE(picture) << "the viewer never showed the host's pattern: " << why_no_picture(*viewer_, shown);
  const int first = phase;
  const bool changed = wait_until(
      [&] {
        return tiles_seen(viewer_->screenshot(), first + 2) >= kColumns * kRows * 3 / 4;
      },
      20s, 300ms);
  ASSERT_TRUE(changed) << "the host's change (phase " << first + 2 << ") never reached the viewer: "
                       << why_no_picture(*viewer_, viewer_->screenshot());

  // 4. A click at a known point and typed text, with a Ctrl shortcut, reach
  // the host's test client at the mapped point, and nothing stays held.
  // The tile is one the host's own main window (where the window manager
  // shows it, with its frame) leaves uncovered.
  click_and_type_reach_the_host(*host_, *viewer_, events);
  if (HasFatalFailure()) return;

  // 5. Clipboard text both ways: the Ctrl+C above copied on the host; text
  // copied on the viewer arrives on the host.
  Program copier({KAVLUD_E2E_TEST_CLIENT, "--copy", "viewer clipboard"}, {{"DISPLAY", viewer_->display_name()}},
                 artefacts_ / "viewer-copy.log");
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& e : client_events(events))
          if (e.value("type", "") == "clipboard" && e.value("text", "") == "viewer clipboard") return true;
        return false;
      },
      15s))
      << "the viewer's clipboard never reached the host";
  copier.stop();

  // 5b. The host's pointer shape follows on the viewer: the text cursor over
  // a text field of the host's screen, the one from before away from it.
  host_cursor_shows_on_the_viewer(*host_, *viewer_, events, artefacts_);
  if (HasFatalFailure()) return;


  // 6. A file and a small folder each way through the file-transfer window
  // (the remote view's icon left of "Disconnect", found by its tooltip);
  // each arrives with the checksums it left with.
  const auto disconnect = viewer_->wait_for_word("Disconnect", 10s);
  ASSERT_TRUE(disconnect) << "no Disconnect in the remote view: " << describe(viewer_->read());
  std::vector<std::pair<int, int>> toolbar;
  for (int dx = 16; dx <= 150; dx += 12) toolbar.emplace_back(disconnect->box.x - dx, disconnect->box.centre_y());
  // The tooltip's first word: tesseract reads "File" steadily and its small
  // "transfer" less so, and no other tooltip of the toolbar starts with it.
  std::optional<std::pair<int, int>> files_button;
  for (int pass = 0; pass < 2 && !files_button; ++pass) files_button = hover_for_tooltip(*viewer_, toolbar, "File");
  EXPECT_TRUE(files_button) << "no File transfer tooltip read left of Disconnect";
  if (files_button) {
    viewer_->click(files_button->first, files_button->second);
    std::optional<Word> remote_pane, local_pane, queue;
    ASSERT_TRUE(wait_until(
        [&] {
          const auto words = viewer_->read();
          remote_pane = find_phrase(words, "Remote computer");
          local_pane = find_phrase(words, "This computer");
          queue = find_phrase(words, "Transfer queue");
          return remote_pane && local_pane && queue;
        },
        20s, 500ms))
        << "the file-transfer window did not open: " << describe(viewer_->read());
    viewer_->snapshot("file-transfer");
    // The window alone: around it the host's picture keeps changing.
    const auto files_window = viewer_->window_titled("File transfer");
    const std::optional<Rect> files_area =
        files_window && files_window->visible ? std::optional<Rect>(files_window->area) : std::nullopt;
    // The arrows between the panes, found by their tooltips once.
    std::map<std::string, std::pair<int, int>> arrows;
    // Selects `entry` in its pane, then clicks the arrow whose tooltip is
    // `arrow`; done once `home` holds the copy with `source`'s checksums.
    // Where `entry` is listed in its pane, and whether its row shows as
    // selected, from one screenshot. A pane's list lies between the pane
    // titles and the queue, left of the local pane's title for the remote
    // pane, from it on for the local one.
    struct Look {
      std::vector<Word> words;
      std::optional<Word> row;
      bool selected = false;
    };
    const auto look_at = [&](const std::string& entry, bool remote) {
      Look look;
      const Image shot = viewer_->screenshot();
      for (const Word& w : read_words(shot, files_area.value_or(Rect{0, 0, shot.width, shot.height}),
                                      viewer_->dir() / ".ocr-files")) {
        const bool side = remote ? w.box.x < local_pane->box.x - 8 : w.box.x >= local_pane->box.x - 8;
        if (side && w.box.y > local_pane->box.y + 8 && w.box.y < queue->box.y) look.words.push_back(w);
      }
      for (const Word& w : look.words) {
        if (w.text != entry) continue;
        look.row = w;
        look.selected = row_selected(shot, w);
      }
      return look;
    };
    // Selects `entry` in its pane, then clicks the arrow whose tooltip is
    // `arrow`; done once `home` holds the copy with `source`'s checksums.
    // A copy that lands refreshes the pane it lands in, and the rows move
    // as its entries sort in: the row is clicked once two looks at the pane
    // agree, and again when it moved before its mark showed. A row that
    // stayed in place must show as selected after the click.
    const auto copy_across = [&](const std::string& entry, bool from_remote, const std::string& arrow,
                                 const fs::path& source, const fs::path& home) {
      // A click on the queue's title (it does nothing there) puts the
      // pointer off the panes and takes down a tooltip left over the rows.
      viewer_->click(queue->box.x + 4, queue->box.centre_y());
      std::this_thread::sleep_for(300ms);
      Look look;
      for (int attempt = 0; attempt < 6 && !look.selected; ++attempt) {
        std::optional<Word> row;
        wait_until(
            [&] {
              const Look earlier = look_at(entry, from_remote);
              std::this_thread::sleep_for(400ms);
              look = look_at(entry, from_remote);
              if (!same_words(earlier.words, look.words)) return false;
              row = look.row;
              return row.has_value();
            },
            15s, 200ms);
        if (!row) return ::testing::AssertionFailure() << entry << " is not listed: " << describe(look.words);
        viewer_->click(row->box.centre_x(), row->box.centre_y());
        bool moved = false;
        wait_until(
            [&] {
              look = look_at(entry, from_remote);
              moved = look.row && std::abs(look.row->box.y - row->box.y) > 3;
              return look.selected || moved;
            },
            3s, 200ms);
        if (!look.selected && !moved) {
          viewer_->snapshot("not-selected-" + entry);
          return ::testing::AssertionFailure() << entry << " does not show as selected after a click on its row: "
                                               << describe(look.words);
        }
      }
      if (!look.selected) {
        viewer_->snapshot("not-selected-" + entry);
        return ::testing::AssertionFailure() << entry << "'s row kept moving away from the click: "
                                             << describe(look.words);
      }
      // The arrow is clicked right after the tooltip named it (the click
      // takes the tooltip down) and later at the same place.
      std::vector<std::pair<int, int>> column;
      for (int dy = 40; dy <= 420; dy += 16) column.emplace_back(local_pane->box.x - 36, local_pane->box.y + dy);
      for (int pass = 0; pass < 2 && !arrows.contains(arrow); ++pass)
        if (const auto found = hover_for_tooltip(*viewer_, column, arrow)) arrows[arrow] = *found;
      if (!arrows.contains(arrow)) {
        return ::testing::AssertionFailure() << "no \"" << arrow << "\" arrow between the panes";
      }
      viewer_->click(arrows[arrow].first, arrows[arrow].second);
      const std::string want = checksums(source, entry);
      const bool arrived = wait_until([&] { return !want.empty() && checksums(home, entry) == want; }, 30s, 500ms);
      if (!arrived) {
        viewer_->snapshot("not-arrived-" + entry);
        return ::testing::AssertionFailure() << entry << " did not arrive whole; want\n" << want << "have\n"
                                             << checksums(home, entry);
      }
      return ::testing::AssertionSuccess();
    };
    EXPECT_TRUE(copy_across("hostblob.bin", true, "Copy to this computer", host_home, viewer_home))
        << "a file copied from the host";
    EXPECT_TRUE(copy_across("hostfolder", true, "Copy to this computer", host_home, viewer_home))
        << "a folder copied from the host";
    EXPECT_TRUE(copy_across("viewerblob.bin", false, "Copy to remote computer", viewer_home, host_home))
        << "a file copied to the host";
    EXPECT_TRUE(copy_across("viewerfolder", false, "Copy to remote computer", viewer_home, host_home))
        << "a folder copied to the host";
    viewer_->snapshot("files-copied");
    // Done with the files, the user closes their window: left open, it hides
    // most of the remote view and the picture steps below look past it.
    if (const auto shown_files = viewer_->window_titled("File transfer"); shown_files && shown_files->visible) {
      viewer_->click(shown_files->area.x + 40, shown_files->area.y + 12);
      viewer_->tap("F4", {"Alt_L"});
      EXPECT_TRUE(wait_until(
          [&] {
            const auto still = viewer_->window_titled("File transfer");
            return !still || !still->visible;
          },
          10s, 250ms))
          << "the file-transfer window did not close on Alt+F4";
    }
  }

  // 7. The service drops the relay pair mid-session: the session recovers
  // and the picture goes on. (A session carried by the LAN candidate is
  // lan_session_test.cpp's.)
  const auto modes = service_.get("/__test/sessions");
  EXPECT_TRUE(modes.is_array() && std::any_of(modes.begin(), modes.end(), [](const auto& session) {
                return session.value("status", "") == "active" && session.value("connection_mode", nlohmann::json()) == "relay";
              }))
      << "the service holds no active session over the relay: " << modes.dump();
  const int before_drop = latest_phase(client_events(events));
  ASSERT_TRUE(service_.post("/__test/relay/drop"));
  const bool recovered = picture_goes_on(*viewer_, events, before_drop, 45s);
  viewer_->snapshot("after-relay-drop");
  ASSERT_TRUE(recovered) << "the picture did not go on after the service dropped the relay pair";

  // 8. The ends leave nothing behind. The viewer ends this session; a
  // second one is ended by the host's user; a third is running when the
  // viewer's user quits the agent from its tray. Each time both windows
  // return to idle, the service holds no open session, and every agent that
  // goes on holds the threads and descriptors it held before.
  //
  // The viewer's tray: a panel's notification area in the bottom right
  // corner of its screen (a bare Xvfb has none), where the agent's icon
  // docks.
  constexpr int kTrayIcon = 32;
  const int tray_x = kScreenWidth - 4 * kTrayIcon, tray_y = kScreenHeight - kTrayIcon;
  Program tray({KAVLUD_E2E_TRAY_HOST, std::to_string(tray_x), std::to_string(tray_y), std::to_string(kTrayIcon)},
               {{"DISPLAY", viewer_->display_name()}}, artefacts_ / "viewer-tray.log");
  const pid_t host_pid = process_in_group(host_agent_->program().pid(), KAVLUD_E2E_AGENT);
  const pid_t viewer_pid = process_in_group(viewer_agent_->program().pid(), KAVLUD_E2E_AGENT);
  ASSERT_GT(host_pid, 0);
  ASSERT_GT(viewer_pid, 0);
  // Where the window manager shows a main window now, or where it first did.
  const auto main_window = [](Desk& desk, const Rect& at_start) {
    const auto placed = desk.window_titled(kMainWindowTitle);
    return placed && placed->visible ? placed->area : at_start;
  };
  // No session of the service is still open.
  const auto service_clear = [&] {
    const auto sessions = service_.get("/__test/sessions");
    if (!sessions.is_array()) return false;
    static const std::set<std::string> ended = {"ended", "failed", "rejected", "cancelled", "superseded"};
    return std::all_of(sessions.begin(), sessions.end(),
                       [](const auto& session) { return ended.contains(session.value("status", "")); });
  };
  // Both sides idle after `how`: the host's window shows its ID and no
  // session, the viewer's remote view is gone and its main window is back,
  // and the service holds no open session. With `viewer_gone` the viewer's
  // agent has quit and only the host and the service are looked at.
  const auto back_to_idle = [&](const std::string& how, bool viewer_gone) {
    bool host_idle_shown = false, viewer_idle_shown = viewer_gone, clear = false;
    wait_until(
        [&] {
          const auto host_words = host_->read(main_window(*host_, host.window));
          host_idle_shown = find_phrase(host_words, "Your ID") && !find_phrase(host_words, "Active session") &&
                            !find_phrase(host_words, "End session");
          if (!viewer_gone) {
            const auto main = viewer_->window_titled(kMainWindowTitle);
            viewer_idle_shown = main && main->visible && !find_word(viewer_->read(), "Disconnect") &&
                                find_phrase(viewer_->read(main->area), "Remote ID");
          }
          clear = service_clear();
          return host_idle_shown && viewer_idle_shown && clear;
        },
        30s, 500ms);
    host_->snapshot(how);
    if (!viewer_gone) viewer_->snapshot(how);
    EXPECT_TRUE(host_idle_shown) << how << ": the host's window does not show it idle: "
                                 << describe(host_->read(main_window(*host_, host.window)));
    EXPECT_TRUE(viewer_idle_shown) << how << ": the viewer does not show it idle: " << describe(viewer_->read());
    EXPECT_TRUE(clear) << how << ": the service holds an open session: " << service_.get("/__test/sessions").dump();
  };
  // What `pid` holds beyond `want`, leaving out the kinds in `kept`, once
  // its ends have run (they go on a moment after the windows show idle, and
  // a pool grown for the session shrinks back a few seconds after its last
  // job): empty when nothing. When something is left, the details go to
  // <side>-footprint-<step>.txt.
  const auto left_over = [&](pid_t pid, const Footprint& want, const std::set<std::string>& kept,
                             const std::string& side_and_step) {
    std::string left;
    wait_until(
        [&] { return (left = footprint_left_over(want, footprint_without(footprint_of(pid), kept))).empty(); }, 25s,
        500ms);
    if (!left.empty()) save_footprint_details(pid, artefacts_ / (side_and_step + ".txt"));
    return left;
  };
  // A new session from the viewer's main window, accepted on the host and
  // showing the host's picture.
  const auto start_session = [&](const std::string& which) -> ::testing::AssertionResult {
    const Rect area = main_window(*viewer_, viewer.window);
    if (!connect_again(host, Shown{area, viewer.id, viewer.password}))
      return ::testing::AssertionFailure() << which << ": the viewer could not ask for the host";
    if (!accept_on_host(host)) return ::testing::AssertionFailure() << which << ": the host did not take the request";
    if (!picture_goes_on(*viewer_, events, latest_phase(client_events(events)) - 2, 60s)) {
      return ::testing::AssertionFailure() << which << ": the viewer shows no picture of the host: "
                                           << why_no_picture(*viewer_, viewer_->screenshot());
    }
    viewer_->snapshot(which + "-running");
    return ::testing::AssertionSuccess();
  };

  // The first session: the viewer's Disconnect in its remote view.
  const auto disconnect_now = viewer_->wait_for_word("Disconnect", 10s);
  ASSERT_TRUE(disconnect_now) << "no Disconnect in the remote view: " << describe(viewer_->read());
  viewer_->click(disconnect_now->box.centre_x(), disconnect_now->box.centre_y());
  back_to_idle("ended-by-viewer", false);
  // The first session leaves what the program keeps, by design, for the
  // sessions after it, and nothing else: on the viewer the remote-view
  // window, which the end hides but does not close, with its page's web
  // process (the thread receiving from it, their sockets, the process's
  // pidfd, an eventfd and the shared memory of its pictures; how many
  // sockets WebKit keeps to it varies from run to run), the files under
  // /proc and /sys/fs/cgroup that WebKit's memory monitor opens once, some
  // time after the first web view (before or after the idle count, as it
  // happens), and the native view's preparation thread, which runs for the
  // rest of the process once started; on the host the X connections of the cursor poll and of the
  // input injection, both opened on first use and kept, and the same memory
  // monitor's files, as its main window is a web view too. What the first
  // session leaves is idle from then on: the second and third sessions add
  // nothing to it.
  // The memory monitor's files, which it may open at any time after the first web view.
  const std::set<std::string> memory_monitor = {"/proc/*", "/sys/fs/cgroup/*"};
  std::set<std::string> viewer_kept = {"ReceiveQueue",
                                       "kavlud-gtk-vide",
                                       "/memfd:WebKitSharedMemory (deleted)",
                                       "anon_inode:[eventfd]",
                                       "anon_inode:[pidfd]",
                                       "socket:unix to WebKitWebProces"};
  viewer_kept.insert(memory_monitor.begin(), memory_monitor.end());
  std::set<std::string> host_kept = {"socket:unix to Xvfb"};
  host_kept.insert(memory_monitor.begin(), memory_monitor.end());
  EXPECT_EQ(left_over(host_pid, footprint_without(host_idle_footprint, host_kept), host_kept, "host-footprint-first"),
            "")
      << "the host holds after the first session (idle: " << host_idle.threads << " threads, "
      << host_idle.descriptors << " descriptors)";
  EXPECT_EQ(left_over(viewer_pid, footprint_without(viewer_idle_footprint, viewer_kept), viewer_kept,
                      "viewer-footprint-first"),
            "")
      << "the viewer holds after the first session (idle: " << viewer_idle.threads << " threads, "
      << viewer_idle.descriptors << " descriptors)";
  const Footprint host_warm = footprint_of(host_pid);
  const Footprint viewer_warm = footprint_of(viewer_pid);

  // The second: the host's user ends it in the host's window.
  ASSERT_TRUE(start_session("second"));
  // The viewer is in control, so the host's pointer is the viewer's too:
  // a click the viewer's motion overtakes does nothing, and the user
  // clicks again.
  for (int click = 0; click < 3; ++click) {
    const Rect area = main_window(*host_, host.window);
    const auto words = host_->read(area);
    if (!find_phrase(words, "Active session")) break;
    const auto end_button = find_phrase(words, "End session");
    ASSERT_TRUE(end_button) << "no End session on the host: " << describe(words);
    host_->click(end_button->box.centre_x(), end_button->box.centre_y());
    wait_until([&] { return !find_phrase(host_->read(main_window(*host_, host.window)), "Active session"); }, 5s,
               500ms);
  }
  back_to_idle("ended-by-host", false);
  EXPECT_EQ(left_over(host_pid, host_warm, memory_monitor, "host-footprint-second"), "")
      << "the host holds after the session its user ended";
  EXPECT_EQ(left_over(viewer_pid, viewer_warm, memory_monitor, "viewer-footprint-second"), "")
      << "the viewer holds after the host ended the session";

  // The third: the viewer's user quits the agent from its tray while the
  // session runs. The icon docked when the tray came up.
  ASSERT_TRUE(wait_until([&] { return tray.log_text().find("docked 0") != std::string::npos; }, 20s))
      << "the viewer's tray icon never docked: " << tray.log_text();
  ASSERT_TRUE(start_session("third"));
  viewer_->click(tray_x + kTrayIcon / 2, tray_y + kTrayIcon / 2);
  const Rect menu_area{tray_x - 300, tray_y - 200, kScreenWidth - tray_x + 300, 200};
  const auto quit = viewer_->wait_for_word("Quit", 10s, menu_area);
  viewer_->snapshot("tray-menu");
  ASSERT_TRUE(quit) << "the tray icon's menu shows no Quit: " << describe(viewer_->read(menu_area));
  viewer_->click(quit->box.centre_x(), quit->box.centre_y());
  const auto status = viewer_agent_->program().wait(15s);
  EXPECT_EQ(status, std::optional<int>(0)) << "the viewer's agent did not quit cleanly:\n"
                                           << viewer_agent_->program().log_text();
  back_to_idle("viewer-quit", true);
  EXPECT_EQ(left_over(host_pid, host_warm, memory_monitor, "host-footprint-third"), "")
      << "the host holds after the viewer quit mid-session";
}

// The header's last icon in the main window `window`: the drawn pixels
// nearest its right edge within the header band, with
// those of the same icon beside them (the band stops above the line under
// the header).
std::optional<Rect> settings_button(const Image& shot, const Rect& window) {
  const int top = window.y + 4, bottom = window.y + 38;
  const int right = window.x + window.width - 6;
  const Rgb header = shot.at(right, window.y + 6);
  const auto drawn = [&](int x, int y) { return !near(shot.at(x, y), header, 40); };
  int edge = -1;
  for (int x = right; x > right - 160 && edge < 0; --x)
    for (int y = top; y < bottom && edge < 0; ++y)
      if (drawn(x, y)) edge = x;
  if (edge < 0) return std::nullopt;
  // The icon is about 20 pixels wide; the language choice left of it
  // starts well clear of that.
  Rect icon{edge, bottom, 0, 0};
  int y1 = top;
  for (int x = edge; x > edge - 24; --x)
    for (int y = top; y < bottom; ++y)
      if (drawn(x, y)) {
        icon.x = std::min(icon.x, x);
        icon.y = std::min(icon.y, y);
        y1 = std::max(y1, y);
      }
  icon.width = edge - icon.x + 1;
  icon.height = y1 - icon.y + 1;
  return icon;
}

// Step 9: unattended access. The host's user sets a password in the
// settings; the viewer connects with it without anyone accepting on the host,
// while a wrong password is refused with its text.
TEST_F(EndToEnd, UnattendedAccessLetsTheViewerInWithThePasswordAndRefusesAWrongOne) {
  const fs::path events = artefacts_ / "host-client-events.jsonl";
  Program client({KAVLUD_E2E_TEST_CLIENT, events.string()}, {{"DISPLAY", host_->display_name()}},
                 artefacts_ / "host-client.log");
  ASSERT_TRUE(wait_until([&] { return latest_phase(client_events(events)) >= 0; }, 10s)) << client.log_text();
  const Shown host = start_agent(*host_, host_agent_);
  const Shown viewer = start_agent(*viewer_, viewer_agent_);
  ASSERT_EQ(host.id.size(), 9U);
  ASSERT_EQ(viewer.id.size(), 9U);

  // The settings button is the header's last icon, at the window's right
  // edge: the rightmost drawn pixels of the header band.
  const auto gear = settings_button(host_->screenshot(), host.window);
  ASSERT_TRUE(gear) << "no settings icon at the right of the header";
  const int gear_x = gear->centre_x(), row = gear->centre_y();
  host_->click(gear_x, row);
  const bool settings_open = host_->wait_for_word("Settings", 10s, host.window).has_value();
  host_->snapshot("settings");
  ASSERT_TRUE(settings_open) << "clicked the settings icon at " << gear_x << "," << row
                             << "; no Settings: " << describe(host_->read(host.window));
  // The password field shows once unattended access is ticked.
  const auto settings = host_->read(host.window);
  const auto unattended = find_phrase(settings, "Unattended access");
  ASSERT_TRUE(unattended) << describe(settings);
  host_->click(unattended->box.centre_x(), unattended->box.centre_y());
  std::optional<Word> password_field;
  ASSERT_TRUE(wait_until(
      [&] {
        // Its placeholder "At least 4 characters" (tesseract joins the
        // first two words now and then).
        password_field = find_word(host_->read(host.window), "characters");
        return password_field.has_value();
      },
      10s, 300ms))
      << "no password field after ticking unattended access: " << describe(host_->read(host.window));
  host_->click(password_field->box.centre_x(), password_field->box.centre_y());
  host_->type("secret4242");
  const auto save = host_->wait_for_word("Save", 10s, host.window);
  if (!save) host_->snapshot("no-save");
  ASSERT_TRUE(save) << "no Save button in the settings: " << describe(host_->read(host.window));
  host_->click(save->box.centre_x(), save->box.centre_y());
  ASSERT_TRUE(wait_until([&] { return !find_phrase(host_->read(host.window), "Unattended access password"); }, 10s))
      << "the settings did not close: " << describe(host_->read(host.window));
  host_->snapshot("unattended-set");

  // The viewer asks with a wrong password first, then the right one.
  ASSERT_TRUE(type_id_and_connect(host, viewer));
  const auto enter_password = [&](const std::string& password, const std::function<void()>& on_send = {}) {
    // The field is the box under the sheet's "Password" label (its pale
    // placeholder does not read): the first edge below the label.
    std::optional<std::pair<int, int>> field;
    wait_until(
        [&] {
          const auto words = viewer_->read(viewer.window);
          const auto label = std::find_if(words.rbegin(), words.rend(), [](const Word& w) { return w.text == "Password"; });
          if (label == words.rend()) return false;
          const Image shot = viewer_->screenshot();
          const int x = label->box.x + 12;
          const int from = label->box.y + label->box.height + 2;
          const Rgb sheet = shot.at(x, from);
          for (int y = from; y < from + 40; ++y) {
            if (!near(shot.at(x, y), sheet, 30)) {
              field = std::make_pair(x + 30, y + 16);
              return true;
            }
          }
          return false;
        },
        20s, 500ms);
    if (!field) return false;
    viewer_->click(field->first, field->second);
    viewer_->tap("a", {"Control_L"});
    viewer_->type(password);
    const auto next = find_word(viewer_->read(viewer.window), "Continue");
    if (!next) return false;
    if (on_send) on_send();
    viewer_->click(next->box.centre_x(), next->box.centre_y());
    std::this_thread::sleep_for(1s);
    viewer_->snapshot("password-sent");
    return true;
  };
  // The refusal shows as a notice under the connect row (the right half of
  // the window) until the next update of the device's view clears it, which
  // the agent's periodic device refresh sends every 10 s: the notice may be
  // up for a moment only. Its pink background is what the watch's focus
  // looks for.
  std::unique_ptr<ScreenWatch> refusal;
  ASSERT_TRUE(enter_password("wrongpass1", [&] {
    const Rect right{viewer.window.x + viewer.window.width / 2, viewer.window.y, viewer.window.width / 2,
                     viewer.window.height};
    const auto tinted = [right](const Image& shot) {
      constexpr Rgb kNoticeBackground{247, 238, 234};
      int count = 0;
      for (int y = right.y; y < std::min(right.y + right.height, shot.height); y += 2)
        for (int x = right.x; x < std::min(right.x + right.width, shot.width); x += 2)
          if (near(shot.at(x, y), kNoticeBackground, 4)) ++count;
      return count >= 400;  // of the box's ~3000 sampled pixels
    };
    refusal = std::make_unique<ScreenWatch>(
        *viewer_, right, 30s, "wrong-password",
        [](const std::vector<Word>& words) {
          return find_phrase(words, "password is incorrect") ? std::string("refused") : std::string();
        },
        ScreenWatch::Options{.focus = [right, tinted](const Image& shot) {
                               return tinted(shot) ? std::optional(right) : std::nullopt;
                             },
                             .every = 20ms});
  })) << "no password field on the viewer: " << describe(viewer_->read(viewer.window));
  EXPECT_EQ(refusal->found(), "refused")
      << "a wrong password was not refused with its text: " << describe(viewer_->read(viewer.window))
      << "\nthe service received:\n" << service_.request_lines();
  // The refused request is over: the user closes the password sheet if it
  // still shows and connects again, this time with the right password.
  if (const auto words = viewer_->read(viewer.window); find_phrase(words, "Accept the request")) {
    const auto title = find_word(words, "Password");
    std::optional<Word> close;
    for (const Word& w : words)
      if ((w.text == "x" || w.text == "X" || w.text == "×" || w.text == "✕") && title &&
          std::abs(w.box.centre_y() - title->box.centre_y()) <= 16)
        close = w;
    ASSERT_TRUE(close) << "no way to close the password sheet: " << describe(words);
    viewer_->click(close->box.centre_x(), close->box.centre_y());
    ASSERT_TRUE(wait_until([&] { return !find_phrase(viewer_->read(viewer.window), "Accept the request"); }, 10s, 500ms))
        << "the password sheet did not close: " << describe(viewer_->read(viewer.window));
  }
  ASSERT_TRUE(connect_again(host, viewer));
  ASSERT_TRUE(enter_password("secret4242")) << describe(viewer_->read(viewer.window));

  // In, with nobody accepting on the host: the service holds the session as
  // running, the host's window shows it (the prompt the request raised while
  // it waited goes away by itself) and the viewer's remote view opens.
  bool prompted = false;
  bool active = false, host_shows = false, viewer_shows = false;
  const bool running = wait_until(
      [&] {
        const auto host_words = host_->read(host.window);
        prompted = find_phrase(host_words, "Incoming connection").has_value();
        host_shows = find_phrase(host_words, "Active session").has_value();
        viewer_shows = find_word(viewer_->read(), "Disconnect").has_value();
        const auto sessions = service_.get("/__test/sessions");
        active = sessions.is_array() && std::any_of(sessions.begin(), sessions.end(), [](const auto& session) {
                   return session.value("status", "") == "active";
                 });
        return active && host_shows && viewer_shows && !prompted;
      },
      45s, 500ms);
  viewer_->snapshot("unattended-session");
  host_->snapshot("unattended-session");
  EXPECT_TRUE(running) << "after the right password: the service holds " << (active ? "an" : "no")
                       << " active session; the host " << (host_shows ? "shows" : "does not show")
                       << " it; the viewer's remote view " << (viewer_shows ? "opened" : "did not open") << "\n"
                       << service_.get("/__test/sessions").dump() << "\nthe service received:\n"
                       << service_.request_lines();
  EXPECT_FALSE(prompted) << "the host still asks although the viewer gave its password";
}

// A private bus (dbus-daemon) for one desk, started as a program; its
// address once it listens.
std::string start_bus(std::unique_ptr<Program>& bus, const fs::path& log) {
  bus = std::make_unique<Program>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address"},
      std::map<std::string, std::string>{}, log);
  std::string address;
  wait_until(
      [&] {
        std::istringstream lines(bus->log_text());
        for (std::string line; std::getline(lines, line);)
          if (line.starts_with("unix:")) address = line;
        return !address.empty();
      },
      10s, 100ms);
  return address;
}

// Step 10: the host stays awake while its session runs. Its desktop's
// screen saver and login1 (stand-ins on the host's own session and system
// buses) hold an inhibition from the session's start until the viewer ends
// it, and none before.
TEST_F(EndToEnd, TheHostStaysAwakeWhileItsSessionRuns) {
  std::unique_ptr<Program> session_bus, system_bus;
  const std::string session_address = start_bus(session_bus, artefacts_ / "host-session-bus.log");
  const std::string system_address = start_bus(system_bus, artefacts_ / "host-system-bus.log");
  ASSERT_FALSE(session_address.empty()) << session_bus->log_text();
  ASSERT_FALSE(system_address.empty()) << system_bus->log_text();
  const fs::path held_file = artefacts_ / "host-inhibitors.json";
  Program inhibitors({KAVLUD_E2E_INHIBIT_SERVICE, held_file.string()},
                     {{"DBUS_SESSION_BUS_ADDRESS", session_address}, {"DBUS_SYSTEM_BUS_ADDRESS", system_address}},
                     artefacts_ / "host-inhibitors.log");
  ASSERT_TRUE(wait_until([&] { return inhibitors.log_text().find("ready") != std::string::npos; }, 10s))
      << inhibitors.log_text();
  const auto held = [&] {
    std::ifstream in(held_file);
    nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
    return state.is_object() ? state : nlohmann::json::object();
  };

  const Shown host = start_agent(*host_, host_agent_,
                                 {{"DBUS_SESSION_BUS_ADDRESS", session_address}, {"DBUS_SYSTEM_BUS_ADDRESS", system_address}});
  const Shown viewer = start_agent(*viewer_, viewer_agent_);
  ASSERT_EQ(host.id.size(), 9U);
  ASSERT_EQ(viewer.id.size(), 9U);
  EXPECT_EQ(held().value("screen_saver_inhibits", -1), 0) << "the idle host keeps its screen on: " << held().dump();
  EXPECT_EQ(held().value("login1_inhibits", -1), 0) << "the idle host keeps the machine awake: " << held().dump();
  ASSERT_TRUE(connect_and_accept(host, viewer));

  const bool awake = wait_until(
      [&] {
        const nlohmann::json now = held();
        return now.value("login1_locks_held", 0) == 1 && now.value("screen_saver_inhibits", 0) == 1;
      },
      60s, 250ms);
  host_->snapshot("kept-awake");
  ASSERT_TRUE(awake) << "the running session holds no inhibition: " << held().dump() << "\nthe host's output:\n"
                     << host_agent_->program().log_text();

  // The viewer ends it (once its main window has made way for the picture).
  wait_until(
      [&] {
        const auto main = viewer_->window_titled(kMainWindowTitle);
        return main && !main->visible;
      },
      40s, 500ms);
  const auto disconnect = viewer_->wait_for_word("Disconnect", 20s);
  ASSERT_TRUE(disconnect) << "no Disconnect in the remote view: " << describe(viewer_->read());
  viewer_->click(disconnect->box.centre_x(), disconnect->box.centre_y());
  const bool released = wait_until(
      [&] {
        const nlohmann::json now = held();
        return now.value("login1_locks_held", 1) == 0 && now.value("screen_saver_uninhibits", 0) == 1;
      },
      30s, 250ms);
  host_->snapshot("allowed-to-sleep");
  EXPECT_TRUE(released) << "the ended session's inhibition is still held: " << held().dump();
  EXPECT_EQ(held().value("login1_inhibits", -1), 1);
}

}  // namespace
}  // namespace kavlud::e2e
