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
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace kavlud::transport {

using StreamStrand = boost::asio::strand<boost::asio::any_io_executor>;

// Passes the awaiting caller's cancellation on to the operation on the
// strand. The signal is shared so that a cancellation still on its way to the
// strand never outlives it.
struct CancelForwarder {
  StreamStrand strand;
  std::shared_ptr<boost::asio::cancellation_signal> signal;

  void operator()(boost::asio::cancellation_type_t type) const {
    boost::asio::dispatch(strand, [signal = signal, type] { signal->emit(type); });
  }
};

// Runs `operation` on `strand` and resumes the caller on its own executor
// with the result. The caller's cancellation reaches the operation: it is
// emitted on the strand, where co_spawn's own forwarding then runs inline.
template <typename T>
boost::asio::awaitable<T> run_on_strand(StreamStrand strand, boost::asio::awaitable<T> operation) {
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  auto initiate = [strand, signal, operation = std::move(operation)](auto handler) mutable {
    boost::asio::cancellation_slot caller_slot = boost::asio::get_associated_cancellation_slot(handler);
    if (caller_slot.is_connected()) caller_slot.assign(CancelForwarder{strand, signal});
    const auto caller_executor = boost::asio::get_associated_executor(handler);
    // The signal also lives as long as the operation's coroutine.
    auto done = [signal, handler = std::move(handler)](std::exception_ptr error, T value) mutable {
      std::move(handler)(std::move(error), std::move(value));
    };
    boost::asio::co_spawn(strand, std::move(operation),
                   boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::bind_executor(caller_executor, std::move(done))));
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, T)>(
      std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace kavlud::transport
