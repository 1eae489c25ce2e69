#include "file_transfer/file_messages.hpp"
#include "file_transfer/local_fs.hpp"
#include "file_transfer/tests/temp_dir.hpp"
#include "file_transfer/window_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>
#include <utime.h>

namespace kavlud::file_transfer {
namespace {
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

LocalFolders folders_at(const TempDir& home) {
  LocalFolders folders;
  folders.home = [path = home.str()] { return std::optional<std::string>(path); };
  folders.desktop = [path = home / "Desktop"] { return std::optional<std::string>(path); };
  folders.downloads = [] { return std::optional<std::string>(); };
  folders.documents = [path = home.str()] { return std::optional<std::string>(path); };
  folders.media = home / "no-media";
  return folders;
}

std::vector<std::string> names(const DirListing& listing) {
  std::vector<std::string> out;
  for (const FileEntry& entry : listing.entries) out.push_back(entry.name);
  return out;
}

TEST(LocalFs, RootsListExistingFoldersInOrderWithDuplicates) {
  TempDir home;
  fs::create_directory(home.path() / "Desktop");
  auto roots = fs_roots(folders_at(home));
  ASSERT_TRUE(roots) << roots.error();
  ASSERT_EQ(roots->size(), 3u);
  EXPECT_EQ((*roots)[0].id, "home");
  EXPECT_EQ((*roots)[1].label, "Desktop");
  EXPECT_EQ((*roots)[2].id, "documents");
  EXPECT_EQ(to_json(*roots).dump().find(R"({"id":"home","label":"Home","path":")"), 1u);
  LocalFolders none;
  none.media = home / "missing";
  EXPECT_EQ(fs_roots(none).error(), "Could not locate root folders.");
}

TEST(LocalFs, ListingSortsFoldersFirstSkipsLinksAndFollowsTheListedLink) {
  TempDir home;
  write_file(home / "b.txt", "bb");
  write_file(home / "a.txt", "a");
  fs::create_directory(home.path() / "A");
  fs::create_directory(home.path() / "Z");
  fs::create_symlink(home / "a.txt", home.path() / "link.txt");
  ::mkfifo((home / "pipe").c_str(), 0600);
  write_file(home / "old.txt", "");
  const utimbuf before_epoch{-100, -100};
  ::utime((home / "old.txt").c_str(), &before_epoch);

  auto listing = fs_list_dir(std::nullopt, folders_at(home));
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(names(*listing), (std::vector<std::string>{"A", "Z", "a.txt", "b.txt", "old.txt"}));
  EXPECT_EQ(listing->path, home.str());
  EXPECT_EQ(listing->entries[3].size, 2u);
  EXPECT_TRUE(listing->entries[3].mtime.has_value());
  EXPECT_FALSE(listing->entries[4].mtime.has_value());
  EXPECT_EQ(listing->entries[0].kind, "dir");
  EXPECT_EQ(fs_list_dir(std::string("   "), folders_at(home))->path, home.str());

  fs::create_symlink(home.path() / "A", home.path() / "toA");
  write_file(home / "A/inner", "");
  auto through = fs_list_dir(home / "toA", folders_at(home));
  ASSERT_TRUE(through);
  EXPECT_EQ(names(*through), std::vector<std::string>{"inner"});

  auto root = fs_list_dir(std::string("/"), folders_at(home));
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->parent);
  EXPECT_EQ(fs_list_dir(std::string("tmp"), folders_at(home)).error(), "Path must be absolute.");
  EXPECT_EQ(fs_list_dir(home / "a.txt", folders_at(home)).error(), "The specified path is not a folder.");
  EXPECT_TRUE(fs_list_dir(home / "missing", folders_at(home)).error().ends_with("(os error 2)"));
  EXPECT_EQ(fs_list_dir(std::nullopt, LocalFolders{}).error(), "Could not locate the Home folder.");
}

TEST(LocalFs, WalksGiveRelativePathsSkipLinksAndStopAtTheirCaps) {
  TempDir dir;
  write_file(dir / "photos/1.jpg", "1");
  write_file(dir / "photos/trip/2.jpg", "22");
  write_file(dir / "a.txt", "a");
  fs::create_directory_symlink(dir.path(), dir.path() / "photos/loop");
  fs::create_symlink(dir / "a.txt", dir.path() / "photos/alink");

  auto walked = fs_walk_paths({dir / "photos", dir / "a.txt", dir / "photos/alink"});
  ASSERT_TRUE(walked) << walked.error();
  std::vector<std::string> relative;
  for (const WalkEntry& entry : *walked) relative.push_back(entry.relative_path);
  std::ranges::sort(relative);
  EXPECT_EQ(relative, (std::vector<std::string>{"a.txt", "photos/1.jpg", "photos/trip/2.jpg"}));
  EXPECT_TRUE(fs_walk_paths({})->empty());

  auto relative_path = fs_walk_paths({dir / "a.txt", "photos"});
  ASSERT_FALSE(relative_path);
  EXPECT_EQ(relative_path.error(), "Path must be absolute: photos");
  auto missing = fs_walk_paths({dir / "missing"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with(dir / "missing" + ": "));

  std::string deep = dir / "deep";
  for (int i = 0; i < 6; ++i) deep += "/d";
  write_file(deep + "/f", "");
  EXPECT_EQ(fs_walk_paths({dir / "deep"}, WalkLimits{.max_depth = 4}).error(), kWalkTooDeep);
  EXPECT_EQ(fs_walk_paths({dir / "photos"}, WalkLimits{.max_files = 1}).error(), kWalkTooMany);
}

struct FixedPicker final : FilePicker {
  std::optional<std::string> choice;
  std::string title;
  std::optional<std::string> choose_file(const std::string& t) override {
    title = t;
    return choice;
  }
};

TEST(LocalFs, ThePickerAcceptsRegularFilesOnly) {
  TempDir dir;
  write_file(dir / "f.bin", "123");
  FixedPicker picker;
  EXPECT_FALSE(pick_file_to_send(picker, "Choose a file to send")->has_value());
  EXPECT_EQ(picker.title, "Choose a file to send");
  picker.choice = dir / "f.bin";
  auto picked = pick_file_to_send(picker, "t");
  ASSERT_TRUE(picked && *picked);
  EXPECT_EQ(to_json(**picked).dump(), R"({"path":")" + dir / "f.bin" + R"(","name":"f.bin","size":3})");
  picker.choice = dir.str();
  EXPECT_EQ(pick_file_to_send(picker, "t").error(), "Only regular files can be sent.");
}

TEST(WindowContext, EncodesTheQueryAndHandsTheContextOutOnce) {
  EXPECT_EQ(file_transfer_window_url("a b/c", "initiator"), "file-transfer.html?session=a%20b%2Fc&role=initiator");
  store_file_transfer_window_context({"s-1", "target"});
  store_file_transfer_window_context({"s-2", "initiator"});
  EXPECT_EQ(take_file_transfer_window_context(), (FileTransferWindowContext{"s-2", "initiator"}));
  EXPECT_FALSE(take_file_transfer_window_context());
}

}  // namespace
}  // namespace kavlud::file_transfer
