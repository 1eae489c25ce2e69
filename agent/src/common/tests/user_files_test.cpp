#include "common/user_files.hpp"

#include "common/tests/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kavlud {
namespace {

namespace fs = std::filesystem;
using kavlud::testing::read_file;
using kavlud::testing::TempDir;
using kavlud::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets or clears one environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(UserConfigDir, FollowsXdgConfigHomeOnlyWhenAbsolute) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"/cfg", "/home/u", "/cfg/kavlud"},
      {nullptr, "/home/u", "/home/u/.config/kavlud"},
      {"", "/home/u", "/home/u/.config/kavlud"},
      {"relative/cfg", "/home/u", "/home/u/.config/kavlud"},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    std::optional<fs::path> dir = default_user_config_dir();
    ASSERT_TRUE(dir.has_value()) << (c.xdg ? c.xdg : "(unset)");
    EXPECT_EQ(dir->string(), *c.expected) << (c.xdg ? c.xdg : "(unset)");
    std::optional<UserFiles> files = UserFiles::from_environment();
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->path_of("config.json"), *dir / "config.json");
  }
}

TEST(CreatePrivateDirs, MakesEveryMissingLevelExactly0700UnderAnyUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}, mode_t{0277}}) {
    TempDir temp;
    ScopedUmask umask(mask);
    const fs::path dir = temp.path() / "a" / "b" / "kavlud";
    ASSERT_TRUE(create_private_dirs(dir).has_value()) << "umask " << mask;
    EXPECT_EQ(mode_of(temp.path() / "a"), 0700u) << "umask " << mask;
    EXPECT_EQ(mode_of(temp.path() / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_TRUE(create_private_dirs(dir).has_value()) << "a second call finds everything in place";
  }
}

TEST(CreatePrivateDirs, LeavesExistingDirectoriesAloneAndRefusesAFileInThePath) {
  TempDir temp;
  const fs::path existing = temp.path() / "shared";
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
  ASSERT_TRUE(create_private_dirs(existing / "kavlud").has_value());
  EXPECT_EQ(mode_of(existing), 0755u);
  EXPECT_EQ(mode_of(existing / "kavlud"), 0700u);

  write_file(temp.path() / "plain", "x");
  auto blocked = create_private_dirs(temp.path() / "plain" / "kavlud");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error(), StartsWith("mkdir " + (temp.path() / "plain").string() + ": "));
}

TEST(WriteFileAtomic, CreatesAndReplacesWith0600AndLeavesNoTemporaryFile) {
  TempDir temp;
  ScopedUmask umask(0);  // a permissive umask must not widen the file
  const fs::path path = temp.path() / "config.json";

  ASSERT_TRUE(write_file_atomic(path, "first").has_value());
  EXPECT_EQ(read_file(path), "first");
  EXPECT_EQ(mode_of(path), 0600u);

  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(write_file_atomic(path, "").has_value());
  EXPECT_EQ(read_file(path), "");
  EXPECT_EQ(mode_of(path), 0600u) << "the replacement is a new file of its own";
  ASSERT_TRUE(write_file_atomic(path, std::string(100000, 'z')).has_value());
  EXPECT_EQ(read_file(path), std::string(100000, 'z'));
  EXPECT_THAT(names_in(temp.path()), ::testing::ElementsAre("config.json"));
}

TEST(WriteFileAtomic, TemporaryNameCarriesThePidAndAVersion4Uuid) {
  const std::string name = temp_name_for(fs::path("/x/config.json"));
  const std::string prefix = ".config.json." + std::to_string(::getpid()) + ".";
  ASSERT_THAT(name, StartsWith(prefix));
  ASSERT_EQ(name.size(), prefix.size() + 36 + 4);
  const std::string uuid = name.substr(prefix.size(), 36);
  EXPECT_TRUE(name.ends_with(".tmp"));
  EXPECT_EQ(uuid[8], '-');
  EXPECT_EQ(uuid[13], '-');
  EXPECT_EQ(uuid[14], '4');
  EXPECT_EQ(uuid[18], '-');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  EXPECT_EQ(uuid[23], '-');
  EXPECT_NE(temp_name_for(fs::path("/x/config.json")), name) << "each save has a name of its own";
}

TEST(WriteFileAtomic, ALeftoverOfTheTemporaryNameFailsTheWriteAndIsKept) {
  TempDir temp;
  const fs::path path = temp.path() / "config.json";
  write_file(path, "old");
  const std::string leftover = ".config.json.1.00000000-0000-4000-8000-000000000000.tmp";
  write_file(temp.path() / leftover, "leftover");
  auto written = write_file_atomic_as(path, "new", leftover);
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error(), HasSubstr("File exists"));
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(read_file(temp.path() / leftover), "leftover");
}

TEST(WriteFileAtomic, NamesTheFailingCallWhenTheFolderIsMissing) {
  TempDir temp;
  auto written = write_file_atomic(temp.path() / "gone" / "x.json", "{}");
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error(), StartsWith("open " + (temp.path() / "gone").string()));
  EXPECT_THAT(written.error(), HasSubstr("No such file or directory"));
}

// A write that fails half way (here: the file size limit, as a full disk
// would) happens before the rename, so the old content stays whole and the
// partial temporary file is gone. It runs in a child so the limit cannot
// touch the test process.
TEST(WriteFileAtomic, AFailureBeforeTheRenameKeepsTheOldContentWhole) {
  TempDir temp;
  const fs::path path = temp.path() / "store.json";
  write_file(path, "old content");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto written = write_file_atomic(path, std::string(1 << 20, 'n'));
    if (written.has_value()) ::_exit(3);
    ::_exit(written.error().rfind("write ", 0) == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: setrlimit, 3: write succeeded, 4: error did not name write";

  EXPECT_EQ(read_file(path), "old content");
  EXPECT_THAT(names_in(temp.path()), ::testing::ElementsAre("store.json"));
}

TEST(ReadFileBounded, ChecksTheBoundAndTheFileKind) {
  TempDir temp;
  write_file(temp.path() / "ten", "0123456789");
  write_file(temp.path() / "empty", "");
  ASSERT_EQ(::mkfifo((temp.path() / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((temp.path() / "dir").c_str(), 0700), 0);

  using Kind = ReadError::Kind;
  struct Case {
    const char* name;
    std::size_t max;
    std::optional<std::string> content;  // none: refused with `kind`
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"ten", 10, "0123456789", Kind::failed},
      {"ten", 1000, "0123456789", Kind::failed},
      {"ten", 9, std::nullopt, Kind::too_large},
      {"ten", 0, std::nullopt, Kind::too_large},
      {"empty", 0, "", Kind::failed},
      {"missing", 10, std::nullopt, Kind::missing},
      {"dir", 10, std::nullopt, Kind::failed},
      {"fifo", 10, std::nullopt, Kind::failed},  // must not block waiting for a writer
  };
  for (const Case& c : cases) {
    auto read = read_file_bounded(temp.path() / c.name, c.max);
    if (c.content) {
      ASSERT_TRUE(read.has_value()) << c.name << " max " << c.max << ": " << read.error().message;
      EXPECT_EQ(*read, *c.content);
    } else {
      ASSERT_FALSE(read.has_value()) << c.name << " max " << c.max;
      EXPECT_EQ(read.error().kind, c.kind) << c.name << " max " << c.max << ": " << read.error().message;
      EXPECT_THAT(read.error().message, HasSubstr((temp.path() / c.name).string()));
    }
  }
}

TEST(ReadFileBounded, RefusesAnOversizedFileBeforeAllocatingForIt) {
  TempDir temp;
  const fs::path path = temp.path() / "huge";
  {
    std::ofstream out(path, std::ios::binary);
    ASSERT_TRUE(out);
  }
  // A sparse 64 GiB file: reading it whole would exhaust memory.
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 36), 0);
  auto read = read_file_bounded(path, 1 << 20);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ReadError::Kind::too_large);
  EXPECT_THAT(read.error().message, HasSubstr("larger than 1048576 bytes"));
}

// Many read-change-write cycles from threads at once: each adds its own line,
// and no line may be lost to an update that read an older content.
TEST(UpdateFileLocked, ConcurrentUpdatesNeverLoseAnEntry) {
  TempDir temp;
  UserFiles files(temp.path() / "kavlud");
  constexpr int threads = 4;
  constexpr int per_thread = 40;
  std::vector<std::thread> workers;
  std::vector<int> failures(threads, 0);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        const std::string line = std::to_string(t) + "-" + std::to_string(i) + "\n";
        auto updated = files.update("list.txt", 1 << 20, [&](const std::expected<std::string, ReadError>& current)
                                                             -> std::expected<std::string, std::string> {
          if (!current && current.error().kind != ReadError::Kind::missing) {
            return std::unexpected(current.error().message);
          }
          return current.value_or("") + line;
        });
        if (!updated) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_THAT(failures, ::testing::Each(0));

  std::istringstream lines(read_file(files.path_of("list.txt")));
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
  EXPECT_EQ(mode_of(files.dir()), 0700u);
  EXPECT_EQ(mode_of(files.path_of("list.txt")), 0600u);
}

TEST(UpdateFileLocked, AnUpdateThatFailsWritesNothing) {
  TempDir temp;
  UserFiles files(temp.path());
  ASSERT_TRUE(files.write("store.json", "kept").has_value());
  auto updated = files.update("store.json", 100, [](const std::expected<std::string, ReadError>& current)
                                                     -> std::expected<std::string, std::string> {
    EXPECT_EQ(current.value_or(""), "kept");
    return std::unexpected(std::string("The store could not be changed."));
  });
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error(), "The store could not be changed.");
  EXPECT_EQ(read_file(files.path_of("store.json")), "kept");
}

}  // namespace
}  // namespace kavlud
