#include "config/config.hpp"

#include "common/tests/temp_dir.hpp"
#include "platform/platform_profile.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>
#include <sstream>

namespace kavlud::config {
namespace {

using testing::TempDir;

class ConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::store_platform_profile(platform::linux_platform_profile(nullptr)); }

  [[nodiscard]] ConfigStore store() const { return ConfigStore(UserFiles(dir.path() / "kavlud")); }
  [[nodiscard]] std::filesystem::path file(std::string_view name) const { return dir.path() / "kavlud" / name; }

  void write(std::string_view name, std::string_view text) const {
    std::filesystem::create_directories(dir.path() / "kavlud");
    std::ofstream(file(name), std::ios::binary) << text;
  }
  [[nodiscard]] std::string read(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing::TempDir dir;
};

records::Device sample_device() {
  records::Device d;
  d.id = "dev-1";
  d.language = "sr";
  d.kavlud_id = "123456789";
  d.identity_key_version = 3;
  d.name = "Desk";
  d.platform = "linux";
  d.hostname = "desk";
  d.unattended_enabled = true;
  d.relay_candidates.push_back({"r1", "Relay", "eu", "127.0.0.1", 4443, true});
  return d;
}

TEST_F(ConfigTest, DefaultsAreWrittenAsSixKeys) {
  AppConfig config = default_config();
  config.api_url = "https://api.example";
  EXPECT_EQ(config_to_json(config),
            "{\n"
            "  \"api_url\": \"https://api.example\",\n"
            "  \"language\": \"en\",\n"
            "  \"token\": null,\n"
            "  \"device\": null,\n"
            "  \"device_name\": null,\n"
            "  \"debug_report_sharing_enabled\": false\n"
            "}");
}

TEST_F(ConfigTest, EveryFieldInOrderWithTheNestedDevice) {
  AppConfig c;
  c.api_url = "https://api.example";
  c.language = "sr";
  c.token = "tok";
  c.identity_private_key = "KEY";
  c.pending_identity_private_key = "NEXT";
  c.device = sample_device();
  c.device_name = "Desk";
  c.pairing_code = "123456";
  c.pairing_code_expires_at = "2026-01-01T00:00:00Z";
  c.window_x = -1280;
  c.window_y = 40;
  c.linux_unattended_password_hash = std::string(64, 'a');
  c.debug_report_sharing_enabled = true;
  const std::string want =
      "{\n"
      "  \"api_url\": \"https://api.example\",\n"
      "  \"language\": \"sr\",\n"
      "  \"token\": \"tok\",\n"
      "  \"identity_private_key\": \"KEY\",\n"
      "  \"pending_identity_private_key\": \"NEXT\",\n"
      "  \"device\": {\n"
      "    \"id\": \"dev-1\",\n"
      "    \"language\": \"sr\",\n"
      "    \"kavlud_id\": \"123456789\",\n"
      "    \"identity_key_version\": 3,\n"
      "    \"name\": \"Desk\",\n"
      "    \"platform\": \"linux\",\n"
      "    \"hostname\": \"desk\",\n"
      "    \"agent_version\": null,\n"
      "    \"last_seen_at\": null,\n"
      "    \"unattended_enabled\": true,\n"
      "    \"wake_on_lan_enabled\": false,\n"
      "    \"wake_on_lan_available\": false,\n"
      "    \"wake_on_lan_capable\": false,\n"
      "    \"created_at\": null,\n"
      "    \"relay_candidates\": [\n"
      "      {\n"
      "        \"id\": \"r1\",\n"
      "        \"name\": \"Relay\",\n"
      "        \"region\": \"eu\",\n"
      "        \"tcp_host\": \"127.0.0.1\",\n"
      "        \"tcp_port\": 4443,\n"
      "        \"tcp_tls\": true\n"
      "      }\n"
      "    ]\n"
      "  },\n"
      "  \"device_name\": \"Desk\",\n"
      "  \"pairing_code\": \"123456\",\n"
      "  \"pairing_code_expires_at\": \"2026-01-01T00:00:00Z\",\n"
      "  \"window_x\": -1280,\n"
      "  \"window_y\": 40,\n"
      "  \"linux_unattended_password_hash\": \"" +
      std::string(64, 'a') +
      "\",\n"
      "  \"debug_report_sharing_enabled\": true\n"
      "}";
  EXPECT_EQ(config_to_json(c), want);
  auto back = config_from_json(want);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
}

TEST_F(ConfigTest, ReadingRules) {
  auto minimal = config_from_json(R"({"api_url":"x","token":null,"unknown":[1,{"a":2}]})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->language, "en");
  EXPECT_FALSE(minimal->debug_report_sharing_enabled);
  EXPECT_FALSE(minimal->token);
  EXPECT_EQ(config_to_json(*minimal).find("unknown"), std::string::npos);

  const struct {
    std::string_view text;
    std::string_view error_part;
  } refused[] = {
      {R"({"language":"en"})", "missing field `api_url`"},
      {R"({"api_url":"x","api_url":"y"})", "duplicate field `api_url`"},
      {R"({"api_url":"x","language":null})", "invalid type"},
      {R"({"api_url":"x","window_x":"1"})", "invalid type"},
      {R"({"api_url":"x","window_x":2147483648})", "signed 32-bit"},
      {R"({"api_url":"x","debug_report_sharing_enabled":1})", "invalid type"},
      {R"({"api_url":"x","device":{"id":"d"}})", "missing field"},
      {R"(["x"])", "invalid type"},
      {R"({"api_url":"x"} 1)", ""},
  };
  for (const auto& c : refused) {
    auto read = config_from_json(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
  }
}

TEST_F(ConfigTest, LoadChain) {
  // Nothing there: defaults in the detected language, nothing written.
  auto fresh = store().load("th");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->language, "th");
  EXPECT_EQ(fresh->api_url, platform::platform_profile().api_base_url);
  EXPECT_FALSE(std::filesystem::exists(file("config.json")));

  // Only the development file: it is read; the first save writes config.json
  // and from then on that one counts.
  write("config.dev.json", R"({"api_url":"http://dev","language":"ms"})");
  auto dev = store().load("th");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->api_url, "http://dev");
  dev->language = "id";
  ASSERT_TRUE(store().save(*dev, {ConfigField::language}));
  auto after = store().load("th");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->language, "id");

  // Without a folder at all: defaults, and a save writes nothing.
  ConfigStore none(std::nullopt);
  ASSERT_TRUE(none.load("sr"));
  EXPECT_EQ(none.load("sr")->language, "sr");
  EXPECT_TRUE(none.save(*after, ConfigFields::all()));
}

TEST_F(ConfigTest, LoadErrorsNameTheirKind) {
  write("config.json", R"({"language":"en"})");
  auto damaged = store().load("en");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, ConfigError::Kind::Json);
  EXPECT_TRUE(damaged.error().text().starts_with("failed to parse config: missing field `api_url`"))
      << damaged.error().text();
  EXPECT_FALSE(std::filesystem::exists(file("config.json"))) << "moved aside";

  // A config.json that is there but cannot be read is an error, not a
  // reason to fall back to the development file.
  std::filesystem::remove(file("config.json"));
  std::filesystem::create_directory(file("config.json"));
  write("config.dev.json", R"({"api_url":"http://dev"})");
  auto unreadable = store().load("en");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ConfigError::Kind::Io);
  EXPECT_TRUE(unreadable.error().text().starts_with("failed to read config: ")) << unreadable.error().text();
}

TEST_F(ConfigTest, SaveIsPrivateAndReplacesWholeFile) {
  write("config.json", R"({"api_url":"old","extra":true})");
  ::chmod(file("config.json").c_str(), 0644);
  AppConfig c = default_config();
  c.window_x = -5;
  ASSERT_TRUE(store().save(c, ConfigFields::all()));
  struct stat info {};
  ASSERT_EQ(::stat(file("config.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read("config.json"), config_to_json(c));
  auto back = store().load("en");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->window_x, -5);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path() / "kavlud")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ConfigTest, NewFolderIsPrivate) {
  ConfigStore nested(UserFiles(dir.path() / "a" / "kavlud"));
  AppConfig fresh = default_config();
  ASSERT_TRUE(nested.save(fresh, ConfigFields::all()));
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "a" / "kavlud").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ConfigTest, SaveThatCannotWriteIsAnIoError) {
  // The folder's place is taken by a file.
  std::ofstream(dir.path() / "kavlud") << "x";
  AppConfig fresh = default_config();
  auto saved = store().save(fresh, ConfigFields::all());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ConfigError::Kind::Write);
  EXPECT_TRUE(saved.error().text().starts_with("failed to write config: ")) << saved.error().text();
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

TEST_F(ConfigTest, ADamagedFileIsMovedAsideNotReplaced) {
  // At load: the start falls back to the defaults, but the damaged text is
  // kept beside the folder's new files.
  write("config.json", R"({"api_url":"https://kept", "token": 5})");
  auto loaded = store().load("en");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, ConfigError::Kind::Json);
  auto names = names_in(dir.path() / "kavlud");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("config.json.damaged-")) << names[0];
  EXPECT_EQ(read(names[0]), R"({"api_url":"https://kept", "token": 5})");

  // At save: a file damaged since the start is moved aside as well, and the
  // save then writes the caller's whole record.
  std::filesystem::remove(file(names[0]));
  write("config.json", "{not json");
  AppConfig c = default_config();
  c.token = "t";
  ASSERT_TRUE(store().save(c, {ConfigField::token}));
  names = names_in(dir.path() / "kavlud");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "config.json");
  EXPECT_TRUE(names[1].starts_with("config.json.damaged-"));
  EXPECT_EQ(read(names[1]), "{not json");
  EXPECT_EQ(read("config.json"), config_to_json(c));
}

TEST_F(ConfigTest, AFileThatCannotBeReadIsNotReplaced) {
  write("config.json", R"({"api_url":"x"})");
  // A folder in the file's place stands for any file this process cannot read.
  std::filesystem::remove(file("config.json"));
  std::filesystem::create_directory(file("config.json"));
  AppConfig c = default_config();
  auto saved = store().save(c, ConfigFields::all());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ConfigError::Kind::Write);
  EXPECT_TRUE(std::filesystem::is_directory(file("config.json")));
}

TEST_F(ConfigTest, ASaveWritesOnlyItsFields) {
  AppConfig first = default_config();
  first.identity_private_key = "key-1";
  first.token = "token-1";
  ASSERT_TRUE(store().save(first, ConfigFields::all()));

  // Another writer holds an old copy and changes the token only.
  AppConfig stale = first;
  first.identity_private_key = "key-2";
  ASSERT_TRUE(store().save(first, {ConfigField::identity_private_key}));
  stale.token = "token-2";
  ASSERT_TRUE(store().save(stale, {ConfigField::token}));
  auto back = store().load("en");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->identity_private_key, "key-2");
  EXPECT_EQ(back->token, "token-2");
}

// Two writers (threads here; processes take the same folder lock) saving
// different fields from copies loaded at the same moment: both survive,
// every round.
TEST_F(ConfigTest, ConcurrentSavesOfDifferentFieldsBothSurvive) {
  for (int round = 0; round < 40; ++round) {
    AppConfig base = default_config();
    base.token = "token-old";
    base.identity_private_key = "key-old";
    ASSERT_TRUE(store().save(base, ConfigFields::all()));
    AppConfig a = base;
    AppConfig b = base;
    a.token = "token-" + std::to_string(round);
    b.identity_private_key = "key-" + std::to_string(round);
    std::atomic<int> ready{0};
    std::expected<void, ConfigError> saved_a;
    std::expected<void, ConfigError> saved_b;
    std::thread ta([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      saved_a = store().save(a, {ConfigField::token});
    });
    std::thread tb([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      saved_b = store().save(b, {ConfigField::identity_private_key});
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(saved_a);
    ASSERT_TRUE(saved_b);
    auto back = store().load("en");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->token, "token-" + std::to_string(round));
    EXPECT_EQ(back->identity_private_key, "key-" + std::to_string(round));
  }
}

}  // namespace
}  // namespace kavlud::config
