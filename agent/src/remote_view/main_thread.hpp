#pragma once
// How the remote view reaches the GTK main thread: the application shell
// posts a job to its main context. Tests post into a queue they drain.

#include "common/unique_function.hpp"

namespace kavlud::remote_view {

class MainThreadPoster {
 public:
  using Job = detail::UniqueFunction<void()>;
  MainThreadPoster() = default;
  MainThreadPoster(const MainThreadPoster&) = delete;
  MainThreadPoster& operator=(const MainThreadPoster&) = delete;
  virtual ~MainThreadPoster() = default;

  // Queues `job` to run once on the main thread; false when it cannot be
  // queued (the job is then dropped unrun). Any thread; never blocks.
  virtual bool post(Job job) = 0;
  // Whether the caller runs on the main thread.
  [[nodiscard]] virtual bool on_main_thread() const = 0;
};

}  // namespace kavlud::remote_view

#include "common/channel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kavlud::remote_view {

// What became of a job run on the main thread for an awaiting task.
enum class MainThreadFailure {
  not_posted,  // the main thread would not take it
  dropped,     // it was taken but never ran
  timed_out,   // no answer within the time limit
};

// Runs `fn` on the main thread and awaits its answer. Without a time limit
// it waits until the job ran or was dropped.
template <class F>
boost::asio::awaitable<std::variant<std::invoke_result_t<F&>, MainThreadFailure>> run_on_main(
    MainThreadPoster& poster, F fn, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  using T = std::invoke_result_t<F&>;
  using Result = std::variant<T, MainThreadFailure>;
  auto [tx, rx] = make_channel<T>(1);
  auto job = [sender = std::move(tx), work = std::move(fn)]() mutable { (void)sender.try_send(work()); };
  if (!poster.post(std::move(job))) co_return Result(std::in_place_index<1>, MainThreadFailure::not_posted);
  if (!limit) {
    auto answer = co_await rx.receive();
    if (!answer) co_return Result(std::in_place_index<1>, MainThreadFailure::dropped);
    co_return Result(std::in_place_index<0>, std::move(*answer));
  }
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *limit);
  auto raced = co_await (rx.receive() || timer.async_wait(boost::asio::use_awaitable));
  if (raced.index() == 1) co_return Result(std::in_place_index<1>, MainThreadFailure::timed_out);
  auto& answer = std::get<0>(raced);
  if (!answer) co_return Result(std::in_place_index<1>, MainThreadFailure::dropped);
  co_return Result(std::in_place_index<0>, std::move(*answer));
}

}  // namespace kavlud::remote_view
