#pragma once
// The file-transfer window's page address and the one process-wide slot that
// remembers for which session and role the window was opened, so the main
// window learns which session's window closed.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::file_transfer {

struct FileTransferWindowContext {
  std::string session_id;
  std::string role;  // "initiator" or "target"
  friend bool operator==(const FileTransferWindowContext&, const FileTransferWindowContext&) = default;
};

// "file-transfer.html?session={}&role={}", both encoded
// (percent_encode_query_value).
[[nodiscard]] std::string file_transfer_window_url(std::string_view session_id, std::string_view role);

// Replaces the slot's context.
void store_file_transfer_window_context(FileTransferWindowContext context);
// Moves the context out of the slot, leaving it empty.
[[nodiscard]] std::optional<FileTransferWindowContext> take_file_transfer_window_context();

}  // namespace kavlud::file_transfer
