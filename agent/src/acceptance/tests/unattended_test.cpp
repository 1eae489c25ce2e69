#include "acceptance/unattended.hpp"

#include <gtest/gtest.h>

namespace kavlud::acceptance {
namespace {

using namespace std::chrono_literals;

TEST(Unattended, VerifyCases) {
  struct Case {
    const char* name;
    const char* supplied;
    std::optional<std::string> kept;
    std::optional<std::string> stored;
    std::optional<UnattendedMatch> expected;  // none: the not-configured error
  };
  const Case cases[] = {
      {"stored hash, case and space ignored", "  ABCdef \n", std::nullopt, "abcDEF", UnattendedMatch::matched},
      {"kept credential", "secret", "secret", std::nullopt, UnattendedMatch::matched},
      {"kept wrong, stored right", "hash", "other", "hash", UnattendedMatch::matched},
      {"wrong", "abcdeg", std::nullopt, "abcdef", UnattendedMatch::not_matched},
      {"prefix only", "abc", std::nullopt, "abcdef", UnattendedMatch::not_matched},
      {"longer", "abcdefg", std::nullopt, "abcdef", UnattendedMatch::not_matched},
      {"blank supplied never matches", "  ", "x", "x", UnattendedMatch::not_matched},
      {"nothing configured", "abc", std::nullopt, std::nullopt, std::nullopt},
      {"blank stored counts as none", "abc", std::string(""), std::string("   "), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = verify_unattended_password(c.supplied, c.kept, c.stored);
    if (c.expected) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), kUnattendedNotConfigured);
    }
  }
}

TEST(Unattended, ThrottleDoublesAfterEachFailureAndResetsOnSuccess) {
  UnattendedThrottle throttle(1s, 4s);
  const auto t0 = UnattendedThrottle::Clock::time_point{} + 100s;
  EXPECT_TRUE(throttle.may_check(t0));
  throttle.record_failure(t0);
  EXPECT_FALSE(throttle.may_check(t0 + 999ms));
  EXPECT_TRUE(throttle.may_check(t0 + 1s));
  throttle.record_failure(t0 + 1s);
  EXPECT_FALSE(throttle.may_check(t0 + 2900ms));
  EXPECT_TRUE(throttle.may_check(t0 + 3s));
  throttle.record_failure(t0 + 3s);
  throttle.record_failure(t0 + 7s);  // capped at 4 s from here
  EXPECT_FALSE(throttle.may_check(t0 + 10900ms));
  EXPECT_TRUE(throttle.may_check(t0 + 11s));
  throttle.record_success();
  EXPECT_TRUE(throttle.may_check(t0 + 11s));
}

}  // namespace
}  // namespace kavlud::acceptance
