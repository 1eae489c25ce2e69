#include "unattended/unattended.hpp"

#include "common/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kavlud::unattended {
namespace {

using namespace std::chrono_literals;

// A store with one settable entry or failure, counting its lookups.
class FakeStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> lookup() override {
    ++lookups;
    if (failure) return std::unexpected(*failure);
    return entry;
  }
  std::expected<void, std::string> remove() override {
    if (failure) return std::unexpected(*failure);
    entry.reset();
    return {};
  }
  std::optional<std::string> entry;
  std::optional<std::string> failure;
  int lookups = 0;
};

const std::string kSecret = "correct horse";
const std::string kHash = hash_unattended_password(kSecret);

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

TEST(UnattendedHash, IsTheLowerCaseHexSha256) {
  EXPECT_EQ(hash_unattended_password("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hash_unattended_password("").size(), 64u);
}

TEST(UnattendedHash, MatchRules) {
  struct Case {
    std::string candidate;
    std::string stored;
    bool match;
  };
  const Case cases[] = {
      {kHash, kHash, true},
      {upper(kHash), kHash, true},         // case of the letters ignored
      {kHash + "\n", kHash, true},         // trimmed
      {"  " + kHash + " ", kHash, true},
      {kHash.substr(1), kHash, false},     // length differs
      {kHash, "   ", false},               // a blank stored hash never matches
      {"", "", false},
      {std::string(64, '0'), kHash, false},
  };
  for (const Case& c : cases) EXPECT_EQ(hashes_match(c.candidate, c.stored), c.match) << c.candidate;
}

TEST(UnattendedVerify, SourcesInOrderAndTheirErrors) {
  auto store = std::make_shared<FakeStore>();
  UnattendedPassword password(store);

  // Nothing anywhere: not configured; a blank stored hash is no hash.
  EXPECT_EQ(password.verify(kHash, std::nullopt, true).error(), kNotConfigured);
  EXPECT_EQ(password.verify(kHash, std::string("  "), true).error(), kNotConfigured);

  // The configuration's hash alone.
  EXPECT_EQ(password.verify(upper(kHash), kHash, true), true);
  EXPECT_EQ(password.verify(hash_unattended_password("other"), kHash, true), false);

  // A store failure with no stored hash gives the store's text; with one, the
  // stored hash decides.
  store->failure = "no secret service";
  EXPECT_EQ(password.verify(kHash, std::nullopt, true).error(), "no secret service");
  EXPECT_EQ(password.verify(kHash, kHash, true), true);
  store->failure.reset();

  // The store's password, which then fills the cache.
  store->entry = kSecret;
  EXPECT_EQ(password.verify(kHash, std::nullopt, true), true);
  EXPECT_EQ(password.cached_hash(), kHash);
  const int lookups = store->lookups;
  // A cached hash that does not match is not checked against the store again,
  // but a matching configuration hash still lets the candidate in.
  password.set_cached_hash(hash_unattended_password("stale"));
  EXPECT_EQ(password.verify(kHash, std::nullopt, true), false);
  EXPECT_EQ(password.verify(kHash, kHash, true), true);
  EXPECT_EQ(store->lookups, lookups);

  // Deleting clears entry and cache: the old hash is then not configured.
  ASSERT_TRUE(password.remove());
  EXPECT_FALSE(password.cached_hash());
  EXPECT_EQ(password.verify(kHash, std::nullopt, true).error(), kNotConfigured);
}

TEST(UnattendedVerify, RefusedWhileTurnedOffWhateverTheStoresHold) {
  auto store = std::make_shared<FakeStore>();
  store->entry = kSecret;
  UnattendedPassword password(store);
  password.remember(kSecret);
  EXPECT_EQ(password.verify(kHash, kHash, false).error(), kTurnedOff);
  EXPECT_EQ(store->lookups, 0);
}

TEST(UnattendedVerify, RepeatedFailuresPauseTheCheckAndAMatchEndsTheRun) {
  UnattendedPassword password(std::make_shared<FakeStore>(), VerifyLimits{3, 1000ms, 4000ms});
  const auto t0 = UnattendedPassword::Clock::time_point{} + 1h;
  const std::string wrong = hash_unattended_password("guess");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(password.verify(wrong, kHash, true, t0), false);
  // Paused now: even the right hash is refused until the pause ends.
  EXPECT_EQ(password.verify(kHash, kHash, true, t0 + 500ms).error(), kTooManyFailures);
  EXPECT_EQ(password.verify(wrong, kHash, true, t0 + 1001ms), false);  // doubles to 2 s
  EXPECT_EQ(password.verify(kHash, kHash, true, t0 + 2500ms).error(), kTooManyFailures);
  EXPECT_EQ(password.verify(wrong, kHash, true, t0 + 3002ms), false);  // capped at 4 s
  EXPECT_EQ(password.verify(kHash, kHash, true, t0 + 6000ms).error(), kTooManyFailures);
  EXPECT_EQ(password.verify(kHash, kHash, true, t0 + 7003ms), true);
  // The run ended: the next wrong ones are free again.
  EXPECT_EQ(password.verify(wrong, kHash, true, t0 + 7004ms), false);
  EXPECT_EQ(password.verify(kHash, kHash, true, t0 + 7005ms), true);
}

TEST(UnattendedAutostart, FollowsTheSetting) {
  testing::TempDir dir;
  shell::Autostart autostart(dir.path() / "autostart", "kavlud-agent", "/usr/bin/kavlud-agent", {"--background"});
  // Disabling what is not enabled changes nothing.
  ASSERT_TRUE(sync_linux_autostart(autostart, false));
  EXPECT_FALSE(std::filesystem::exists(autostart.file()));
  ASSERT_TRUE(sync_linux_autostart(autostart, true));
  ASSERT_TRUE(sync_linux_autostart(autostart, true));
  EXPECT_EQ(autostart.is_enabled(), true);
  ASSERT_TRUE(sync_linux_autostart(autostart, false));
  EXPECT_FALSE(std::filesystem::exists(autostart.file()));
}

}  // namespace
}  // namespace kavlud::unattended
