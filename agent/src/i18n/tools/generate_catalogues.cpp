// kavlud-i18n-generate: checks the message catalogue files and writes the
// native table and the page script generated from them (see
// catalogue_files.hpp). Run by the build; a broken rule fails the build.
//
//   kavlud-i18n-generate --native OUT.cpp --web OUT.js --aliases aliases.json
//                        en.json sr.json ms.json id.json th.json

#include "common/user_files.hpp"
#include "i18n/catalogue_files.hpp"

#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Far above any catalogue; the reader refuses a larger file before reading.
constexpr std::size_t kMaxFileBytes = 16u << 20;

std::optional<std::string> read_file(const std::string& path) {
  auto text = kavlud::read_file_bounded(path, kMaxFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return static_cast<bool>(out);
}

int fail(std::string_view message) {
  std::cerr << "kavlud-i18n-generate: " << message << '\n';
  return 1;
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kavlud::i18n;
  std::string native_path;
  std::string web_path;
  std::string aliases_path;
  std::vector<std::string> language_paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--native" || arg == "--web" || arg == "--aliases") && i + 1 < argc) {
      std::string& target = arg == "--native" ? native_path : arg == "--web" ? web_path : aliases_path;
      target = argv[++i];
    } else if (arg.starts_with("--")) {
      return fail("unknown option " + std::string(arg));
    } else {
      language_paths.emplace_back(arg);
    }
  }
  if (native_path.empty() || web_path.empty() || aliases_path.empty() || language_paths.size() != kLanguageCount) {
    return fail("usage: --native OUT.cpp --web OUT.js --aliases aliases.json en.json sr.json ms.json id.json th.json");
  }

  std::vector<std::string> texts;
  std::vector<std::string> names;
  for (const std::string& path : language_paths) {
    std::optional<std::string> text = read_file(path);
    if (!text) return fail("cannot read " + path);
    texts.push_back(std::move(*text));
    names.push_back(base_name(path));
  }
  const std::optional<std::string> aliases = read_file(aliases_path);
  if (!aliases) return fail("cannot read " + aliases_path);
  const std::string aliases_name = base_name(aliases_path);

  CatalogueSources sources;
  std::array<std::string_view, kLanguageCount> views;
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    views[i] = texts[i];
    sources.texts[i] = texts[i];
    sources.names[i] = names[i];
  }
  sources.aliases = *aliases;
  sources.aliases_name = aliases_name;

  const auto checked = check_catalogues(sources);
  if (!checked) return fail(checked.error());
  const auto native = native_table_source(views);
  if (!native) return fail(native.error());
  if (!write_file(native_path, *native)) return fail("cannot write " + native_path);
  if (!write_file(web_path, web_messages_script(*checked))) return fail("cannot write " + web_path);
  return 0;
}
