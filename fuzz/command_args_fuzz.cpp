// The command argument decoder on arbitrary page input: the first byte picks
// a command of the table, the rest is the JSON text of its arguments. Every
// input must decode or fail with the argument text, never crash, and a
// decoded value must have one entry per argument.

#include "app/command_args.hpp"
#include "app/command_table.hpp"
#include "common/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto table = kavlud::app::command_table();
  const kavlud::app::CommandSpec& spec = table[data[0] % table.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto args = kavlud::json::parse(text, 1 << 20);
  if (!args) return 0;
  for (const bool bytes : {false, true}) {
    auto decoded = kavlud::app::decode_command_args(spec, *args, bytes);
    if (decoded && decoded->size() != spec.args.size()) std::abort();
    if (!decoded && !decoded.error().starts_with("invalid args `")) std::abort();
    if (bytes && decoded && !spec.args.empty()) std::abort();
  }
  return 0;
}
