/*
 * Compares decode errors and turns both error types into text. Each describe() visits the variant
 * with one lambda per alternative, so a new alternative without its lambda does not compile. A
 * wrapped DecodeError is printed by its own describe() after a prefix, and the stream operators
 * reuse the same text.
 */
#include "nrvmodel/deserialization/errors.hpp"

#include <cstring>
#include <ostream>

namespace nrvmodel::deserialization {
namespace {

// Compares contents because equal literals may have different addresses. Two nulls are equal, null
// and a text are not, and strcmp never receives null.
bool same_text(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// Merges several lambdas into one overload set, from which std::visit picks by the type of the
// held alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

const char* integer_width_name(IntegerWidth width) {
  switch (width) {
    case IntegerWidth::U32:
      return "u32";
    case IntegerWidth::U64:
      return "u64";
    case IntegerWidth::U128:
      return "u128";
    case IntegerWidth::Reserved:
      return "reserved";
  }
  // Reached only by a value cast from outside the enumerators.
  return "unknown";
}

// Written out because a defaulted comparison would compare type_name by address.
bool DecodeError::UnexpectedVariant::operator==(const UnexpectedVariant& other) const {
  return same_text(type_name, other.type_name) && min == other.min && max == other.max &&
         found == other.found;
}

bool DecodeError::Other::operator==(const Other& other) const {
  return same_text(message, other.message);
}

// The printed range is inclusive: a found value of 3 for ModelNetwork gives "unexpected variant of
// ModelNetwork: 3 not in 0..2". type_name and message must not be null here, although the
// comparisons accept null.
std::string describe(const DecodeError& error) {
  return std::visit(
      Overloaded{
          [](const DecodeError::UnexpectedEnd& e) {
            return "unexpected end of bytes: " + std::to_string(e.additional) + " more needed";
          },
          [](const DecodeError::InvalidIntegerType& e) {
            return std::string("invalid integer type: expected ") + integer_width_name(e.expected) +
                   ", found " + integer_width_name(e.found);
          },
          [](const DecodeError::UnexpectedVariant& e) {
            return std::string("unexpected variant of ") + e.type_name + ": " +
                   std::to_string(e.found) + " not in " + std::to_string(e.min) + ".." +
                   std::to_string(e.max);
          },
          [](const DecodeError::Utf8& e) {
            return "invalid UTF-8 at byte " + std::to_string(e.position);
          },
          [](const DecodeError::InvalidBooleanValue& e) {
            // The byte is promoted to int, so 2 prints as the digit and not as a control
            // character.
            return "invalid boolean value " + std::to_string(e.byte);
          },
          [](const DecodeError::Other& e) { return std::string(e.message); },
      },
      error.kind);
}

// An UnexpectedEnd of 3 inside Decode prints "decode error: unexpected end of bytes: 3 more
// needed".
std::string describe(const ModelFileError& error) {
  return std::visit(
      Overloaded{
          [](const ModelFileError::Misaligned& e) {
            return "model data not aligned to " + std::to_string(e.alignment) + " bytes";
          },
          [](const ModelFileError::Decode& e) { return "decode error: " + describe(e.error); },
          [](const ModelFileError::BadMagic&) { return std::string("bad magic"); },
          [](const ModelFileError::UnsupportedVersion& e) {
            return "unsupported version: expected " + std::to_string(e.expected) + ", found " +
                   std::to_string(e.found);
          },
          [](const ModelFileError::HeaderChecksumMismatch&) {
            return std::string("header checksum mismatch");
          },
          [](const ModelFileError::LengthMismatch& e) {
            return "length mismatch: expected " + std::to_string(e.expected) + ", found " +
                   std::to_string(e.found);
          },
          [](const ModelFileError::BodyChecksumMismatch&) {
            return std::string("body checksum mismatch");
          },
      },
      error.kind);
}

std::ostream& operator<<(std::ostream& out, const DecodeError& error) {
  return out << describe(error);
}

std::ostream& operator<<(std::ostream& out, const ModelFileError& error) {
  return out << describe(error);
}

}  // namespace nrvmodel::deserialization
