#pragma once
// Awaiting work on the GTK main thread from a runtime task:
//
//   auto visible = co_await shell::run_on_main_thread([&ops] { return ops.is_visible("main"); });
//
// `work` runs on the main thread; the awaiting task resumes on its own
// executor with the result (an exception `work` throws is rethrown there).

#include "shell/main_thread.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace kavlud::shell {

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on_main_thread(F work) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto initiation = [&work](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    post_to_main_thread([work = std::move(work), h = std::move(handler), executor]() mutable {
      std::exception_ptr error;
      Slot slot{};
      try {
        if constexpr (std::is_void_v<R>) {
          work();
        } else {
          slot.emplace(work());
        }
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(executor, [h = std::move(h), error, s = std::move(slot)]() mutable { std::move(h)(error, std::move(s)); });
    });
  };
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Slot)>(
      std::move(initiation), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace kavlud::shell
