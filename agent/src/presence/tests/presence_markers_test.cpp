#include "presence/presence_markers.hpp"

#include "common/tests/temp_dir.hpp"
#include "platform/tests/fake_environment.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace kavlud::presence {
namespace {

using kavlud::testing::FakeEnvironment;
using kavlud::testing::read_file;
using kavlud::testing::TempDir;
using kavlud::testing::write_file;
namespace fs = std::filesystem;

TEST(PresenceMarkerNames, CarryTheNameBeforeTheUserId) {
  EXPECT_EQ(marker_path("/run/user/1000", MarkerKind::gui, 1000), "/run/user/1000/kavlud-gui.pid-1000.pid");
  EXPECT_EQ(marker_path("/d", MarkerKind::host_worker, 0), "/d/kavlud-host-worker.pid-0.pid");
}

TEST(PresenceMarkerKind, FollowsTheHostSessionVariable) {
  const struct {
    FakeEnvironment env;
    bool host_worker;
  } cases[] = {
      {{}, false},
      {{{"KAVLUD_HOST_SESSION", ""}}, false},
      {{{"KAVLUD_HOST_SESSION", " \t\u00a0"}}, false},
      {{{"KAVLUD_HOST_SESSION", std::string("\xff", 1)}}, false},
      {{{"KAVLUD_HOST_SESSION", "0"}}, true},
      {{{"KAVLUD_HOST_SESSION", "false"}}, true},
      {{{"KAVLUD_HOST_SESSION", " 1 "}}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(host_session_env_present(cases[i].env), cases[i].host_worker) << "case " << i;
  }
}

TEST(PresenceMarkerContent, ParsesOnlyPlainProcessIds) {
  const struct {
    std::string text;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"4242", 4242},        {"4242\n", 4242},          {"+4242", 4242},        {" \t42 ", 42},
      {"0", 0},              {"4294967295", 4294967295u}, {"4294967296", {}},     {"", {}},
      {"  ", {}},            {"abc", {}},               {"-1", {}},             {"++1", {}},
      {"12 34", {}},         {"0x10", {}},              {"\xff" "1", {}},       {"+", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_marker_pid(c.text), c.pid) << "'" << c.text << "'";
}

class PresenceMarkersTest : public ::testing::Test {
 protected:
  fs::path gui_marker() const { return marker_path(dir_.path(), MarkerKind::gui, current_uid()); }
  fs::path worker_marker() const { return marker_path(dir_.path(), MarkerKind::host_worker, current_uid()); }
  PresenceMarkers markers(std::uint32_t pid = 4242) const { return PresenceMarkers(dir_.path(), env_, pid); }

  // The id of a process that has ended and been reaped.
  static pid_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
  }

  TempDir dir_;  // mkdtemp makes it 0700
  FakeEnvironment env_{};
};

TEST_F(PresenceMarkersTest, PublishingWritesExactlyTheIdOverLongerContent) {
  write_file(gui_marker(), "123456789\n");
  ::chmod(gui_marker().c_str(), 0600);
  ASSERT_TRUE(markers().publish());
  ASSERT_TRUE(markers().publish());
  EXPECT_EQ(read_file(gui_marker()), "4242");
  EXPECT_EQ(fs::status(gui_marker()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(worker_marker()));

  env_.set("KAVLUD_HOST_SESSION", "0");
  ASSERT_TRUE(markers(7).publish());
  EXPECT_EQ(read_file(worker_marker()), "7");
}

TEST_F(PresenceMarkersTest, PublishingRefusesWhatIsNotARegularFileOfThisUser) {
  const fs::path target = dir_.path() / "target";
  fs::create_symlink(target, gui_marker());
  auto linked = markers().publish();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Could not publish process presence at " + gui_marker().string() +
                                ": Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(fs::exists(target));
  fs::remove(gui_marker());

  fs::create_directory(gui_marker());
  EXPECT_FALSE(markers().publish());
  fs::remove(gui_marker());

  // A FIFO without a reader: the open fails at once instead of waiting.
  ASSERT_EQ(::mkfifo(gui_marker().c_str(), 0600), 0);
  EXPECT_FALSE(markers().publish());
  fs::remove(gui_marker());

  if (::geteuid() != 0) return;  // giving a file away needs root
  write_file(gui_marker(), "99");
  ASSERT_EQ(::chown(gui_marker().c_str(), current_uid() + 1, 0), 0);
  auto foreign = markers().publish();
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().find("presence marker has an unexpected type or owner"), std::string::npos);
  EXPECT_EQ(read_file(gui_marker()), "99");
}

TEST_F(PresenceMarkersTest, NothingIsPublishedInAFolderOthersMayEnter) {
  ::chmod(dir_.path().c_str(), 0755);
  auto result = markers().publish();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("is not a private folder of this user"), std::string::npos);
  EXPECT_FALSE(fs::exists(gui_marker()));
}

TEST_F(PresenceMarkersTest, RemovalDeletesOnlyThisProcesssMarker) {
  write_file(gui_marker(), "4243");
  markers().remove();
  EXPECT_EQ(read_file(gui_marker()), "4243");
  write_file(gui_marker(), "junk");
  markers().remove();
  EXPECT_EQ(read_file(gui_marker()), "junk");
  write_file(gui_marker(), "+4242\n");
  markers().remove();
  EXPECT_FALSE(fs::exists(gui_marker()));
}

TEST_F(PresenceMarkersTest, AliveTestDeletesStaleMarkersAndKeepsUnreadableOnes) {
  const struct {
    std::string content;
    bool alive;
    bool stays;
  } cases[] = {
      {std::to_string(::getpid()), true, true},
      {std::to_string(dead_pid()), false, false},
      {"0", false, false},
      {"3000000000", false, false},
      {"", false, true},
      {"abc", false, true},
      {"4294967296", false, true},
  };
  for (const auto& c : cases) {
    write_file(worker_marker(), c.content);
    EXPECT_EQ(markers().alive(MarkerKind::host_worker), c.alive) << "'" << c.content << "'";
    EXPECT_EQ(fs::exists(worker_marker()), c.stays) << "'" << c.content << "'";
  }
  fs::remove(worker_marker());
  EXPECT_FALSE(markers().alive(MarkerKind::host_worker));
}

TEST_F(PresenceMarkersTest, AliveTestNeitherFollowsLinksNorWaitsOnFifos) {
  const fs::path target = dir_.path() / "elsewhere";
  write_file(target, std::to_string(::getpid()));
  fs::create_symlink(target, worker_marker());
  EXPECT_FALSE(markers().alive(MarkerKind::host_worker));
  EXPECT_TRUE(fs::is_symlink(worker_marker()));
  EXPECT_EQ(read_file(target), std::to_string(::getpid()));
  fs::remove(worker_marker());

  ASSERT_EQ(::mkfifo(worker_marker().c_str(), 0600), 0);
  EXPECT_FALSE(markers().alive(MarkerKind::host_worker));
  EXPECT_TRUE(fs::exists(worker_marker()));
}

TEST_F(PresenceMarkersTest, OtherPeoplesMarkersAreNotBelieved) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  write_file(worker_marker(), std::to_string(::getpid()));
  ASSERT_EQ(::chown(worker_marker().c_str(), current_uid() + 1, 0), 0);
  EXPECT_FALSE(markers().alive(MarkerKind::host_worker));
  ASSERT_EQ(::chown(worker_marker().c_str(), current_uid(), 0), 0);
  EXPECT_TRUE(markers().alive(MarkerKind::host_worker));
  ::chmod(dir_.path().c_str(), 0777);
  EXPECT_FALSE(markers().alive(MarkerKind::host_worker));
}

TEST(PrivateRuntimeDir, MustBeAPrivateFolderOfThisUser) {
  TempDir dir;
  EXPECT_EQ(private_runtime_dir(FakeEnvironment{{"XDG_RUNTIME_DIR", dir.path().string()}}), dir.path());
  ::chmod(dir.path().c_str(), 0711);
  EXPECT_FALSE(private_runtime_dir(FakeEnvironment{{"XDG_RUNTIME_DIR", dir.path().string()}}));
  EXPECT_FALSE(private_runtime_dir(FakeEnvironment{{"XDG_RUNTIME_DIR", (dir.path() / "missing").string()}}));
}

}  // namespace
}  // namespace kavlud::presence
