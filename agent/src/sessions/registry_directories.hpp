#pragma once
// The narrow views other areas take of the session registry, implemented
// over it: what the remote view's commands look up (the viewer and host
// entries, the active-session slot, the session's bridge to send on).

#include "remote_view/commands.hpp"
#include "sessions/viewer_connect.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavlud::sessions {

// The parts of the remote view's directory that belong to supervision, the
// parallel transport and the display preferences; empty hooks answer
// nothing (null metrics, level 0, no commit, nothing saved).
struct ViewerDirectoryHooks {
  std::function<boost::asio::awaitable<nlohmann::json>(std::optional<std::string> session_id,
                                                       std::uint32_t capture_fps_target)>
      metrics_snapshot;
  std::function<std::uint8_t()> capture_fps_level;
  std::function<boost::asio::awaitable<void>(std::string session_id)> allow_parallel_commit;
  std::function<std::expected<void, std::string>(const std::string& target_device_id, std::uint32_t index)>
      save_viewer_display;
};

// The record fields the remote view reads.
[[nodiscard]] remote_view::SessionRecordInfo record_info(const records::RemoteSession& session);

class RegistryViewerDirectory final : public remote_view::ViewerSessionDirectory {
 public:
  RegistryViewerDirectory(std::shared_ptr<SessionEnvironment> env, ViewerDirectoryHooks hooks)
      : env_(std::move(env)), hooks_(std::move(hooks)) {}

  boost::asio::awaitable<std::optional<remote_view::ViewerSessionEntry>> find_viewer_session(
      const std::string& id) override;
  boost::asio::awaitable<std::optional<remote_view::SessionRecordInfo>> find_host_session(const std::string& id) override;
  boost::asio::awaitable<std::optional<std::string>> active_session_id() override;
  boost::asio::awaitable<std::optional<std::string>> active_role() override;
  boost::asio::awaitable<std::optional<remote_view::SessionRecordInfo>> active_session_record() override;
  boost::asio::awaitable<void> make_active_viewer_session(const remote_view::ViewerSessionEntry& entry) override;
  boost::asio::awaitable<nlohmann::json> metrics_snapshot(const std::optional<std::string>& id,
                                                          std::uint32_t capture_fps_target) override;
  [[nodiscard]] std::uint8_t capture_fps_level() override;
  void count_keyframe_request(const std::optional<std::string>& id) override;
  boost::asio::awaitable<std::expected<void, std::string>> send_relay_frame(const std::optional<std::string>& id,
                                                                            std::uint8_t type,
                                                                            std::vector<std::uint8_t> payload,
                                                                            std::string oversize_text) override;
  boost::asio::awaitable<void> allow_parallel_commit(const std::string& id) override;
  displays::DisplayGate& default_gate() override;
  std::expected<void, std::string> save_viewer_display(const std::string& target_device_id,
                                                       std::uint32_t index) override;

 private:
  std::shared_ptr<SessionEnvironment> env_;
  ViewerDirectoryHooks hooks_;
};

}  // namespace kavlud::sessions
