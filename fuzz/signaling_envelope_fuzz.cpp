// Feeds arbitrary bytes to the signaling envelope reader. Beyond not
// crashing, an envelope that reads must write text that reads back equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signaling/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavlud::signaling;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = parse_signaling_envelope(text);
  if (!envelope) return 0;
  const nlohmann::json payload = envelope->payload ? *envelope->payload : nlohmann::json(nullptr);
  const std::string written =
      signaling_envelope_text(envelope->type, envelope->session_id.value_or(""), envelope->device_id, payload,
                              envelope->epoch);
  auto again = parse_signaling_envelope(written);
  if (!again) std::abort();
  // Written envelopes always carry a session ID.
  if (!envelope->session_id) envelope->session_id = "";
  // A floating payload number may print differently but reads back stable.
  if (again->type != envelope->type || again->device_id != envelope->device_id ||
      again->session_id != envelope->session_id || again->epoch != envelope->epoch ||
      again->payload.has_value() != envelope->payload.has_value())
    std::abort();
  if (signaling_envelope_text(again->type, *again->session_id, again->device_id,
                              again->payload ? *again->payload : nlohmann::json(nullptr), again->epoch) != written)
    std::abort();
  return 0;
}
