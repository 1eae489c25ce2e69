#include "update/update_check.hpp"

#include "common/runtime.hpp"
#include "common/version.hpp"
#include "platform/text.hpp"

namespace kavlud::update {
namespace {

// Reads the manifest body into memory, never beyond the limit.
class ManifestSink final : public HttpBodySink {
 public:
  ManifestSink(std::string url, std::size_t max_bytes) : url_(std::move(url)), max_bytes_(max_bytes) {}

  std::expected<Next, std::string> on_head(const HttpHead& head) override {
    if (head.status == 404) {
      not_found_ = true;
      return Next::stop;
    }
    if (head.status >= 400 && head.status <= 599) return std::unexpected(UpdateHttpClient::status_error(head.status, url_));
    return Next::read_body;
  }

  std::expected<void, std::string> on_chunk(std::span<const char> chunk) override {
    if (chunk.size() > max_bytes_ - body_.size()) {
      body_.clear();
      body_.shrink_to_fit();
      return std::unexpected(std::string(kManifestTooLarge));
    }
    body_.append(chunk.data(), chunk.size());
    return {};
  }

  [[nodiscard]] bool not_found() const noexcept { return not_found_; }
  [[nodiscard]] const std::string& body() const noexcept { return body_; }

 private:
  std::string url_;
  std::size_t max_bytes_;
  bool not_found_ = false;
  std::string body_;
};

}  // namespace

std::string_view package_version() { return agent_version(); }

nlohmann::ordered_json to_json(const UpdateCheckResult& result) {
  nlohmann::ordered_json out;
  out["updateAvailable"] = result.update_available;
  out["currentVersion"] = result.current_version;
  out["latestVersion"] = result.latest_version ? nlohmann::ordered_json(*result.latest_version) : nullptr;
  out["notes"] = result.notes;
  return out;
}

std::expected<std::optional<Release>, std::string> fetch_update_release(const UpdateSettings& settings,
                                                                        std::string_view target,
                                                                        std::string_view running_version) {
  if (platform::trim_white_space(settings.public_key).empty()) return std::nullopt;
  auto client = UpdateHttpClient::build(settings.manifest_timeout, settings.http);
  if (!client) return std::unexpected(client.error());
  ManifestSink sink(settings.manifest_url, settings.manifest_max_bytes);
  if (auto got = client->get(settings.manifest_url, sink); !got) return std::unexpected(got.error());
  if (sink.not_found()) return std::nullopt;
  return check_update_manifest(sink.body(), target, running_version, settings.public_key, settings.signature_label);
}

std::expected<UpdateCheckResult, std::string> check_update_for_target(const UpdateSettings& settings,
                                                                      std::string_view target,
                                                                      std::string_view running_version) {
  auto release = fetch_update_release(settings, target, running_version);
  if (!release) return std::unexpected(release.error());
  UpdateCheckResult result;
  result.update_available = release->has_value();
  result.current_version = std::string(running_version);
  if (*release) {
    result.latest_version = (*release)->version;
    result.notes = (*release)->notes;
  }
  return result;
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> check_app_update(UpdateContext& context) {
  const std::string running = context.running_version;
  std::expected<InstallTarget, std::string> target = std::unexpected(std::string());
  auto detect = [&installer = context.installer] { return installer.detect_install_kind(); };
  try {
    target = co_await context.runtime.run_blocking(std::move(detect));
  } catch (...) {
    co_return std::unexpected(describe_exception(std::current_exception()));
  }
  if (!target) co_return std::unexpected(std::move(target.error()));
  std::expected<UpdateCheckResult, std::string> result = std::unexpected(std::string());
  auto check = [&context, name = target->target, running] {
    return check_update_for_target(context.settings, name, running);
  };
  try {
    result = co_await context.runtime.run_blocking(std::move(check));
  } catch (...) {
    co_return std::unexpected(describe_exception(std::current_exception()));
  }
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return to_json(*result);
}

}  // namespace kavlud::update
