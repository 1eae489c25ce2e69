// Feeds arbitrary bytes to every answer reader of the service client. Beyond
// not crashing, a record that reads must write text that reads back equal,
// in both layouts where it has two.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/records.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void read_only(std::string_view body) {
  (void)kavlud::records::parse_record<T>(body);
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

  if (auto device = kavlud::records::parse_record<kavlud::records::Device>(body)) {
    auto compact =
        kavlud::records::parse_record<kavlud::records::Device>(kavlud::records::device_to_json_compact(*device));
    auto indented =
        kavlud::records::parse_record<kavlud::records::Device>(kavlud::records::device_to_json_indented(*device));
    require(compact.has_value() && *compact == *device);
    require(indented.has_value() && *indented == *device);
  }
  if (auto session = kavlud::records::parse_record<kavlud::records::RemoteSession>(body)) {
    auto back = kavlud::records::parse_record<kavlud::records::RemoteSession>(
        kavlud::records::remote_session_to_json(*session));
    require(back.has_value() && *back == *session);
  }
  if (auto list = kavlud::records::parse_record<kavlud::records::DeviceListResponse>(body)) {
    auto back = kavlud::records::parse_record<kavlud::records::DeviceListResponse>(
        "{\"devices\":" + kavlud::records::device_statuses_to_json(list->devices) + "}");
    require(back.has_value() && back->devices == list->devices);
  }
  if (auto wake = kavlud::records::parse_record<kavlud::records::WakeDeviceResponse>(body)) {
    auto back = kavlud::records::parse_record<kavlud::records::WakeDeviceResponse>(
        kavlud::records::wake_device_response_to_json(*wake));
    require(back.has_value() && *back == *wake);
  }
  read_only<kavlud::records::DeviceWithToken>(body);
  read_only<kavlud::records::IncomingSessionResponse>(body);
  read_only<kavlud::records::PairingCodeInfo>(body);
  read_only<kavlud::records::DeviceIdentityRecoveryChallenge>(body);
  read_only<kavlud::records::IceServersResponse>(body);
  read_only<kavlud::records::PairingCodeResponse>(body);
  read_only<kavlud::records::SessionEndResponse>(body);
  return 0;
}
