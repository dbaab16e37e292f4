#pragma once

// How an export's body reports to the host: the value, or a failure written
// into the caller's CallStatus.

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "plugins-norvane-bind/plugins_norvane_bind.h"
#include "plugins-norvane-bind/wire.hpp"

namespace plugins_norvane_bind {

struct CallError {
  ByteBuffer buffer;  // a serialised EnhancerError
};
struct UnexpectedError {
  std::string message;
};
template <typename T>
using CallOutcome = std::variant<T, CallError, UnexpectedError>;

// The body's outcome; whatever it throws becomes an unexpected error, so
// nothing unwinds into the host.
template <typename T, typename Body>
CallOutcome<T> run_body(Body& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return UnexpectedError{e.what()};
  } catch (...) {
    return UnexpectedError{"unknown failure"};
  }
}

// Runs an export's body. Success leaves the status untouched and returns the
// value; a failure fills the status and returns failure_value.
template <typename T, typename Body>
T call_with_status(CallStatus* status, Body body, T failure_value) noexcept {
  CallOutcome<T> outcome = run_body<T>(body);
  if (auto* value = std::get_if<0>(&outcome)) return std::move(*value);
  if (auto* error = std::get_if<CallError>(&outcome)) {
    status->code = CALL_STATUS_ERROR;
    status->error_buffer = error->buffer;
  } else {
    status->code = CALL_STATUS_UNEXPECTED_ERROR;
    status->error_buffer = byte_buffer_from(std::get<UnexpectedError>(outcome).message);
  }
  return failure_value;
}

}  // namespace plugins_norvane_bind
