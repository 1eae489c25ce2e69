#pragma once
// The CLIPBOARD selection over xcb, as owner and as reader of UTF-8 text.
//
// As owner it answers TARGETS and the UTF-8 text targets (UTF8_STRING,
// text/plain;charset=utf-8, TEXT) from the text it was given, until another
// client takes the selection or the connection closes. As reader it asks the
// owner for UTF8_STRING (then text/plain;charset=utf-8), also through the
// incremental (INCR) transfer, and never holds more than the clipboard limit
// of bytes. While it waits for an owner it keeps answering requests for its
// own text, so two connections of this process can trade text.
//
// One connection is used by one thread at a time.

#include "clipboard/clipboard_access.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace kavlud::clipboard {

struct X11SelectionLimits {
  // How long a read waits for the owner's answer, and between the parts of
  // an incremental transfer.
  std::chrono::milliseconds reply_wait{1000};
};

// Opens a connection to `display_name` (empty: $DISPLAY) with its own hidden
// window. Fails with "Could not open the X display for the clipboard".
[[nodiscard]] std::expected<std::unique_ptr<ClipboardConnection>, std::string> open_x11_clipboard(
    const std::string& display_name = {}, X11SelectionLimits limits = {});

}  // namespace kavlud::clipboard
