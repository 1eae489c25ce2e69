// Feeds arbitrary bytes to the input record reader. Beyond not crashing, a
// record that reads must be a release exactly when its type says so, and a
// record written back from what was read must read back equal.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "input/input_event.hpp"

namespace {

nlohmann::json write(const kavlud::input::InputEvent& event) {
  nlohmann::json value = nlohmann::json::array();
  value.push_back(event.type);
  const auto number = [](const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  value.push_back(number(event.x));
  value.push_back(number(event.y));
  value.push_back(event.button ? nlohmann::json(*event.button) : nlohmann::json(nullptr));
  value.push_back(number(event.delta_x));
  value.push_back(number(event.delta_y));
  value.push_back(event.key ? nlohmann::json(*event.key) : nlohmann::json(nullptr));
  value.push_back(event.code ? nlohmann::json(*event.code) : nlohmann::json(nullptr));
  value.push_back(event.codes ? nlohmann::json(*event.codes) : nlohmann::json(nullptr));
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavlud::input;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = read_input_event(text);
  const bool release = is_key_up_or_mouse_up(text);
  if (!event) {
    if (release) std::abort();
    return 0;
  }
  if (release != (event->type == "keyup" || event->type == "mouseup")) std::abort();
  // Infinite and NaN numbers cannot be written as JSON; everything else
  // must survive the array form.
  for (const auto& v : {event->x, event->y, event->delta_x, event->delta_y}) {
    if (v && !std::isfinite(*v)) return 0;
  }
  const std::string written = kavlud::json::dump_compact(write(*event));
  auto again = read_input_event(written);
  if (!again || *again != *event) std::abort();
  return 0;
}
