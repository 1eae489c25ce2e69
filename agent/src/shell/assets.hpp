#pragma once
// The embedded front end as the shell serves it: a table fixed at build time
// (key -> one brotli stream, plus the script hash sources for the pages'
// content security policy), the lookup with its fallbacks, the content type
// of an answer and the policy header of a page. No lock, no set-up: the
// table is constant and any thread may read it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::shell {

// One file of the front end. `key` is its path below the front-end folder
// with a leading "/"; `stored` its bytes as one brotli stream; `size` the
// length of the decompressed bytes. Two keys may share one stream.
struct EmbeddedAsset {
  std::string_view key;
  std::span<const std::uint8_t> stored;
  std::size_t size = 0;
};

// The script hash sources of one page's inline scripts.
struct PageHashSources {
  std::string_view page;
  std::span<const std::string_view> sources;
};

// What the build step generates. `assets` is sorted by key (byte order).
struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> assets;
  // "'sha256-<base64>'", one per script asset.
  std::span<const std::string_view> global_hash_sources;
  std::span<const PageHashSources> page_hash_sources;
};

class AssetStore {
 public:
  explicit AssetStore(const EmbeddedAssetTable& table) : table_(table) {}

  // The decompressed bytes of `key`, or nothing when the key is absent or
  // its stream does not decompress to the recorded size.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;
  // Every entry, sorted by key.
  [[nodiscard]] std::span<const EmbeddedAsset> entries() const { return table_.assets; }
  // The global sources followed by the per-page sources of `page`.
  [[nodiscard]] std::vector<std::string> hash_sources(std::string_view page) const;

 private:
  const EmbeddedAsset* find(std::string_view key) const;
  EmbeddedAssetTable table_;
};

// One answer of the asset scheme.
struct AssetResponse {
  std::string key;           // the asset key that answered
  std::vector<std::uint8_t> body;
  std::string content_type;
  // The page's policy, only for keys ending in ".html" when a policy is set.
  std::optional<std::string> content_security_policy;
};

// Answers a request for `path` (the URL's path, maybe with query and
// fragment): the path cleaned and percent-decoded, then the first key that
// exists of "/<name>", "/<name>.html", "/<name>/index.html", "/index.html".
// Nothing only when not even the main page is there.
[[nodiscard]] std::optional<AssetResponse> answer_asset_request(const AssetStore& store, std::string_view path,
                                                                std::string_view policy);

// The name a request path asks for: query and fragment dropped, one trailing
// "/" dropped, percent-decoded as UTF-8 (invalid sequences become U+FFFD),
// the leading "/" dropped; "index.html" when nothing is left.
[[nodiscard]] std::string requested_asset_name(std::string_view path);

// The content type for the requested `name` and the answer's bytes.
[[nodiscard]] std::string asset_content_type(std::string_view name, std::span<const std::uint8_t> bytes);

// `policy` with "'self'" (when missing) and `hash_sources` added to its
// "script-src" directive; directives joined with "; ", sources with " ".
[[nodiscard]] std::string page_content_security_policy(std::string_view policy,
                                                       const std::vector<std::string>& hash_sources);

}  // namespace kavlud::shell
