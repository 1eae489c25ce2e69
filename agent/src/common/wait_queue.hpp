#pragma once
// The waiting machinery behind AsyncMutex, the channels, the watched value and
// the notifier. Not for direct use by areas.
//
// Every primitive keeps its state in a shared, mutex-guarded object with one
// WaitQueue per kind of waiter. A waiter is a suspended coroutine or a blocked
// plain thread; both are queued in arrival order and completed exactly once:
// with a result when the primitive grants it, with operation_aborted when the
// coroutine is cancelled or the primitive is destroyed. Completions run after
// the state's mutex is released (see Wakeups), and reach a coroutine through a
// post to its own executor, so a grant never resumes code under a lock.

#include "common/unique_function.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kavlud::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// Waiters of one kind, oldest first. Each carries a payload (a channel sender
// carries its item) and the completion that resumes it. Guarded by the owning
// state's mutex; not thread-safe on its own.
template <typename Payload, typename R>
class WaitQueue {
 public:
  using Complete = UniqueFunction<void(error_code, R)>;
  struct Node {
    Payload payload;
    Complete complete;
  };

  // Appends a waiter; returns the id that `remove` takes.
  std::uint64_t push(Payload payload, Complete complete) {
    const std::uint64_t id = next_id_++;
    nodes_.emplace(id, Node{std::move(payload), std::move(complete)});
    return id;
  }

  [[nodiscard]] bool empty() const noexcept { return nodes_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return nodes_.size(); }

  // Takes the oldest waiter out; empty when nobody waits.
  std::optional<Node> pop_front() {
    if (nodes_.empty()) return std::nullopt;
    return take(nodes_.begin());
  }

  // Takes the waiter with `id` out; empty when it was already granted or removed.
  std::optional<Node> remove(std::uint64_t id) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::nullopt;
    return take(it);
  }

  // Takes every waiter out, oldest first.
  std::vector<Node> take_all() {
    std::vector<Node> all;
    all.reserve(nodes_.size());
    for (auto& [id, node] : nodes_) all.push_back(std::move(node));
    nodes_.clear();
    return all;
  }

 private:
  using Map = std::map<std::uint64_t, Node>;

  std::optional<Node> take(typename Map::iterator it) {
    std::optional<Node> node(std::in_place, std::move(it->second));
    nodes_.erase(it);
    return node;
  }

  // Ordered by id, so the first entry is the oldest waiter and removal of a
  // cancelled waiter from the middle is cheap.
  Map nodes_;
  std::uint64_t next_id_ = 0;
};

// Completions gathered while a state's mutex is held and run once it is
// released. Declare it before the lock so it is destroyed after the unlock.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { run(); }

  // Schedules `node` to be completed with `result`.
  template <typename Node, typename R>
  void grant(Node&& node, R result) {
    fns_.emplace_back([complete = std::move(node.complete), r = std::move(result)]() mutable {
      complete(error_code{}, std::move(r));
    });
  }

  // Schedules `node` to be completed with operation_aborted.
  template <typename R, typename Node>
  void abort(Node&& node) {
    fns_.emplace_back([complete = std::move(node.complete)]() mutable {
      complete(asio::error::operation_aborted, R{});
    });
  }

  // Runs what was gathered; the mutex must no longer be held.
  void run() {
    auto fns = std::move(fns_);
    fns_.clear();
    for (auto& fn : fns) fn();
  }

 private:
  std::vector<UniqueFunction<void()>> fns_;
};

// Per execution context (io_context): the coroutines of that context that
// wait in a primitive's queue. Those waiters are held by the primitive, not by
// the context, so the context's shutdown would not reach them; this service
// takes them out of their queues and destroys them when the context shuts
// down, as asio does with its own pending operations. Without it a suspended
// task that owns the primitive it waits on would keep itself alive forever,
// and a later grant would post to a destroyed context.
class WaiterRegistry : public asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static inline asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  // A token for add(); 0 once the context has shut down (nothing to register).
  std::uint64_t reserve() {
    std::lock_guard lock(mutex_);
    return shut_down_ ? 0 : next_token_++;
  }
  // Registers `drop`, which removes one waiter from its queue and destroys it.
  void add(std::uint64_t token, UniqueFunction<void()> drop) {
    if (token == 0) return;
    std::lock_guard lock(mutex_);
    if (!shut_down_) drops_.emplace(token, std::move(drop));
  }
  // Forgets a waiter that was granted or cancelled.
  void remove(std::uint64_t token) {
    if (token == 0) return;
    UniqueFunction<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    if (auto it = drops_.find(token); it != drops_.end()) {
      dropped = std::move(it->second);
      drops_.erase(it);
    }
  }

 private:
  void shutdown() override {
    for (;;) {
      std::map<std::uint64_t, UniqueFunction<void()>> drops;
      {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        drops.swap(drops_);
      }
      if (drops.empty()) return;
      // Destroying a waiter unwinds its coroutine, which may release others.
      for (auto& [token, drop] : drops) drop();
    }
  }

  std::mutex mutex_;
  std::map<std::uint64_t, UniqueFunction<void()>> drops_;
  std::uint64_t next_token_ = 1;
  bool shut_down_ = false;
};

// Installed in a waiting coroutine's cancellation slot: removes the waiter and
// completes it with operation_aborted. Holds the state weakly, because the slot
// may outlive both the wait and the primitive.
template <typename State, typename Payload, typename R>
struct CancelWaiter {
  std::weak_ptr<State> state;
  WaitQueue<Payload, R> State::*queue;
  std::uint64_t id;

  void operator()(asio::cancellation_type type) {
    constexpr auto kinds = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                           asio::cancellation_type::total;
    if ((type & kinds) == asio::cancellation_type::none) return;
    const std::shared_ptr<State> s = state.lock();
    if (!s) return;
    Wakeups wakeups;
    std::lock_guard lock(s->mutex);
    if (auto node = ((*s).*queue).remove(id)) wakeups.template abort<R>(std::move(*node));
  }
};

// Waits in `state.*queue` from a coroutine. `try_now(state, payload, wakeups)`
// runs under state.mutex and returns the result when the wait is over at once
// (it may grant other waiters through `wakeups`); otherwise the coroutine is
// queued with its payload and resumes on its own executor once granted.
// Throws boost::system::system_error(operation_aborted) when cancelled through
// the coroutine's cancellation slot or when the primitive is destroyed.
// `State` derives from std::enable_shared_from_this and outlives the call.
template <typename R, typename State, typename Payload, typename TryNow>
asio::awaitable<R> wait_async(State& state, WaitQueue<Payload, R> State::*queue, Payload payload,
                              TryNow try_now) {
  {
    std::optional<R> ready;
    {
      Wakeups wakeups;
      std::lock_guard lock(state.mutex);
      ready = try_now(state, payload, wakeups);
    }
    if (ready) co_return std::move(*ready);
  }
  auto initiation = [&state, queue, &payload, &try_now](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    Wakeups wakeups;
    std::lock_guard lock(state.mutex);
    // Checked again under the same lock that queues the waiter, so a grant
    // between the first check and here is never missed.
    if (std::optional<R> ready = try_now(state, payload, wakeups)) {
      asio::post(executor, [h = std::move(handler), r = std::move(*ready)]() mutable {
        std::move(h)(error_code{}, std::move(r));
      });
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    WaiterRegistry& registry =
        asio::use_service<WaiterRegistry>(asio::query(executor, asio::execution::context));
    const std::uint64_t token = registry.reserve();
    const std::uint64_t id = ((state).*queue)
                                 .push(std::move(payload), [h = std::move(handler), executor, &registry,
                                                            token](error_code ec, R r) mutable {
                                   registry.remove(token);
                                   asio::post(executor, [h = std::move(h), ec, r = std::move(r)]() mutable {
                                     std::move(h)(ec, std::move(r));
                                   });
                                 });
    registry.add(token, [weak = state.weak_from_this(), queue, id] {
      const std::shared_ptr<State> s = weak.lock();
      if (!s) return;
      std::optional<typename WaitQueue<Payload, R>::Node> node;
      {
        std::lock_guard relock(s->mutex);
        node = ((*s).*queue).remove(id);
      }
      // `node` (and the coroutine it holds) is destroyed here, unlocked.
    });
    // Installed under the lock, before any other thread can grant the waiter.
    if (slot.is_connected()) {
      slot.template emplace<CancelWaiter<State, Payload, R>>(state.weak_from_this(), queue, id);
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code, R)>(
      std::move(initiation), asio::use_awaitable);
}

// Waits in `state.*queue` on a plain thread, like wait_async. Returns the
// result, R{} when the primitive is destroyed meanwhile, or nothing once
// `deadline` passes (a waiter that was granted just then keeps its result).
// Never call it on a runtime thread: it blocks the thread.
template <typename R, typename State, typename Payload, typename TryNow>
std::optional<R> wait_blocking(State& state, WaitQueue<Payload, R> State::*queue, Payload payload,
                               TryNow try_now,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::promise<std::pair<error_code, R>> promise;
  std::future<std::pair<error_code, R>> future = promise.get_future();
  std::uint64_t id = 0;
  {
    Wakeups wakeups;
    std::lock_guard lock(state.mutex);
    if (std::optional<R> ready = try_now(state, payload, wakeups)) return ready;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
    id = ((state).*queue).push(std::move(payload), [p = std::move(promise)](error_code ec, R r) mutable {
      p.set_value({ec, std::move(r)});
    });
  }
  if (deadline && future.wait_until(*deadline) == std::future_status::timeout) {
    std::optional<typename WaitQueue<Payload, R>::Node> removed;
    {
      std::lock_guard lock(state.mutex);
      removed = ((state).*queue).remove(id);
    }
    if (removed) return std::nullopt;
    // Granted while timing out: the result is on its way and must not be lost.
  }
  auto [ec, r] = future.get();
  if (ec) return R{};
  return std::move(r);
}

}  // namespace kavlud::detail
