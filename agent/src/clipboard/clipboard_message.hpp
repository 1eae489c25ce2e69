#pragma once
// The clipboard message of a type-3 relay frame, both ways: a JSON object
// {"type": "clipboard", "format": "text/plain", "content": text, and in
// acknowledgements "request_id" and "applied": true}, or plain text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavlud::clipboard {

struct IncomingClipboard {
  std::string content;
  std::optional<std::string> request_id;  // to be acknowledged once applied
  friend bool operator==(const IncomingClipboard&, const IncomingClipboard&) = default;
};

// What a peer's payload asks to apply, or nothing when it is to be dropped:
// not UTF-8, a clipboard object without string content, empty or over the
// limit. A payload that is no clipboard object is its own text. A request
// id counts only as a string of 1 to 64 bytes, and never when `applied` is
// true.
[[nodiscard]] std::optional<IncomingClipboard> read_clipboard_message(std::span<const std::uint8_t> payload);

// The change message for `text`: members content, format, type.
[[nodiscard]] std::string clipboard_change_message(const std::string& text);
// The acknowledgement: applied, content, format, request_id, type.
[[nodiscard]] std::string clipboard_ack_message(const std::string& text, const std::string& request_id);

// A whole type-3 frame around `message`.
[[nodiscard]] std::vector<std::uint8_t> clipboard_frame(const std::string& message);

}  // namespace kavlud::clipboard
