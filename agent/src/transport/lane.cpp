#include "transport/lane.hpp"

#include <array>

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

// The multi-byte UTF-8 encodings of the White_Space characters outside ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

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
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
  const std::string_view rest = text.substr(at);
  for (const std::string_view space : kWideSpaces) {
    if (rest.starts_with(space)) return space.size();
  }
  return 0;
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
