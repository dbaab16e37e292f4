/*
 * Writes records field by field, decodes them and checks fields, addresses and exact errors. A
 * tensor on the wire is a pair of byte offsets into a data region, so the fixture first installs a
 * region for the thread and the tests compare decoded pointers with addresses inside it. The
 * region holds zeros, because only positions matter here. Records carry no lengths or field names:
 * their layout is just the order of values and presence tags, so many tests also check that the
 * reader ends exactly at the last byte.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "nrvmodel/deserialization/records.hpp"
#include "tools/model_writer/aligned_buffer.hpp"
#include "tools/model_writer/byte_writer.hpp"
#include "zubrik/arena/allocation.hpp"

namespace nrvmodel::deserialization {
namespace {

using tools::model_writer::AlignedBuffer;
using tools::model_writer::ByteWriter;
using zubrik::tensor::StorageKind;
using E = DecodeError;
using Bytes = std::vector<std::uint8_t>;
using Array4 = std::array<std::uint64_t, 4>;

// BIG / 2 + 1 is 2^63, the smallest value whose double wraps to 0 in 64 bits. In the overflow
// rows, 2 * 2^63 and 2^63 + 2^63 would both wrap to 0 and look like an element inside the tensor
// if the arithmetic were unchecked.
constexpr std::uint64_t BIG = std::numeric_limits<std::uint64_t>::max();

// The offsets count bytes and end is exclusive, while strides count elements. The shape is
// right-aligned: a rank 2 tensor uses the last two slots and has 1 in the leading dims.
struct TensorFields {
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t rank;
  Array4 dims;
  Array4 strides;
};

// Writes the fields in the order the decoder reads them. Four dims and four strides are written
// whatever the rank, so the rank does not change how many values follow.
void put_tensor(ByteWriter& w, const TensorFields& t) {
  w.varint(t.start);
  w.varint(t.end);
  w.varint(t.rank);
  for (auto d : t.dims) w.varint(d);
  for (auto s : t.strides) w.varint(s);
}

// A 256-byte data region installed as this thread's decode context.
class RecordsTest : public ::testing::Test {
 protected:
  // Enough for 64 floats; a tensor may end at byte 256 but not beyond it.
  static constexpr std::size_t REGION = 256;
  RecordsTest()
      : region_(Bytes(REGION, 0)),
        scope_(zubrik::arena::DataRegion{reinterpret_cast<const std::byte*>(region_.data()), REGION}) {}

  // The offset is added before the cast because it counts bytes: at(64) is the address of the
  // float with index 16.
  const float* at(std::size_t byte_offset) const {
    return reinterpret_cast<const float*>(region_.data() + byte_offset);
  }

  // Must stay declared before scope_, whose initialiser takes its address. Members are destroyed
  // in reverse order, so the scope also ends while the bytes still exist.
  AlignedBuffer region_;
  zubrik::arena::TensorDecodeScope scope_;
};

struct TensorCase {
  const char* label;
  TensorFields fields;
  const char* message;  // nullptr: decodes
};

// A view fits when its furthest element, the sum of (dim - 1) * stride, lies below the element
// count. The strided row reaches 1 * 1 + 2 * 2 = 5 with 24 / 4 = 6 elements and passes; the [2, 3]
// row on 20 bytes reaches 1 * 3 + 2 * 1 = 5 with only 5 elements and fails. An axis of size 0
// reaches nothing, so its strides are free. In the row from 8 to 6, an unsigned length would wrap
// to 2^64 - 2 and give the wrong message if the order of offsets were not checked first.
const std::vector<TensorCase> tensor_cases = {
    {"contiguous [4, 3]", {16, 64, 2, {1, 1, 4, 3}, {12, 12, 3, 1}}, nullptr},
    {"empty tensor", {64, 64, 1, {1, 1, 1, 0}, {0, 0, 0, 1}}, nullptr},
    {"whole region", {0, 256, 1, {1, 1, 1, 64}, {64, 64, 64, 1}}, nullptr},
    {"strided view inside its elements", {0, 24, 2, {1, 1, 2, 3}, {6, 6, 1, 2}}, nullptr},
    {"zero-size axis with any strides", {0, 0, 2, {1, 1, 0, 3}, {BIG, BIG, BIG, BIG}}, nullptr},
    {"rank 4", {0, 48, 4, {2, 2, 1, 3}, {6, 3, 3, 1}}, nullptr},
    {"end one byte past the region", {252, 257, 1, {1, 1, 1, 1}, {1, 1, 1, 1}}, TENSOR_OFFSETS_OUTSIDE},
    {"end before start, before the length check", {8, 6, 1, {1, 1, 1, 1}, {1, 1, 1, 1}},
     TENSOR_OFFSETS_OUTSIDE},
    {"length of 6 bytes", {0, 6, 1, {1, 1, 1, 1}, {1, 1, 1, 1}}, TENSOR_LENGTH_NOT_ELEMENTS},
    {"start at byte 2", {2, 10, 1, {1, 1, 1, 2}, {2, 2, 2, 1}}, TENSOR_MISALIGNED},
    {"rank 0", {0, 16, 0, {1, 1, 1, 4}, {4, 4, 4, 1}}, TENSOR_RANK_OUTSIDE},
    {"rank 5", {0, 16, 5, {1, 1, 1, 4}, {4, 4, 4, 1}}, TENSOR_RANK_OUTSIDE},
    {"leading slot beyond the rank not 1", {0, 32, 1, {1, 2, 1, 4}, {8, 4, 4, 1}}, TENSOR_LEADING_DIMS},
    {"contiguous shape larger than its bytes", {0, 20, 2, {1, 1, 2, 3}, {6, 6, 3, 1}}, TENSOR_VIEW_OUTSIDE},
    {"one element too far", {0, 16, 1, {1, 1, 1, 4}, {4, 4, 4, 2}}, TENSOR_VIEW_OUTSIDE},
    {"non-empty shape without elements", {64, 64, 1, {1, 1, 1, 1}, {1, 1, 1, 1}}, TENSOR_VIEW_OUTSIDE},
    {"stride product overflows", {0, 256, 1, {1, 1, 1, 3}, {1, 1, 1, BIG / 2 + 1}}, TENSOR_VIEW_OUTSIDE},
    {"stride sum overflows", {0, 256, 2, {1, 1, 2, 2}, {1, 1, BIG / 2 + 1, BIG / 2 + 1}},
     TENSOR_VIEW_OUTSIDE},
};

TEST_F(RecordsTest, TensorChecksAcceptOnlyViewsInsideTheirOwnElements) {
  for (const auto& c : tensor_cases) {
    ByteWriter w;
    put_tensor(w, c.fields);
    CountingReader reader(w.data().data(), w.size());
    const auto t = decode_tensor(reader);
    if (c.message != nullptr) {
      ASSERT_FALSE(t.ok()) << c.label;
      EXPECT_EQ(t.error(), DecodeError(E::Other{c.message})) << c.label;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.label << ": " << t.error();
    EXPECT_EQ(t->storage_kind(), StorageKind::Borrowed) << c.label;
    // Equal addresses show that the tensor points into the region instead of holding a copy.
    EXPECT_EQ(t->data(), at(c.fields.start)) << c.label;
    // The length comes from the byte offsets: 16 to 64 is 48 bytes, or 12 elements.
    EXPECT_EQ(t->len(), (c.fields.end - c.fields.start) / 4) << c.label;
    EXPECT_EQ(t->rank(), c.fields.rank) << c.label;
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(t->dims()[i], c.fields.dims[i]) << c.label;
      EXPECT_EQ(t->strides()[i], c.fields.strides[i]) << c.label;
    }
    EXPECT_EQ(reader.remaining(), 0u) << c.label;
  }
}

// The input stops after the two offsets. A decoder that read the whole tensor before checking
// would report UnexpectedEnd instead of the length of 6 bytes.
TEST_F(RecordsTest, BadOffsetsFailBeforeRankDimsAndStridesAreRead) {
  ByteWriter w;
  w.varint(0);
  w.varint(6);  // nothing follows
  CountingReader reader(w.data().data(), w.size());
  const auto t = decode_tensor(reader);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), DecodeError(E::Other{TENSOR_LENGTH_NOT_ELEMENTS}));
}

// Uses TEST and not TEST_F, so no region is installed. The tensor would be valid inside the
// fixture's region, which leaves the absent context as the only reason to refuse it.
TEST(RecordsWithoutContext, TensorOutsideADefinitionIsRefused) {
  ByteWriter w;
  put_tensor(w, {0, 4, 1, {1, 1, 1, 1}, {1, 1, 1, 1}});
  CountingReader reader(w.data().data(), w.size());
  const auto t = decode_tensor(reader);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), DecodeError(E::Other{TENSOR_WITHOUT_CONTEXT}));
}

// The tag follows the weight tensor directly. A value of 2 is reported with the type name and the
// range 0 to 1, and an absent tag byte as one missing byte, not as an absent bias.
TEST_F(RecordsTest, OptionalTagsAreZeroOrOne) {
  ByteWriter w;
  put_tensor(w, {0, 16, 1, {1, 1, 1, 4}, {4, 4, 4, 1}});
  w.u8(2);  // bias tag
  CountingReader reader(w.data().data(), w.size());
  const auto conv = decode_conv2d_params(reader);
  ASSERT_FALSE(conv.ok());
  EXPECT_EQ(conv.error(), DecodeError(E::UnexpectedVariant{"optional<Tensor>", 0, 1, 2}));

  ByteWriter cut;
  put_tensor(cut, {0, 16, 1, {1, 1, 1, 4}, {4, 4, 4, 1}});  // and no tag byte
  CountingReader cut_reader(cut.data().data(), cut.size());
  EXPECT_EQ(decode_conv2d_params(cut_reader).error(), DecodeError(E::UnexpectedEnd{1}));
}

TEST_F(RecordsTest, ActivationIndexIsZeroToThree) {
  const Bytes bytes{0, 1, 2, 3, 4};
  CountingReader reader(bytes.data(), bytes.size());
  using zubrik::layers::Activation;
  // The list is in wire order, so it fixes which activation each index stands for; reordering the
  // decoder's mapping would change the meaning of stored models.
  for (Activation a : {Activation::ReLU, Activation::Sigmoid, Activation::Tanh, Activation::Linear}) {
    EXPECT_EQ(*decode_activation(reader), a);
  }
  EXPECT_EQ(decode_activation(reader).error(), DecodeError(E::UnexpectedVariant{"Activation", 0, 3, 4}));
}

TEST_F(RecordsTest, UsizeArray4ReadsFourValues) {
  // The six bytes hold four values, since 251, 0, 1 is a single varint: 0 + 1 * 256 = 256.
  const Bytes bytes{1, 251, 0, 1, 3, 4};
  CountingReader reader(bytes.data(), bytes.size());
  const auto a = decode_usize_array4(reader);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, (std::array<std::size_t, 4>{1, 256, 3, 4}));
}

TEST_F(RecordsTest, GroupedLinearAlwaysCarriesEightTags) {
  ByteWriter w;
  w.varint(1);  // groups
  w.u8(1);
  put_tensor(w, {0, 32, 2, {1, 1, 2, 4}, {8, 8, 4, 1}});
  w.u8(1);
  put_tensor(w, {64, 80, 1, {1, 1, 1, 4}, {4, 4, 4, 1}});
  // Slots 1 to 7 each need a tag even though groups is 1; the group count does not shorten the
  // record.
  for (int i = 0; i < 7; ++i) w.u8(0);
  CountingReader reader(w.data().data(), w.size());
  const auto p = decode_grouped_linear(reader);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(reader.consumed(), w.size());
  EXPECT_EQ(p->groups, 1u);
  ASSERT_TRUE(p->layers[0].has_value());
  EXPECT_EQ(p->layers[0]->weight.data(), at(0));
  ASSERT_TRUE(p->layers[0]->bias.has_value());
  EXPECT_EQ(p->layers[0]->bias->data(), at(64));
  for (std::size_t i = 1; i < 8; ++i) EXPECT_FALSE(p->layers[i].has_value()) << i;

  // Only seven tags: the record is cut short.
  w.data().pop_back();
  // The earlier reader was built with the old size, so the shortened buffer needs a new one.
  CountingReader short_reader(w.data().data(), w.size());
  EXPECT_EQ(decode_grouped_linear(short_reader).error(), DecodeError(E::UnexpectedEnd{1}));
}

// Writes four tensors of two floats at bytes 0, 64, 128 and 192, with no tag in front. The
// distinct starts let a test tell which field each tensor ended up in: weight is at 0 and
// running_var at 192.
void put_norm(ByteWriter& w) {
  for (std::uint64_t k = 0; k < 4; ++k) put_tensor(w, {64 * k, 64 * k + 8, 1, {1, 1, 1, 2}, {2, 2, 2, 1}});
}

TEST_F(RecordsTest, PixelShuffleNormHasNoTagWhileConvNormActNormHasOne) {
  ByteWriter shuffle;
  put_tensor(shuffle, {0, 24, 2, {1, 1, 2, 3}, {6, 6, 3, 1}});
  shuffle.u8(0);  // no bias
  shuffle.u8(0);  // no pointwise
  put_norm(shuffle);
  CountingReader shuffle_reader(shuffle.data().data(), shuffle.size());
  const auto ps = decode_conv_norm_act_pixel_shuffle(shuffle_reader);
  ASSERT_TRUE(ps.ok()) << ps.error();
  EXPECT_EQ(shuffle_reader.remaining(), 0u);
  EXPECT_EQ(ps->norm.running_var.data(), at(192));

  ByteWriter cna;
  put_tensor(cna, {0, 24, 2, {1, 1, 2, 3}, {6, 6, 3, 1}});
  cna.u8(0);
  cna.u8(1);  // pointwise present
  put_tensor(cna, {128, 144, 2, {1, 1, 2, 2}, {4, 4, 2, 1}});
  // This tag belongs to the bias of the pointwise convolution; the norm's own tag comes after it.
  cna.u8(0);
  cna.u8(1);  // norm present
  put_norm(cna);
  CountingReader cna_reader(cna.data().data(), cna.size());
  const auto c = decode_conv_norm_act(cna_reader);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(cna_reader.remaining(), 0u);
  ASSERT_TRUE(c->pointwise.has_value());
  EXPECT_EQ(c->pointwise->weight.data(), at(128));
  ASSERT_TRUE(c->norm.has_value());
  EXPECT_EQ(c->norm->weight.data(), at(0));

  // The pixel-shuffle bytes read as a conv-norm-act: the first norm tensor's
  // start (0) is taken as the norm tag, so the norm is absent and bytes remain.
  CountingReader misread(shuffle.data().data(), shuffle.size());
  const auto wrong = decode_conv_norm_act(misread);
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(wrong->norm.has_value());
  EXPECT_GT(misread.remaining(), 0u);
}

TEST_F(RecordsTest, FailureInTheFourthNormTensorLeavesNoRecord) {
  ByteWriter w;
  for (std::uint64_t k = 0; k < 3; ++k) put_tensor(w, {64 * k, 64 * k + 8, 1, {1, 1, 1, 2}, {2, 2, 2, 1}});
  // The end of 300 lies past the 256-byte region, while the length of 100 bytes is a whole number
  // of floats, so only the region check can fail. The three valid tensors before it do not produce
  // a partial result.
  put_tensor(w, {200, 300, 1, {1, 1, 1, 2}, {2, 2, 2, 1}});
  CountingReader reader(w.data().data(), w.size());
  const auto norm = decode_batch_norm_params(reader);
  ASSERT_FALSE(norm.ok());
  EXPECT_EQ(norm.error(), DecodeError(E::Other{TENSOR_OFFSETS_OUTSIDE}));
}

TEST_F(RecordsTest, SqueezedGruReadsInputLayersAndOptionalOutput) {
  // Writes a grouped linear record with one group: a [2, 2] weight without bias, then seven absent
  // slots. It serves for both the input and the output, which share this layout.
  const auto put_linear_group = [](ByteWriter& w, std::uint64_t offset) {
    w.varint(1);
    w.u8(1);
    put_tensor(w, {offset, offset + 16, 2, {1, 1, 2, 2}, {4, 4, 2, 1}});
    w.u8(0);
    for (int i = 0; i < 7; ++i) w.u8(0);
  };
  ByteWriter w;
  put_linear_group(w, 0);
  // Two layer slots follow whatever this count is, each with its own tag, so the absent second
  // layer still takes a byte.
  w.varint(1);  // num_layers
  w.u8(1);
  put_tensor(w, {64, 88, 2, {1, 1, 2, 3}, {6, 6, 3, 1}});
  put_tensor(w, {128, 152, 2, {1, 1, 2, 3}, {6, 6, 3, 1}});
  w.u8(1);
  put_tensor(w, {192, 204, 1, {1, 1, 1, 3}, {3, 3, 3, 1}});
  w.u8(0);  // no bias_hh
  w.u8(0);  // second layer absent
  // Remembered so that this one byte can be changed later without writing the record again.
  const std::size_t output_tag_at = w.size();
  w.u8(1);  // output present
  // The weight takes 16 bytes from 240 and ends at 256, exactly the end of the region.
  put_linear_group(w, 240);
  CountingReader reader(w.data().data(), w.size());
  const auto gru = decode_squeezed_gru(reader);
  ASSERT_TRUE(gru.ok()) << gru.error();
  EXPECT_EQ(reader.remaining(), 0u);
  EXPECT_EQ(gru->gru.num_layers, 1u);
  ASSERT_TRUE(gru->gru.layers[0].has_value());
  EXPECT_EQ(gru->gru.layers[0]->weight_hh.data(), at(128));
  EXPECT_TRUE(gru->gru.layers[0]->bias_ih.has_value());
  EXPECT_FALSE(gru->gru.layers[0]->bias_hh.has_value());
  EXPECT_FALSE(gru->gru.layers[1].has_value());
  ASSERT_TRUE(gru->output.has_value());
  EXPECT_EQ(gru->output->layers[0]->weight.data(), at(240));

  // An output tag of 3 names the optional record.
  w.data()[output_tag_at] = 3;
  // Everything before the changed tag decodes as it did above, so the error can only come from the
  // output's tag.
  CountingReader bad(w.data().data(), w.size());
  EXPECT_EQ(decode_squeezed_gru(bad).error(),
            DecodeError(E::UnexpectedVariant{"optional<GroupedLinearParams>", 0, 1, 3}));
}

}  // namespace
}  // namespace nrvmodel::deserialization
