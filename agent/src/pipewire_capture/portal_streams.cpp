#include "pipewire_capture/portal_streams.hpp"

#include <gio/gio.h>

#include <array>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "pipewire_capture/portal_dbus.hpp"
#include "pipewire_capture/shared_texts.hpp"

namespace kavlud::pipewire_capture {

namespace {

// The stored record: the token, or null.
struct PortalStore {
  std::optional<std::string> restore_token;
};

std::expected<void, std::string> read_json_value(const json::Value& value, PortalStore& out) {
  static constexpr std::array<json::Field<PortalStore>, 1> fields = {
      json::field<&PortalStore::restore_token>("restore_token", json::FieldKind::optional),
  };
  return json::read_record(value, json::RecordSpec{"struct PortalStore"}, fields, out);
}

// A portal text we keep: bounded and UTF-8, since it ends up in log lines,
// JSON files and D-Bus messages.
std::expected<std::string, std::string> read_portal_text(GVariant* value, std::string_view key) {
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
    return std::unexpected(fmt::format("\"{}\" is not a string", key));
  }
  gsize length = 0;
  const char* text = g_variant_get_string(value, &length);
  if (length > max_portal_text_bytes) return std::unexpected(fmt::format("\"{}\" is too long", key));
  if (!g_utf8_validate(text, static_cast<gssize>(length), nullptr)) {
    return std::unexpected(fmt::format("\"{}\" is not UTF-8", key));
  }
  return std::string(text, length);
}

// An (ii) pair.
std::expected<std::pair<std::int32_t, std::int32_t>, std::string> read_pair(GVariant* value, std::string_view key) {
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE("(ii)"))) {
    return std::unexpected(fmt::format("\"{}\" is not a pair of integers", key));
  }
  gint32 a = 0;
  gint32 b = 0;
  g_variant_get(value, "(ii)", &a, &b);
  return std::pair{a, b};
}

}  // namespace

std::string format_stream_node(const PortalStream& stream) {
  return fmt::format("node {} ({}x{})", stream.node_id, stream.width, stream.height);
}

PortalOptions select_devices_options(std::string_view handle_token, const std::optional<std::string>& restore_token) {
  PortalOptions options;
  options.push_back({"handle_token", std::string(handle_token)});
  options.push_back({"types", portal_flags::device_keyboard | portal_flags::device_pointer});
  if (restore_token) options.push_back({"restore_token", *restore_token});
  options.push_back({"persist_mode", portal_flags::persist_until_revoked});
  return options;
}

PortalOptions select_sources_options(std::string_view handle_token, std::uint32_t cursor_mode) {
  return {
      {"handle_token", std::string(handle_token)},
      {"types", portal_flags::source_monitor},
      {"multiple", true},
      {"cursor_mode", cursor_mode},
      {"persist_mode", portal_flags::persist_none},
  };
}

PortalOptions start_options(std::string_view handle_token) { return {{"handle_token", std::string(handle_token)}}; }

PortalOptions create_session_options(std::string_view handle_token, std::string_view session_handle_token) {
  return {{"handle_token", std::string(handle_token)}, {"session_handle_token", std::string(session_handle_token)}};
}

std::uint32_t choose_cursor_mode(std::optional<std::uint32_t> available) {
  if (!available || *available > 7) return portal_flags::cursor_embedded;
  if ((*available & portal_flags::cursor_embedded) != 0) return portal_flags::cursor_embedded;
  if ((*available & portal_flags::cursor_metadata) != 0) return portal_flags::cursor_metadata;
  return portal_flags::cursor_hidden;
}

std::string describe_response_code(std::uint32_t code) {
  return fmt::format("Portal request didn't succeed: {}", code == 1 ? "Cancelled" : "Other");
}

std::expected<void, std::string> check_granted_devices(std::uint32_t devices) {
  const bool keyboard = (devices & portal_flags::device_keyboard) != 0;
  const bool pointer = (devices & portal_flags::device_pointer) != 0;
  if (keyboard && pointer) return {};
  const char* missing = keyboard ? "mouse" : pointer ? "keyboard" : "keyboard and mouse";
  return std::unexpected(fmt::format("The RemoteDesktop portal denied control ({})", missing));
}

std::string make_handle_token(std::string_view prefix) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string token(prefix);
  for (int i = 0; i < 10; ++i) token.push_back(alphabet[pick(random)]);
  return token;
}

std::string portal_request_path(std::string_view unique_name, std::string_view token) {
  std::string sender(unique_name);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

std::expected<std::vector<PortalStream>, std::string> collect_portal_streams(GVariant* streams) {
  if (streams == nullptr) return std::vector<PortalStream>{};
  if (!g_variant_is_of_type(streams, G_VARIANT_TYPE("a(ua{sv})"))) {
    return std::unexpected(std::string("\"streams\" is not a list of streams"));
  }
  const gsize count = g_variant_n_children(streams);
  if (count > max_portal_streams) return std::unexpected(fmt::format("too many streams ({})", count));
  std::vector<PortalStream> out;
  out.reserve(count);
  for (gsize i = 0; i < count; ++i) {
    const VariantPtr element{g_variant_get_child_value(streams, i)};
    const VariantPtr node{g_variant_get_child_value(element.get(), 0)};
    const VariantPtr properties{g_variant_get_child_value(element.get(), 1)};
    PortalStream stream;
    stream.node_id = g_variant_get_uint32(node.get());
    GVariantIter iter;
    g_variant_iter_init(&iter, properties.get());
    const char* key = nullptr;
    GVariant* raw = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &raw)) {
      const VariantPtr value{raw};
      const std::string_view name = key;
      if (name == "size") {
        auto size = read_pair(value.get(), name);
        if (!size) return std::unexpected(size.error());
        stream.width = static_cast<std::uint32_t>(std::max(size->first, 0));
        stream.height = static_cast<std::uint32_t>(std::max(size->second, 0));
      } else if (name == "position") {
        auto position = read_pair(value.get(), name);
        if (!position) return std::unexpected(position.error());
        stream.x = position->first;
        stream.y = position->second;
      } else if (name == "mapping_id") {
        auto id = read_portal_text(value.get(), name);
        if (!id) return std::unexpected(id.error());
        stream.mapping_id = std::move(*id);
      }
    }
    out.push_back(std::move(stream));
  }
  return out;
}

std::expected<StartResult, std::string> read_start_result(GVariant* results) {
  if (results == nullptr || !g_variant_is_of_type(results, G_VARIANT_TYPE_VARDICT)) {
    return std::unexpected(std::string("the answer is not a dictionary"));
  }
  StartResult out;
  const VariantPtr devices{g_variant_lookup_value(results, "devices", nullptr)};
  if (!devices) return std::unexpected(std::string("missing field `devices`"));
  if (!g_variant_is_of_type(devices.get(), G_VARIANT_TYPE_UINT32)) {
    return std::unexpected(std::string("\"devices\" is not an unsigned 32-bit number"));
  }
  out.devices = g_variant_get_uint32(devices.get());
  if (out.devices > 7) return std::unexpected(std::string("Failed to convert to bitflags"));
  const VariantPtr streams{g_variant_lookup_value(results, "streams", nullptr)};
  if (streams) {
    auto collected = collect_portal_streams(streams.get());
    if (!collected) return std::unexpected(collected.error());
    out.streams = std::move(*collected);
  }
  const VariantPtr token{g_variant_lookup_value(results, "restore_token", nullptr)};
  if (token) {
    auto text = read_portal_text(token.get(), "restore_token");
    if (!text) return std::unexpected(text.error());
    out.restore_token = std::move(*text);
  }
  return out;
}

std::expected<std::string, std::string> serialize_restore_token_store(const std::optional<std::string>& token) {
  std::string value = "null";
  if (token) {
    try {
      value = nlohmann::json(*token).dump();
    } catch (const std::exception& error) {
      return std::unexpected(std::string(error.what()));
    }
  }
  return "{\n  \"restore_token\": " + value + "\n}";
}

std::optional<std::string> parse_restore_token_store(std::string_view text) {
  auto store = json::read_text<PortalStore>(text, restore_token_store_max_bytes);
  if (!store) return std::nullopt;
  return std::move(store->restore_token);
}

RestoreTokenStore RestoreTokenStore::from_environment() { return RestoreTokenStore(UserFiles::from_environment()); }

std::optional<std::filesystem::path> RestoreTokenStore::path() const {
  if (!files_) return std::nullopt;
  return files_->path_of(restore_token_file_name);
}

std::optional<std::string> RestoreTokenStore::load() const {
  if (!files_) return std::nullopt;
  auto text = files_->read(restore_token_file_name, restore_token_store_max_bytes);
  if (!text) return std::nullopt;
  std::optional<std::string> token = parse_restore_token_store(*text);
  if (token) log_line(log_area, fmt::format("loaded restore token from {}", path()->string()));
  return token;
}

void RestoreTokenStore::save(const std::optional<std::string>& token) const {
  if (!files_) {
    log_line(log_area, "cannot persist restore token (no config dir)");
    return;
  }
  auto content = serialize_restore_token_store(token);
  if (!content) {
    log_line(log_area, fmt::format("failed to serialize restore token: {}", content.error()));
    return;
  }
  if (auto written = files_->write(restore_token_file_name, *content); !written) {
    log_line(log_area, fmt::format("failed to save restore token: {}", written.error()));
    return;
  }
  if (token) log_line(log_area, fmt::format("saved restore token to {}", path()->string()));
}

}  // namespace kavlud::pipewire_capture
