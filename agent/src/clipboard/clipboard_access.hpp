#pragma once
// Access to the desktop clipboard as the clipboard worker and commands use
// it: read the text of the CLIPBOARD selection, set it without waiting for
// another program to take it over, and keep serving what was set while the
// connection is open. The X11 implementation is our own selection layer
// over xcb (x11_selection.hpp); tests use fakes.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::clipboard {

// Clipboard text is limited to this many bytes of UTF-8 everywhere.
inline constexpr std::size_t kMaxClipboardBytes = 262'144;

// What a read found: the text, or that it was larger than the limit (its
// bytes are not kept).
struct ClipboardText {
  std::string text;
  bool oversized = false;
};

class ClipboardConnection {
 public:
  virtual ~ClipboardConnection() = default;
  // The selection's text; nothing when the clipboard holds no text. Errors
  // are the layer's texts.
  [[nodiscard]] virtual std::expected<std::optional<ClipboardText>, std::string> read_text() = 0;
  // Takes the clipboard with `text` and serves it from now on; returns
  // without waiting for any other program.
  [[nodiscard]] virtual std::expected<void, std::string> set_text(std::string text) = 0;
  // A descriptor that becomes readable when requests wait to be served, or
  // -1 when the connection needs no serving.
  [[nodiscard]] virtual int event_fd() const { return -1; }
  // Answers what other programs asked of the text set, without blocking.
  virtual void serve() {}
};

using ClipboardOpener = std::function<std::expected<std::unique_ptr<ClipboardConnection>, std::string>()>;

}  // namespace kavlud::clipboard
