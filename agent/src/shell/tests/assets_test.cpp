#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavlud::shell {
namespace {

std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// A small table in the generated form: sorted keys, one shared stream.
class AssetsTest : public ::testing::Test {
 protected:
  const std::string index = "<!DOCTYPE html><title>main</title>";
  const std::string remote = "<!doctype html><title>remote</title>";
  const std::string script = "console.log(1);";
  const std::string font = std::string("wOF2") + std::string(12, '\x01');
  std::vector<std::uint8_t> index_z = compress(index), remote_z = compress(remote), script_z = compress(script),
                            font_z = compress(font), broken = {1, 2, 3, 4};
  std::vector<EmbeddedAsset> assets{
      {"/assets/a.woff2", font_z, font.size()},
      {"/assets/b.woff2", font_z, font.size()},
      {"/boot.js", script_z, script.size()},
      {"/broken.js", broken, 10},
      {"/index.html", index_z, index.size()},
      {"/logo.svg", script_z, script.size()},
      {"/remote.html", remote_z, remote.size()},
  };
  std::vector<std::string_view> hashes{"'sha256-AAA='", "'sha256-BBB='"};
  std::vector<PageHashSources> pages{{"/index.html", {}}, {"/remote.html", {}}};
  AssetStore store{EmbeddedAssetTable{assets, hashes, pages}};
  const std::string policy = "default-src 'self'; script-src 'self'; img-src 'self' data:";
};

TEST_F(AssetsTest, LookupDecompressesAndRefusesBrokenStreams) {
  const auto bytes = store.lookup("/boot.js");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), script);
  EXPECT_FALSE(store.lookup("/broken.js"));
  EXPECT_FALSE(store.lookup("/Boot.js"));
  EXPECT_EQ(store.lookup("/assets/a.woff2"), store.lookup("/assets/b.woff2"));
}

TEST_F(AssetsTest, RequestsResolveThroughTheFallbacks) {
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/remote.html?session=1&x=2", "/remote.html"},
      {"/remote", "/remote.html"},
      {"/remote#top", "/remote.html"},
      {"/assets/", "/index.html"},
      {"/Index.html", "/index.html"},
      {"/Boot.js", "/index.html"},
      {"/broken.js", "/index.html"},
      {"%2Fboot.js", "/boot.js"},
      {"/assets%2Fa.woff2", "/assets/a.woff2"},
      {"/bo%ZZot.js", "/index.html"},
  };
  for (const Case& c : cases) {
    const auto answer = answer_asset_request(store, c.path, policy);
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->key, c.key) << c.path;
  }
}

TEST_F(AssetsTest, ContentTypesAndPolicyHeader) {
  const auto script_answer = answer_asset_request(store, "/boot.js", policy);
  EXPECT_EQ(script_answer->content_type, "text/javascript");
  EXPECT_FALSE(script_answer->content_security_policy);
  EXPECT_EQ(answer_asset_request(store, "/assets/a.woff2", policy)->content_type, "application/font-woff");
  EXPECT_EQ(answer_asset_request(store, "/logo.svg", policy)->content_type, "image/svg+xml");
  // The main page as the answer to a missing script is HTML by its signature.
  EXPECT_EQ(answer_asset_request(store, "/missing.js", policy)->content_type, "text/html");

  const auto page = answer_asset_request(store, "/remote?x", policy);
  ASSERT_TRUE(page->content_security_policy);
  EXPECT_EQ(*page->content_security_policy,
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; img-src 'self' data:");
  EXPECT_FALSE(answer_asset_request(store, "/", "")->content_security_policy);
}

TEST(AssetPolicy, AddsSelfAndScriptSourceWhereMissing) {
  EXPECT_EQ(page_content_security_policy("default-src 'self';  script-src  https://x ;", {"'h'"}),
            "default-src 'self'; script-src https://x 'self' 'h'");
  EXPECT_EQ(page_content_security_policy("default-src 'self'", {}), "default-src 'self'; script-src 'self'");
}

TEST(AssetNames, DecodingAndContentTypes) {
  EXPECT_EQ(requested_asset_name("/a%20b.txt?q#f"), "a b.txt");
  EXPECT_EQ(requested_asset_name("/%FF.js"), "\xEF\xBF\xBD.js");
  EXPECT_EQ(requested_asset_name("/"), "index.html");
  const std::vector<std::uint8_t> none;
  EXPECT_EQ(asset_content_type("a.css", none), "text/css");
  EXPECT_EQ(asset_content_type("a.txt", none), "text/plain");
  EXPECT_EQ(asset_content_type("a.json", none), "application/json");
  EXPECT_EQ(asset_content_type("a.bin", none), "application/octet-stream");
}

}  // namespace
}  // namespace kavlud::shell
