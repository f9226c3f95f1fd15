#pragma once

#include <expected>
#include <utility>

// Early return for std::expected ladders. ZORVI_TRY(expr) evaluates to the value of an
// expected `expr`, or returns its error from the enclosing function as std::unexpected, which
// converts to any std::expected<T, E> with the same error type:
//
//   auto name = ZORVI_TRY(required_string(value, "name"));
//
// ZORVI_TRY_VOID(expr) does the same for an expected without a value. The value form uses a
// statement expression, which GCC and Clang both provide.
#define ZORVI_TRY(...)                                             \
  ({                                                               \
    auto&& zorvi_try_result = (__VA_ARGS__);                       \
    if (!zorvi_try_result)                                         \
      return std::unexpected(std::move(zorvi_try_result).error()); \
    std::move(*zorvi_try_result);                                  \
  })

#define ZORVI_TRY_VOID(...)                                         \
  do {                                                              \
    if (auto&& zorvi_try_result = (__VA_ARGS__); !zorvi_try_result) \
      return std::unexpected(std::move(zorvi_try_result).error());  \
  } while (false)
