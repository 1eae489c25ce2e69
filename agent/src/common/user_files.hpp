#pragma once
// Per-user files: the product's directory under the user's configuration
// directory, whole-file replacement that never leaves a torn or empty file,
// and a read that refuses oversized files before allocating. Every store of
// the agent (configuration, tokens, display choices) goes through here.
//
// Errors name the failing call and the path: "rename /home/u/.config/kavlud/
// .x.4242.<uuid>.tmp -> /home/u/.config/kavlud/x: No space left on device".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud {

// $XDG_CONFIG_HOME/kavlud when XDG_CONFIG_HOME is an absolute path, otherwise
// $HOME/.config/kavlud (the home directory from the password database when
// HOME is unset or relative); none when no home directory is known.
[[nodiscard]] std::optional<std::filesystem::path> default_user_config_dir();

// Creates `dir` and every missing parent with mode 0700 (exactly, whatever
// the umask). An existing directory is left as it is. Fails naming mkdir or
// chmod, or when a component exists and is not a directory.
[[nodiscard]] std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// A random version-4 UUID, lower-case and hyphenated (36 characters).
[[nodiscard]] std::string random_uuid_v4();

// The name of a save's temporary file beside `path`: a dot, the file name, a
// dot, the process ID, a dot, a random UUID and ".tmp".
[[nodiscard]] std::string temp_name_for(const std::filesystem::path& path);

// Replaces `path` with `content`: creates a temporary file named by
// temp_name_for exclusively (mode 0600) in the same folder, writes and syncs
// it, renames it over `path` and syncs the folder. Readers
// see the old content or the new one, never a mix; on any failure before the
// rename the temporary file is removed and `path` is untouched. The folder
// must exist.
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                                 std::string_view content);
// The same with the temporary file's name given; a file of that name that
// already exists fails the write and is left alone.
[[nodiscard]] std::expected<void, std::string> write_file_atomic_as(const std::filesystem::path& path,
                                                                    std::string_view content,
                                                                    const std::string& temp_name);

struct ReadError {
  enum class Kind : std::uint8_t {
    missing,    // the file does not exist
    too_large,  // larger than the caller's bound; nothing was allocated
    failed,     // any other failure (not a regular file, permissions, I/O)
  };
  Kind kind = Kind::failed;
  std::string message;
};

// Reads a whole regular file of at most `max_bytes` bytes. The size is checked
// before any buffer is allocated, and a file that grows past the bound while
// it is read is refused as well.
[[nodiscard]] std::expected<std::string, ReadError> read_file_bounded(const std::filesystem::path& path,
                                                                      std::size_t max_bytes);

// The current content as read_file_bounded gives it to an update; the update
// returns the new content or an error that cancels the write.
using FileUpdate =
    std::function<std::expected<std::string, std::string>(const std::expected<std::string, ReadError>& current)>;

// Read, change and replace `path` while holding an exclusive lock (flock) on
// its folder, so that two updates of the same folder from any thread or
// process run one after the other and neither loses the other's change. The
// folder must exist.
[[nodiscard]] std::expected<void, std::string> update_file_locked(const std::filesystem::path& path,
                                                                  std::size_t max_bytes, const FileUpdate& update);

// The product's per-user directory. Tests construct it on a temporary folder;
// the program uses from_environment(). Copyable, no state beyond the path.
class UserFiles {
 public:
  explicit UserFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The directory of default_user_config_dir(), or none.
  [[nodiscard]] static std::optional<UserFiles> from_environment();

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  // The path of the file `name` inside the directory.
  [[nodiscard]] std::filesystem::path path_of(std::string_view name) const { return dir_ / name; }

  // create_private_dirs(dir()).
  [[nodiscard]] std::expected<void, std::string> ensure_dir() const;
  // ensure_dir(), then write_file_atomic.
  [[nodiscard]] std::expected<void, std::string> write(std::string_view name, std::string_view content) const;
  // read_file_bounded on path_of(name).
  [[nodiscard]] std::expected<std::string, ReadError> read(std::string_view name, std::size_t max_bytes) const;
  // ensure_dir(), then update_file_locked.
  [[nodiscard]] std::expected<void, std::string> update(std::string_view name, std::size_t max_bytes,
                                                        const FileUpdate& update) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace kavlud
