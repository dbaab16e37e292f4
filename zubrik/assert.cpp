/*
 * Formats the caller's message to stderr, appends a newline, flushes it and aborts the process.
 */
#include "zubrik/assert.hpp"

#include <cstdarg>

namespace zubrik {

void fatal(const char* format, ...) noexcept {
  std::va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace zubrik
