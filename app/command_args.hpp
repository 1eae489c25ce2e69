#pragma once
// Decoding a command's JSON arguments by its table entry. Each argument is
// read by its key, in table order; the first failure stops decoding with the
// text the page gets back. Pure: no state, no I/O, any thread.

#include "app/command_table.hpp"
#include "common/json.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::app {

// One decoded value per argument, in table order. An optional argument that
// was absent or null is JSON null; a number is a double; an integer type is
// an unsigned or signed JSON integer in its range; bytes are an array of
// integers 0..255; json and object values are kept as they came.
using DecodedArgs = std::vector<nlohmann::json>;

// Decodes `args` for `spec`. A value that is not an object counts as an empty
// object; extra keys are ignored. `bytes_payload` says the call carried raw
// bytes instead of JSON: every argument then fails. Errors:
// "invalid args `{key}` for command `{name}`: {reason}".
[[nodiscard]] std::expected<DecodedArgs, std::string> decode_command_args(const CommandSpec& spec,
                                                                          const json::Value& args,
                                                                          bool bytes_payload = false);

// An optional text argument as decoded: its text, or nothing when it was
// absent or null.
[[nodiscard]] inline std::optional<std::string> optional_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// An optional number argument likewise: the number, or nothing.
[[nodiscard]] inline std::optional<double> optional_number(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

}  // namespace kavlud::app
