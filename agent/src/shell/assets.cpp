#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

namespace kavlud::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool starts_with_doctype(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && std::isspace(bytes[i]) != 0) ++i;
  constexpr std::string_view doctype = "<!doctype html";
  if (bytes.size() - i < doctype.size()) return false;
  for (std::size_t k = 0; k < doctype.size(); ++k) {
    if (std::tolower(bytes[i + k]) != doctype[k]) return false;
  }
  return true;
}

bool has_prefix(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

}  // namespace

const EmbeddedAsset* AssetStore::find(std::string_view key) const {
  const auto it = std::ranges::lower_bound(table_.assets, key, {}, &EmbeddedAsset::key);
  if (it == table_.assets.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> AssetStore::lookup(std::string_view key) const {
  const EmbeddedAsset* asset = find(key);
  if (asset == nullptr) return std::nullopt;
  // One byte of room beyond the recorded size shows a stream that is longer
  // than it should be.
  std::vector<std::uint8_t> out(asset->size + 1);
  std::size_t out_size = out.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(asset->stored.size(), asset->stored.data(), &out_size, out.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset->size) return std::nullopt;
  out.resize(out_size);
  return out;
}

std::vector<std::string> AssetStore::hash_sources(std::string_view page) const {
  std::vector<std::string> out(table_.global_hash_sources.begin(), table_.global_hash_sources.end());
  for (const PageHashSources& entry : table_.page_hash_sources) {
    if (entry.page == page) out.insert(out.end(), entry.sources.begin(), entry.sources.end());
  }
  return out;
}

std::string requested_asset_name(std::string_view path) {
  if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  std::string name = lossy_utf8(decoded);
  if (name.empty()) return "index.html";
  if (name.front() == '/') name.erase(0, 1);
  return name;
}

std::string asset_content_type(std::string_view name, std::span<const std::uint8_t> bytes) {
  if (name.ends_with(".svg")) return "image/svg+xml";
  if (has_prefix(bytes, "wOF2") || has_prefix(bytes, "wOFF")) return "application/font-woff";
  if (starts_with_doctype(bytes)) return "text/html";
  if (name.ends_with(".html")) return "text/html";
  if (name.ends_with(".js")) return "text/javascript";
  if (name.ends_with(".css")) return "text/css";
  if (name.ends_with(".txt")) return "text/plain";
  if (name.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

std::string page_content_security_policy(std::string_view policy, const std::vector<std::string>& hash_sources) {
  std::vector<std::vector<std::string>> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    const std::size_t end = std::min(policy.find(';', start), policy.size());
    auto words = split_words(policy.substr(start, end - start));
    if (!words.empty()) directives.push_back(std::move(words));
    start = end + 1;
  }
  auto script = std::ranges::find_if(directives, [](const auto& d) { return d.front() == "script-src"; });
  if (script == directives.end()) {
    directives.push_back({"script-src"});
    script = directives.end() - 1;
  }
  if (std::find(script->begin() + 1, script->end(), "'self'") == script->end()) script->push_back("'self'");
  script->insert(script->end(), hash_sources.begin(), hash_sources.end());

  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < directive.size(); ++i) {
      if (i > 0) out += ' ';
      out += directive[i];
    }
  }
  return out;
}

std::optional<AssetResponse> answer_asset_request(const AssetStore& store, std::string_view path,
                                                  std::string_view policy) {
  const std::string name = requested_asset_name(path);
  const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    auto bytes = store.lookup(key);
    if (!bytes) continue;
    AssetResponse response;
    response.key = key;
    response.content_type = asset_content_type(name, *bytes);
    response.body = std::move(*bytes);
    if (key.ends_with(".html") && !policy.empty()) {
      response.content_security_policy = page_content_security_policy(policy, store.hash_sources(key));
    }
    return response;
  }
  return std::nullopt;
}

}  // namespace kavlud::shell
