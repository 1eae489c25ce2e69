// The clean-up of the older system-service installation, on a scratch root
// with fake systemctl and pkexec programs: nothing of the machine is looked
// at, removed or run.

#include "background/old_service.hpp"

#include "common/runtime.hpp"
#include "common/tests/temp_dir.hpp"
#include "platform/tests/fake_program_runner.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace kavlud::background {
namespace {

using kavlud::testing::FakeProgramRunner;
using kavlud::testing::read_file;
using kavlud::testing::TempDir;
using kavlud::testing::write_file;
namespace fs = std::filesystem;

TEST(OldServiceScript, IsTheFixedScriptWithItsOwnPath) {
  const std::string want =
      "set -eu\n"
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
      "export PATH\n"
      "systemctl stop kavlud-host.service 2>/dev/null || true\n"
      "systemctl disable kavlud-host.service 2>/dev/null || true\n"
      "systemctl stop kavlud-gdm-xorg.service 2>/dev/null || true\n"
      "systemctl disable kavlud-gdm-xorg.service 2>/dev/null || true\n"
      "rm -f /etc/systemd/system/kavlud-host.service /etc/systemd/system/kavlud-gdm-xorg.service\n"
      "rm -f /etc/systemd/system/multi-user.target.wants/kavlud-host.service\n"
      "rm -f /etc/systemd/system/graphical.target.wants/kavlud-gdm-xorg.service\n"
      "for override in /etc/sddm.conf.d/99-kavlud-prelogin.conf /etc/sddm.conf.d/90-kavlud-prelogin.conf "
      "/etc/sddm.conf.d/90-kavlud-x11.conf /etc/sddm.conf.d/99-kavlud-x11.conf; do\n"
      "  if [ -f \"$override\" ] && grep -Fq 'Managed by Kavlud' \"$override\"; then\n"
      "    rm -f \"$override\"\n"
      "  fi\n"
      "done\n"
      "rm -f /etc/kavlud/host-state.json\n"
      "rmdir /etc/kavlud 2>/dev/null || true\n"
      "rm -rf /run/kavlud/greeter /run/kavlud/handoff\n"
      "systemctl daemon-reload 2>/dev/null || true\n"
      "systemctl reset-failed kavlud-host.service kavlud-gdm-xorg.service 2>/dev/null || true\n";
  EXPECT_EQ(cleanup_script(OldServiceLayout{}), want);
  OldServiceLayout odd;
  odd.root_prefix = "/tmp/x y";
  EXPECT_FALSE(cleanup_script(odd));
  odd.root_prefix = "/tmp/x;rm";
  EXPECT_FALSE(cleanup_script(odd));
}

class OldServiceTest : public ::testing::Test {
 protected:
  OldServiceTest() {
    fs::create_directories(bin_);
    // systemctl: "show" prints what the test put in loadstate-<unit>, or
    // fails when there is none; everything else is logged.
    write_program("systemctl",
                  "echo \"$*\" >> '" + log_.string() + "'\n"
                  "if [ \"$1\" = show ]; then f='" + dir_.path().string() + "/loadstate-'\"$2\"; "
                  "[ -f \"$f\" ] || exit 1; cat \"$f\"; fi\n");
    write_program("pkexec", "echo \"pkexec $1 $2\" >> '" + log_.string() + "'\nexec \"$@\"\n");
    layout_.root_prefix = root_.string();
    layout_.script_path = bin_.string() + ":/usr/bin:/bin";
    layout_.systemctl = (bin_ / "systemctl").string();
    layout_.pkexec = (bin_ / "pkexec").string();
  }

  void write_program(const std::string& name, const std::string& body) {
    write_file(bin_ / name, "#!/bin/sh\n" + body);
    ::chmod((bin_ / name).c_str(), 0755);
  }
  void load_state(const std::string& unit, const std::string& text) {
    write_file(dir_.path() / ("loadstate-" + unit), text);
  }
  fs::path at(const std::string& path) const { return root_.string() + path; }
  std::string log() const { return read_file(log_); }

  TempDir dir_;
  fs::path root_ = dir_.path() / "root";
  fs::path bin_ = dir_.path() / "bin";
  fs::path log_ = dir_.path() / "calls.log";
  OldServiceLayout layout_;
};

TEST_F(OldServiceTest, NothingThereAsksSystemdAboutBothUnits) {
  auto& runner = platform::system_program_runner();
  EXPECT_FALSE(old_install_present(runner, layout_));
  EXPECT_EQ(log(), "show kavlud-host.service --property=LoadState --value\n"
                   "show kavlud-gdm-xorg.service --property=LoadState --value\n");
  EXPECT_EQ(cleanup_old_linux_service(runner, layout_, 1000), CleanupOutcome::not_present);
  EXPECT_EQ(log().find("pkexec"), std::string::npos);
}

TEST_F(OldServiceTest, PresenceTestsInTheirOrder) {
  auto& runner = platform::system_program_runner();
  const struct {
    std::function<void()> make;
    bool present;
    bool asks_systemd;
  } cases[] = {
      {[&] { write_file(at("/etc/kavlud/host-state.json"), "{}"); }, true, false},
      {[&] { write_file(at("/etc/systemd/system/kavlud-gdm-xorg.service"), "[Unit]"); }, true, false},
      {[&] {
         fs::create_directories(at("/etc/systemd/system"));
         fs::create_symlink(at("/nowhere"), at("/etc/systemd/system/kavlud-host.service"));
       },
       false, true},
      {[&] { write_file(at("/etc/sddm.conf.d/90-kavlud-x11.conf"), "[X11]\n"); }, false, true},
      {[&] { write_file(at("/etc/sddm.conf.d/99-kavlud-x11.conf"), "# Managed by Kavlud\n"); }, true, false},
      {[&] { write_file(at("/etc/sddm.conf.d/99-kavlud-x11.conf"), "\xff Managed by Kavlud\n"); }, false, true},
      {[&] { load_state("kavlud-host.service", "not-found\n"); load_state("kavlud-gdm-xorg.service", "not-found"); },
       false, true},
      {[&] { load_state("kavlud-host.service", "not-found\n"); load_state("kavlud-gdm-xorg.service", "loaded\n"); },
       true, true},
      {[&] { load_state("kavlud-host.service", ""); }, true, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    fs::remove_all(root_);
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("loadstate-")) fs::remove(e.path());
    fs::remove(log_);
    cases[i].make();
    EXPECT_EQ(old_install_present(runner, layout_), cases[i].present) << "case " << i;
    EXPECT_EQ(!log().empty(), cases[i].asks_systemd) << "case " << i;
  }
}

TEST_F(OldServiceTest, TheScriptRemovesTheOlderInstallationAndLeavesOthersFiles) {
  write_file(at("/etc/systemd/system/kavlud-host.service"), "[Unit]");
  write_file(at("/etc/systemd/system/kavlud-gdm-xorg.service"), "[Unit]");
  fs::create_directories(at("/etc/systemd/system/multi-user.target.wants"));
  fs::create_symlink(at("/etc/systemd/system/kavlud-host.service"),
                     at("/etc/systemd/system/multi-user.target.wants/kavlud-host.service"));
  fs::create_directories(at("/etc/systemd/system/graphical.target.wants"));
  fs::create_symlink(at("/etc/systemd/system/kavlud-gdm-xorg.service"),
                     at("/etc/systemd/system/graphical.target.wants/kavlud-gdm-xorg.service"));
  write_file(at("/etc/sddm.conf.d/99-kavlud-prelogin.conf"), "# Managed by Kavlud\n[General]\n");
  write_file(at("/etc/sddm.conf.d/90-kavlud-x11.conf"), "[X11]\n# someone else's\n");
  write_file(at("/etc/kavlud/host-state.json"), "{}");
  write_file(at("/run/kavlud/greeter/socket"), "");
  write_file(at("/run/kavlud/handoff/token"), "");
  write_file(at("/run/kavlud/keep"), "");

  auto removed = cleanup_old_linux_service(platform::system_program_runner(), layout_, 0);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, CleanupOutcome::removed);
  for (const char* gone : {"/etc/systemd/system/kavlud-host.service", "/etc/systemd/system/kavlud-gdm-xorg.service",
                           "/etc/systemd/system/multi-user.target.wants/kavlud-host.service",
                           "/etc/systemd/system/graphical.target.wants/kavlud-gdm-xorg.service",
                           "/etc/sddm.conf.d/99-kavlud-prelogin.conf", "/etc/kavlud", "/run/kavlud/greeter",
                           "/run/kavlud/handoff"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(at(gone)))) << gone;
  }
  EXPECT_EQ(read_file(at("/etc/sddm.conf.d/90-kavlud-x11.conf")), "[X11]\n# someone else's\n");
  EXPECT_TRUE(fs::exists(at("/run/kavlud/keep")));
  EXPECT_EQ(log(),
            "stop kavlud-host.service\ndisable kavlud-host.service\nstop kavlud-gdm-xorg.service\n"
            "disable kavlud-gdm-xorg.service\ndaemon-reload\nreset-failed kavlud-host.service kavlud-gdm-xorg.service\n");
}

TEST_F(OldServiceTest, AFolderWithOtherFilesStaysAndOthersUsersGoThroughPkexec) {
  write_file(at("/etc/kavlud/host-state.json"), "{}");
  write_file(at("/etc/kavlud/other.conf"), "x");
  auto removed = cleanup_old_linux_service(platform::system_program_runner(), layout_, 1000);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(at("/etc/kavlud/host-state.json")));
  EXPECT_TRUE(fs::exists(at("/etc/kavlud/other.conf")));
  EXPECT_EQ(log().substr(0, log().find('\n')), "pkexec /bin/sh -c");
}

TEST_F(OldServiceTest, ReportsWhatWentWrong) {
  write_file(at("/etc/kavlud/host-state.json"), "{}");
  FakeProgramRunner refused([](const platform::ProgramCall&) { return FakeProgramRunner::exited(126); });
  EXPECT_EQ(cleanup_old_linux_service(refused, layout_, 1000).error(),
            "Cleanup of the old Linux service exited with code 126.");
  ASSERT_EQ(refused.calls().size(), 1u);
  EXPECT_EQ(refused.calls()[0].program, layout_.pkexec);
  EXPECT_EQ(refused.calls()[0].args[0], "/bin/sh");
  EXPECT_EQ(refused.calls()[0].args[1], "-c");
  EXPECT_EQ(refused.calls()[0].args[2], *cleanup_script(layout_));
  EXPECT_EQ(refused.calls()[0].output, platform::ProgramCall::Output::inherit);

  FakeProgramRunner killed([](const platform::ProgramCall&) {
    platform::ProgramResult r;
    r.exit.kind = platform::ProgramExit::Kind::signaled;
    r.exit.signal = 9;
    return r;
  });
  EXPECT_EQ(cleanup_old_linux_service(killed, layout_, 0).error(), "Cleanup of the old Linux service exited with code -1.");
  EXPECT_EQ(killed.calls()[0].program, "/bin/sh");
  FakeProgramRunner missing;
  EXPECT_EQ(cleanup_old_linux_service(missing, layout_, 1000).error(),
            "Could not start cleanup of the old Linux service: No such file or directory (os error 2)");
}

TEST_F(OldServiceTest, StartUpOnlyLooksAndTheUserConfirmedRunRemoves) {
  write_file(at("/etc/kavlud/host-state.json"), "{}");
  OldServiceCleanup cleanup(platform::system_program_runner(), layout_);
  EXPECT_FALSE(cleanup.pending());
  cleanup.check_at_start();
  EXPECT_TRUE(cleanup.pending());
  EXPECT_TRUE(fs::exists(at("/etc/kavlud/host-state.json")));
  EXPECT_EQ(old_linux_service_status(cleanup).dump(), R"({"present":true})");
  fs::remove_all(root_);
  cleanup.check_at_start();  // the second call looks no more
  EXPECT_TRUE(cleanup.pending());

  write_file(at("/etc/kavlud/host-state.json"), "{}");
  Runtime runtime(RuntimeOptions{2, 2});
  auto refused = runtime.block_on(remove_old_linux_service(cleanup, "remote-view"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::exists(at("/etc/kavlud/host-state.json")));
  auto done = runtime.block_on(remove_old_linux_service(cleanup, "main"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->dump(), R"({"outcome":"removed"})");
  EXPECT_FALSE(cleanup.pending());
  auto again = runtime.block_on(remove_old_linux_service(cleanup, "main"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dump(), R"({"outcome":"not present"})");
}

TEST_F(OldServiceTest, NothingFoundAtStartIsNothingPending) {
  OldServiceCleanup cleanup(platform::system_program_runner(), layout_);
  cleanup.check_at_start();
  EXPECT_FALSE(cleanup.pending());
  write_file(at("/etc/kavlud/host-state.json"), "{}");
  cleanup.check_at_start();
  EXPECT_FALSE(cleanup.pending());
}

}  // namespace
}  // namespace kavlud::background
