#pragma once
// The program's commands as the dispatcher knows them: each name, its JSON
// arguments in decoding order with their types, and whether its body runs at
// once on the GTK thread (sync) or as a task on the runtime (async). Pure
// data; no body lives here.

#include <cstdint>
#include <span>
#include <string_view>

namespace kavlud::app {

// The argument types of the command surface. The opt_ forms accept null or
// an absent key as "no value".
enum class ArgType : std::uint8_t {
  string,
  opt_string,
  boolean,
  opt_boolean,
  u16,
  u32,
  opt_u32,
  u64,
  opt_u64,
  i32,
  number,
  opt_number,
  string_list,
  bytes,
  opt_bytes,
  json,      // any value, null included; absent is missing
  opt_json,  // any value; absent is null
  object,    // a JSON object, read field by field by the body
};

enum class Runs : std::uint8_t { sync, async };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  Runs runs;
};

// Every command, sorted by name.
[[nodiscard]] std::span<const CommandSpec> command_table();
// The command named exactly `name` (byte for byte), or null.
[[nodiscard]] const CommandSpec* find_command(std::string_view name);
// Whether an argument of this type may be absent or null.
[[nodiscard]] bool is_optional(ArgType type);

}  // namespace kavlud::app
