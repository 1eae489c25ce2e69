#pragma once
// What the async primitive tests share: a runtime and a few small helpers.

#include "common/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace kavlud::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Lets other handlers run before the coroutine continues.
inline asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Suspends the coroutine for `d` (a moment: tests use milliseconds).
inline asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Spins (yielding the thread) until `done()` or about five seconds have
// passed; returns done(). For waiting on another thread's progress without
// sleeping a fixed time.
inline bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

inline std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace kavlud::testing
