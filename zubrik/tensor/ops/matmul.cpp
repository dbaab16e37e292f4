// Dense f32 matrix product: the dispatched vector kernels wherever the rhs and
// the destination (or, transposed, the lhs and the destination) have unit
// column strides, Eigen maps for the remaining layouts.

// The product's summation order is the kernel's own, so both use fused
// multiply-add here; the signal stages elsewhere never do. Products are
// single-threaded.
#ifndef EIGEN_DONT_PARALLELIZE
#define EIGEN_DONT_PARALLELIZE
#endif

#include <Eigen/Core>
#include <algorithm>
#include <cstddef>

#include "zubrik/assert.hpp"
#include "zubrik/tensor/ops/kernels/dispatch.hpp"
#include "zubrik/tensor/ops/ops.hpp"

namespace zubrik::tensor::ops {

namespace {

using Eigen::Index;

// One matrix: element (0, 0) and signed strides.
struct Operand {
  const float* data;
  Index row_stride;
  Index col_stride;
};

// Unit column stride maps row-major, unit row stride column-major; anything
// else has no stride-1 axis and cannot be handed to the packed kernels.
enum class Layout { RowMajor, ColMajor, General };

Layout layout_of(const Operand& a) {
  if (a.col_stride == 1) return Layout::RowMajor;
  if (a.row_stride == 1) return Layout::ColMajor;
  return Layout::General;
}

template <Layout L>
struct Mapping;

template <>
struct Mapping<Layout::RowMajor> {
  using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using Stride = Eigen::OuterStride<>;
  static Stride stride(const Operand& a) { return Stride(a.row_stride); }
};

template <>
struct Mapping<Layout::ColMajor> {
  using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
  using Stride = Eigen::OuterStride<>;
  static Stride stride(const Operand& a) { return Stride(a.col_stride); }
};

template <>
struct Mapping<Layout::General> {
  using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
  using Stride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
  static Stride stride(const Operand& a) { return Stride(a.col_stride, a.row_stride); }
};

template <Layout L>
auto map_const(const Operand& a, Index rows, Index cols) {
  using M = Mapping<L>;
  return Eigen::Map<const typename M::Matrix, Eigen::Unaligned, typename M::Stride>(a.data, rows, cols,
                                                                                    M::stride(a));
}

template <Layout L>
auto map_mut(const Operand& a, Index rows, Index cols) {
  using M = Mapping<L>;
  return Eigen::Map<typename M::Matrix, Eigen::Unaligned, typename M::Stride>(const_cast<float*>(a.data), rows,
                                                                              cols, M::stride(a));
}

// Eigen packs panels of both operands into buffers that it places on the
// stack up to EIGEN_STACK_ALLOCATION_LIMIT bytes and takes from the heap
// beyond. Splitting the product keeps every panel (depth x rows, depth x cols)
// and every vector copy within that limit.
constexpr Index kPanelFloats = EIGEN_STACK_ALLOCATION_LIMIT / static_cast<Index>(sizeof(float));
constexpr Index kDepthBlock = 256;

template <Layout LL, Layout RL, Layout DL>
void product(Index m, Index n, Index k, const Operand& lhs, const Operand& rhs, const Operand& dst) {
  const auto a = map_const<LL>(lhs, m, k);
  const auto b = map_const<RL>(rhs, k, n);
  auto c = map_mut<DL>(dst, m, n);
  if (k == 0) {
    c.setZero();
    return;
  }
  if constexpr (LL == Layout::General || RL == Layout::General) {
    // Coefficient-based: no packing, so no buffers at all.
    c.noalias() = a.lazyProduct(b);
  } else {
    // Vector products (one row or one column) go to Eigen's matrix-vector
    // kernels, which copy at most one vector; only their length is bounded.
    const bool vector = m == 1 || n == 1;
    const Index kc = std::min(k, vector ? kPanelFloats : kDepthBlock);
    const Index mc = std::min(m, vector ? kPanelFloats : kPanelFloats / kc);
    const Index nc = std::min(n, vector ? kPanelFloats : kPanelFloats / kc);
    for (Index j = 0; j < n; j += nc) {
      const Index nb = std::min(nc, n - j);
      for (Index i = 0; i < m; i += mc) {
        const Index mb = std::min(mc, m - i);
        auto block = c.block(i, j, mb, nb);
        block.noalias() = a.block(i, 0, mb, kc) * b.block(0, j, kc, nb);
        for (Index p = kc; p < k; p += kc) {
          const Index kb = std::min(kc, k - p);
          block.noalias() += a.block(i, p, mb, kb) * b.block(p, j, kb, nb);
        }
      }
    }
  }
}

using ProductFn = void (*)(Index, Index, Index, const Operand&, const Operand&, const Operand&);

template <Layout LL, Layout RL>
ProductFn pick_dst(Layout dst) {
  switch (dst) {
    case Layout::RowMajor: return &product<LL, RL, Layout::RowMajor>;
    case Layout::ColMajor: return &product<LL, RL, Layout::ColMajor>;
    case Layout::General: return &product<LL, RL, Layout::General>;
  }
  return nullptr;
}

template <Layout LL>
ProductFn pick_rhs(Layout rhs, Layout dst) {
  switch (rhs) {
    case Layout::RowMajor: return pick_dst<LL, Layout::RowMajor>(dst);
    case Layout::ColMajor: return pick_dst<LL, Layout::ColMajor>(dst);
    case Layout::General: return pick_dst<Layout::General, Layout::General>(dst);
  }
  return nullptr;
}

ProductFn pick(Layout lhs, Layout rhs, Layout dst) {
  switch (lhs) {
    case Layout::RowMajor: return pick_rhs<Layout::RowMajor>(rhs, dst);
    case Layout::ColMajor: return pick_rhs<Layout::ColMajor>(rhs, dst);
    case Layout::General: return pick_dst<Layout::General, Layout::General>(dst);
  }
  return nullptr;
}

// The stride of a length-1 axis never moves, so it may be set to 1 to make
// the other axis the outer one (a strided row vector becomes column-major).
void settle_unit_axes(Operand& a, Index rows, Index cols) {
  if (rows == 1 && a.col_stride != 1) a.row_stride = 1;
  if (cols == 1 && a.row_stride != 1) a.col_stride = 1;
}

// Reverses one axis of the product in both operands that share it: the
// result is unchanged and both strides change sign.
void flip(Operand& x, Index Operand::*x_stride, Operand& y, Index Operand::*y_stride, Index size) {
  x.data += (size - 1) * (x.*x_stride);
  x.*x_stride = -(x.*x_stride);
  y.data += (size - 1) * (y.*y_stride);
  y.*y_stride = -(y.*y_stride);
}

int packed_count(const Operand& lhs, const Operand& rhs, const Operand& dst) {
  return (layout_of(lhs) != Layout::General) + (layout_of(rhs) != Layout::General) +
         (layout_of(dst) != Layout::General);
}

}  // namespace

void matmul_kernel(std::size_t m_size, std::size_t n_size, std::size_t k_size, const float* lhs_data,
                   std::ptrdiff_t lhs_row_stride, std::ptrdiff_t lhs_col_stride, const float* rhs_data,
                   std::ptrdiff_t rhs_row_stride, std::ptrdiff_t rhs_col_stride, float* dst_data,
                   std::ptrdiff_t dst_row_stride, std::ptrdiff_t dst_col_stride) {
  const auto m = static_cast<Index>(m_size);
  const auto n = static_cast<Index>(n_size);
  const auto k = static_cast<Index>(k_size);
  if (m == 0 || n == 0) return;
  Operand lhs{lhs_data, lhs_row_stride, lhs_col_stride};
  Operand rhs{rhs_data, rhs_row_stride, rhs_col_stride};
  Operand dst{dst_data, dst_row_stride, dst_col_stride};
  settle_unit_axes(lhs, m, k);
  settle_unit_axes(rhs, k, n);
  settle_unit_axes(dst, m, n);

  if (k > 0 && rhs.col_stride == 1 && dst.col_stride == 1) {
    kernels::active().product({static_cast<std::size_t>(m), static_cast<std::size_t>(n),
                               static_cast<std::size_t>(k), lhs.data, lhs.row_stride, lhs.col_stride, rhs.data,
                               rhs.row_stride, dst_data, dst.row_stride});
    return;
  }
  if (k > 0 && lhs.row_stride == 1 && dst.row_stride == 1) {
    // dst^T = rhs^T x lhs^T, whose rhs and destination have unit column strides.
    kernels::active().product({static_cast<std::size_t>(n), static_cast<std::size_t>(m),
                               static_cast<std::size_t>(k), rhs.data, rhs.col_stride, rhs.row_stride, lhs.data,
                               lhs.col_stride, dst_data, dst.col_stride});
    return;
  }

  // Negative strides: reversing the m, k or n axis in both operands that
  // carry it leaves the product unchanged. Choose the reversals that give the
  // most operands a +1 stride (first found wins, so no reversal on a tie).
  const Operand original[3] = {lhs, rhs, dst};
  int best = packed_count(lhs, rhs, dst);
  for (unsigned mask = 1; mask < 8 && best < 3 && k > 0; ++mask) {
    Operand l = original[0];
    Operand r = original[1];
    Operand d = original[2];
    if (mask & 1u) flip(l, &Operand::row_stride, d, &Operand::row_stride, m);
    if (mask & 2u) flip(l, &Operand::col_stride, r, &Operand::row_stride, k);
    if (mask & 4u) flip(r, &Operand::col_stride, d, &Operand::col_stride, n);
    const int count = packed_count(l, r, d);
    if (count > best) {
      best = count;
      lhs = l;
      rhs = r;
      dst = d;
    }
  }
  pick(layout_of(lhs), layout_of(rhs), layout_of(dst))(m, n, k, lhs, rhs, dst);
}

void matmul_into(const Tensor& lhs, const Tensor& rhs, Tensor& dst) {
  NRV_ASSERT(lhs.rank() >= 2, "matmul lhs must have rank 2 or more, got %zu", lhs.rank());
  NRV_ASSERT(rhs.rank() >= 2, "matmul rhs must have rank 2 or more, got %zu", rhs.rank());
  NRV_ASSERT(dst.rank() >= 2, "matmul dst must have rank 2 or more, got %zu", dst.rank());
  // Strides are stored unsigned; a wrapped value is a negative distance.
  auto signed_stride = [](const Tensor& t, std::size_t axis) {
    return static_cast<std::ptrdiff_t>(t.stride(axis));
  };
  matmul_kernel(lhs.dim(0), rhs.dim(1), lhs.dim(1), lhs.data(), signed_stride(lhs, 0), signed_stride(lhs, 1),
                rhs.data(), signed_stride(rhs, 0), signed_stride(rhs, 1), dst.data(), signed_stride(dst, 0),
                signed_stride(dst, 1));
}

}  // namespace zubrik::tensor::ops
