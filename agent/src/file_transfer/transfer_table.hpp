#pragma once
// The table of open file transfers, keyed by transfer ID, and the table of
// offsets the peer has acknowledged. A sending entry reads an open local file
// in chunks; a receiving entry writes chunks, in order, into a temporary
// ".part" file that becomes the final file when the sender is done.
//
// Received files stay inside their destination folder: the folders below it
// are walked one component at a time without following links, the temporary
// file is created exclusively, and the final rename never replaces a file.
// A destination named by the peer is honoured only when the local user chose
// it (allow_destination); anything else lands in the Downloads folder.
//
// Every operation is synchronous and does its file I/O in place under the
// table's lock: call it from a blocking thread, never from a runtime worker
// or the GTK thread. Errors are user-facing sentences.

#include <nlohmann/json.hpp>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::file_transfer {

inline constexpr std::size_t kMaxChunkBytes = 65'536;
inline constexpr std::size_t kMaxHeldChunks = 1'024;
inline constexpr std::uint64_t kAckEveryBytes = 1'048'576;
// A reception whose announced size the destination's free space cannot hold.
inline constexpr std::string_view kNoFreeSpace = "There is not enough free space in the destination folder for this file.";

struct PreparedTransfer {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string path;
};
// {id, name, size, path} in that order.
[[nodiscard]] nlohmann::ordered_json to_json(const PreparedTransfer& prepared);

struct FileChunk {
  std::vector<std::uint8_t> data;  // at most 64 KiB
  std::uint64_t offset = 0;        // of data's first byte
  bool done = false;               // the read position reached the size
};

struct ChunkProgress {
  std::string id;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_total = 0;
  bool should_ack = false;
};

// The folders a reception falls back on; injectable for tests.
struct UserFolders {
  std::function<std::optional<std::string>()> downloads;
  std::function<std::optional<std::string>()> home;
};
// The XDG download folder and the home folder as the desktop names them.
[[nodiscard]] UserFolders desktop_user_folders();

struct TransferTableLimits {
  std::chrono::steady_clock::duration ack_interval = std::chrono::milliseconds(50);
  // Early chunks held by all receiving entries together.
  std::uint64_t max_held_bytes = 96ull * 1024 * 1024;
  // Destinations the local user chose that are remembered at once.
  std::size_t max_allowed_destinations = 64;
};

// The highest acknowledged offset per transfer ID. Thread-safe.
class FileAckTable {
 public:
  // `text` is a "file-ack" message; anything but an object with a string
  // `id` and a non-negative integer `offset` is ignored.
  void record(std::string_view text);
  void record(const std::string& id, std::uint64_t offset);
  [[nodiscard]] std::uint64_t get(const std::string& id) const;
  void remove(const std::string& id);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> offsets_;
};

class FileTransferTable {
 public:
  explicit FileTransferTable(UserFolders folders = desktop_user_folders(), TransferTableLimits limits = {});
  ~FileTransferTable();
  FileTransferTable(const FileTransferTable&) = delete;
  FileTransferTable& operator=(const FileTransferTable&) = delete;

  // A sending entry for the regular file at `path` (not a link). A blank or
  // absent `id` gets a random UUID; an ID already in the table is refused.
  [[nodiscard]] std::expected<PreparedTransfer, std::string> prepare_send(const std::string& path,
                                                                          const std::optional<std::string>& id);
  // A receiving entry; the answer's path is the final path.
  [[nodiscard]] std::expected<PreparedTransfer, std::string> prepare_receive(
      const std::string& id, const std::string& name, std::uint64_t size, const std::optional<std::string>& dest_dir,
      const std::optional<std::string>& relative_path);
  [[nodiscard]] std::expected<FileChunk, std::string> read_chunk(const std::string& id, std::uint64_t max_len);
  // {data (base64), offset, done}.
  [[nodiscard]] std::expected<nlohmann::ordered_json, std::string> read_chunk_base64(
      const std::string& id, std::optional<std::uint64_t> max_len);
  [[nodiscard]] std::expected<void, std::string> rewind(const std::string& id, std::uint64_t offset);
  // The front end's chunk, base64 text; answers bytes written in order.
  [[nodiscard]] std::expected<std::uint64_t, std::string> write_chunk(const std::string& id, std::uint64_t offset,
                                                                      std::string_view data);
  // A chunk frame's payload; no value when it is for no receiving entry.
  [[nodiscard]] std::expected<std::optional<ChunkProgress>, std::string> apply_relay_chunk(
      std::span<const std::uint8_t> payload);
  // Moves a complete file to its final name (a free one if that was taken
  // meanwhile) and answers it; an incomplete one is deleted.
  [[nodiscard]] std::expected<std::string, std::string> finish_receive(const std::string& id);
  void cancel(const std::string& id);
  void cancel_all();
  [[nodiscard]] bool is_registered(const std::string& id) const;

  // Remembers `dir` as a folder the local user chose to receive into.
  void allow_destination(const std::string& dir);

  FileAckTable& acks() { return acks_; }
  const FileAckTable& acks() const { return acks_; }

  // Counts one chunk dropped for no receiving entry; answers the count so far.
  std::uint64_t count_stray_chunk() { return stray_chunks_.fetch_add(1, std::memory_order_relaxed) + 1; }

  struct Entry;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;  // guarded by mutex_
  std::uint64_t held_bytes_ = 0;                                       // guarded by mutex_
  std::vector<std::string> allowed_destinations_;                      // guarded by mutex_
  std::atomic<std::uint64_t> stray_chunks_{0};
  UserFolders folders_;
  TransferTableLimits limits_;
  FileAckTable acks_;

  void drop_entry(std::unique_ptr<Entry> entry, bool delete_temp);
  [[nodiscard]] bool destination_allowed(const std::string& dir) const;
};

// The process-wide table.
[[nodiscard]] FileTransferTable& file_transfer_table();

// The file name a peer's name becomes: its last component, with characters
// that are unsafe in names replaced by "_"; "file" when nothing usable is left.
[[nodiscard]] std::string sanitize_file_name(std::string_view name);

// "{description} (os error {n})".
[[nodiscard]] std::string io_error_text(int error_number);

// The same text as a failure, of `errno` unless given.
inline std::unexpected<std::string> io_error(int error_number = errno) {
  return std::unexpected(io_error_text(error_number));
}

// The chunk payload: u16 ID length, ID, u64 offset, data (big-endian).
[[nodiscard]] std::vector<std::uint8_t> encode_chunk_payload(std::string_view id, std::uint64_t offset,
                                                             std::span<const std::uint8_t> data);
struct ChunkView {
  std::string_view id;
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> data;
};
// The chunk's parts, or "File chunk is too short", "Invalid file chunk" or
// "Invalid transfer ID".
[[nodiscard]] std::expected<ChunkView, std::string> decode_chunk_payload(std::span<const std::uint8_t> payload);

}  // namespace kavlud::file_transfer
