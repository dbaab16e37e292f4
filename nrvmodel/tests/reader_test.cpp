/*
 * Decodes hand-written byte strings and compares each outcome, a value or a precise error, with
 * what the bytes should give. The varint table goes through a ByteReader for 32-bit reads and a
 * CountingReader for 64-bit reads, so one row covers both widths and both readers. The other tests
 * cover the position after a refused take, the boolean and float primitives, pairs, and the
 * wording of errors. A reader moves forward as it decodes, so the calls within a test must follow
 * the order of the bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "nrvmodel/deserialization/reader.hpp"

namespace nrvmodel::deserialization {
namespace {

using Bytes = std::vector<std::uint8_t>;
using E = DecodeError;

struct VarintCase {
  const char* label;
  Bytes bytes;
  // Expected outcome for a 32-bit and a 64-bit field: a value or an error.
  std::variant<std::uint64_t, DecodeError> as_u32;
  std::variant<std::uint64_t, DecodeError> as_u64;
  // Rows whose 64-bit read fails hold 0 here, and the test does not compare it.
  std::size_t consumed;  // bytes the 64-bit read takes when it succeeds
};

// A first byte up to 250 is the value itself; 251, 252 and 253 announce a little-endian payload of
// 2, 4 or 8 bytes. So {251, 0x34, 0x12} gives 0x12 * 256 + 0x34 = 0x1234 from 3 bytes.
// UnexpectedEnd carries the number of missing bytes: {253, 1, 2} has 2 of 8, hence 6. The 32-bit
// read of that row reports the width instead, because the marker is judged before the payload is
// looked for.
const std::vector<VarintCase> varint_cases = {
    {"zero", {0}, 0u, 0u, 1},
    {"largest one-byte value", {250}, 250u, 250u, 1},
    {"u16 form", {251, 0x34, 0x12}, 0x1234u, 0x1234u, 3},
    {"longer form than needed", {251, 7, 0}, 7u, 7u, 3},
    {"u32 form", {252, 1, 2, 3, 4}, 0x04030201u, 0x04030201u, 5},
    {"u64 form", {253, 1, 2, 3, 4, 5, 6, 7, 8}, E::InvalidIntegerType{IntegerWidth::U32, IntegerWidth::U64},
     0x0807060504030201u, 9},
    {"u64 form of a small value", {253, 9, 0, 0, 0, 0, 0, 0, 0},
     E::InvalidIntegerType{IntegerWidth::U32, IntegerWidth::U64}, 9u, 9},
    {"u128 marker", {254, 0}, E::InvalidIntegerType{IntegerWidth::U32, IntegerWidth::U128},
     E::InvalidIntegerType{IntegerWidth::U64, IntegerWidth::U128}, 0},
    {"reserved marker", {255}, E::InvalidIntegerType{IntegerWidth::U32, IntegerWidth::Reserved},
     E::InvalidIntegerType{IntegerWidth::U64, IntegerWidth::Reserved}, 0},
    {"no marker", {}, E::UnexpectedEnd{1}, E::UnexpectedEnd{1}, 0},
    {"u16 cut short", {251, 1}, E::UnexpectedEnd{1}, E::UnexpectedEnd{1}, 0},
    {"u32 without payload", {252}, E::UnexpectedEnd{4}, E::UnexpectedEnd{4}, 0},
    {"u64 cut short", {253, 1, 2}, E::InvalidIntegerType{IntegerWidth::U32, IntegerWidth::U64},
     E::UnexpectedEnd{6}, 0},
};

// Widens the value to 64 bits so that one helper serves both field widths. A failed ASSERT returns
// from this helper only, so the caller still goes on to the next read and the next row.
template <typename R>
void expect_outcome(const R& result, const std::variant<std::uint64_t, DecodeError>& expected,
                    const char* label) {
  if (const auto* value = std::get_if<std::uint64_t>(&expected)) {
    ASSERT_TRUE(result.ok()) << label << ": " << result.error();
    EXPECT_EQ(static_cast<std::uint64_t>(*result), *value) << label;
  } else {
    ASSERT_FALSE(result.ok()) << label;
    EXPECT_EQ(result.error(), std::get<DecodeError>(expected)) << label;
  }
}

TEST(Varint, ReadsEveryFormAndRefusesWhatAFieldCannotHold) {
  for (const auto& c : varint_cases) {
    ByteReader plain32(c.bytes.data(), c.bytes.size());
    expect_outcome(read_varint_u32(plain32), c.as_u32, c.label);
    CountingReader counting64(c.bytes.data(), c.bytes.size());
    const auto r64 = read_varint_u64(counting64);
    expect_outcome(r64, c.as_u64, c.label);
    if (r64.ok()) {
      EXPECT_EQ(counting64.consumed(), c.consumed) << c.label;
      EXPECT_EQ(counting64.remaining(), c.bytes.size() - c.consumed) << c.label;
    }
  }
}

// The values sit on both sides of each change of form: 250 is the last that fits in one byte,
// since 251 is already a marker, and 65535 is the last that fits in a two-byte payload.
TEST(Varint, ShortestFormHasOneThreeOrFiveBytesAndReadsBack) {
  const std::pair<std::uint32_t, std::size_t> cases[] = {
      {0, 1}, {250, 1}, {251, 3}, {65535, 3}, {65536, 5}, {0xffffffffu, 5}};
  for (const auto& [value, len] : cases) {
    const EncodedVarint enc = encoded_varint_u32(value);
    EXPECT_EQ(enc.len, len) << value;
    // Limiting the reader to enc.len makes a length that is too short fail the read, while one
    // that is too long leaves bytes over.
    ByteReader reader(enc.bytes.data(), enc.len);
    const auto back = read_varint_u32(reader);
    ASSERT_TRUE(back.ok()) << value;
    EXPECT_EQ(*back, value);
    EXPECT_EQ(reader.remaining(), 0u);
  }
}

TEST(CountingReader, CountsOnlyWhatWasTakenAndNeverReadsPastTheEnd) {
  const Bytes bytes{1, 2, 3};
  CountingReader reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.take(2).ok());
  // One byte is left, so a request for two is short by one. The refused take must not move the
  // position, which stays at 2.
  const auto beyond = reader.take(2);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error(), DecodeError(E::UnexpectedEnd{1}));
  EXPECT_EQ(reader.consumed(), 2u);
  EXPECT_EQ(reader.remaining(), 1u);
}

TEST(Primitives, BooleanIsZeroOrOneAndF32IsLittleEndian) {
  // After the three boolean bytes, 00 00 80 3f is 0x3f800000, the float 1.0. The last byte is one
  // of the four a float needs, hence three missing. The rejected boolean 2 counts as taken,
  // otherwise the float would start one byte early.
  const Bytes bytes{0, 1, 2, 0x00, 0x00, 0x80, 0x3f, 0x00};
  CountingReader reader(bytes.data(), bytes.size());
  EXPECT_EQ(*decode_bool(reader), false);
  EXPECT_EQ(*decode_bool(reader), true);
  const auto bad = decode_bool(reader);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), DecodeError(E::InvalidBooleanValue{2}));
  EXPECT_EQ(*decode_f32(reader), 1.0f);
  const auto cut = decode_f32(reader);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), DecodeError(E::UnexpectedEnd{3}));
  // With a null pointer and size 0, the length has to be checked before the pointer is used.
  CountingReader empty(nullptr, 0);
  EXPECT_EQ(decode_bool(empty).error(), DecodeError(E::UnexpectedEnd{1}));
}

TEST(Primitives, UsizePairReadsTwoVarintsInOrder) {
  // The fifth payload byte after 253 is 1, which gives 2^32. That does not fit in 32 bits, so the
  // test fails if the pair is read through the narrower varint.
  const Bytes bytes{3, 253, 0, 0, 0, 0, 1, 0, 0, 0};
  CountingReader reader(bytes.data(), bytes.size());
  const auto pair = decode_usize_pair(reader);
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->first, 3u);
  EXPECT_EQ(pair->second, std::uint64_t{1} << 32);
}

TEST(DecodeErrorText, NamesTheKindAndItsFields) {
  // The error holds the name, lowest, highest and found value in that order, while the text puts
  // the found value before the range.
  EXPECT_EQ(describe(DecodeError(E::UnexpectedVariant{"Activation", 0, 3, 4})),
            "unexpected variant of Activation: 4 not in 0..3");
  EXPECT_EQ(describe(DecodeError(E::Other{"Tensor data is not properly aligned"})),
            "Tensor data is not properly aligned");
  EXPECT_EQ(describe(ModelFileError(ModelFileError::LengthMismatch{10, 9})),
            "length mismatch: expected 10, found 9");
}

}  // namespace
}  // namespace nrvmodel::deserialization
