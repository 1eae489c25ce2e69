// Feeds arbitrary bytes to the clipboard message reader. Beyond not
// crashing, what it accepts must keep the limits (1 to 262,144 bytes of
// UTF-8, request ids of 1 to 64 bytes), and a change message written for the
// text must read back as that text with no request id.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "clipboard/clipboard_access.hpp"
#include "clipboard/clipboard_message.hpp"
#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavlud::clipboard;
  auto incoming = read_clipboard_message(std::span(data, size));
  if (!incoming) return 0;
  if (incoming->content.empty() || incoming->content.size() > kMaxClipboardBytes ||
      !kavlud::platform::is_valid_utf8(incoming->content)) {
    std::abort();
  }
  if (incoming->request_id && (incoming->request_id->empty() || incoming->request_id->size() > 64)) std::abort();
  const std::string message = clipboard_change_message(incoming->content);
  auto again = read_clipboard_message(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  if (!again || again->content != incoming->content || again->request_id) std::abort();
  const std::string ack = clipboard_ack_message(incoming->content, "r");
  auto acknowledged = read_clipboard_message(std::span(reinterpret_cast<const std::uint8_t*>(ack.data()), ack.size()));
  if (!acknowledged || acknowledged->request_id) std::abort();  // an acknowledgement is never answered
  return 0;
}
