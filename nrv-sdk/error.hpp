#pragma once

// The wrapper's error enum: one variant per core result code, each with a
// fixed message, plus Unknown for codes the wrapper does not know.

#include <cstdint>
#include <string>
#include <utility>

#include "processor/nrv.h"
#include "zubrik/result.hpp"

namespace nrv_sdk {

enum class SdkErrorKind : uint8_t {
  ParameterOutOfRange,
  ModelNotInitialized,
  AudioConfigUnsupported,
  AudioConfigMismatch,
  Internal,
  ParameterFixed,
  ModelInvalid,
  ModelVersionUnsupported,
  ModelFilePathInvalid,
  FileSystemError,
  ModelDataUnaligned,
  ModelDownload,  // carries a text
  Unknown,        // carries the code
};

class SdkError {
 public:
  // A variant without data; ModelDownload and Unknown have their own makers.
  explicit SdkError(SdkErrorKind kind);
  static SdkError model_download(std::string text);
  static SdkError unknown(uint32_t code);

  SdkErrorKind kind() const { return kind_; }
  // The code that Unknown carries; 0 for every other variant.
  uint32_t unknown_code() const { return code_; }
  const std::string& download_text() const { return text_; }

  // Display form: the fixed message of the variant.
  std::string message() const;
  // Debug form: the variant's name, with its data in parentheses.
  std::string debug() const;

  bool operator==(const SdkError&) const = default;

 private:
  SdkError(SdkErrorKind kind, uint32_t code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}

  SdkErrorKind kind_;
  uint32_t code_ = 0;
  std::string text_;
};

using SdkResult = zubrik::Result<zubrik::Ok, SdkError>;

// 0 is success, every other code its SdkError. Code 1 can only follow a null
// argument, which the wrapper never passes, so it ends the process.
SdkResult handle_error(NrvErrorCode code);

}  // namespace nrv_sdk
