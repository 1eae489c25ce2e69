#include "file_transfer/file_messages.hpp"
#include "file_transfer/tests/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kavlud::file_transfer {
namespace {
using test::TempDir;
using test::write_file;

TEST(FsRequest, OnlyExactWellFormedRequestsAreRead) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"type":"fs-roots","id":"r"})", true},
      {R"( {"type":"fs-list","id":"r","path":null,"extra":1} )", true},
      {R"({"type":"fs-list","id":"r"})", true},
      {R"({"type":"fs-walk","id":"r","paths":[]})", true},
      {R"({"type":"fs-walk","id":"r"})", false},
      {R"({"type":"fs-walk","id":"r","paths":[1]})", false},
      {R"({"type":"fs-list","id":"r","path":5})", false},
      {R"({"type":"list","id":"r"})", false},
      {R"({"type":"FS-ROOTS","id":"r"})", false},
      {R"({"id":"r"})", false},
      {R"({"type":"fs-roots","id":7})", false},
      {R"({"type":"fs-roots","id":"r","id":"s"})", false},
      {R"({"type":"fs-roots","id":"r"} {})", false},
      {"[]", false},
  };
  for (const auto& [text, readable] : cases) EXPECT_EQ(read_fs_request(std::string_view(text)).has_value(), readable) << text;
}

TEST(FsRequest, AnswersCarryTheListingOrTheError) {
  TempDir home;
  write_file(home / "x.txt", "x");
  LocalFolders folders;
  folders.home = [p = home.str()] { return std::optional<std::string>(p); };
  folders.media = home / "none";

  auto list = handle_fs_request(*read_fs_request(std::string_view(R"({"type":"fs-list","id":"a"})")), folders);
  EXPECT_EQ(list["type"], "fs-list-result");
  EXPECT_EQ(list["id"], "a");
  EXPECT_EQ(list["path"], home.str());
  EXPECT_EQ(list["entries"][0]["name"], "x.txt");
  EXPECT_FALSE(list.contains("error"));

  auto relative = handle_fs_request(FsListRequest{"b", "rel"}, folders);
  EXPECT_EQ(relative.dump(), R"({"type":"fs-list-result","id":"b","error":"Path must be absolute."})");
  auto walk = handle_fs_request(FsWalkRequest{"c", {}}, folders);
  EXPECT_EQ(walk.dump(), R"({"type":"fs-walk-result","id":"c","files":[]})");
  auto walk_bad = handle_fs_request(FsWalkRequest{"d", {home / "x.txt", "rel"}}, folders);
  EXPECT_EQ(walk_bad["error"], "Path must be absolute: rel");
  EXPECT_FALSE(walk_bad.contains("files"));
  auto roots = handle_fs_request(FsRootsRequest{"e"}, folders);
  EXPECT_EQ(roots["roots"][0]["id"], "home");
}

TEST(FetchRequest, TheRequestIdSurvivesAnUndecodableRequest) {
  auto value = [](const char* text) { return *json::parse(text, 1 << 20); };
  EXPECT_EQ(fetch_request_id(value(R"({"type":"fs-fetch","id":"q","paths":"x"})")), "q");
  EXPECT_EQ(fetch_request_id(value(R"({"type":"fs-fetch","id":3})")), "");
  EXPECT_FALSE(read_fetch_request(value(R"({"type":"fs-fetch","id":"q","paths":"x","destDir":"/d"})")));
  EXPECT_FALSE(read_fetch_request(value(R"({"id":"q","destDir":"/d","paths":[],"paths":[]})")));
  auto ok = read_fetch_request(value(R"({"type":"fs-fetch","id":"q","destDir":"/d","paths":["/a"],"more":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dest_dir, "/d");
  EXPECT_EQ(ok->paths, std::vector<std::string>{"/a"});
}

}  // namespace
}  // namespace kavlud::file_transfer
