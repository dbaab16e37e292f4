#pragma once

// Decoders of the layer parameter records. Tensors borrow the data region of
// the calling thread's tensor decode context; nothing is copied.

#include <array>
#include <cstddef>

#include "nrvmodel/deserialization/reader.hpp"
#include "zubrik/custom_layers/params.hpp"
#include "zubrik/layers/activation.hpp"
#include "zubrik/layers/params.hpp"
#include "zubrik/tensor/tensor.hpp"

namespace nrvmodel::deserialization {

// Messages of the tensor checks.
inline constexpr const char* TENSOR_OFFSETS_OUTSIDE = "Tensor offsets outside of data region";
inline constexpr const char* TENSOR_LENGTH_NOT_ELEMENTS =
    "Tensor byte length is not a multiple of element size";
inline constexpr const char* TENSOR_MISALIGNED = "Tensor data is not properly aligned";
inline constexpr const char* TENSOR_RANK_OUTSIDE = "Tensor rank outside 1..4";
inline constexpr const char* TENSOR_LEADING_DIMS = "Tensor dims beyond its rank are not 1";
inline constexpr const char* TENSOR_VIEW_OUTSIDE = "Tensor shape reaches outside its data";
inline constexpr const char* TENSOR_WITHOUT_CONTEXT = "Tensor decoded without a data region";

// start, end (byte offsets into the data region), rank, dims, strides. Besides
// the offset, length and alignment checks, refuses a rank outside 1..4, a
// leading slot beyond the rank that is not 1, and a view that would reach
// past the tensor's own elements.
DecodeResult<zubrik::tensor::Tensor> decode_tensor(CountingReader& reader);
DecodeResult<std::array<std::size_t, 4>> decode_usize_array4(CountingReader& reader);
DecodeResult<zubrik::layers::Activation> decode_activation(CountingReader& reader);

DecodeResult<zubrik::layers::Conv2dParams> decode_conv2d_params(CountingReader& reader);
DecodeResult<zubrik::layers::BatchNorm2dParams> decode_batch_norm_params(CountingReader& reader);
DecodeResult<zubrik::layers::LinearParams> decode_linear_params(CountingReader& reader);
DecodeResult<zubrik::custom_layers::GroupedLinearParams> decode_grouped_linear(
    CountingReader& reader);
DecodeResult<zubrik::layers::GruLayerParams> decode_gru_layer_params(CountingReader& reader);
DecodeResult<zubrik::custom_layers::SqueezedGruParams> decode_squeezed_gru(CountingReader& reader);
DecodeResult<zubrik::custom_layers::Conv2dNormActParams> decode_conv_norm_act(
    CountingReader& reader);
DecodeResult<zubrik::custom_layers::Conv2dNormActPixelShuffleParams>
decode_conv_norm_act_pixel_shuffle(CountingReader& reader);

}  // namespace nrvmodel::deserialization
