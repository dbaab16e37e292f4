/*
 * Wraps small structs in std::variant, so that a failure carries its own numbers and can be
 * compared, printed or inspected with as<K>(). The constructors are implicit: a function that
 * returns ModelFileError can hand over one of its own structs, a whole DecodeError or a single
 * decode struct, and the last two end up in the Decode kind. Concepts tie each constructor
 * template to the alternatives of one variant.
 */
#pragma once

// Failures of reading a model file: DecodeError for malformed bytes of any
// field, ModelFileError for the container's own checks.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <variant>

namespace nrvmodel::deserialization {

// Only the std::variant form below is defined.
template <typename K, typename Variant>
struct IsAlternative;
// True when K is exactly one of Ts; for an empty list the fold gives false.
template <typename K, typename... Ts>
struct IsAlternative<K, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<K, Ts> || ...)> {};
// decay_t strips const and references first, since is_same_v would not match them.
template <typename K, typename Variant>
concept AlternativeOf = IsAlternative<std::decay_t<K>, Variant>::value;

// Integer widths a varint marker can announce.
enum class IntegerWidth : std::uint8_t { U32, U64, U128, Reserved };

const char* integer_width_name(IntegerWidth width);

struct DecodeError {
  struct UnexpectedEnd {
    std::size_t additional;  // bytes the current item still needed
    bool operator==(const UnexpectedEnd&) const = default;
  };
  struct InvalidIntegerType {
    IntegerWidth expected;
    IntegerWidth found;
    bool operator==(const InvalidIntegerType&) const = default;
  };
  struct UnexpectedVariant {
    // Borrowed and not copied, so the text must outlive the error, as a string literal does.
    const char* type_name;
    // Both bounds are inclusive: three variants numbered from 0 give min 0 and max 2.
    std::uint32_t min;
    std::uint32_t max;
    std::uint32_t found;
    bool operator==(const UnexpectedVariant& other) const;
  };
  struct Utf8 {
    std::size_t position;  // byte offset of the invalid sequence within the text
    bool operator==(const Utf8&) const = default;
  };
  struct InvalidBooleanValue {
    std::uint8_t byte;
    bool operator==(const InvalidBooleanValue&) const = default;
  };
  struct Other {
    const char* message;
    bool operator==(const Other& other) const;
  };

  using Kind = std::variant<UnexpectedEnd, InvalidIntegerType, UnexpectedVariant, Utf8,
                            InvalidBooleanValue, Other>;

  // The constraint keeps DecodeError itself out of this template, so copies use the ordinary copy
  // constructor.
  template <AlternativeOf<Kind> K>
  DecodeError(K kind_value) : kind(std::move(kind_value)) {}

  // Gives null when another alternative is held. The pointer refers into this error and ends with
  // it.
  template <typename K>
  const K* as() const {
    return std::get_if<K>(&kind);
  }
  bool operator==(const DecodeError&) const = default;

  Kind kind;
};

struct ModelFileError {
  struct Misaligned {
    std::size_t alignment;
    bool operator==(const Misaligned&) const = default;
  };
  struct Decode {
    DecodeError error;
    bool operator==(const Decode&) const = default;
  };
  struct BadMagic {
    bool operator==(const BadMagic&) const = default;
  };
  struct UnsupportedVersion {
    std::uint32_t expected;
    std::uint32_t found;
    bool operator==(const UnsupportedVersion&) const = default;
  };
  struct HeaderChecksumMismatch {
    bool operator==(const HeaderChecksumMismatch&) const = default;
  };
  struct LengthMismatch {
    std::size_t expected;  // 2 + header_len + body_len, saturated
    std::size_t found;     // the buffer's length
    bool operator==(const LengthMismatch&) const = default;
  };
  struct BodyChecksumMismatch {
    bool operator==(const BodyChecksumMismatch&) const = default;
  };

  using Kind = std::variant<Misaligned, Decode, BadMagic, UnsupportedVersion, HeaderChecksumMismatch,
                            LengthMismatch, BodyChecksumMismatch>;

  // The constructors do not compete as long as no struct is an alternative of both variants; a
  // shared one would make the call ambiguous.
  template <AlternativeOf<Kind> K>
  ModelFileError(K kind_value) : kind(std::move(kind_value)) {}
  // Any malformed field becomes the Decode kind.
  ModelFileError(DecodeError error) : kind(Decode{std::move(error)}) {}
  // An implicit conversion allows one user-defined step, so a bare decode struct could not get
  // here through DecodeError without this overload.
  template <AlternativeOf<DecodeError::Kind> K>
  ModelFileError(K decode_kind) : kind(Decode{DecodeError(std::move(decode_kind))}) {}

  // A decode failure takes two steps: as<Decode>() first, then as() on its error member.
  template <typename K>
  const K* as() const {
    return std::get_if<K>(&kind);
  }
  bool operator==(const ModelFileError&) const = default;

  Kind kind;
};

// One line of text for logs and test failures.
std::string describe(const DecodeError& error);
std::string describe(const ModelFileError& error);
std::ostream& operator<<(std::ostream& out, const DecodeError& error);
std::ostream& operator<<(std::ostream& out, const ModelFileError& error);

}  // namespace nrvmodel::deserialization
