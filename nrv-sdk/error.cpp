/*
 * Translates the core's numeric result codes into SdkError values and renders those values as
 * text. handle_error is the entry point for codes coming back from the core; the SdkError
 * constructor and makers build the value, and message() and debug() later look up its fixed
 * wording through text_of. Two variants carry data, a download text or an unknown code, which both
 * renderings append to the fixed part.
 */
#include "nrv-sdk/error.hpp"

#include <cstdio>
#include <utility>

namespace nrv_sdk {

namespace {

struct VariantText {
  const char* name;
  const char* message;
};

// Both strings are literals, so the returned pointers stay valid for the whole process. The switch
// has no default, which lets a compiler warn when a new kind lacks its text; a value outside the
// enum reaches the assertion.
VariantText text_of(SdkErrorKind kind) {
  switch (kind) {
    case SdkErrorKind::ParameterOutOfRange:
      return {"ParameterOutOfRange",
              "Parameter value is outside the acceptable range. Check documentation for valid values."};
    case SdkErrorKind::ModelNotInitialized:
      return {"ModelNotInitialized",
              "Model must be initialized before calling this operation. Call `Processor::initialize` first."};
    case SdkErrorKind::AudioConfigUnsupported:
      return {"AudioConfigUnsupported",
              "Audio configuration (samplerate, num_channels, num_frames) is not supported by the model"};
    case SdkErrorKind::AudioConfigMismatch:
      return {"AudioConfigMismatch", "Audio buffer configuration differs from the one provided during initialization"};
    case SdkErrorKind::Internal:
      return {"Internal", "Internal error occurred. Contact support."};
    case SdkErrorKind::ParameterFixed:
      return {"ParameterFixed", "The requested parameter is read-only for this model type and cannot be modified."};
    case SdkErrorKind::ModelInvalid:
      return {"ModelInvalid", "The model file is invalid or corrupted. Verify the file is correct."};
    case SdkErrorKind::ModelVersionUnsupported:
      return {"ModelVersionUnsupported", "The model file version is not compatible with this SDK version."};
    case SdkErrorKind::ModelFilePathInvalid:
      return {"ModelFilePathInvalid", "The path to the model file is invalid"};
    case SdkErrorKind::FileSystemError:
      return {"FileSystemError",
              "The model file cannot be opened due to a filesystem error. Verify that the file exists."};
    case SdkErrorKind::ModelDataUnaligned:
      return {"ModelDataUnaligned", "The model data is not aligned to 64 bytes."};
    case SdkErrorKind::ModelDownload:
      // This message and the one for Unknown end in a colon and a space because message() appends
      // the data directly.
      return {"ModelDownload", "Model download error: "};
    case SdkErrorKind::Unknown:
      return {"Unknown", "Unknown error code: "};
  }
  NRV_ASSERT(false, "SdkErrorKind %d has no text", static_cast<int>(kind));
}

// A string in quotes, with the escapes that make it readable as one literal.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Plain char may be signed, so a byte from 0x80 up could be negative and pass for a control
    // character. The unsigned copy lets UTF-8 text through unchanged.
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
          out += escaped;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Refuses the two kinds with data, so neither can exist with its text or code forgotten. The
// makers below use the private three-argument constructor and so bypass this check.
SdkError::SdkError(SdkErrorKind kind) : kind_(kind) {
  NRV_ASSERT(kind != SdkErrorKind::ModelDownload && kind != SdkErrorKind::Unknown,
             "SdkError variant %d carries data", static_cast<int>(kind));
}

SdkError SdkError::model_download(std::string text) {
  return SdkError(SdkErrorKind::ModelDownload, 0, std::move(text));
}

SdkError SdkError::unknown(uint32_t code) { return SdkError(SdkErrorKind::Unknown, code, {}); }

// For example, unknown(42) gives "Unknown error code: 42", where debug() gives "Unknown(42)".
std::string SdkError::message() const {
  std::string out = text_of(kind_).message;
  if (kind_ == SdkErrorKind::ModelDownload) out += text_;
  if (kind_ == SdkErrorKind::Unknown) out += std::to_string(code_);
  return out;
}

std::string SdkError::debug() const {
  std::string out = text_of(kind_).name;
  // The text is quoted and escaped, so line breaks or quotes inside it cannot blur where the value
  // ends.
  if (kind_ == SdkErrorKind::ModelDownload) out += "(" + quoted(text_) + ")";
  if (kind_ == SdkErrorKind::Unknown) out += "(" + std::to_string(code_) + ")";
  return out;
}

// Success becomes Ok and a known code its data-free variant. ModelDownload has no core code and
// never results from here.
SdkResult handle_error(NrvErrorCode code) {
  switch (code) {
    case NRV_SUCCESS: return zubrik::Ok{};
    case NRV_NULL_POINTER:
      // This case has no return: the assertion ends the process, and without that control would
      // fall through to ParameterOutOfRange.
      NRV_ASSERT(false, "the core reported a null pointer argument (code 1); the wrapper never passes one, "
                        "so this is a defect of the wrapper");
    case NRV_PARAMETER_OUT_OF_RANGE: return zubrik::fail(SdkError(SdkErrorKind::ParameterOutOfRange));
    case NRV_PROCESSOR_NOT_INITIALIZED: return zubrik::fail(SdkError(SdkErrorKind::ModelNotInitialized));
    case NRV_AUDIO_CONFIG_UNSUPPORTED: return zubrik::fail(SdkError(SdkErrorKind::AudioConfigUnsupported));
    case NRV_AUDIO_CONFIG_MISMATCH: return zubrik::fail(SdkError(SdkErrorKind::AudioConfigMismatch));
    case NRV_INTERNAL_ERROR: return zubrik::fail(SdkError(SdkErrorKind::Internal));
    case NRV_PARAMETER_FIXED: return zubrik::fail(SdkError(SdkErrorKind::ParameterFixed));
    case NRV_MODEL_INVALID: return zubrik::fail(SdkError(SdkErrorKind::ModelInvalid));
    case NRV_MODEL_VERSION_UNSUPPORTED: return zubrik::fail(SdkError(SdkErrorKind::ModelVersionUnsupported));
    case NRV_MODEL_FILE_PATH_INVALID: return zubrik::fail(SdkError(SdkErrorKind::ModelFilePathInvalid));
    case NRV_FILE_SYSTEM_ERROR: return zubrik::fail(SdkError(SdkErrorKind::FileSystemError));
    case NRV_MODEL_DATA_UNALIGNED: return zubrik::fail(SdkError(SdkErrorKind::ModelDataUnaligned));
    // A code without a case of its own is kept as a number, so it still shows up in the message.
    default: return zubrik::fail(SdkError::unknown(static_cast<uint32_t>(code)));
  }
}

}  // namespace nrv_sdk
