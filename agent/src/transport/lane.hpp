#pragma once
// Lane names and the lane hello line. Every lane, to a relay node or
// directly to the host, starts with one hello line naming the session, the
// sending device, its role and the lane; the lane name also selects the
// lane's own cipher.
//
// Pure functions, no I/O and no shared state: any thread may call them.
// Depends on the standard library only (the fuzz build compiles this file).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::transport {

inline constexpr std::string_view kControlLane = "control";
inline constexpr std::string_view kVideoLanePrefix = "video-";
inline constexpr std::string_view kFileLanePrefix = "file-";
inline constexpr unsigned kVideoLaneCount = 4;  // video-0 .. video-3
inline constexpr unsigned kFileLaneCount = 8;   // file-0 .. file-7

inline constexpr std::string_view kLaneHelloTag = "KAVLUD/2";
inline constexpr std::string_view kRoleInitiator = "initiator";  // the viewer
inline constexpr std::string_view kRoleTarget = "target";        // the host

// "video-<index>" and "file-<index>"; the caller keeps the index in range.
[[nodiscard]] std::string video_lane_name(unsigned index);
[[nodiscard]] std::string file_lane_name(unsigned index);

// True exactly for the 13 lane names: "control", "video-0" to "video-3" and
// "file-0" to "file-7", the index in plain decimal (no sign, no leading zero).
[[nodiscard]] bool check_lane_name(std::string_view name) noexcept;

// The hello line, "\n" included:
//   "KAVLUD/2 session=<s> device=<d> role=<r> lane=<l>\n"
// with " token=<t>" before the "\n" when `relay_token` is given and not empty
// (only relay lanes carry one). Values must not contain white space.
[[nodiscard]] std::string format_lane_hello(std::string_view session, std::string_view device, std::string_view role,
                                            std::string_view lane,
                                            std::optional<std::string_view> relay_token = std::nullopt);

// What the accepting side learns from an admitted hello.
struct LaneHello {
  std::string lane;
  std::string device;
};

// The host's check of a direct lane's hello line (read without its "\n"): the
// line splits at runs of Unicode white space; the first token must be
// "KAVLUD/2"; the others are key=value pairs (split at the first "=", tokens
// without one skipped, the last of a repeated key counting). "session" must
// equal `expected_session`, "role" must be "initiator", "device" must be
// present and not empty, and "lane" must pass check_lane_name. Anything else
// gives nothing; unknown keys, "token" included, are ignored.
[[nodiscard]] std::optional<LaneHello> parse_lane_hello(std::string_view line, std::string_view expected_session);

// The length in bytes of the Unicode white-space character (UTF-8) that
// starts at `text[at]`, or 0 when none starts there.
[[nodiscard]] std::size_t unicode_space_length(std::string_view text, std::size_t at) noexcept;

}  // namespace kavlud::transport
