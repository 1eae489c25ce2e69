#include "recents/recents.hpp"

#include "common/json.hpp"
#include "kavlud/core/crypto/base64.hpp"
#include "kavlud/core/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <system_error>

namespace kavlud::recents {
namespace {

constexpr std::string_view kBadId = "The Kavlud ID must contain 9 digits.";

std::expected<std::string, std::string> nine_digits(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() != 9) return std::unexpected(std::string(kBadId));
  return digits;
}

std::string thumbnail_name(std::string_view id) { return std::string(id) + ".jpg"; }

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view view = core::trim_ascii_white_space(*text);
  if (view.empty()) return std::nullopt;
  return std::string(view);
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::string format_connected_at(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm parts{};
  ::gmtime_r(&whole, &parts);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                                 parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  return text + "+00:00";
}

std::string list_to_json(const std::vector<RecentConnection>& list) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const RecentConnection& e : list) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["kavlud_id"] = e.kavlud_id;
    if (e.device_id) j["device_id"] = *e.device_id;
    if (e.hostname) j["hostname"] = *e.hostname;
    if (e.custom_name) j["custom_name"] = *e.custom_name;
    j["last_connected_at"] = e.last_connected_at;
    if (e.thumbnail_file) j["thumbnail_file"] = *e.thumbnail_file;
    items.push_back(std::move(j));
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["items"] = std::move(items);
  return json::dump_indented(root);
}

namespace {

// "recent-connections.json": `items` (none: no entries) holding the entries;
// unknown keys are skipped, a repeated or missing key names itself.
struct RecentConnectionStore {
  std::vector<RecentConnection> items;
};

std::expected<void, std::string> read_json_value(const json::Value& value, RecentConnectionStore& out) {
  static constexpr std::array fields{
      json::field<&RecentConnectionStore::items>("items", json::FieldKind::defaulted),
  };
  return json::read_record(value, {"struct RecentConnectionStore", json::ArrayForm::refused}, fields, out);
}

}  // namespace

std::expected<void, std::string> read_json_value(const json::Value& value, RecentConnection& out) {
  // Declared order: a missing `kavlud_id` is named before `last_connected_at`.
  static constexpr std::array fields{
      json::field<&RecentConnection::kavlud_id>("kavlud_id", json::FieldKind::required),
      json::field<&RecentConnection::device_id>("device_id", json::FieldKind::optional),
      json::field<&RecentConnection::hostname>("hostname", json::FieldKind::optional),
      json::field<&RecentConnection::custom_name>("custom_name", json::FieldKind::optional),
      json::field<&RecentConnection::last_connected_at>("last_connected_at", json::FieldKind::required),
      json::field<&RecentConnection::thumbnail_file>("thumbnail_file", json::FieldKind::optional),
  };
  return json::read_record(value, {"struct RecentConnection", json::ArrayForm::refused}, fields, out);
}

std::expected<std::vector<RecentConnection>, std::string> list_from_json(std::string_view text) {
  auto store = KAVLUD_TRY(json::read_text<RecentConnectionStore>(text, kMaxListBytes));
  return std::move(store.items);
}

std::optional<std::filesystem::path> RecentStore::thumbnail_dir() const {
  if (!files_) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::is_directory(files_->dir(), error)) return std::nullopt;
  return files_->path_of(kThumbnailDirName);
}

std::vector<RecentConnection> RecentStore::read() const {
  if (!files_) return {};
  auto text = files_->read(kListFileName, kMaxListBytes);
  if (!text) return {};
  auto list = list_from_json(*text);
  return list ? std::move(*list) : std::vector<RecentConnection>{};
}

nlohmann::ordered_json RecentStore::views() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  const std::optional<std::filesystem::path> thumbs = thumbnail_dir();
  for (const RecentConnection& e : read()) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    auto or_null = [](const std::optional<std::string>& v) {
      return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    j["kavludId"] = e.kavlud_id;
    j["deviceId"] = or_null(e.device_id);
    j["hostname"] = or_null(e.hostname);
    j["customName"] = or_null(e.custom_name);
    j["lastConnectedAt"] = e.last_connected_at;
    j["thumbnailDataUrl"] = nullptr;
    // Only the entry's own name in the folder, whatever the file says.
    if (e.thumbnail_file && thumbs && e.kavlud_id.size() == 9 &&
        std::ranges::all_of(e.kavlud_id, [](char c) { return c >= '0' && c <= '9'; })) {
      auto bytes = read_file_bounded(*thumbs / thumbnail_name(e.kavlud_id), kMaxThumbnailBytes);
      if (bytes && bytes->size() > 3) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
        j["thumbnailDataUrl"] = "data:image/jpeg;base64," + core::base64_encode({data, bytes->size()});
      }
    }
    out.push_back(std::move(j));
  }
  return out;
}

std::expected<void, std::string> RecentStore::update(const Change& change) const {
  if (!files_) {
    std::vector<RecentConnection> none;
    return change(none);
  }
  return files_->update(kListFileName, kMaxListBytes,
                        [&](const std::expected<std::string, ReadError>& current)
                            -> std::expected<std::string, std::string> {
                          std::vector<RecentConnection> list;
                          if (current) {
                            if (auto parsed = list_from_json(*current)) list = std::move(*parsed);
                          }
                          KAVLUD_TRY(change(list));
                          return list_to_json(list);
                        });
}

std::expected<nlohmann::ordered_json, std::string> RecentStore::record(
    std::string_view kavlud_id, const std::optional<std::string>& device_id,
    const std::optional<std::string>& hostname, const std::optional<std::vector<std::uint8_t>>& thumbnail) const {
  const std::string id = KAVLUD_TRY(nine_digits(kavlud_id));
  const std::optional<std::filesystem::path> thumbs = thumbnail_dir();
  auto updated = update([&](std::vector<RecentConnection>& list) -> std::expected<void, std::string> {
    RecentConnection entry;
    entry.kavlud_id = id;
    if (auto old = std::ranges::find(list, id, &RecentConnection::kavlud_id); old != list.end()) {
      entry.custom_name = old->custom_name;
      if (old->thumbnail_file) entry.thumbnail_file = thumbnail_name(id);
    }
    std::erase_if(list, [&](const RecentConnection& e) { return e.kavlud_id == id; });
    const bool jpeg = thumbnail && thumbnail->size() >= 4 && (*thumbnail)[0] == 0xFF && (*thumbnail)[1] == 0xD8;
    if (jpeg && thumbs) {
      KAVLUD_TRY(create_private_dirs(*thumbs));
      const std::string_view bytes(reinterpret_cast<const char*>(thumbnail->data()), thumbnail->size());
      KAVLUD_TRY(write_file_atomic(*thumbs / thumbnail_name(id), bytes));
      entry.thumbnail_file = thumbnail_name(id);
    }
    entry.device_id = trimmed_or_none(device_id);
    entry.hostname = trimmed_or_none(hostname);
    entry.last_connected_at = format_connected_at(clock_());
    list.insert(list.begin(), std::move(entry));
    while (list.size() > kMaxEntries) {
      const RecentConnection& dropped = list.back();
      if (dropped.thumbnail_file && thumbs) remove_quietly(*thumbs / thumbnail_name(dropped.kavlud_id));
      list.pop_back();
    }
    return {};
  });
  if (!updated) return std::unexpected(updated.error());
  return views();
}

std::expected<nlohmann::ordered_json, std::string> RecentStore::remove(std::string_view kavlud_id) const {
  const std::string id = KAVLUD_TRY(nine_digits(kavlud_id));
  const std::optional<std::filesystem::path> thumbs = thumbnail_dir();
  auto updated = update([&](std::vector<RecentConnection>& list) -> std::expected<void, std::string> {
    const bool had_thumbnail = std::ranges::any_of(
        list, [&](const RecentConnection& e) { return e.kavlud_id == id && e.thumbnail_file.has_value(); });
    std::erase_if(list, [&](const RecentConnection& e) { return e.kavlud_id == id; });
    if (had_thumbnail && thumbs) remove_quietly(*thumbs / thumbnail_name(id));
    return {};
  });
  if (!updated) return std::unexpected(updated.error());
  return views();
}

std::expected<nlohmann::ordered_json, std::string> RecentStore::rename(std::string_view kavlud_id,
                                                                       std::string_view name) const {
  const std::string id = KAVLUD_TRY(nine_digits(kavlud_id));
  if (!files_) return std::unexpected(std::string("Connection not found"));
  auto updated = update([&](std::vector<RecentConnection>& list) -> std::expected<void, std::string> {
    auto found = std::ranges::find(list, id, &RecentConnection::kavlud_id);
    if (found == list.end()) return std::unexpected(std::string("Connection not found"));
    found->custom_name = trimmed_or_none(std::string(name));
    return {};
  });
  if (!updated) return std::unexpected(updated.error());
  return views();
}

}  // namespace kavlud::recents
