#include "power/sleep_inhibitor.hpp"

#include "common/channel.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/thread_name.hpp"

#include <system_error>
#include <utility>

namespace kavlud::power {
namespace {

struct Stop {};
using Reply = std::expected<void, std::string>;

// Takes the inhibition, reports, holds it until told to stop (or until
// every stop sender is gone), then releases it.
void run_keep_awake(const std::shared_ptr<InhibitFacility>& facility, const SleepInhibitRequest& request,
                    Sender<Reply> reply, Receiver<Stop> stop) {
  auto held = facility->inhibit(request, kApplicationName, kApplicationId);
  if (!held) {
    (void)reply.try_send(Reply(std::unexpected(std::move(held.error()))));
    return;
  }
  (void)reply.try_send(Reply{});
  (void)stop.receive_blocking();
  held->reset();
}

}  // namespace

struct InhibitorHandle::Worker {
  Sender<Stop> stop;
  // Closes when the worker's body has returned.
  Receiver<int> finished;
  std::thread thread;
  std::chrono::milliseconds release_wait{};

  // Waits for the end at most `limit`; a worker that does not end in time
  // runs on detached.
  void join_within(std::chrono::milliseconds limit) {
    if (!thread.joinable()) return;
    auto ended = finished.receive_blocking_for(limit);
    if (!ended && ended.error() == ReceiveError::closed) {
      thread.join();
    } else {
      log_line("agent", "sleep inhibitor did not stop in time; it ends on its own");
      thread.detach();
    }
  }

  ~Worker() {
    if (thread.joinable()) {
      (void)stop.try_send(Stop{});
      join_within(release_wait);
    }
  }
};

InhibitorHandle::InhibitorHandle(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {}
InhibitorHandle::InhibitorHandle(InhibitorHandle&&) noexcept = default;
InhibitorHandle& InhibitorHandle::operator=(InhibitorHandle&&) noexcept = default;
InhibitorHandle::~InhibitorHandle() = default;

std::expected<InhibitorHandle, std::string> start_sleep_inhibitor(const std::shared_ptr<InhibitFacility>& facility,
                                                                  const SleepInhibitRequest& request,
                                                                  const InhibitorLimits& limits) {
  auto [stop_tx, stop_rx] = make_channel<Stop>(1);
  auto [reply_tx, reply_rx] = make_channel<Reply>(1);
  auto [finished_tx, finished_rx] = make_channel<int>(1);
  auto worker = std::make_unique<InhibitorHandle::Worker>();
  worker->stop = stop_tx;
  worker->finished = std::move(finished_rx);
  worker->release_wait = limits.release_wait;
  try {
    worker->thread = std::thread(
        [facility, request, reply = std::move(reply_tx), stop = std::move(stop_rx),
         finished = std::move(finished_tx)]() mutable {
          name_this_thread(kInhibitorThreadName);
          {
            Sender<int> done = std::move(finished);
            run_keep_awake(facility, request, std::move(reply), std::move(stop));
          }
        });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("could not start thread: ") + error.what());
  }
  auto answer = reply_rx.receive_blocking_for(limits.start_wait);
  if (answer && *answer) return InhibitorHandle(std::move(worker));
  if (answer) {
    // The worker ends right after an error reply.
    worker->join_within(limits.release_wait);
    return std::unexpected(std::move(answer->error()));
  }
  // Too late or gone: a stop is waiting for a worker that gets its
  // inhibition late, which then releases it at once.
  (void)stop_tx.try_send(Stop{});
  worker->thread.detach();
  return std::unexpected(std::string("sleep inhibition timed out: ") +
                         (answer.error() == ReceiveError::empty ? "timed out waiting on channel"
                                                                : "channel is empty and sending half is closed"));
}

void release_inhibitor(InhibitorHandle handle) {
  if (!handle.worker_) return;
  (void)handle.worker_->stop.try_send(Stop{});
  handle.worker_->join_within(handle.worker_->release_wait);
}

SleepInhibitors::SleepInhibitors(std::shared_ptr<InhibitFacility> facility, InhibitorLimits limits)
    : facility_(std::move(facility)), limits_(limits) {}

SleepInhibitors::~SleepInhibitors() {
  std::optional<InhibitorHandle> session;
  std::optional<InhibitorHandle> unattended;
  {
    std::lock_guard lock(mutex_);
    session.swap(session_inhibitor_);
    unattended.swap(unattended_inhibitor_);
  }
  if (session) release_inhibitor(std::move(*session));
  if (unattended) release_inhibitor(std::move(*unattended));
}

std::expected<void, std::string> SleepInhibitors::set_unattended(bool enabled) {
  std::unique_lock lock(mutex_);
  if (enabled) {
    if (unattended_inhibitor_) return {};
    auto started = start_sleep_inhibitor(facility_, kUnattendedRequest, limits_);
    if (!started) return std::unexpected(std::move(started.error()));
    unattended_inhibitor_.emplace(std::move(*started));
    return {};
  }
  std::optional<InhibitorHandle> taken;
  taken.swap(unattended_inhibitor_);
  lock.unlock();
  if (taken) release_inhibitor(std::move(*taken));
  return {};
}

std::expected<void, std::string> SleepInhibitors::acquire_session(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  const bool added = session_ids_.emplace(session_id).second;
  if (!added || session_inhibitor_) return {};
  auto started = start_sleep_inhibitor(facility_, kSessionRequest, limits_);
  if (!started) {
    session_ids_.erase(session_ids_.find(session_id));
    return std::unexpected(std::move(started.error()));
  }
  session_inhibitor_.emplace(std::move(*started));
  return {};
}

void SleepInhibitors::release_session(std::string_view session_id) {
  std::optional<InhibitorHandle> taken;
  {
    std::lock_guard lock(mutex_);
    const auto it = session_ids_.find(session_id);
    if (it == session_ids_.end()) return;
    session_ids_.erase(it);
    if (session_ids_.empty()) taken.swap(session_inhibitor_);
  }
  if (taken) release_inhibitor(std::move(*taken));
}

void SleepInhibitors::release_all() {
  std::optional<InhibitorHandle> taken;
  {
    std::lock_guard lock(mutex_);
    session_ids_.clear();
    taken.swap(session_inhibitor_);
  }
  if (taken) release_inhibitor(std::move(*taken));
}

bool SleepInhibitors::session_held() const {
  std::lock_guard lock(mutex_);
  return session_inhibitor_.has_value();
}

bool SleepInhibitors::unattended_held() const {
  std::lock_guard lock(mutex_);
  return unattended_inhibitor_.has_value();
}

std::size_t SleepInhibitors::session_count() const {
  std::lock_guard lock(mutex_);
  return session_ids_.size();
}

boost::asio::awaitable<std::expected<void, std::string>> set_unattended_sleep_inhibitor(Runtime& runtime,
                                                                                        SleepInhibitors& inhibitors,
                                                                                        bool enabled) {
  auto job = [&inhibitors, enabled] { return inhibitors.set_unattended(enabled); };
  co_return co_await runtime.run_blocking(std::move(job));
}

boost::asio::awaitable<std::expected<void, std::string>> acquire_session_sleep_inhibitor(
    Runtime& runtime, SleepInhibitors& inhibitors, std::string session_id) {
  auto job = [&inhibitors, id = std::move(session_id)] { return inhibitors.acquire_session(id); };
  co_return co_await runtime.run_blocking(std::move(job));
}

boost::asio::awaitable<void> release_session_sleep_inhibitor(Runtime& runtime, SleepInhibitors& inhibitors,
                                                             std::string session_id) {
  auto job = [&inhibitors, id = std::move(session_id)] { inhibitors.release_session(id); };
  co_await runtime.run_blocking(std::move(job));
}

boost::asio::awaitable<void> release_all_sleep_inhibitors(Runtime& runtime, SleepInhibitors& inhibitors) {
  auto job = [&inhibitors] { inhibitors.release_all(); };
  co_await runtime.run_blocking(std::move(job));
}

boost::asio::awaitable<void> log_inhibitor_unavailable(Runtime& runtime, SleepInhibitors& inhibitors,
                                                      std::string session_id) {
  auto acquired = co_await acquire_session_sleep_inhibitor(runtime, inhibitors, std::move(session_id));
  if (!acquired) log_line("agent", "sleep inhibitor unavailable: " + acquired.error());
}

}  // namespace kavlud::power
