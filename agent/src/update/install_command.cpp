#include "update/install_command.hpp"

#include "api/endpoints.hpp"
#include "common/app_events.hpp"
#include "common/async_mutex.hpp"
#include "common/runtime.hpp"
#include "platform/environment.hpp"
#include "update/download.hpp"
#include "update/linux_installer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <atomic>

namespace kavlud::update {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kProgressEvent = "app-update-progress";

// One installation per process; a second one is refused, not queued.
std::atomic<bool>& install_slot() {
  static std::atomic<bool> taken{false};
  return taken;
}

struct SlotPermit {
  bool held = false;
  SlotPermit() : held(!install_slot().exchange(true)) {}
  SlotPermit(const SlotPermit&) = delete;
  SlotPermit& operator=(const SlotPermit&) = delete;
  ~SlotPermit() {
    if (held) install_slot().store(false);
  }
};

struct InProgressFlag {
  bool set = false;
  InProgressFlag() = default;
  InProgressFlag(const InProgressFlag&) = delete;
  InProgressFlag& operator=(const InProgressFlag&) = delete;
  void raise() {
    set = true;
    (void)update_in_progress().exchange(true);
  }
  ~InProgressFlag() {
    if (set) (void)update_in_progress().exchange(false);
  }
};

bool is_finished_status(const std::string& status) {
  static constexpr std::array<std::string_view, 5> finished{"ended", "failed", "rejected", "cancelled", "superseded"};
  for (const auto f : finished) {
    if (status == f) return true;
  }
  return false;
}

// The lock, or nothing once `limit` has passed without it.
asio::awaitable<std::optional<AsyncMutex::Guard>> lock_within(AsyncMutex& mutex, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  if (auto guard = mutex.try_lock()) co_return std::move(*guard);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto locking = mutex.lock();
  auto waiting = timer.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(locking) || std::move(waiting));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

void emit_progress(AppEvents& events, std::string_view phase) {
  nlohmann::json payload;
  payload["phase"] = phase;
  (void)events.emit_all(kProgressEvent, payload);
}

}  // namespace

std::expected<InstallSettings, std::string> default_install_settings() {
  auto lock = default_update_lock_settings();
  if (!lock) return std::unexpected(lock.error());
  InstallSettings settings;
  settings.lock = std::move(*lock);
  settings.temp_dir = temporary_folder(platform::process_environment());
  return settings;
}

asio::awaitable<std::expected<void, std::string>> check_update_preconditions(UpdateSessionGate& gate) {
  auto refuse = [](std::string_view text) { return std::unexpected(std::string(text)); };
  if (co_await gate.active_session_id_set()) co_return refuse(kEndSessionsFirst);
  if (co_await gate.host_sessions_registered()) co_return refuse(kEndSessionsFirst);
  if (co_await gate.viewer_sessions_registered()) co_return refuse(kEndSessionsFirst);
  if (gate.viewer_connects_in_progress() != 0) co_return refuse(kEndSessionsFirst);
  std::optional<api::ApiClient> client = co_await gate.service_client();
  if (!client) {
    if (gate.host_worker_alive()) co_return refuse(kCannotCheckSessions);
    co_return std::expected<void, std::string>{};
  }
  auto answer = co_await api::poll_incoming_sessions(*client);
  if (!answer) co_return refuse(kCannotCheckSessions);
  if (answer->session && !is_finished_status(answer->session->status)) co_return refuse(kIncomingSessionActive);
  for (const auto& session : answer->sessions) {
    if (!is_finished_status(session.status)) co_return refuse(kIncomingSessionActive);
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<nlohmann::json, std::string>> run_app_update_install(UpdateContext& context,
                                                                                   UpdateSessionGate& gate,
                                                                                   const InstallSettings& settings,
                                                                                   std::string window,
                                                                                   std::string expected_version) {
  using Result = std::expected<nlohmann::json, std::string>;
  auto fail = [](std::string text) { return Result(std::unexpected(std::move(text))); };
  if (window != "main") co_return fail(std::string(kInstallOnlyFromMain));

  // Declared in the reverse of the order they are given back in.
  SlotPermit slot;
  if (!slot.held) co_return fail(std::string(kUpdateAlreadyInProgress));
  if (auto ready = co_await check_update_preconditions(gate); !ready) co_return fail(std::move(ready.error()));

  std::expected<InstallTarget, std::string> target = std::unexpected(std::string());
  auto detect = [&installer = context.installer] { return installer.detect_install_kind(); };
  try {
    target = co_await context.runtime.run_blocking(std::move(detect));
  } catch (...) {
    co_return fail(describe_exception(std::current_exception()));
  }
  if (!target) co_return fail(std::move(target.error()));

  const std::string running = context.running_version;
  std::expected<std::optional<Release>, std::string> offered = std::unexpected(std::string());
  auto fetch = [&context, name = target->target, running] {
    return fetch_update_release(context.settings, name, running);
  };
  try {
    offered = co_await context.runtime.run_blocking(std::move(fetch));
  } catch (...) {
    co_return fail(describe_exception(std::current_exception()));
  }
  if (!offered) co_return fail(std::move(offered.error()));
  if (!*offered) co_return fail(std::string(kUpdateNoLongerAvailable));
  const Release release = std::move(**offered);
  if (release.version != expected_version) co_return fail(std::string(kDifferentVersionPublished));

  std::optional<DownloadedUpdate> download;
  {
    std::expected<DownloadedUpdate, std::string> fetched = std::unexpected(std::string());
    AppEvents& events = context.events;
    auto job = [&context, &settings, &events, release] {
      auto progress = [&events](std::uint64_t received, std::uint64_t total) {
        nlohmann::ordered_json payload;
        payload["phase"] = "download";
        payload["received"] = received;
        payload["total"] = total;
        (void)events.emit_all(kProgressEvent, nlohmann::json(payload));
      };
      return download_update_package(release, settings.temp_dir, context.settings.download_timeout,
                                     context.settings.http, progress);
    };
    try {
      fetched = co_await context.runtime.run_blocking(std::move(job));
    } catch (...) {
      co_return fail(describe_exception(std::current_exception()));
    }
    if (!fetched) co_return fail(std::move(fetched.error()));
    download.emplace(std::move(*fetched));
  }

  std::optional<AsyncMutex::Guard> incoming = co_await lock_within(gate.incoming_session_lock(), settings.lock_wait);
  if (!incoming) co_return fail(std::string(kUpdateRefusedDuringSession));
  std::optional<AsyncMutex::Guard> lifecycle =
      co_await lock_within(gate.session_lifecycle_lock(), settings.lock_wait);
  if (!lifecycle) co_return fail(std::string(kUpdateRefusedDuringSession));
  InProgressFlag in_progress;
  in_progress.raise();
  auto lock = acquire_update_lock(settings.lock);
  if (!lock) co_return fail(std::move(lock.error()));
  if (auto ready = co_await check_update_preconditions(gate); !ready) co_return fail(std::move(ready.error()));

  emit_progress(context.events, "install");
  std::expected<void, std::string> installed = std::unexpected(std::string());
  // The download goes with the job: the folder is removed as soon as the
  // install returns, also when nobody waits for it any more.
  auto install = [&installer = context.installer, install_target = *target, release,
                  owned = std::move(download)]() mutable {
    auto result = installer.install_downloaded_package(install_target, release, owned->artifact_path());
    owned.reset();
    return result;
  };
  try {
    installed = co_await context.runtime.run_blocking(std::move(install));
  } catch (...) {
    co_return fail(describe_exception(std::current_exception()));
  }
  if (!installed) co_return fail(std::move(installed.error()));
  if (auto relaunched = context.installer.relaunch_after_update(*target); !relaunched) {
    co_return fail(std::move(relaunched.error()));
  }
  emit_progress(context.events, "restart");
  gate.request_exit();
  co_return Result(nlohmann::json());
}

}  // namespace kavlud::update
