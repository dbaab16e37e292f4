#pragma once

// Result codes of the core C ABI for the failures that reach it.

#include "nrvmodel/deserialization/errors.hpp"
#include "processor/nrv.h"

namespace processor {

// A version other than the supported one is 101, a misplaced buffer 104,
// every other defect of the file 100.
inline NrvErrorCode model_file_error_code(const nrvmodel::deserialization::ModelFileError& error) {
  using nrvmodel::deserialization::ModelFileError;
  if (error.as<ModelFileError::UnsupportedVersion>() != nullptr) return NRV_MODEL_VERSION_UNSUPPORTED;
  if (error.as<ModelFileError::Misaligned>() != nullptr) return NRV_MODEL_DATA_UNALIGNED;
  return NRV_MODEL_INVALID;
}

}  // namespace processor
