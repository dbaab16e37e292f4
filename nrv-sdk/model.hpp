#pragma once

#include <cstddef>
#include <cstdint>

#include "nrv-sdk/error.hpp"

namespace nrv_sdk {

// A verified model. The core borrows the file's bytes and has no way to
// release a model, so a LoadedModel lives (and is copied freely) until the
// process ends.
class LoadedModel {
 public:
  // The bytes must start on a 64-byte boundary and stay valid and unchanged
  // for the life of the process.
  static zubrik::Result<LoadedModel, SdkError> from_memory(const uint8_t* data, size_t len);

  const NrvModel* handle() const { return handle_; }

 private:
  explicit LoadedModel(NrvModel* handle) : handle_(handle) {}

  NrvModel* handle_;
};

}  // namespace nrv_sdk
