#include "common/result.hpp"

#include "async_test_support.hpp"
#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

namespace kavlud {
namespace {

using namespace kavlud::testing;

enum class Error { not_found, refused };

asio::awaitable<std::expected<std::string, Error>> fetch(bool ok) {
  if (!ok) co_return std::unexpected(Error::not_found);
  co_return std::string("body");
}

asio::awaitable<std::expected<void, Error>> check(bool ok) {
  if (!ok) co_return std::unexpected(Error::refused);
  co_return std::expected<void, Error>();
}

// Records how far it got, so a failure is seen to return early.
asio::awaitable<std::expected<std::size_t, Error>> both(bool fetch_ok, bool check_ok,
                                                        std::vector<std::string>& trail) {
  KAVLUD_CO_TRY(std::string body, co_await fetch(fetch_ok));
  trail.push_back("fetched " + body);
  KAVLUD_CO_TRY_VOID(co_await check(check_ok));
  trail.push_back("checked");
  KAVLUD_CO_TRY(auto again, co_await fetch(true));  // a second use in the same scope
  co_return body.size() + again.size();
}

TEST(CoTry, PassesValuesOnAndReturnsTheFirstError) {
  Runtime rt({.worker_threads = 2});
  struct Case {
    bool fetch_ok;
    bool check_ok;
    std::expected<std::size_t, Error> want;
    std::vector<std::string> trail;
  };
  const Case cases[] = {
      {true, true, 8U, {"fetched body", "checked"}},
      {false, true, std::unexpected(Error::not_found), {}},
      {true, false, std::unexpected(Error::refused), {"fetched body"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> trail;
    EXPECT_EQ(rt.block_on(both(c.fetch_ok, c.check_ok, trail)), c.want);
    EXPECT_EQ(trail, c.trail);
  }
}

}  // namespace
}  // namespace kavlud
