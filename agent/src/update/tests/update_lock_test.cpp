#include "update/update_lock.hpp"

#include "common/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace kavlud::update {
namespace {

using kavlud::testing::TempDir;
namespace fs = std::filesystem;

class UpdateLockTest : public ::testing::Test {
 protected:
  UpdateLockSettings settings() const { return UpdateLockSettings{dir_.path()}; }
  fs::path lock_path() const { return dir_.path() / kUpdateLockFileName; }

  // A child process that holds the lock in `mode` until killed.
  pid_t hold_in_child(int mode) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      auto guard = mode == LOCK_EX ? acquire_update_lock(settings()) : acquire_session_update_guard(settings());
      const char c = guard ? '1' : '0';
      (void)::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, '1');
    ::close(ready[0]);
    ::close(ready[1]);
    return child;
  }
  static void end_child(pid_t child) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }

  TempDir dir_;
};

TEST_F(UpdateLockTest, SessionStartsShareAndExcludeTheInstaller) {
  auto first = acquire_session_update_guard(settings());
  auto second = acquire_session_update_guard(settings());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(acquire_update_lock(settings()).error(), kUpdateRefusedDuringSession);
  first->release();
  EXPECT_EQ(acquire_update_lock(settings()).error(), kUpdateRefusedDuringSession);
  second->release();
  auto installer = acquire_update_lock(settings());
  ASSERT_TRUE(installer);
  EXPECT_EQ(acquire_session_update_guard(settings()).error(), kSessionRefusedDuringUpdate);
  EXPECT_EQ(acquire_update_lock(settings()).error(), kUpdateRefusedDuringSession);
  *installer = UpdateLockGuard();
  EXPECT_TRUE(acquire_session_update_guard(settings()));
}

TEST_F(UpdateLockTest, ExcludesOtherProcessesAndDiesWithThem) {
  const pid_t session = hold_in_child(LOCK_SH);
  EXPECT_EQ(acquire_update_lock(settings()).error(), kUpdateRefusedDuringSession);
  EXPECT_TRUE(acquire_session_update_guard(settings()));
  end_child(session);

  const pid_t installer = hold_in_child(LOCK_EX);
  EXPECT_EQ(acquire_session_update_guard(settings()).error(), kSessionRefusedDuringUpdate);
  EXPECT_EQ(acquire_update_lock(settings()).error(), kUpdateRefusedDuringSession);
  end_child(installer);
  EXPECT_TRUE(acquire_session_update_guard(settings()));
  EXPECT_TRUE(acquire_update_lock(settings()));
}

TEST_F(UpdateLockTest, CreatesAPrivateFileAndRefusesLinks) {
  const mode_t old = ::umask(0);
  ASSERT_TRUE(acquire_session_update_guard(settings()));
  ::umask(old);
  EXPECT_EQ(fs::status(lock_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(lock_path());

  const fs::path target = dir_.path() / "target";
  fs::create_symlink(target, lock_path());
  EXPECT_EQ(acquire_session_update_guard(settings()).error(), "Unsafe update lock file");
  EXPECT_EQ(acquire_update_lock(settings()).error(), "Unsafe update lock file");
  EXPECT_FALSE(fs::exists(target));
  fs::remove(lock_path());

  ASSERT_EQ(::mkfifo(lock_path().c_str(), 0600), 0);
  EXPECT_EQ(acquire_update_lock(settings()).error(), "Unsafe update lock file");
  fs::remove(lock_path());
  fs::create_directory(lock_path());
  auto dir = acquire_update_lock(settings());
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().find("Is a directory (os error 21)"), std::string::npos) << dir.error();
}

TEST_F(UpdateLockTest, RefusesAFolderOthersMayWrite) {
  ::chmod(dir_.path().c_str(), 01777);
  auto refused = acquire_session_update_guard(settings());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("may be changed by other users"), std::string::npos);
  EXPECT_FALSE(fs::exists(lock_path()));
  ::chmod(dir_.path().c_str(), 0755);
  EXPECT_TRUE(acquire_session_update_guard(settings()));
  auto missing = acquire_update_lock(UpdateLockSettings{dir_.path() / "missing"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory (os error 2)"), std::string::npos);
}

TEST_F(UpdateLockTest, SessionStartsRefuseWhileThisProcessInstalls) {
  update_in_progress().store(true);
  EXPECT_EQ(begin_session_start(settings()).error(), kSessionRefusedDuringUpdate);
  EXPECT_FALSE(fs::exists(lock_path()));
  update_in_progress().store(false);
  auto guard = begin_session_start(settings());
  ASSERT_TRUE(guard);
  EXPECT_TRUE(guard->holds());
}

}  // namespace
}  // namespace kavlud::update
