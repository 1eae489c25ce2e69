#pragma once
// Cursor shape following: the CursorUpdate record's readers and the event
// form for the remote view, and the fixed table from X cursor names to CSS
// cursor names. The record itself and its wire encoding sit with the relay's
// cursor poll (relay/host_capture_threads.hpp).

#include "host_session/host_capture_threads.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kavlud::cursor {

// The CSS name of an X cursor name; "default" for any name not in the table
// (exact, case-sensitive match).
[[nodiscard]] std::string_view css_cursor_name(std::string_view x_cursor_name);

// A peer's `kind` as the page may show it: one of the table's CSS names
// unchanged, anything else "default". Never free text.
[[nodiscard]] std::string_view known_css_cursor_name(std::string_view kind);

// Reads a type-5 payload: an object with `x`, `y`, `kind` required and
// `visible` optional (true), or the same values as an array whose last one
// may be left out. Failures: "cursor json decode: {}". The decoded `kind` is
// mapped through the CSS table, so the page only ever sees a known name.
[[nodiscard]] std::expected<host_session::CursorUpdate, std::string> decode_cursor_update(std::span<const std::uint8_t> payload);

// The "relay-cursor" payload: {kind, visible, x, y} in that order (which is
// also the members' name order).
[[nodiscard]] nlohmann::json cursor_update_to_value(const host_session::CursorUpdate& update);

// What the viewer's receive loop emits as "relay-cursor" for a type-5
// payload, or nothing when it does not decode.
[[nodiscard]] std::optional<nlohmann::json> take_cursor_update(std::span<const std::uint8_t> payload);

// The viewer's latest remote cursor: the last update a session's receive
// loop decoded, and a generation that moves on with every change (a clear
// included). Any thread.
class RemoteCursorState {
 public:
  struct Snapshot {
    std::optional<host_session::CursorUpdate> cursor;
    std::uint64_t generation = 0;
  };
  // Stores `update`; the generation moves on only when it differs.
  void set(const host_session::CursorUpdate& update);
  // Forgets the cursor; the generation always moves on.
  void clear();
  [[nodiscard]] Snapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::optional<host_session::CursorUpdate> cursor_;
  std::uint64_t generation_ = 0;
};

// The process-wide record, created on first use.
[[nodiscard]] RemoteCursorState& remote_cursor_state();

// The receive loop's step for a type-5 payload: decodes it, records it in
// `state` and answers the "relay-cursor" payload; nothing (and no change)
// when it does not decode.
[[nodiscard]] std::optional<nlohmann::json> record_cursor_update(RemoteCursorState& state,
                                                                std::span<const std::uint8_t> payload);

}  // namespace kavlud::cursor
