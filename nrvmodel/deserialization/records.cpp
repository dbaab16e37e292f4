/*
 * Turns the definition's bytes into layer parameter records. The larger decoders are built from
 * the smaller ones, and all weights end in decode_tensor, which reads offsets and shape from the
 * reader but resolves them against the region of the current TensorDecodeContext. That context
 * must therefore be in place for the whole decode. The order of the statements is the stored
 * layout, so swapping two reads changes the format. The first failure ends the record and is
 * handed up unchanged.
 */
#include "nrvmodel/deserialization/records.hpp"

#include <cstdint>

#include "zubrik/arena/allocation.hpp"

namespace nrvmodel::deserialization {

using zubrik::custom_layers::Conv2dNormActParams;
using zubrik::custom_layers::Conv2dNormActPixelShuffleParams;
using zubrik::custom_layers::GroupedLinearParams;
using zubrik::custom_layers::SqueezedGruParams;
using zubrik::layers::Activation;
using zubrik::layers::BatchNorm2dParams;
using zubrik::layers::Conv2dParams;
using zubrik::layers::GruLayerParams;
using zubrik::layers::LinearParams;
using zubrik::tensor::Dims;
using zubrik::tensor::MAX_RANK;
using zubrik::tensor::Strides;
using zubrik::tensor::Tensor;

namespace {

// Every storage index of the view lies below count: the largest one is the
// sum of (dims - 1) * strides. An empty view touches nothing.
bool view_within(std::size_t count, const Dims& dims, const Strides& strides) {
  // Has to come before the sum below, where dims[i] - 1 would wrap for a zero.
  for (std::size_t d : dims) {
    if (d == 0) return true;
  }
  // Dims {1, 1, 2, 3} with strides {6, 6, 3, 1} give 3 + 2 = 5, which fits a count of 6 but not 5.
  // A dim of 1 adds nothing, whatever its stride.
  std::size_t last = 0;
  for (std::size_t i = 0; i < MAX_RANK; ++i) {
    std::size_t span = 0;
    // Dims and strides come straight from the file, so a product or sum may overflow; a wrapped
    // one could look small enough to pass.
    if (__builtin_mul_overflow(dims[i] - 1, strides[i], &span)) return false;
    if (__builtin_add_overflow(last, span, &last)) return false;
  }
  return last < count;
}

// The string is only the type name reported when the tag byte is neither 0 nor 1.
DecodeResult<std::optional<Tensor>> decode_optional_tensor(CountingReader& reader) {
  return decode_optional<Tensor>(reader, "optional<Tensor>", decode_tensor);
}

DecodeResult<std::optional<Conv2dParams>> decode_optional_conv2d(CountingReader& reader) {
  return decode_optional<Conv2dParams>(reader, "optional<Conv2dParams>", decode_conv2d_params);
}

}  // namespace

DecodeResult<Tensor> decode_tensor(CountingReader& reader) {
  // Looked up before any read, so a missing context consumes no bytes.
  const auto region = zubrik::arena::TensorDecodeContext::current();
  if (!region) return zubrik::fail(DecodeError::Other{TENSOR_WITHOUT_CONTEXT});

  std::uint64_t start = 0;
  std::uint64_t end = 0;
  NRVMODEL_TRY(start, read_varint_u64(reader));
  NRVMODEL_TRY(end, read_varint_u64(reader));
  // Testing the order first keeps end - start from wrapping below, and the two tests together also
  // bound start by the region's length. Equal offsets are allowed and give a tensor with no
  // elements, which then passes only with a zero dim.
  if (end < start || end > region->len) {
    return zubrik::fail(DecodeError::Other{TENSOR_OFFSETS_OUTSIDE});
  }
  if ((end - start) % sizeof(float) != 0) {
    return zubrik::fail(DecodeError::Other{TENSOR_LENGTH_NOT_ELEMENTS});
  }
  const std::byte* first = region->base + start;
  // Tests the final address rather than the offset, so it also covers the alignment of the
  // region's base.
  if (reinterpret_cast<std::uintptr_t>(first) % alignof(float) != 0) {
    return zubrik::fail(DecodeError::Other{TENSOR_MISALIGNED});
  }

  std::size_t rank = 0;
  Dims dims{};
  Strides strides{};
  // Nine varints are read before any of them is judged, so a truncated shape is reported as a
  // short read rather than as a bad rank.
  NRVMODEL_TRY(rank, decode_usize(reader));
  NRVMODEL_TRY(dims, decode_usize_array4(reader));
  NRVMODEL_TRY(strides, decode_usize_array4(reader));
  // Must precede the loop, where MAX_RANK - rank would wrap for a larger rank.
  if (rank < 1 || rank > MAX_RANK) return zubrik::fail(DecodeError::Other{TENSOR_RANK_OUTSIDE});
  // Shapes sit at the end of the four slots: a 3 by 5 matrix has rank 2 and dims {1, 1, 3, 5}.
  for (std::size_t i = 0; i < MAX_RANK - rank; ++i) {
    if (dims[i] != 1) return zubrik::fail(DecodeError::Other{TENSOR_LEADING_DIMS});
  }
  // Exact, as the length was checked above: offsets 64 to 88 hold 6 floats.
  const std::size_t count = (end - start) / sizeof(float);
  if (!view_within(count, dims, strides)) {
    return zubrik::fail(DecodeError::Other{TENSOR_VIEW_OUTSIDE});
  }
  // The model's bytes are read-only; no layer writes through a weight.
  auto* data = const_cast<float*>(reinterpret_cast<const float*>(first));
  return Tensor::borrowed_strided(data, count, rank, dims, strides);
}

// Exactly four varints in slot order, with no count stored ahead of them.
DecodeResult<std::array<std::size_t, 4>> decode_usize_array4(CountingReader& reader) {
  std::array<std::size_t, 4> values{};
  for (auto& value : values) NRVMODEL_TRY(value, decode_usize(reader));
  return values;
}

DecodeResult<Activation> decode_activation(CountingReader& reader) {
  std::uint32_t index = 0;
  NRVMODEL_TRY(index, read_varint_u32(reader));
  // Checked before the cast, which would accept any number. The accepted range has to follow the
  // enumerators of Activation.
  if (index > 3) return zubrik::fail(DecodeError::UnexpectedVariant{"Activation", 0, 3, index});
  return static_cast<Activation>(index);
}

DecodeResult<Conv2dParams> decode_conv2d_params(CountingReader& reader) {
  Conv2dParams params;
  NRVMODEL_TRY(params.weight, decode_tensor(reader));
  NRVMODEL_TRY(params.bias, decode_optional_tensor(reader));
  return params;
}

// All four tensors are required, so no tag bytes stand between them.
DecodeResult<BatchNorm2dParams> decode_batch_norm_params(CountingReader& reader) {
  BatchNorm2dParams params;
  NRVMODEL_TRY(params.weight, decode_tensor(reader));
  NRVMODEL_TRY(params.bias, decode_tensor(reader));
  NRVMODEL_TRY(params.running_mean, decode_tensor(reader));
  NRVMODEL_TRY(params.running_var, decode_tensor(reader));
  return params;
}

DecodeResult<LinearParams> decode_linear_params(CountingReader& reader) {
  LinearParams params;
  NRVMODEL_TRY(params.weight, decode_tensor(reader));
  NRVMODEL_TRY(params.bias, decode_optional_tensor(reader));
  return params;
}

DecodeResult<GroupedLinearParams> decode_grouped_linear(CountingReader& reader) {
  GroupedLinearParams params;
  NRVMODEL_TRY(params.groups, decode_usize(reader));
  // Runs over the slots of params.layers, not groups times, so an absent layer still takes its tag
  // byte of 0.
  for (auto& slot : params.layers) {
    NRVMODEL_TRY(slot, decode_optional<LinearParams>(reader, "optional<LinearParams>",
                                                      decode_linear_params));
  }
  return params;
}

DecodeResult<GruLayerParams> decode_gru_layer_params(CountingReader& reader) {
  GruLayerParams params;
  NRVMODEL_TRY(params.weight_ih, decode_tensor(reader));
  NRVMODEL_TRY(params.weight_hh, decode_tensor(reader));
  NRVMODEL_TRY(params.bias_ih, decode_optional_tensor(reader));
  NRVMODEL_TRY(params.bias_hh, decode_optional_tensor(reader));
  return params;
}

DecodeResult<SqueezedGruParams> decode_squeezed_gru(CountingReader& reader) {
  SqueezedGruParams params;
  NRVMODEL_TRY(params.input, decode_grouped_linear(reader));
  NRVMODEL_TRY(params.gru.num_layers, decode_usize(reader));
  // As with the grouped layers, each slot has a tag byte of its own, and num_layers does not steer
  // the loop.
  for (auto& layer : params.gru.layers) {
    NRVMODEL_TRY(layer, decode_optional<GruLayerParams>(reader, "optional<GruLayerParams>",
                                                        decode_gru_layer_params));
  }
  // Without an output layer the record ends in a single 0 byte.
  NRVMODEL_TRY(params.output,
               decode_optional<GroupedLinearParams>(reader, "optional<GroupedLinearParams>",
                                                    decode_grouped_linear));
  return params;
}

DecodeResult<Conv2dNormActParams> decode_conv_norm_act(CountingReader& reader) {
  Conv2dNormActParams params;
  NRVMODEL_TRY(params.conv, decode_conv2d_params(reader));
  NRVMODEL_TRY(params.pointwise, decode_optional_conv2d(reader));
  // The norm is optional here and has a tag byte, unlike in the pixel shuffle record below, so the
  // two layouts cannot stand in for each other.
  NRVMODEL_TRY(params.norm, decode_optional<BatchNorm2dParams>(reader, "optional<BatchNorm2dParams>",
                                                               decode_batch_norm_params));
  return params;
}

DecodeResult<Conv2dNormActPixelShuffleParams> decode_conv_norm_act_pixel_shuffle(
    CountingReader& reader) {
  Conv2dNormActPixelShuffleParams params;
  NRVMODEL_TRY(params.conv, decode_conv2d_params(reader));
  NRVMODEL_TRY(params.pointwise, decode_optional_conv2d(reader));
  // Read directly, without a tag: a norm must be present.
  NRVMODEL_TRY(params.norm, decode_batch_norm_params(reader));
  return params;
}

}  // namespace nrvmodel::deserialization
