#pragma once
// This computer's side of the file browsers: the root folders, the listing
// of one folder, the expansion of picked files and folders into a flat list
// of files, and the single-file picker behind an interface. Links inside
// listed or walked folders are left out; a walk never follows one.
//
// Every call blocks on the file system: run it on a blocking thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::file_transfer {

struct RootEntry {
  std::string id;
  std::string label;
  std::string path;
};

struct FileEntry {
  std::string name;
  std::string path;
  std::string kind;  // "file" or "dir"
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime;
};

struct DirListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<FileEntry> entries;
};

struct WalkEntry {
  std::string path;
  std::string name;
  std::string relative_path;
  std::uint64_t size = 0;
};

struct PickedFile {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
};

[[nodiscard]] nlohmann::ordered_json to_json(const RootEntry& root);
[[nodiscard]] nlohmann::ordered_json to_json(const FileEntry& entry);
[[nodiscard]] nlohmann::ordered_json to_json(const DirListing& listing);
[[nodiscard]] nlohmann::ordered_json to_json(const WalkEntry& entry);
[[nodiscard]] nlohmann::ordered_json to_json(const PickedFile& picked);
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<RootEntry>& roots);
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<WalkEntry>& files);

// The user's folders as the desktop names them; injectable for tests.
struct LocalFolders {
  std::function<std::optional<std::string>()> home;
  std::function<std::optional<std::string>()> desktop;
  std::function<std::optional<std::string>()> downloads;
  std::function<std::optional<std::string>()> documents;
  std::string media = "/media";
};
// HOME (else the password database) and the XDG user folders.
[[nodiscard]] LocalFolders desktop_local_folders();

// A walk ends with an error beyond these, so a huge or looping tree cannot
// hold the host for ever.
struct WalkLimits {
  std::size_t max_depth = 64;
  std::size_t max_files = 100'000;
};
inline constexpr std::string_view kWalkTooDeep = "The folder is nested too deeply to copy.";
inline constexpr std::string_view kWalkTooMany = "The selection holds too many files to copy.";

// Home, Desktop, Downloads, Documents and Media, those that exist; "Could
// not locate root folders." when none does.
[[nodiscard]] std::expected<std::vector<RootEntry>, std::string> fs_roots(const LocalFolders& folders);
// One folder's folders then files, by lower-cased name; no path or a blank
// one lists the home folder.
[[nodiscard]] std::expected<DirListing, std::string> fs_list_dir(const std::optional<std::string>& path,
                                                                 const LocalFolders& folders);
// Every file below the given absolute paths, with its path relative to the
// picked item's parent; the first failure ends the call.
[[nodiscard]] std::expected<std::vector<WalkEntry>, std::string> fs_walk_paths(const std::vector<std::string>& paths,
                                                                               WalkLimits limits = {});

// The desktop's open-file dialog for one file; blocks its caller.
class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // The chosen path, or none when the user cancelled.
  [[nodiscard]] virtual std::optional<std::string> choose_file(const std::string& title) = 0;
};

// The chosen regular file, none when cancelled, or "Only regular files can
// be sent." / the I/O error.
[[nodiscard]] std::expected<std::optional<PickedFile>, std::string> pick_file_to_send(FilePicker& picker,
                                                                                      const std::string& title);

}  // namespace kavlud::file_transfer
