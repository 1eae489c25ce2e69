#include "file_transfer/local_fs.hpp"

#include "common/unique_fd.hpp"
#include "file_transfer/transfer_table.hpp"
#include "platform/text.hpp"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavlud::file_transfer {
namespace {

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool is_dir_following(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/" || path.empty()) return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") return {};
  return std::string(name);
}

std::string lower_case(const std::string& text) {
  const std::string valid = platform::to_utf8_lossy(text);
  std::unique_ptr<gchar, decltype(&g_free)> lowered(g_utf8_strdown(valid.c_str(), static_cast<gssize>(valid.size())),
                                                    &g_free);
  return lowered ? std::string(lowered.get()) : valid;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Walks the folder open at `dir` (its descriptor is taken over).
std::expected<void, std::string> walk_folder(int dir_fd, const std::string& path, const std::string& prefix,
                                             std::size_t depth, const WalkLimits& limits,
                                             std::vector<WalkEntry>& out) {
  if (depth > limits.max_depth) {
    ::close(dir_fd);
    return std::unexpected(std::string(kWalkTooDeep));
  }
  DirHandle dir(::fdopendir(dir_fd));
  if (!dir) {
    const int failure = errno;
    ::close(dir_fd);
    return io_error(failure);
  }
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (item == nullptr) {
      if (errno != 0) return io_error();
      break;
    }
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    const std::string text = platform::to_utf8_lossy(name);
    const std::string child_prefix = prefix.empty() ? text : prefix + "/" + text;
    const std::string child_path = join(path, name);
    if (S_ISDIR(st.st_mode)) {
      const int child = ::openat(::dirfd(dir.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return io_error();
      if (auto walked = walk_folder(child, child_path, child_prefix, depth + 1, limits, out); !walked) return walked;
    } else if (S_ISREG(st.st_mode)) {
      if (out.size() >= limits.max_files) return std::unexpected(std::string(kWalkTooMany));
      out.push_back(WalkEntry{platform::to_utf8_lossy(child_path), text, child_prefix,
                              static_cast<std::uint64_t>(st.st_size)});
    }
  }
  return {};
}

}  // namespace

nlohmann::ordered_json to_json(const RootEntry& root) {
  nlohmann::ordered_json out;
  out["id"] = root.id;
  out["label"] = root.label;
  out["path"] = root.path;
  return out;
}

nlohmann::ordered_json to_json(const FileEntry& entry) {
  nlohmann::ordered_json out;
  out["name"] = entry.name;
  out["path"] = entry.path;
  out["kind"] = entry.kind;
  out["size"] = entry.size;
  out["mtime"] = entry.mtime ? nlohmann::ordered_json(*entry.mtime) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json to_json(const DirListing& listing) {
  nlohmann::ordered_json out;
  out["path"] = listing.path;
  out["parent"] = listing.parent ? nlohmann::ordered_json(*listing.parent) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const FileEntry& entry : listing.entries) entries.push_back(to_json(entry));
  out["entries"] = std::move(entries);
  return out;
}

nlohmann::ordered_json to_json(const WalkEntry& entry) {
  nlohmann::ordered_json out;
  out["path"] = entry.path;
  out["name"] = entry.name;
  out["relativePath"] = entry.relative_path;
  out["size"] = entry.size;
  return out;
}

nlohmann::ordered_json to_json(const PickedFile& picked) {
  nlohmann::ordered_json out;
  out["path"] = picked.path;
  out["name"] = picked.name;
  out["size"] = picked.size;
  return out;
}

nlohmann::ordered_json to_json(const std::vector<RootEntry>& roots) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const RootEntry& root : roots) out.push_back(to_json(root));
  return out;
}

nlohmann::ordered_json to_json(const std::vector<WalkEntry>& files) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const WalkEntry& file : files) out.push_back(to_json(file));
  return out;
}

LocalFolders desktop_local_folders() {
  const auto special = [](GUserDirectory which) {
    return [which]() -> std::optional<std::string> {
      const char* dir = g_get_user_special_dir(which);
      if (dir == nullptr || *dir == '\0') return std::nullopt;
      return std::string(dir);
    };
  };
  LocalFolders folders;
  folders.home = []() -> std::optional<std::string> {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
      return std::string(entry->pw_dir);
    }
    return std::nullopt;
  };
  folders.desktop = special(G_USER_DIRECTORY_DESKTOP);
  folders.downloads = special(G_USER_DIRECTORY_DOWNLOAD);
  folders.documents = special(G_USER_DIRECTORY_DOCUMENTS);
  return folders;
}

std::expected<std::vector<RootEntry>, std::string> fs_roots(const LocalFolders& folders) {
  struct Row {
    const char* id;
    const char* label;
    std::optional<std::string> path;
  };
  const auto ask = [](const std::function<std::optional<std::string>()>& f) {
    return f ? f() : std::optional<std::string>{};
  };
  const Row rows[] = {{"home", "Home", ask(folders.home)},
                      {"desktop", "Desktop", ask(folders.desktop)},
                      {"downloads", "Downloads", ask(folders.downloads)},
                      {"documents", "Documents", ask(folders.documents)},
                      {"media", "Media", folders.media}};
  std::vector<RootEntry> roots;
  for (const Row& row : rows) {
    if (row.path && !row.path->empty() && is_dir_following(*row.path)) {
      roots.push_back(RootEntry{row.id, row.label, platform::to_utf8_lossy(*row.path)});
    }
  }
  if (roots.empty()) return std::unexpected(std::string("Could not locate root folders."));
  return roots;
}

std::expected<DirListing, std::string> fs_list_dir(const std::optional<std::string>& path,
                                                   const LocalFolders& folders) {
  std::string folder;
  if (!path || platform::trim_white_space(*path).empty()) {
    std::optional<std::string> home = folders.home ? folders.home() : std::nullopt;
    if (!home) return std::unexpected(std::string("Could not locate the Home folder."));
    folder = *home;
  } else {
    if (!path->starts_with('/')) return std::unexpected(std::string("Path must be absolute."));
    folder = *path;
  }
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return io_error();
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("The specified path is not a folder."));
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) return io_error();

  std::vector<std::pair<std::string, FileEntry>> keyed;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (item == nullptr) break;  // an unreadable rest ends the listing quietly
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat own{};
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(own.st_mode)) continue;
    FileEntry entry;
    entry.name = platform::to_utf8_lossy(name);
    entry.path = platform::to_utf8_lossy(join(folder, name));
    if (S_ISREG(own.st_mode)) {
      entry.kind = "file";
      entry.size = static_cast<std::uint64_t>(own.st_size);
    } else if (S_ISDIR(own.st_mode)) {
      entry.kind = "dir";
    } else {
      continue;
    }
    if (own.st_mtim.tv_sec >= 0) entry.mtime = static_cast<std::int64_t>(own.st_mtim.tv_sec);
    keyed.emplace_back(lower_case(entry.name), std::move(entry));
  }
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
    const bool a_dir = a.second.kind == "dir";
    const bool b_dir = b.second.kind == "dir";
    if (a_dir != b_dir) return a_dir;
    return a.first < b.first;
  });
  DirListing listing;
  listing.path = platform::to_utf8_lossy(folder);
  listing.parent = parent_of(folder);
  if (listing.parent) listing.parent = platform::to_utf8_lossy(*listing.parent);
  listing.entries.reserve(keyed.size());
  for (auto& [key, entry] : keyed) listing.entries.push_back(std::move(entry));
  return listing;
}

std::expected<std::vector<WalkEntry>, std::string> fs_walk_paths(const std::vector<std::string>& paths,
                                                                 WalkLimits limits) {
  std::vector<WalkEntry> out;
  for (const std::string& path : paths) {
    if (!path.starts_with('/')) return std::unexpected("Path must be absolute: " + path);
  }
  for (const std::string& path : paths) {
    struct stat own{};
    if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) continue;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(path + ": " + io_error_text(errno));
    std::string name = last_component(path);
    if (!platform::is_valid_utf8(name)) name.clear();
    if (S_ISDIR(st.st_mode)) {
      const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dir < 0) return io_error();
      if (auto walked = walk_folder(dir, path, name.empty() ? "folder" : name, 1, limits, out); !walked) {
        return std::unexpected(walked.error());
      }
    } else if (S_ISREG(st.st_mode)) {
      if (out.size() >= limits.max_files) return std::unexpected(std::string(kWalkTooMany));
      const std::string file_name = name.empty() ? "file" : name;
      out.push_back(
          WalkEntry{platform::to_utf8_lossy(path), file_name, file_name, static_cast<std::uint64_t>(st.st_size)});
    }
  }
  return out;
}

std::expected<std::optional<PickedFile>, std::string> pick_file_to_send(FilePicker& picker, const std::string& title) {
  std::optional<std::string> chosen = picker.choose_file(title);
  if (!chosen) return std::optional<PickedFile>{};
  struct stat st{};
  if (::stat(chosen->c_str(), &st) != 0) return io_error();
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Only regular files can be sent."));
  std::string name = last_component(*chosen);
  if (name.empty() || !platform::is_valid_utf8(name)) name = "file";
  return std::optional<PickedFile>(PickedFile{platform::to_utf8_lossy(*chosen), name,
                                              static_cast<std::uint64_t>(st.st_size)});
}

}  // namespace kavlud::file_transfer
