#pragma once
// What the desktop portal grants for Wayland capture, and the rules for
// asking it: the stream records, the option dictionaries of the request
// calls, the cursor-mode choice, the check of the granted devices, and the
// restore token that lets a later session start without the picker.
//
// Everything here is plain data and pure functions except the token store,
// which reads and writes "host-remote-desktop.json"; the D-Bus calls that use
// these rules live in portal_dbus.hpp and portal_session.cpp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/user_files.hpp"
#include "pipewire_capture/unique_fd.hpp"

typedef struct _GVariant GVariant;

namespace kavlud::pipewire_capture {

// One granted screen-cast stream.
struct PortalStream {
  std::optional<std::string> mapping_id;  // the portal's "mapping_id", when it gave one
  std::uint32_t node_id = 0;              // the PipeWire node of the stream
  std::uint32_t width = 0;                // "size", negative components raised to 0
  std::uint32_t height = 0;
  std::int32_t x = 0;  // "position", unchanged (may be negative)
  std::int32_t y = 0;

  friend bool operator==(const PortalStream&, const PortalStream&) = default;
};

// A successful negotiation: never an empty stream list.
struct PortalStreams {
  std::vector<PortalStream> streams;
  UniqueFd pipewire_fd;
  std::optional<std::string> restore_token;
};

// "node {} ({}x{})".
[[nodiscard]] std::string format_stream_node(const PortalStream& stream);

// Portal flag values.
namespace portal_flags {
inline constexpr std::uint32_t device_keyboard = 1;
inline constexpr std::uint32_t device_pointer = 2;
inline constexpr std::uint32_t source_monitor = 1;
inline constexpr std::uint32_t cursor_hidden = 1;
inline constexpr std::uint32_t cursor_embedded = 2;
inline constexpr std::uint32_t cursor_metadata = 4;
inline constexpr std::uint32_t persist_none = 0;
inline constexpr std::uint32_t persist_until_revoked = 2;
}  // namespace portal_flags

// Most streams a Start answer may carry; more is not an answer we asked for.
inline constexpr std::size_t max_portal_streams = 64;
// Longest "mapping_id" or restore token kept from the portal.
inline constexpr std::size_t max_portal_text_bytes = 4096;

// One entry of a request's options dictionary (a{sv}), in sending order.
struct PortalOption {
  using Value = std::variant<std::string, std::uint32_t, bool>;
  std::string key;
  Value value;

  friend bool operator==(const PortalOption&, const PortalOption&) = default;
};
using PortalOptions = std::vector<PortalOption>;

// SelectDevices: handle_token, types (keyboard and pointer), restore_token
// (only when given, also when empty), persist_mode 2.
[[nodiscard]] PortalOptions select_devices_options(std::string_view handle_token,
                                                   const std::optional<std::string>& restore_token);
// SelectSources: handle_token, types (monitor), multiple, cursor_mode,
// persist_mode 0. The token travels with SelectDevices only.
[[nodiscard]] PortalOptions select_sources_options(std::string_view handle_token, std::uint32_t cursor_mode);
// Start: handle_token only.
[[nodiscard]] PortalOptions start_options(std::string_view handle_token);
// CreateSession: handle_token and session_handle_token.
[[nodiscard]] PortalOptions create_session_options(std::string_view handle_token,
                                                   std::string_view session_handle_token);

// The cursor mode to ask for, from the ScreenCast "AvailableCursorModes"
// value (none: unreadable, or the interface is older than version 2).
// Embedded when offered, else metadata, else hidden; a value with an unknown
// bit counts as unreadable, which means embedded.
[[nodiscard]] std::uint32_t choose_cursor_mode(std::optional<std::uint32_t> available_cursor_modes);

// "Portal request didn't succeed: Cancelled" (code 1) or "…: Other".
[[nodiscard]] std::string describe_response_code(std::uint32_t code);

// Whether both keyboard and pointer were granted; otherwise "The
// RemoteDesktop portal denied control (mouse|keyboard|keyboard and mouse)".
[[nodiscard]] std::expected<void, std::string> check_granted_devices(std::uint32_t devices);

// A fresh request or session token: `prefix` and 10 random characters from
// A-Z, a-z and 0-9.
[[nodiscard]] std::string make_handle_token(std::string_view prefix);

// The request object path the portal uses for `token` asked by the
// connection whose unique name is `unique_name` (":1.42" → "1_42").
[[nodiscard]] std::string portal_request_path(std::string_view unique_name, std::string_view token);

// The "streams" value of a Start answer (a(ua{sv})) as stream records, in
// order. Refuses another type, more than max_portal_streams entries and
// property values of the wrong type or size; unknown properties are skipped.
[[nodiscard]] std::expected<std::vector<PortalStream>, std::string> collect_portal_streams(GVariant* streams);

// What a Start answer says, read from its result dictionary (a{sv}).
struct StartResult {
  std::uint32_t devices = 0;
  std::vector<PortalStream> streams;  // empty when "streams" was absent
  std::optional<std::string> restore_token;
};
// Reads "devices" (required, below 8), "streams" and "restore_token".
[[nodiscard]] std::expected<StartResult, std::string> read_start_result(GVariant* results);

// ---- The restore token store, "host-remote-desktop.json" ----

inline constexpr std::string_view restore_token_file_name = "host-remote-desktop.json";
// A store larger than this was not written by this program: it reads as empty.
inline constexpr std::size_t restore_token_store_max_bytes = 64 * 1024;

// The file's content for `token`: indented JSON with the one key
// "restore_token" (null for none), no final line break. Fails for a token
// that is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> serialize_restore_token_store(
    const std::optional<std::string>& token);
// The token in a store's text: an object's "restore_token" (null or missing:
// none), or the one element of an array. Any other shape: none.
[[nodiscard]] std::optional<std::string> parse_restore_token_store(std::string_view text);

// The token store in one per-user directory (none: unknown, nothing is kept).
// Used only from the portal thread.
class RestoreTokenStore {
 public:
  explicit RestoreTokenStore(std::optional<UserFiles> files) : files_(std::move(files)) {}
  // The store of UserFiles::from_environment().
  [[nodiscard]] static RestoreTokenStore from_environment();

  // The stored token, or none when the file is missing, unreadable or not a
  // store. Never fails.
  [[nodiscard]] std::optional<std::string> load() const;
  // Stores `token` (none clears the store). The folder is created 0700 and
  // the file replaced atomically with mode 0600, since the token lets this
  // program share the screen again without asking. Failures are logged.
  void save(const std::optional<std::string>& token) const;

  [[nodiscard]] std::optional<std::filesystem::path> path() const;

 private:
  std::optional<UserFiles> files_;
};

}  // namespace kavlud::pipewire_capture
