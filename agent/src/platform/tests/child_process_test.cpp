#include "platform/child_process.hpp"

#include "common/tests/temp_dir.hpp"
#include "common/tests/test_time.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <set>
#include <string>

namespace kavlud::platform {
namespace {

using namespace std::chrono_literals;
using kavlud::testing::TempDir;
using kavlud::testing::read_file;
using kavlud::testing::write_file;

ProgramCall sh(std::string script) {
  ProgramCall call;
  call.program = "/bin/sh";
  call.args = {"-c", std::move(script)};
  return call;
}

void write_program(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

TEST(ProgramRunner, CapturesBothStreamsAndTheExitCode) {
  auto result = system_program_runner().run(sh("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "out");
  EXPECT_EQ(result->err, "err");
  EXPECT_FALSE(result->exit.success());
  EXPECT_EQ(result->exit.describe(), "exit status: 3");
}

TEST(ProgramRunner, StandardInputIsTheNullDevice) {
  auto result = system_program_runner().run(sh("cat; echo done"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "done\n");
  EXPECT_TRUE(result->exit.success());
}

TEST(ProgramRunner, DescribesSignals) {
  auto result = system_program_runner().run(sh("kill -TERM $$"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit.describe(), "signal: 15 (SIGTERM)");
  ProgramExit dumped{ProgramExit::Kind::signaled, 0, 6, true, false};
  EXPECT_EQ(dumped.describe(), "signal: 6 (SIGABRT) (core dumped)");
}

// Runs `call` until its child has written to `ready` before the time limit ran
// out: a busy machine may start the shell so late that the limit comes
// first, and such a run is tried again with the limit doubled. The runner's
// time limit counts from the start, so this is how a test knows that the
// child had got where it tests before the limit ended it.
std::expected<ProgramResult, std::string> run_until_ready(ProgramCall call, const std::filesystem::path& ready) {
  for (;;) {
    std::filesystem::remove(ready);
    auto result = system_program_runner().run(call);
    if (!result || !read_file(ready).empty()) return result;
    if (call.time_limit > kavlud::testing::scaled(std::chrono::milliseconds(20'000)))
      return std::unexpected(std::string("the child never said it was ready"));
    call.time_limit *= 2;
  }
}

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet).
bool process_ended(const std::string& pid) {
  const std::string stat = read_file("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
}

TEST(ProgramRunner, EndsAChildAtItsTimeLimitWithItsGroup) {
  TempDir dir;
  const auto marker = dir.path() / "grandchild-survived";
  const auto ready = dir.path() / "grandchild";
  // The grandchild's number goes to `ready` once it runs.
  ProgramCall call = sh("sh -c 'sleep 1; touch \"" + marker.string() + "\"' & echo $! > '" + ready.string() +
                        "'; sleep 30");
  call.time_limit = 100ms;
  call.own_group = true;
  const auto start = std::chrono::steady_clock::now();
  auto result = run_until_ready(call, ready);
  ASSERT_TRUE(result) << result.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kavlud::testing::scaled(5s));
  EXPECT_TRUE(result->exit.timed_out);
  EXPECT_EQ(result->exit.describe(), "signal: 15 (SIGTERM)");
  std::string grandchild = read_file(ready);
  while (!grandchild.empty() && grandchild.back() == '\n') grandchild.pop_back();
  ASSERT_FALSE(grandchild.empty());
  // Left alive, it would end a second later, after its touch.
  EXPECT_TRUE(kavlud::testing::eventually_within([&] { return process_ended(grandchild); }, 10s));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProgramRunner, KillsAChildThatIgnoresTheTerminationSignal) {
  TempDir dir;
  const auto ready = dir.path() / "ready";
  ProgramCall call = sh("trap '' TERM; echo > '" + ready.string() + "'; while :; do sleep 0.05; done");
  call.time_limit = 50ms;
  call.kill_grace = 100ms;
  call.own_group = true;
  auto result = run_until_ready(call, ready);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->exit.timed_out);
  EXPECT_EQ(result->exit.describe(), "signal: 9 (SIGKILL)");
}

TEST(ProgramRunner, FindsBareNamesInTheGivenSearchPathOnly) {
  TempDir dir;
  write_program(dir.path() / "kavlud-fake-tool", "echo \"fake $1\"\n");
  ProgramCall call;
  call.program = "kavlud-fake-tool";
  call.args = {"arg"};
  call.search_path = "/nonexistent:" + dir.path().string();
  auto result = system_program_runner().run(call);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "fake arg\n");

  call.search_path = "/nonexistent";
  auto missing = system_program_runner().run(call);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  ProgramCall absolute;
  absolute.program = (dir.path() / "absent").string();
  EXPECT_EQ(system_program_runner().run(absolute).error(), "No such file or directory (os error 2)");
}

TEST(ProgramRunner, RemovesTheNamedVariablesOnly) {
  ::setenv("KAVLUD_RUNNER_TEST_GONE", "1", 1);
  ::setenv("KAVLUD_RUNNER_TEST_KEPT", "2", 1);
  ProgramCall call = sh("echo \"${KAVLUD_RUNNER_TEST_GONE-unset} ${KAVLUD_RUNNER_TEST_KEPT-unset}\"");
  call.unset_env = {"KAVLUD_RUNNER_TEST_GONE"};
  auto result = system_program_runner().run(call);
  ::unsetenv("KAVLUD_RUNNER_TEST_GONE");
  ::unsetenv("KAVLUD_RUNNER_TEST_KEPT");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "unset 2\n");
}

TEST(ProgramRunner, KeepsAtMostTheBoundOfEachStreamAndStillReadsTheRest) {
  ProgramCall call = sh("head -c 200000 /dev/zero; echo end >&2");
  call.max_output = 1000;
  auto result = system_program_runner().run(call);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out.size(), 1000u);
  EXPECT_EQ(result->err, "end\n");
  EXPECT_TRUE(result->exit.success());
}

TEST(ProgramRunner, DoesNotWaitForAGrandchildHoldingThePipe) {
  // The grandchild's number goes to standard error, so that the test ends it.
  ProgramCall call = sh("sleep 60 & echo $! >&2; echo started");
  const auto start = std::chrono::steady_clock::now();
  auto result = system_program_runner().run(call);
  ASSERT_TRUE(result) << result.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(result->out, "started\n");
  const int grandchild = std::atoi(result->err.c_str());
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
}

TEST(SpawnDetached, StartsInTheFolderWithNullStreams) {
  TempDir dir;
  DetachedCall call;
  call.program = "/bin/sh";
  call.argv = {"kavlud-test-detached", "-c", "pwd > out; echo $0 >> out; cat >> out; echo end >> out"};
  call.working_dir = dir.path().string();
  ASSERT_TRUE(spawn_detached(call));
  const auto out = dir.path() / "out";
  EXPECT_TRUE(kavlud::testing::eventually_within([&] { return read_file(out).find("end") != std::string::npos; }, 10s));
  EXPECT_EQ(read_file(out), dir.path().string() + "\nkavlud-test-detached\nend\n");

  call.program = (dir.path() / "absent").string();
  EXPECT_EQ(spawn_detached(call).error(), "No such file or directory (os error 2)");
}

TEST(RandomUuid, IsVersionFourInItsTextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = random_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(id[18], '-');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id[23], '-');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(OsErrorText, NamesTheNumber) {
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace kavlud::platform
