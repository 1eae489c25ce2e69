#include "file_transfer/window_context.hpp"

#include "common/percent_encode.hpp"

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
