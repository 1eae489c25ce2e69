#pragma once
// Keeping the machine awake: one inhibition while unattended access is
// configured, one shared by every open session. Each held inhibition lives
// on a worker thread of its own ("kavlud-no-sleep") that takes it, reports
// back and waits for its stop; releasing means stopping that thread. Every
// wait is bounded: a start waits 5 s for its worker, a release 5 s for its
// end, after which the worker is left to finish on its own.
//
// The calls block their thread, so the runtime reaches them through the
// awaitable wrappers at the end, which run them on the blocking pool.
// Failures are never fatal: they come back as texts for one log line.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace kavlud {
class Runtime;
}  // namespace kavlud

namespace kavlud::power {

struct SleepInhibitRequest {
  std::string_view reason;
  bool display = false;  // screen saver and blanking
  bool idle = false;     // the system's idle action
  bool sleep = false;    // suspend itself
};

inline constexpr SleepInhibitRequest kUnattendedRequest{"Kavlud unattended access", false, true, false};
inline constexpr SleepInhibitRequest kSessionRequest{"Active Kavlud remote session", true, true, false};
inline constexpr std::string_view kApplicationName = "Kavlud";
inline constexpr std::string_view kApplicationId = "com.kavlud.Agent";
inline constexpr std::string_view kInhibitorThreadName = "kavlud-no-sleep";

// An inhibition that is held; destroying it releases it.
class HeldInhibition {
 public:
  virtual ~HeldInhibition() = default;
};

// What is asked of the desktop. Blocking; called on the worker thread.
class InhibitFacility {
 public:
  virtual ~InhibitFacility() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<HeldInhibition>, std::string> inhibit(
      const SleepInhibitRequest& request, std::string_view app_name, std::string_view app_id) = 0;
};

// The buses the D-Bus facility talks to; empty: the user's session bus and
// the system bus as GIO finds them.
struct DBusInhibitBuses {
  std::string session_address;
  std::string system_address;
  std::chrono::milliseconds call_timeout{4'000};
};

// org.freedesktop.ScreenSaver on the session bus for `display`,
// org.freedesktop.login1 on the system bus for `idle` and `sleep` (the lock
// is the descriptor it hands out). Each inhibition has its own connections.
[[nodiscard]] std::shared_ptr<InhibitFacility> make_dbus_inhibit_facility(DBusInhibitBuses buses = {});

struct InhibitorLimits {
  std::chrono::milliseconds start_wait{5'000};
  std::chrono::milliseconds release_wait{5'000};
};

// One running worker. Movable, not copyable; destroying it releases.
class InhibitorHandle {
 public:
  InhibitorHandle(InhibitorHandle&&) noexcept;
  InhibitorHandle& operator=(InhibitorHandle&&) noexcept;
  InhibitorHandle(const InhibitorHandle&) = delete;
  InhibitorHandle& operator=(const InhibitorHandle&) = delete;
  ~InhibitorHandle();

 private:
  struct Worker;
  friend std::expected<InhibitorHandle, std::string> start_sleep_inhibitor(
      const std::shared_ptr<InhibitFacility>&, const SleepInhibitRequest&, const InhibitorLimits&);
  friend void release_inhibitor(InhibitorHandle handle);
  explicit InhibitorHandle(std::unique_ptr<Worker> worker);
  std::unique_ptr<Worker> worker_;
};

// Starts a worker for `request` and waits for its answer. Errors: "could not
// start thread: <why>", the facility's own text, or "sleep inhibition timed
// out: timed out waiting on channel" (the worker is then told to stop and
// left to end by itself).
[[nodiscard]] std::expected<InhibitorHandle, std::string> start_sleep_inhibitor(
    const std::shared_ptr<InhibitFacility>& facility, const SleepInhibitRequest& request,
    const InhibitorLimits& limits = {});

// Stops the worker and waits for it, at most the release limit. Never fails.
void release_inhibitor(InhibitorHandle handle);

// The application's inhibitor record, part of the application state.
class SleepInhibitors {
 public:
  explicit SleepInhibitors(std::shared_ptr<InhibitFacility> facility, InhibitorLimits limits = {});
  SleepInhibitors(const SleepInhibitors&) = delete;
  SleepInhibitors& operator=(const SleepInhibitors&) = delete;
  ~SleepInhibitors();

  // Holds the unattended inhibition while `enabled`; idempotent both ways.
  [[nodiscard]] std::expected<void, std::string> set_unattended(bool enabled);
  // Adds `session_id`; the first id starts the session inhibition. On a
  // failure the id is not kept.
  [[nodiscard]] std::expected<void, std::string> acquire_session(std::string_view session_id);
  // Removes `session_id`; the last one releases the session inhibition.
  void release_session(std::string_view session_id);
  // Forgets every session id and releases the session inhibition; the
  // unattended one stays.
  void release_all();

  [[nodiscard]] bool session_held() const;
  [[nodiscard]] bool unattended_held() const;
  [[nodiscard]] std::size_t session_count() const;

 private:
  std::shared_ptr<InhibitFacility> facility_;
  InhibitorLimits limits_;
  mutable std::mutex mutex_;
  std::optional<InhibitorHandle> session_inhibitor_;
  std::optional<InhibitorHandle> unattended_inhibitor_;
  std::set<std::string, std::less<>> session_ids_;
};

// The operations as the runtime calls them: on the blocking pool, awaited.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> set_unattended_sleep_inhibitor(
    Runtime& runtime, SleepInhibitors& inhibitors, bool enabled);
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> acquire_session_sleep_inhibitor(
    Runtime& runtime, SleepInhibitors& inhibitors, std::string session_id);
[[nodiscard]] boost::asio::awaitable<void> release_session_sleep_inhibitor(Runtime& runtime,
                                                                          SleepInhibitors& inhibitors,
                                                                          std::string session_id);
[[nodiscard]] boost::asio::awaitable<void> release_all_sleep_inhibitors(Runtime& runtime,
                                                                       SleepInhibitors& inhibitors);
// Acquires for `session_id` and writes "kavlud-agent: sleep inhibitor
// unavailable: <text>" on a failure.
[[nodiscard]] boost::asio::awaitable<void> log_inhibitor_unavailable(Runtime& runtime, SleepInhibitors& inhibitors,
                                                                    std::string session_id);

}  // namespace kavlud::power
