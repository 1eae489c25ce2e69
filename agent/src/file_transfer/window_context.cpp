#include "file_transfer/window_context.hpp"

#include <utility>

namespace kavlud::file_transfer {
namespace {

struct ContextSlot {
  std::mutex mutex;
  std::optional<FileTransferWindowContext> context;  // guarded by mutex
};

ContextSlot& slot() {
  static ContextSlot instance;
  return instance;
}

}  // namespace

std::string percent_encode_query_value(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

std::string file_transfer_window_url(std::string_view session_id, std::string_view role) {
  return "file-transfer.html?session=" + percent_encode_query_value(session_id) +
         "&role=" + percent_encode_query_value(role);
}

void store_file_transfer_window_context(FileTransferWindowContext context) {
  std::lock_guard lock(slot().mutex);
  slot().context = std::move(context);
}

std::optional<FileTransferWindowContext> take_file_transfer_window_context() {
  std::lock_guard lock(slot().mutex);
  return std::exchange(slot().context, std::nullopt);
}

}  // namespace kavlud::file_transfer
