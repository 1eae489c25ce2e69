#pragma once
// A page command through the program's dispatcher, as the shell bridge
// calls it, waited for on the calling thread.

#include "app/dispatch.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

namespace kavlud::app::testing {

// The answer to `name` with the JSON text `args`; a command the table does
// not know fails the test, and one left unanswered for 20 s answers "no answer".
inline CommandResult call_command(const DispatchContext& context, std::string_view name, std::string_view args) {
  auto parsed = json::parse(args, 1 << 20);
  EXPECT_TRUE(parsed) << args;
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto answer = promise->get_future();
  const bool known = dispatch_command(context, name, parsed ? std::move(*parsed) : json::Value{}, false,
                                      [promise](CommandResult result) { promise->set_value(std::move(result)); });
  EXPECT_TRUE(known) << name;
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    return std::unexpected(std::string("no answer"));
  }
  return answer.get();
}

// The same, with no arguments by default.
inline CommandResult call(const DispatchContext& context, std::string_view name, std::string_view args = "{}") {
  return call_command(context, name, args);
}

// The answer as the tests compare it: its JSON, or "error: " and its text.
inline std::string text_of(const CommandResult& result) {
  return result ? result->dump() : "error: " + result.error();
}

}  // namespace kavlud::app::testing
