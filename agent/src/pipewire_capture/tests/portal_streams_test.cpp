#include "pipewire_capture/portal_streams.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/user_files.hpp"

namespace kavlud::pipewire_capture {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> keys_of(const PortalOptions& options) {
  std::vector<std::string> keys;
  for (const PortalOption& option : options) keys.push_back(option.key);
  return keys;
}

TEST(PortalOptions, DictionariesHoldTheKeysInOrder) {
  EXPECT_EQ(keys_of(select_devices_options("t", std::nullopt)),
            (std::vector<std::string>{"handle_token", "types", "persist_mode"}));
  const PortalOptions with_token = select_devices_options("tok", std::string());
  ASSERT_EQ(keys_of(with_token), (std::vector<std::string>{"handle_token", "types", "restore_token", "persist_mode"}));
  EXPECT_EQ(with_token[1].value, (PortalOption::Value(std::uint32_t{3})));
  EXPECT_EQ(with_token[2].value, (PortalOption::Value(std::string())));  // an empty token is still sent
  EXPECT_EQ(with_token[3].value, (PortalOption::Value(std::uint32_t{2})));

  const PortalOptions sources = select_sources_options("s", 4);
  EXPECT_EQ(sources, (PortalOptions{{"handle_token", std::string("s")},
                                    {"types", std::uint32_t{1}},
                                    {"multiple", true},
                                    {"cursor_mode", std::uint32_t{4}},
                                    {"persist_mode", std::uint32_t{0}}}));
  EXPECT_EQ(keys_of(start_options("x")), (std::vector<std::string>{"handle_token"}));
  EXPECT_EQ(keys_of(create_session_options("a", "b")),
            (std::vector<std::string>{"handle_token", "session_handle_token"}));
}

TEST(PortalRules, CursorModeChoice) {
  const std::pair<std::optional<std::uint32_t>, std::uint32_t> cases[] = {
      {7, 2}, {2, 2}, {5, 4}, {4, 4}, {1, 1}, {0, 1}, {8, 2}, {9, 2}, {15, 2}, {std::nullopt, 2},
  };
  for (const auto& [available, mode] : cases) {
    EXPECT_EQ(choose_cursor_mode(available), mode) << available.value_or(999);
  }
}

TEST(PortalRules, GrantedDevicesAndResponseCodes) {
  EXPECT_TRUE(check_granted_devices(3).has_value());
  EXPECT_TRUE(check_granted_devices(7).has_value());
  EXPECT_EQ(check_granted_devices(1).error(), "The RemoteDesktop portal denied control (mouse)");
  EXPECT_EQ(check_granted_devices(2).error(), "The RemoteDesktop portal denied control (keyboard)");
  EXPECT_EQ(check_granted_devices(0).error(), "The RemoteDesktop portal denied control (keyboard and mouse)");
  EXPECT_EQ(check_granted_devices(4).error(), "The RemoteDesktop portal denied control (keyboard and mouse)");
  EXPECT_EQ(describe_response_code(1), "Portal request didn't succeed: Cancelled");
  EXPECT_EQ(describe_response_code(2), "Portal request didn't succeed: Other");
  EXPECT_EQ(describe_response_code(77), "Portal request didn't succeed: Other");
}

TEST(PortalRules, TokensAndRequestPaths) {
  const std::string token = make_handle_token("kavlud_");
  ASSERT_EQ(token.size(), 17u);
  EXPECT_TRUE(token.starts_with("kavlud_"));
  for (char c : token.substr(7)) EXPECT_TRUE(g_ascii_isalnum(c)) << c;
  EXPECT_NE(token, make_handle_token("kavlud_"));
  EXPECT_EQ(portal_request_path(":1.42", "abc"), "/org/freedesktop/portal/desktop/request/1_42/abc");
  EXPECT_TRUE(g_variant_is_object_path(portal_request_path(":1.42", token).c_str()));
}

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

Variant parse_variant(const char* type, const char* text) {
  GError* error = nullptr;
  GVariant* v = g_variant_parse(G_VARIANT_TYPE(type), text, nullptr, nullptr, &error);
  EXPECT_EQ(error, nullptr) << (error != nullptr ? error->message : "");
  if (error != nullptr) g_error_free(error);
  return Variant(g_variant_ref_sink(v));
}

TEST(CollectPortalStreams, ConvertsSizesPositionsAndMappingIds) {
  const Variant streams = parse_variant(
      "a(ua{sv})",
      "[(uint32 44, {'size': <(-5, 600)>, 'position': <(-1920, 0)>, 'id': <'0'>, 'source_type': <uint32 1>}),"
      " (51, {'mapping_id': <'DP-1'>}), (52, {})]");
  auto out = collect_portal_streams(streams.get());
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0], (PortalStream{std::nullopt, 44, 0, 600, -1920, 0}));
  EXPECT_EQ((*out)[1], (PortalStream{std::string("DP-1"), 51, 0, 0, 0, 0}));
  EXPECT_EQ((*out)[2], (PortalStream{std::nullopt, 52, 0, 0, 0, 0}));
  EXPECT_EQ(format_stream_node((*out)[0]), "node 44 (0x600)");
}

TEST(CollectPortalStreams, RefusesValuesOfTheWrongShape) {
  const char* bad[] = {
      "[(uint32 1, {'size': <'big'>})]",
      "[(uint32 1, {'position': <(uint32 1, uint32 2)>})]",
      "[(uint32 1, {'mapping_id': <uint32 3>})]",
  };
  for (const char* text : bad) {
    const Variant streams = parse_variant("a(ua{sv})", text);
    EXPECT_FALSE(collect_portal_streams(streams.get()).has_value()) << text;
  }
  const Variant wrong_type = parse_variant("as", "['a']");
  EXPECT_FALSE(collect_portal_streams(wrong_type.get()).has_value());
  std::string many = "[";
  for (std::size_t i = 0; i <= max_portal_streams; ++i) many += (i == 0 ? "" : ",") + std::string("(uint32 1, {})");
  const Variant too_many = parse_variant("a(ua{sv})", (many + "]").c_str());
  EXPECT_FALSE(collect_portal_streams(too_many.get()).has_value());
}

TEST(ReadStartResult, ReadsDevicesStreamsAndToken) {
  const Variant full = parse_variant("a{sv}",
                                     "{'devices': <uint32 3>, 'streams': <[(uint32 7, {'size': <(800, 600)>})]>,"
                                     " 'restore_token': <'tok'>, 'other': <1>}");
  auto result = read_start_result(full.get());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->devices, 3u);
  ASSERT_EQ(result->streams.size(), 1u);
  EXPECT_EQ(result->streams[0].width, 800u);
  EXPECT_EQ(result->restore_token, "tok");

  const Variant no_streams = parse_variant("a{sv}", "{'devices': <uint32 3>}");
  result = read_start_result(no_streams.get());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->streams.empty());
  EXPECT_FALSE(result->restore_token.has_value());

  EXPECT_FALSE(read_start_result(parse_variant("a{sv}", "{'streams': <@a(ua{sv}) []>}").get()).has_value());
  EXPECT_FALSE(read_start_result(parse_variant("a{sv}", "{'devices': <uint32 8>}").get()).has_value());
  EXPECT_FALSE(read_start_result(parse_variant("a{sv}", "{'devices': <'3'>}").get()).has_value());
  EXPECT_FALSE(
      read_start_result(parse_variant("a{sv}", "{'devices': <uint32 3>, 'restore_token': <uint32 1>}").get())
          .has_value());
}

TEST(RestoreTokenStoreText, ExactFileContent) {
  EXPECT_EQ(serialize_restore_token_store(std::string("a\"b")).value(), "{\n  \"restore_token\": \"a\\\"b\"\n}");
  EXPECT_EQ(serialize_restore_token_store(std::nullopt).value(), "{\n  \"restore_token\": null\n}");
  EXPECT_FALSE(serialize_restore_token_store(std::string("\xff")).has_value());
}

TEST(RestoreTokenStoreText, AcceptedShapes) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"restore_token": "abc"})", "abc"},
      {"{\"restore_token\": \"abc\"} \t\r\n", "abc"},
      {R"({"restore_token": null, "other": 1})", std::nullopt},
      {R"({"other": 1})", std::nullopt},
      {R"({"restore_token": ""})", std::string()},
      {R"(["abc"])", "abc"},
      {R"([null])", std::nullopt},
      {R"([])", std::nullopt},
      {R"([1])", std::nullopt},
      {R"(["a", "b"])", std::nullopt},
      {R"("abc")", std::nullopt},
      {R"({"restore_token": 5})", std::nullopt},
      {R"({"restore_token": "a", "restore_token": "b"})", std::nullopt},
      {R"({"restore_token": "a"} x)", std::nullopt},
      {R"({"restore_token": )", std::nullopt},
  };
  for (const auto& [text, token] : cases) EXPECT_EQ(parse_restore_token_store(text), token) << text;
}

class RestoreTokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("kavlud-token-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(RestoreTokenFileTest, RoundTripIsPrivateAndClearingIsSilent) {
  const RestoreTokenStore store(UserFiles(root_ / "config" / "kavlud"));
  EXPECT_EQ(store.load(), std::nullopt);  // missing file

  ::testing::internal::CaptureStderr();
  store.save(std::string("token-1"));
  const std::string saved_log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(saved_log, "kavlud-pipewire: saved restore token to " + store.path()->string() + "\n");

  struct stat info {};
  ASSERT_EQ(::stat(store.path()->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.path()->parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(store.load(), "token-1");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kavlud-pipewire: loaded restore token from " + store.path()->string() + "\n");

  ::testing::internal::CaptureStderr();
  store.save(std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file_bounded(*store.path(), 1024).value(), "{\n  \"restore_token\": null\n}");
  EXPECT_EQ(store.load(), std::nullopt);
}

TEST_F(RestoreTokenFileTest, RefusesOversizedAndForeignFiles) {
  const fs::path dir = root_ / "kavlud";
  fs::create_directories(dir);
  const RestoreTokenStore store{UserFiles(dir)};
  {
    std::ofstream out(dir / "host-remote-desktop.json");
    out << "{\"restore_token\": \"" << std::string(restore_token_store_max_bytes, 'a') << "\"}";
  }
  EXPECT_EQ(store.load(), std::nullopt);
  fs::remove(dir / "host-remote-desktop.json");
  fs::create_directory(dir / "host-remote-desktop.json");  // not a regular file
  EXPECT_EQ(store.load(), std::nullopt);
}

TEST_F(RestoreTokenFileTest, UnknownDirectoryIsReportedOnSave) {
  const RestoreTokenStore store(std::nullopt);
  EXPECT_EQ(store.load(), std::nullopt);
  ::testing::internal::CaptureStderr();
  store.save(std::string("t"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kavlud-pipewire: cannot persist restore token (no config dir)\n");
}

TEST_F(RestoreTokenFileTest, RelativeXdgConfigHomeFallsBackToHome) {
  const char* old_home = std::getenv("HOME");
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_home = old_home != nullptr ? old_home : "";
  const std::string saved_xdg = old_xdg != nullptr ? old_xdg : "";
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  RestoreTokenStore::from_environment().save(std::string("t"));
  EXPECT_TRUE(fs::exists(root_ / ".config" / "kavlud" / "host-remote-desktop.json"));
  if (old_home != nullptr) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
  if (old_xdg != nullptr) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace kavlud::pipewire_capture
