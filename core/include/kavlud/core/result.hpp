#pragma once
// Helpers for code that returns std::expected. GCC 12's std::expected has no
// and_then/transform, so failures are passed up with KAVLUD_TRY.

#include <expected>
#include <utility>

// Evaluates `expr` (a std::expected); on failure returns its error from the
// enclosing function, otherwise yields the value (nothing for expected<void>).
// __extension__ keeps -Wpedantic quiet about the statement expression.
#define KAVLUD_TRY(expr)                                                  \
  __extension__({                                                         \
    auto&& kavlud_try_result_ = (expr);                                   \
    if (!kavlud_try_result_) [[unlikely]]                                 \
      return std::unexpected(std::move(kavlud_try_result_).error());      \
    std::move(kavlud_try_result_).value();                                \
  })
