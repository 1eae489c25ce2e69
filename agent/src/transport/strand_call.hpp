#pragma once
// Running a stream's operations on the stream's own strand, for lane streams
// whose read and write halves are used by tasks on other strands or threads.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace kavlud::transport {

using StreamStrand = boost::asio::strand<boost::asio::any_io_executor>;

// Passes the awaiting caller's cancellation on to the operation on the
// strand. The state is shared so that a cancellation still on its way to the
// strand never outlives it; it is touched on the strand only.
struct StrandCallState {
  boost::asio::cancellation_signal signal;
  bool cancelled = false;
};

struct CancelForwarder {
  StreamStrand strand;
  std::shared_ptr<StrandCallState> state;

  void operator()(boost::asio::cancellation_type_t type) const {
    boost::asio::dispatch(strand, [state = state, type] {
      state->cancelled = true;
      state->signal.emit(type);
    });
  }
};

namespace detail {

// The operation, answering once it has ended in every case. co_spawn closes
// a coroutine that never waited with a post, and that post throws, out of
// the handler and without answering, if a cancellation came in the meantime,
// that is, one sent by what the operation called while it ran without
// waiting. Once the operation has ended a cancellation has nothing left to
// end, so the closing steps ignore it.
template <typename T>
boost::asio::awaitable<T> answer_once_ended(boost::asio::awaitable<T> operation) {
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value.emplace(co_await std::move(operation));
  } catch (...) {
    error = std::current_exception();
  }
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if (error) std::rethrow_exception(error);
  co_return std::move(*value);
}

// The operation, once the strand runs it. The coroutine spawned onto the
// strand takes no cancellation itself: Asio's co_spawn skips its completion
// handler when a cancellation reaches it before its coroutine first ran
// (its closing post throws instead, out of the handler), and the caller
// would wait forever. So the operation runs in a coroutine of its own,
// spawned from here on the same strand (it starts at once, so a
// cancellation can only reach it once it waits or through what it calls),
// and a cancellation that came before that is answered as operation_aborted
// without running it.
template <typename T>
boost::asio::awaitable<T> run_once_started(StreamStrand strand, std::shared_ptr<StrandCallState> state,
                                           boost::asio::awaitable<T> operation) {
  if (state->cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return co_await boost::asio::co_spawn(
      strand, answer_once_ended(std::move(operation)),
      boost::asio::bind_cancellation_slot(state->signal.slot(), boost::asio::use_awaitable));
}

}  // namespace detail

// Runs `operation` on `strand` and resumes the caller on its own executor
// with the result, exactly once. The caller's cancellation reaches the
// operation: it is emitted on the strand, where co_spawn's own forwarding
// then runs inline. Where it lands depends on when the strand runs it:
//  - before the operation started: the caller gets operation_aborted and the
//    operation never runs;
//  - while the operation waits: that wait ends as the operation's own
//    cancellation does, and the caller gets what the operation makes of it;
//  - after the operation's last wait: the caller gets the operation's result.
// The cancellation is dispatched from the caller to the strand (and a
// co_spawn above the caller whose completion handler has an executor first
// dispatches it to that executor), so it queues behind an operation already
// waiting for the strand. It overtakes that operation only when each step
// runs at once: when it is sent from inside the strand while the caller's
// executor is free or held by the same thread.
template <typename T>
boost::asio::awaitable<T> run_on_strand(StreamStrand strand, boost::asio::awaitable<T> operation) {
  auto state = std::make_shared<StrandCallState>();
  auto initiate = [strand, state, operation = std::move(operation)](auto handler) mutable {
    boost::asio::cancellation_slot caller_slot = boost::asio::get_associated_cancellation_slot(handler);
    if (caller_slot.is_connected()) caller_slot.assign(CancelForwarder{strand, state});
    const auto caller_executor = boost::asio::get_associated_executor(handler);
    // The state also lives as long as the operation's coroutine.
    auto done = [state, handler = std::move(handler)](std::exception_ptr error, T value) mutable {
      std::move(handler)(std::move(error), std::move(value));
    };
    boost::asio::co_spawn(strand, detail::run_once_started(strand, state, std::move(operation)),
                          boost::asio::bind_executor(caller_executor, std::move(done)));
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, T)>(
      std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace kavlud::transport
