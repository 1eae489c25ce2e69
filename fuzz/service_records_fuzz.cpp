// Feeds arbitrary bytes to every answer reader of the service client. Beyond
// not crashing, a record that reads must write text that reads back equal,
// in both layouts where it has two.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/records.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void read_only(std::string_view body) {
  (void)kavlud::api::parse_record<T>(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavlud::api;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto value = kavlud::json::parse(body, max_answer_bytes)) {
    nlohmann::json generic;
    require(kavlud::json::read_json_value(*value, generic).has_value());
    // The generic form is canonical: writing it and reading it again is stable.
    const std::string text = kavlud::json::dump_compact(generic);
    auto again = kavlud::json::parse(text, max_answer_bytes);
    require(again.has_value());
    nlohmann::json generic_again;
    require(kavlud::json::read_json_value(*again, generic_again).has_value());
    require(kavlud::json::dump_compact(generic_again) == text);
  }

  if (auto device = parse_record<Device>(body)) {
    auto compact = parse_record<Device>(device_to_json_compact(*device));
    auto indented = parse_record<Device>(device_to_json_indented(*device));
    require(compact.has_value() && *compact == *device);
    require(indented.has_value() && *indented == *device);
  }
  if (auto session = parse_record<RemoteSession>(body)) {
    auto back = parse_record<RemoteSession>(remote_session_to_json(*session));
    require(back.has_value() && *back == *session);
  }
  if (auto list = parse_record<DeviceListResponse>(body)) {
    auto back = parse_record<DeviceListResponse>("{\"devices\":" + device_statuses_to_json(list->devices) + "}");
    require(back.has_value() && back->devices == list->devices);
  }
  if (auto wake = parse_record<WakeDeviceResponse>(body)) {
    auto back = parse_record<WakeDeviceResponse>(wake_device_response_to_json(*wake));
    require(back.has_value() && *back == *wake);
  }
  read_only<DeviceWithToken>(body);
  read_only<IncomingSessionResponse>(body);
  read_only<PairingCodeInfo>(body);
  read_only<DeviceIdentityRecoveryChallenge>(body);
  read_only<IceServersResponse>(body);
  read_only<PairingCodeResponse>(body);
  read_only<SessionEndResponse>(body);
  return 0;
}
