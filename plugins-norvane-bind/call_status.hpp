#pragma once

// How an export's body reports to the host: the value, or a failure written
// into the caller's CallStatus.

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

// Success leaves the status untouched and returns the value; a failure
// fills the status and returns failure_value.
template <typename T>
T call_with_status(CallStatus* status, CallOutcome<T> outcome, T failure_value) {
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
