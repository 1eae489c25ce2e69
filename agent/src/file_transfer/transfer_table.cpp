#include "file_transfer/transfer_table.hpp"

#include "file_transfer/message_fields.hpp"

#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "platform/child_process.hpp"
#include "platform/text.hpp"

#include "kavlud/core/crypto/base64.hpp"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kavlud::file_transfer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotFound = "Transfer not found.";
constexpr std::string_view kNotSending = "Transfer is not in sending mode.";
constexpr std::string_view kNotReceiving = "The transfer is not in receive mode.";
constexpr std::string_view kDuplicateId = "A transfer with this ID is already in progress.";
constexpr std::size_t kMaxAckMessageBytes = 64 * 1024;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Full pwrite of `data` at `offset`; an errno value on failure.
int write_all_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

bool exists_at(int dir, const std::string& name) {
  struct stat st{};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int rename_no_replace(int dir, const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system has no such rename (NFS, eCryptfs, many FUSE ones): a
  // hard link is never made over an existing name either.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return errno;
  (void)::unlinkat(dir, from.c_str(), 0);
  return 0;
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The stem and the extension (with its dot) of a file name, as the name of a
// free copy is built from them; a leading dot starts no extension.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name.empty() ? "file" : name, ""};
  std::string stem = name.substr(0, dot);
  return {stem.empty() ? "file" : stem, name.substr(dot)};
}

// Opens `dir` (the chosen destination, whose own links are the user's) and
// then each component below it without following links, creating missing
// folders.
std::expected<UniqueFd, std::string> open_target_folder(const std::string& dir,
                                                        const std::vector<std::string>& components) {
  std::error_code ignored;
  // The destination itself may be missing: create it and its parents.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno == ENOENT) {
    std::string prefix;
    std::size_t start = 1;
    while (start <= dir.size()) {
      const std::size_t slash = dir.find('/', start);
      prefix = dir.substr(0, slash == std::string::npos ? dir.size() : slash);
      if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return io_error();
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  UniqueFd current(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return io_error();
  for (const std::string& component : components) {
    if (::mkdirat(current.get(), component.c_str(), 0777) != 0 && errno != EEXIST) return io_error();
    UniqueFd next(::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // A link or a file where a folder belongs.
      if (errno == ELOOP || errno == ENOTDIR) {
        return std::unexpected("The destination folder holds a link or file named \"" + component + "\".");
      }
      return io_error();
    }
    current = std::move(next);
  }
  return current;
}

std::optional<std::string> blank_to_none(const std::optional<std::string>& text) {
  if (!text || platform::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

}  // namespace

struct FileTransferTable::Entry {
  bool sending = false;
  UniqueFd file;
  std::string name;
  std::uint64_t size = 0;
  // Sending.
  std::string path;
  std::uint64_t offset = 0;
  // Receiving.
  UniqueFd folder;
  std::string folder_text;
  std::string final_name;
  std::string temp_name;
  Clock::time_point last_ack_time;
  std::uint64_t bytes_written = 0;
  std::uint64_t last_ack_offset = 0;
  std::map<std::uint64_t, std::vector<std::uint8_t>> reorder;
  std::uint64_t held = 0;
};

nlohmann::ordered_json to_json(const PreparedTransfer& prepared) {
  nlohmann::ordered_json out;
  out["id"] = prepared.id;
  out["name"] = prepared.name;
  out["size"] = prepared.size;
  out["path"] = prepared.path;
  return out;
}

UserFolders desktop_user_folders() {
  UserFolders folders;
  folders.downloads = []() -> std::optional<std::string> {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    return std::string(dir);
  };
  folders.home = []() -> std::optional<std::string> {
    const char* home = g_get_home_dir();
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::string(home);
  };
  return folders;
}

std::string io_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string sanitize_file_name(std::string_view raw) {
  std::string_view name = platform::trim_white_space(raw);
  // The last component: trailing separators and "." components carry none.
  for (;;) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (name == ".") name = {};
    if (name.size() >= 2 && name.substr(name.size() - 2) == "/.") {
      name.remove_suffix(2);
      continue;
    }
    break;
  }
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "..") return "file";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || std::strchr("\"*/:<>?\\|", c) != nullptr) {
      out.push_back('_');
    } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      out.push_back('_');  // C1 controls U+0080..U+009F
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (out.empty() || out == "." || out == "..") return "file";
  return platform::to_utf8_lossy(out);
}

std::vector<std::uint8_t> encode_chunk_payload(std::string_view id, std::uint64_t offset,
                                               std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(10 + id.size() + data.size());
  out.push_back(static_cast<std::uint8_t>(id.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(offset >> shift));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::expected<ChunkView, std::string> decode_chunk_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() < 10) return std::unexpected(std::string("File chunk is too short"));
  const std::size_t id_len = (std::size_t{payload[0]} << 8) | payload[1];
  if (payload.size() < 10 + id_len) return std::unexpected(std::string("Invalid file chunk"));
  const std::string_view id(reinterpret_cast<const char*>(payload.data() + 2), id_len);
  if (!platform::is_valid_utf8(id)) return std::unexpected(std::string("Invalid transfer ID"));
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < 8; ++i) offset = (offset << 8) | payload[2 + id_len + i];
  return ChunkView{id, offset, payload.subspan(10 + id_len)};
}

// ---- FileAckTable ----

void FileAckTable::record(std::string_view text) {
  auto parsed = json::parse(text, kMaxAckMessageBytes);
  if (!parsed) return;
  std::string id;
  std::uint64_t offset = 0;
  if (!read_ack_fields(*parsed, id, offset)) return;
  record(id, offset);
}

void FileAckTable::record(const std::string& id, std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = offsets_.try_emplace(id, offset);
  if (!inserted) it->second = std::max(it->second, offset);
}

std::uint64_t FileAckTable::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = offsets_.find(id);
  return it == offsets_.end() ? 0 : it->second;
}

void FileAckTable::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  offsets_.erase(id);
}

void FileAckTable::clear() {
  std::lock_guard lock(mutex_);
  offsets_.clear();
}

// ---- FileTransferTable ----

FileTransferTable::FileTransferTable(UserFolders folders, TransferTableLimits limits)
    : folders_(std::move(folders)), limits_(limits) {}

FileTransferTable::~FileTransferTable() { cancel_all(); }

FileTransferTable& file_transfer_table() {
  static FileTransferTable* table = new FileTransferTable();  // lives as long as the process
  return *table;
}

void FileTransferTable::drop_entry(std::unique_ptr<Entry> entry, bool delete_temp) {
  if (!entry) return;
  held_bytes_ -= std::min(held_bytes_, entry->held);
  entry->file.reset();
  if (!entry->sending && delete_temp && entry->folder.valid()) {
    (void)::unlinkat(entry->folder.get(), entry->temp_name.c_str(), 0);
  }
}

std::expected<PreparedTransfer, std::string> FileTransferTable::prepare_send(const std::string& path,
                                                                             const std::optional<std::string>& id) {
  struct stat own{};
  if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
    return std::unexpected(std::string("Symbolic links are not supported."));
  }
  // Opened without following a link, so the file read is the file checked.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) {
    if (errno == ELOOP) return std::unexpected(std::string("Symbolic links are not supported."));
    return io_error();
  }
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return io_error();
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Only regular files can be sent."));
  (void)::fcntl(file.get(), F_SETFL, 0);

  std::string name;
  {
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const std::size_t slash = trimmed.rfind('/');
    name = std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
    if (name.empty() || name == "." || name == ".." || !platform::is_valid_utf8(name)) name = "file";
  }
  const std::string key = blank_to_none(id) ? *id : platform::random_uuid_v4();

  std::lock_guard lock(mutex_);
  if (entries_.contains(key)) return std::unexpected(std::string(kDuplicateId));
  auto entry = std::make_unique<Entry>();
  entry->sending = true;
  entry->file = std::move(file);
  entry->path = path;
  entry->name = name;
  entry->size = static_cast<std::uint64_t>(st.st_size);
  entries_.emplace(key, std::move(entry));
  return PreparedTransfer{key, name, static_cast<std::uint64_t>(st.st_size), platform::to_utf8_lossy(path)};
}

bool FileTransferTable::destination_allowed(const std::string& dir) const {
  return std::ranges::find(allowed_destinations_, dir) != allowed_destinations_.end();
}

void FileTransferTable::allow_destination(const std::string& dir) {
  if (dir.empty()) return;
  std::lock_guard lock(mutex_);
  std::erase(allowed_destinations_, dir);
  allowed_destinations_.push_back(dir);
  if (allowed_destinations_.size() > limits_.max_allowed_destinations) {
    allowed_destinations_.erase(allowed_destinations_.begin());
  }
}

std::expected<PreparedTransfer, std::string> FileTransferTable::prepare_receive(
    const std::string& id, const std::string& name, std::uint64_t size, const std::optional<std::string>& dest_dir,
    const std::optional<std::string>& relative_path) {
  std::string file_name = sanitize_file_name(name);

  // The destination: one the local user chose, else the Downloads folder.
  std::optional<std::string> destination;
  if (auto given = blank_to_none(dest_dir)) {
    if (!given->starts_with('/')) return std::unexpected(std::string("Destination folder path must be absolute."));
    std::lock_guard lock(mutex_);
    if (destination_allowed(*given)) destination = *given;
  }
  if (!destination) {
    if (folders_.downloads) destination = folders_.downloads();
    if (!destination && folders_.home) destination = folders_.home();
    if (!destination) return std::unexpected(std::string("Could not locate the Downloads folder."));
  }

  std::vector<std::string> components;
  if (auto rel = blank_to_none(relative_path)) {
    std::string_view rest = platform::trim_white_space(*rel);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
    if (rest.empty()) return std::unexpected(std::string("Empty relative path."));
    std::size_t start = 0;
    while (start <= rest.size()) {
      const std::size_t end = rest.find_first_of("/\\", start);
      const std::string_view part = rest.substr(start, end == std::string_view::npos ? rest.size() - start : end - start);
      if (part == "..") return std::unexpected(std::string("Relative path must not contain '..'."));
      if (!part.empty() && part != ".") components.push_back(sanitize_file_name(part));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    if (components.empty()) return std::unexpected(std::string("Empty relative path."));
    file_name = components.back();
    components.pop_back();
  }

  std::string folder_text = *destination;
  for (const std::string& component : components) folder_text = join_path(folder_text, component);

  std::lock_guard lock(mutex_);
  if (entries_.contains(id)) return std::unexpected(std::string(kDuplicateId));
  auto folder = open_target_folder(*destination, components);
  if (!folder) return std::unexpected(folder.error());
  // The ".part" is sparse until written: an announced size the destination
  // cannot hold is refused before anything is created.
  if (struct statvfs space{}; size > 0 && ::fstatvfs(folder->get(), &space) == 0) {
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    if (size > free_bytes) return std::unexpected(std::string(kNoFreeSpace));
  }

  // A name is taken when the final file, its temporary file or another
  // reception into the same folder holds it.
  const auto taken = [&](const std::string& candidate) {
    if (exists_at(folder->get(), candidate) || exists_at(folder->get(), candidate + ".part")) return true;
    for (const auto& [other_id, other] : entries_) {
      if (!other->sending && other->folder_text == folder_text && other->final_name == candidate) return true;
    }
    return false;
  };
  const auto [stem, extension] = split_extension(file_name);
  UniqueFd file;
  std::string final_name;
  for (int n = 0; n <= 9'999 && !file.valid(); ++n) {
    std::string candidate = n == 0 ? file_name : stem + " (" + std::to_string(n) + ")" + extension;
    if (taken(candidate)) continue;
    file.reset(::openat(folder->get(), (candidate + ".part").c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.valid()) {
      final_name = std::move(candidate);
    } else if (errno != EEXIST) {
      return io_error();
    }
  }
  if (!file.valid()) {
    // Every numbered name is taken: a unique one that keeps the extension.
    final_name = stem + "-" + platform::random_uuid_v4() + extension;
    file.reset(::openat(folder->get(), (final_name + ".part").c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid()) return io_error();
  }
  const std::string temp_name = final_name + ".part";
  if (size > 0 && ::ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
    const int failure = errno;
    (void)::unlinkat(folder->get(), temp_name.c_str(), 0);
    return io_error(failure);
  }

  auto entry = std::make_unique<Entry>();
  entry->sending = false;
  entry->file = std::move(file);
  entry->folder = std::move(*folder);
  entry->folder_text = folder_text;
  entry->final_name = final_name;
  entry->temp_name = temp_name;
  entry->name = final_name;
  entry->size = size;
  entry->last_ack_time = Clock::now();
  entries_.emplace(id, std::move(entry));
  return PreparedTransfer{id, platform::to_utf8_lossy(final_name), size,
                          platform::to_utf8_lossy(join_path(folder_text, final_name))};
}

std::expected<FileChunk, std::string> FileTransferTable::read_chunk(const std::string& id, std::uint64_t max_len) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::unexpected(std::string(kNotFound));
  Entry& entry = *it->second;
  if (!entry.sending) return std::unexpected(std::string(kNotSending));
  if (entry.offset >= entry.size) return FileChunk{{}, entry.offset, true};
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>({max_len, entry.size - entry.offset, kMaxChunkBytes}));
  FileChunk chunk;
  chunk.offset = entry.offset;
  chunk.data.resize(want);
  if (want == 0) return chunk;
  ssize_t n = 0;
  do {
    n = ::pread(entry.file.get(), chunk.data.data(), want, static_cast<off_t>(entry.offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return io_error();
  if (n == 0) {
    // The file is shorter than when it was prepared: asking again would
    // never reach the end.
    return std::unexpected(std::string("The file changed while it was being sent."));
  }
  chunk.data.resize(static_cast<std::size_t>(n));
  entry.offset += static_cast<std::uint64_t>(n);
  chunk.done = entry.offset >= entry.size;
  return chunk;
}

std::expected<nlohmann::ordered_json, std::string> FileTransferTable::read_chunk_base64(
    const std::string& id, std::optional<std::uint64_t> max_len) {
  auto chunk = read_chunk(id, max_len.value_or(kMaxChunkBytes));
  if (!chunk) return std::unexpected(chunk.error());
  nlohmann::ordered_json out;
  out["data"] = core::base64_encode(chunk->data);
  out["offset"] = chunk->offset;
  out["done"] = chunk->done;
  return out;
}

std::expected<void, std::string> FileTransferTable::rewind(const std::string& id, std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::unexpected(std::string(kNotFound));
  Entry& entry = *it->second;
  if (!entry.sending) return std::unexpected(std::string(kNotSending));
  entry.offset = std::min(offset, entry.size);  // reads are positioned, no seek to fail
  return {};
}

namespace {

// Writes `data` at the entry's next offset and then every held chunk that
// continues it. An errno value on failure; what was written stays counted.
int write_in_order(FileTransferTable::Entry& entry, std::span<const std::uint8_t> data, std::uint64_t& held_total) {
  if (int failure = write_all_at(entry.file.get(), data, entry.bytes_written); failure != 0) return failure;
  entry.bytes_written += data.size();
  for (auto it = entry.reorder.find(entry.bytes_written); it != entry.reorder.end();
       it = entry.reorder.find(entry.bytes_written)) {
    std::vector<std::uint8_t> held = std::move(it->second);
    entry.reorder.erase(it);
    entry.held -= held.size();
    held_total -= std::min<std::uint64_t>(held_total, held.size());
    if (int failure = write_all_at(entry.file.get(), held, entry.bytes_written); failure != 0) return failure;
    entry.bytes_written += held.size();
  }
  return 0;
}

}  // namespace

std::expected<std::uint64_t, std::string> FileTransferTable::write_chunk(const std::string& id, std::uint64_t offset,
                                                                         std::string_view data) {
  std::vector<std::uint8_t> bytes;
  if (!data.empty()) {
    auto decoded = core::base64_decode(data);
    if (!decoded) return std::unexpected("Invalid chunk data (base64): " + decoded.error());
    bytes = std::move(*decoded);
  }
  if (bytes.size() > kMaxChunkBytes) return std::unexpected(std::string("File chunk is too large"));
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::unexpected(std::string(kNotFound));
  Entry& entry = *it->second;
  if (entry.sending) return std::unexpected(std::string(kNotReceiving));
  if (offset != entry.bytes_written) {
    return std::unexpected("Unexpected chunk offset: expected " + std::to_string(entry.bytes_written) +
                           ", received " + std::to_string(offset) + ".");
  }
  if (saturating_add(offset, bytes.size()) > entry.size) {
    return std::unexpected(std::string("Chunk exceeds the file size."));
  }
  if (int failure = write_in_order(entry, bytes, held_bytes_); failure != 0) return io_error(failure);
  return entry.bytes_written;
}

std::expected<std::optional<ChunkProgress>, std::string> FileTransferTable::apply_relay_chunk(
    std::span<const std::uint8_t> payload) {
  auto chunk = decode_chunk_payload(payload);
  if (!chunk) return std::unexpected(chunk.error());
  // Refused whoever it is for: an oversized chunk for no entry would
  // otherwise go on to the pages.
  if (chunk->data.size() > kMaxChunkBytes) return std::unexpected(std::string("File chunk is too large"));
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(chunk->id);
  if (it == entries_.end() || it->second->sending) return std::optional<ChunkProgress>{};
  Entry& entry = *it->second;
  if (saturating_add(chunk->offset, chunk->data.size()) > entry.size) {
    return std::unexpected(std::string("Chunk exceeds the file size"));
  }
  ChunkProgress progress{it->first, 0, entry.size, false};
  if (chunk->offset < entry.bytes_written) {
    progress.bytes_received = entry.bytes_written;
    progress.should_ack = true;  // a repeat: confirm what is there
    return progress;
  }
  if (chunk->offset > entry.bytes_written) {
    if (!entry.reorder.contains(chunk->offset)) {
      if (entry.reorder.size() >= kMaxHeldChunks || held_bytes_ + chunk->data.size() > limits_.max_held_bytes) {
        return std::unexpected(std::string("File reorder buffer overflow"));
      }
      entry.reorder.emplace(chunk->offset, std::vector<std::uint8_t>(chunk->data.begin(), chunk->data.end()));
      entry.held += chunk->data.size();
      held_bytes_ += chunk->data.size();
    }
    progress.bytes_received = entry.bytes_written;
    return progress;
  }
  if (int failure = write_in_order(entry, chunk->data, held_bytes_); failure != 0) return io_error(failure);
  const Clock::time_point now = Clock::now();
  const std::uint64_t since = entry.bytes_written > entry.last_ack_offset ? entry.bytes_written - entry.last_ack_offset : 0;
  progress.bytes_received = entry.bytes_written;
  progress.should_ack = entry.bytes_written >= entry.size || since >= kAckEveryBytes ||
                        now - entry.last_ack_time >= limits_.ack_interval;
  if (progress.should_ack) {
    entry.last_ack_offset = entry.bytes_written;
    entry.last_ack_time = now;
  }
  return progress;
}

std::expected<std::string, std::string> FileTransferTable::finish_receive(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto node = entries_.extract(id);
  if (node.empty()) return std::unexpected(std::string(kNotFound));
  std::unique_ptr<Entry> entry = std::move(node.mapped());
  if (entry->sending) {
    drop_entry(std::move(entry), false);
    return std::unexpected(std::string(kNotReceiving));
  }
  if (entry->bytes_written != entry->size) {
    const std::string text = "File is incomplete: " + std::to_string(entry->bytes_written) + " of " +
                             std::to_string(entry->size) + " bytes received.";
    drop_entry(std::move(entry), true);
    return std::unexpected(text);
  }
  held_bytes_ -= std::min(held_bytes_, entry->held);
  entry->held = 0;
  entry->reorder.clear();
  entry->file.reset();
  // Never replaces a file: a name taken since the preparation gets the next
  // free one.
  const int dir = entry->folder.get();
  const auto [stem, extension] = split_extension(entry->final_name);
  std::string final_name = entry->final_name;
  int failure = rename_no_replace(dir, entry->temp_name, final_name);
  for (int n = 1; failure == EEXIST && n <= 9'999; ++n) {
    final_name = stem + " (" + std::to_string(n) + ")" + extension;
    failure = rename_no_replace(dir, entry->temp_name, final_name);
  }
  if (failure == EEXIST) {
    final_name = stem + "-" + platform::random_uuid_v4() + extension;
    failure = rename_no_replace(dir, entry->temp_name, final_name);
  }
  if (failure != 0) {
    (void)::unlinkat(dir, entry->temp_name.c_str(), 0);
    return io_error(failure);
  }
  return platform::to_utf8_lossy(join_path(entry->folder_text, final_name));
}

void FileTransferTable::cancel(const std::string& id) {
  acks_.remove(id);
  std::lock_guard lock(mutex_);
  auto node = entries_.extract(id);
  if (!node.empty()) drop_entry(std::move(node.mapped()), true);
}

void FileTransferTable::cancel_all() {
  acks_.clear();
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_) drop_entry(std::move(entry), true);
  entries_.clear();
  held_bytes_ = 0;
}

bool FileTransferTable::is_registered(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(id);
}

}  // namespace kavlud::file_transfer
