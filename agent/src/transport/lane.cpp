#include "transport/lane.hpp"

#include "kavlud/core/text/utf8.hpp"

namespace kavlud::transport {
namespace {

// Accepts "<prefix><n>" with n in 0..count-1 written as plain decimal.
bool indexed_lane(std::string_view name, std::string_view prefix, unsigned count) noexcept {
  if (!name.starts_with(prefix)) return false;
  const std::string_view index = name.substr(prefix.size());
  // Every index in range is one digit, so the rest must be exactly one digit.
  if (index.size() != 1 || index[0] < '0' || index[0] > '9') return false;
  return static_cast<unsigned>(index[0] - '0') < count;
}

}  // namespace

std::string video_lane_name(unsigned index) { return std::string(kVideoLanePrefix) + std::to_string(index); }

std::string file_lane_name(unsigned index) { return std::string(kFileLanePrefix) + std::to_string(index); }

bool check_lane_name(std::string_view name) noexcept {
  return name == kControlLane || indexed_lane(name, kVideoLanePrefix, kVideoLaneCount) ||
         indexed_lane(name, kFileLanePrefix, kFileLaneCount);
}

std::string format_lane_hello(std::string_view session, std::string_view device, std::string_view role,
                              std::string_view lane, std::optional<std::string_view> relay_token) {
  std::string line;
  line.reserve(64 + session.size() + device.size() + lane.size() + (relay_token ? relay_token->size() : 0));
  line.append(kLaneHelloTag);
  line.append(" session=").append(session);
  line.append(" device=").append(device);
  line.append(" role=").append(role);
  line.append(" lane=").append(lane);
  if (relay_token && !relay_token->empty()) line.append(" token=").append(*relay_token);
  line.push_back('\n');
  return line;
}

std::size_t unicode_space_length(std::string_view text, std::size_t at) noexcept {
  const auto code_point = core::decode_utf8_at(text, at);
  return code_point && core::is_white_space(code_point->value) ? code_point->length : 0;
}

std::optional<LaneHello> parse_lane_hello(std::string_view line, std::string_view expected_session) {
  bool first = true;
  std::optional<std::string_view> session;
  std::optional<std::string_view> device;
  std::optional<std::string_view> role;
  std::optional<std::string_view> lane;

  std::size_t at = 0;
  while (at < line.size()) {
    if (const std::size_t space = unicode_space_length(line, at); space != 0) {
      at += space;
      continue;
    }
    const std::size_t start = at;
    while (at < line.size() && unicode_space_length(line, at) == 0) ++at;
    const std::string_view token = line.substr(start, at - start);

    if (first) {
      if (token != kLaneHelloTag) return std::nullopt;
      first = false;
      continue;
    }
    const std::size_t equals = token.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = token.substr(0, equals);
    const std::string_view value = token.substr(equals + 1);
    if (key == "session") {
      session = value;
    } else if (key == "device") {
      device = value;
    } else if (key == "role") {
      role = value;
    } else if (key == "lane") {
      lane = value;
    }
  }
  if (first) return std::nullopt;  // no token at all
  if (!session || *session != expected_session) return std::nullopt;
  // Only a viewer opens direct lanes.
  if (!role || *role != kRoleInitiator) return std::nullopt;
  if (!device || device->empty()) return std::nullopt;
  if (!lane || !check_lane_name(*lane)) return std::nullopt;
  return LaneHello{std::string(*lane), std::string(*device)};
}

}  // namespace kavlud::transport
