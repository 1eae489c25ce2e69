#include "acceptance/host_resume.hpp"
#include "acceptance/incoming_rules.hpp"

#include "file_transfer/tests/temp_dir.hpp"
#include "platform/tests/fake_environment.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sys/stat.h>

namespace kavlud::acceptance {
namespace {

using namespace std::chrono_literals;

records::RemoteSession session(std::string id, std::string status = "pending", std::string initiator = "dev-v") {
  records::RemoteSession s;
  s.id = std::move(id);
  s.status = std::move(status);
  s.initiator_device_id = std::move(initiator);
  return s;
}

TEST(IncomingRules, DecisionPerCase) {
  struct Case {
    const char* name;
    IncomingFacts facts;
    IncomingAction expected;
  };
  // held, superseded, active, status, accepted before, hash
  auto f = [](bool held, bool superseded, bool active, std::string status, bool before,
              std::optional<std::string> hash = std::nullopt) {
    IncomingFacts facts;
    facts.held = held;
    facts.superseded = superseded;
    facts.active = active;
    facts.status = std::move(status);
    facts.accepted_before = before;
    facts.unattended_hash = std::move(hash);
    return facts;
  };
  const Case cases[] = {
      {"superseded entry, any status", f(true, true, false, "ended", false), IncomingAction::announce_brokered},
      {"held entry", f(true, false, false, "active", true), IncomingAction::nothing},
      {"held pending with a hash", f(true, false, false, "pending", false, "h"), IncomingAction::nothing},
      {"the active session", f(false, false, true, "active", true), IncomingAction::nothing},
      {"live, accepted here before", f(false, false, false, "signaling", true), IncomingAction::rejoin},
      {"live, connecting, accepted before", f(false, false, false, "connecting", true), IncomingAction::rejoin},
      {"live, never accepted here", f(false, false, false, "active", false), IncomingAction::prompt},
      {"pending without hash", f(false, false, false, "pending", false), IncomingAction::prompt},
      {"pending with hash", f(false, false, false, "pending", false, "h"), IncomingAction::accept_unattended},
      {"ended", f(false, false, false, "ended", false, "h"), IncomingAction::nothing},
      {"rejected", f(false, false, false, "rejected", false), IncomingAction::nothing},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_incoming(c.facts), c.expected) << c.name;
}

TEST(IncomingRules, ListKeepsServiceOrderAndPrimaryOnce) {
  records::IncomingSessionResponse r;
  r.sessions = {session("a"), session("b")};
  r.session = session("b");
  auto list = incoming_list(r);
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[1].id, "b");

  r.session = session("c");
  list = incoming_list(r);
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[2].id, "c");

  r.sessions.clear();
  EXPECT_EQ(incoming_list(r).size(), 1U);
}

TEST(IncomingRules, UnattendedHashChoice) {
  records::IncomingSessionResponse r;
  r.session = session("p");
  r.sessions = {session("p"), session("q"), session("s")};
  r.unattended_password_hash = "primary-hash";
  r.unattended_by_session["s"] = "own-hash";
  // A null entry arrives as no entry: the primary falls back to the response's hash.
  EXPECT_EQ(unattended_hash_for(r, session("p")), "primary-hash");
  // Not the primary and no own entry: prompted even though a hash is set.
  EXPECT_EQ(unattended_hash_for(r, session("q")), std::nullopt);
  EXPECT_EQ(unattended_hash_for(r, session("s")), "own-hash");
}

TEST(IncomingRules, EventPayloads) {
  auto s = session("id 1");
  s.unattended = true;
  records::SessionPeer peer;
  peer.name = "Viewer";
  peer.kavlud_id = "123456789";
  s.initiator = peer;
  auto with_code = incoming_session_event(s, std::string("482913"));
  std::vector<std::string> keys;
  for (auto& [k, v] : with_code.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "initiator", "unattended", "pairing_code"}));
  EXPECT_EQ(with_code["initiator"]["kavlud_id"], "123456789");
  EXPECT_EQ(with_code["unattended"], true);

  s.initiator.reset();
  auto without = incoming_session_event(s, std::nullopt);
  EXPECT_TRUE(without["initiator"].is_null());
  EXPECT_FALSE(without.contains("pairing_code"));

  EXPECT_TRUE(incoming_cleared_event(std::nullopt).is_null());
  EXPECT_EQ(incoming_cleared_event(std::string("x")), (nlohmann::json{{"session_id", "x"}}));
  auto brokered = brokered_host_session_event(s);
  EXPECT_EQ(brokered["role"], "target");
  EXPECT_EQ(brokered["session"]["id"], "id 1");
}

// The sessions' calls, run to their end as a task on the runtime would.
void remember(Runtime& runtime, AcceptedSessions& accepted, records::RemoteSession s) {
  runtime.block_on(accepted.remember(std::move(s)));
}
bool before(Runtime& runtime, const AcceptedSessions& accepted, records::RemoteSession s) {
  return runtime.block_on(accepted.accepted_before(std::move(s)));
}

TEST(IncomingRules, RejoinOnlyForSessionsAcceptedFromTheSameInitiator) {
  Runtime runtime(RuntimeOptions{1, 1});
  AcceptedSessions accepted;
  EXPECT_FALSE(before(runtime, accepted, session("s1")));
  remember(runtime, accepted, session("s1", "active", "dev-v"));
  EXPECT_TRUE(before(runtime, accepted, session("s1", "active", "dev-v")));
  EXPECT_FALSE(before(runtime, accepted, session("s1", "active", "dev-other")));
  EXPECT_FALSE(before(runtime, accepted, session("s1", "active", "")));
  EXPECT_FALSE(before(runtime, accepted, session("s2", "active", "dev-v")));
}

// The file shared between the desktop process and its host workers.
class AcceptedSessionsFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return folder.path() / std::string(kAcceptedSessionsFile); }
  void write_raw(const std::string& text) const {
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  AcceptedSessions on_disk() { return AcceptedSessions(UserFiles(folder.path()), runtime); }
  file_transfer::test::TempDir folder;
  Runtime runtime{RuntimeOptions{2, 4}};
};

TEST_F(AcceptedSessionsFile, WhatOneProcessAcceptedAnotherKnowsWithTheSameInitiatorOnly) {
  AcceptedSessions desktop = on_disk();
  remember(runtime, desktop, session("s1", "active", "dev-v"));
  AcceptedSessions worker = on_disk();
  EXPECT_TRUE(before(runtime, worker, session("s1", "active", "dev-v")));
  EXPECT_FALSE(before(runtime, worker, session("s1", "active", "dev-other")));
  EXPECT_FALSE(before(runtime, worker, session("s1", "active", "")));
  EXPECT_FALSE(before(runtime, worker, session("s2", "active", "dev-v")));
  // Private to the user.
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(AcceptedSessionsFile, TheNewestSessionsAreKeptAndAnEntryIsNotRepeated) {
  AcceptedSessions accepted = on_disk();
  for (std::size_t i = 0; i < kAcceptedSessionsKept + 5; ++i) {
    remember(runtime, accepted, session("s" + std::to_string(i), "active", "dev-v"));
  }
  remember(runtime, accepted, session("s10", "active", "dev-w"));
  auto text = UserFiles(folder.path()).read(kAcceptedSessionsFile, 1 << 20);
  ASSERT_TRUE(text);
  auto rows = read_accepted_sessions(*text);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), kAcceptedSessionsKept);
  EXPECT_EQ(rows->front().first, "s5");  // s0..s4 dropped, s10 moved to the end
  EXPECT_EQ(rows->back(), (std::pair<std::string, std::string>{"s10", "dev-w"}));
  AcceptedSessions other = on_disk();
  EXPECT_FALSE(before(runtime, other, session("s0", "active", "dev-v")));
  EXPECT_TRUE(before(runtime, other, session("s10", "active", "dev-w")));
}

// While the file waits for its lock (another process rewrites it), the
// writers wait on blocking threads: the runtime's workers, fewer than the
// writers, still run other tasks.
TEST_F(AcceptedSessionsFile, WritersWaitingForTheFileLeaveTheRuntimeFree) {
  const int dir = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(::flock(dir, LOCK_EX), 0);
  AcceptedSessions accepted = on_disk();
  std::vector<std::future<void>> writers;
  for (std::size_t i = 0; i < runtime.worker_count() + 1; ++i) {
    writers.push_back(std::async(std::launch::async, [&, i] {
      remember(runtime, accepted, session("s" + std::to_string(i), "active", "dev-v"));
    }));
  }
  auto other = std::async(std::launch::async, [&] {
    return runtime.block_on([]() -> boost::asio::awaitable<int> { co_return 7; }());
  });
  const bool ran = other.wait_for(10s) == std::future_status::ready;
  ::flock(dir, LOCK_UN);
  ::close(dir);
  EXPECT_TRUE(ran) << "a task waited for the file's lock";
  for (auto& writer : writers) writer.get();
  EXPECT_EQ(other.get(), 7);
  AcceptedSessions reader = on_disk();
  for (std::size_t i = 0; i < writers.size(); ++i) {
    EXPECT_TRUE(before(runtime, reader, session("s" + std::to_string(i), "active", "dev-v"))) << i;
  }
}

TEST_F(AcceptedSessionsFile, ADamagedFileAcceptsNothingAndIsWrittenAfresh) {
  const std::vector<std::string> damaged = {
      "not json", R"({"s1":"dev-v"})", R"([["s1"]])", R"([["", "dev-v"]])", R"([["s1", 3]])",
  };
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_accepted_sessions(text));
    write_raw(text);
    AcceptedSessions reader = on_disk();
    EXPECT_FALSE(before(runtime, reader, session("s1", "active", "dev-v")));
    remember(runtime, reader, session("s2", "active", "dev-v"));
    EXPECT_TRUE(before(runtime, on_disk(), session("s2", "active", "dev-v")));
  }
}

TEST(HostResume, TheSessionOfAHostWorkerComesTrimmedFromItsEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {std::string("s-\xff"), std::nullopt},
      {"  s-42 \n", "s-42"},
      {"s-1", "s-1"},
  };
  for (const Case& c : cases) {
    kavlud::testing::FakeEnvironment environment;
    if (c.value) environment.set("KAVLUD_HOST_SESSION", *c.value);
    EXPECT_EQ(host_session_to_resume(environment), c.expected) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kavlud::acceptance
