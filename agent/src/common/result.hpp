#pragma once
// KAVLUD_TRY for coroutines. GCC 12 fails (an internal compiler error) on
// co_return inside the statement expression KAVLUD_TRY is built on, so these
// are statements:
//
//   asio::awaitable<std::expected<Reply, Error>> fetch() {
//     KAVLUD_CO_TRY(auto body, co_await read_body());   // declares `body`
//     KAVLUD_CO_TRY_VOID(co_await check(body));          // expected<void, E>
//     co_return parse(body);
//   }
//
// On failure each co_returns std::unexpected(error) from the enclosing
// coroutine, whose own error type must be constructible from that error.

#include "kavlud/core/result.hpp"

#include <expected>
#include <utility>

#define KAVLUD_CO_TRY_CAT2(a, b) a##b
#define KAVLUD_CO_TRY_CAT(a, b) KAVLUD_CO_TRY_CAT2(a, b)

// Evaluates `expr` (a std::expected); on failure co_returns its error,
// otherwise initialises the declaration `decl` with its value.
#define KAVLUD_CO_TRY(decl, expr) \
  KAVLUD_CO_TRY_IMPL_(decl, expr, KAVLUD_CO_TRY_CAT(kavlud_co_try_result_, __COUNTER__))
#define KAVLUD_CO_TRY_IMPL_(decl, expr, tmp)                          \
  auto&& tmp = (expr);                                                \
  if (!tmp) [[unlikely]]                                              \
    co_return std::unexpected(std::move(tmp).error());                \
  decl = std::move(tmp).value()

// Evaluates `expr` (a std::expected, usually of void); on failure co_returns
// its error, otherwise discards the value.
#define KAVLUD_CO_TRY_VOID(expr) \
  KAVLUD_CO_TRY_VOID_IMPL_(expr, KAVLUD_CO_TRY_CAT(kavlud_co_try_result_, __COUNTER__))
#define KAVLUD_CO_TRY_VOID_IMPL_(expr, tmp)                           \
  do {                                                                \
    auto&& tmp = (expr);                                              \
    if (!tmp) [[unlikely]]                                            \
      co_return std::unexpected(std::move(tmp).error());              \
  } while (false)
