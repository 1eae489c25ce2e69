#pragma once
// The narrow views other areas take of the session registry, implemented
// over it: what the remote view's commands look up (the viewer and host
// entries, the active-session slot, the session's bridge to send on), and
// what the relay stop takes out of the registry.

#include "remote_view/commands.hpp"
#include "sessions/viewer_connect.hpp"
#include "transport/commands.hpp"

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

// The relay stop's view: the registry's maps and active-session slot; the
// parallel setups and LAN listeners through the environment's hooks.
class RegistryStopRelaySessions final : public transport::StopRelaySessions {
 public:
  explicit RegistryStopRelaySessions(std::shared_ptr<SessionEnvironment> env) : env_(std::move(env)) {}

  boost::asio::awaitable<std::optional<std::string>> active_session_id() override;
  boost::asio::awaitable<std::optional<std::string>> active_role() override;
  boost::asio::awaitable<std::optional<std::string>> find_session_role(const std::string& session_id) override;
  void remove_parallel_setup(const std::optional<std::string>& session_id) override;
  boost::asio::awaitable<void> stop_lan_p2p_listener(const std::optional<std::string>& session_id) override;
  boost::asio::awaitable<bool> other_viewer_session_exists(const std::optional<std::string>& session_id) override;
  boost::asio::awaitable<std::optional<transport::RelayBridge>> take_viewer_bridge(
      const std::string& session_id) override;
  boost::asio::awaitable<transport::RelayHandle> find_viewer_relay_handle(const std::string& session_id) override;
  boost::asio::awaitable<bool> has_host_session(const std::string& session_id) override;
  boost::asio::awaitable<bool> at_most_one_host_session() override;
  boost::asio::awaitable<void> cancel_relay_start(const std::string& session_id) override;
  boost::asio::awaitable<std::vector<transport::RelayBridge>> take_host_transport_handles(
      const std::optional<std::string>& session_id) override;
  boost::asio::awaitable<std::vector<transport::RelayHandle>> collect_host_runtimes(
      const std::optional<std::string>& session_id) override;

 private:
  std::shared_ptr<SessionEnvironment> env_;
};

}  // namespace kavlud::sessions
