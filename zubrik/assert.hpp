#pragma once

// The one way a broken internal invariant ends the process: print the fixed
// message on stderr and abort. Input from outside never reaches these.

#include <cstdio>
#include <cstdlib>

namespace zubrik {

[[noreturn]] [[gnu::cold]] [[gnu::format(printf, 1, 2)]]
void fatal(const char* format, ...) noexcept;

}  // namespace zubrik

// NRV_ASSERT(condition, "message with %zu placeholders", args...)
#define NRV_ASSERT(condition, ...)          \
  do {                                      \
    if (!(condition)) [[unlikely]] {        \
      ::zubrik::fatal(__VA_ARGS__);         \
    }                                       \
  } while (false)

// For a condition whose message is the failed expression itself.
#define NRV_ASSERT_EXPR(condition) NRV_ASSERT(condition, "assertion failed: %s", #condition)
