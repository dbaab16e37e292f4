/*
 * Runs the tensor operations on small buffers owned by each test and compares the results with
 * literal values or with plain index loops. Tensors mostly borrow those buffers, so a test can
 * look at the raw memory after a call; results that need new storage come from arenas built by a
 * helper. Destinations are often filled with NaN or another marker first, which exposes skipped
 * and stray writes. For matrix products, operands in several memory layouts go through one checker
 * that computes a reference in double precision. Other tests count allocations during a call, and
 * the death tests match the message printed when a precondition fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "zubrik/arena/arena.hpp"
#include "zubrik/tensor/ops/ops.hpp"
#include "zubrik/tensor/tensor.hpp"
#include "zubrik/tests/support/alloc_counter.hpp"

using namespace zubrik;
using namespace zubrik::tensor;
using namespace zubrik::tensor::ops;

namespace {

using zubrik::testing::allocations_in;

// Sizes are in bytes, so the default of 65536 leaves room for 16384 floats in each arena. The
// result is checked before its value is moved out, and the caller owns the arenas. Declare them
// before any tensor allocated from them, since locals are destroyed in reverse order and such
// tensors use arena storage.
std::unique_ptr<arena::Arenas> make_arenas(std::size_t stack = 1 << 16, std::size_t heap = 1 << 16) {
  auto arenas = arena::Arenas::create(0, stack, heap);
  NRV_ASSERT(arenas.ok(), "arena creation failed");
  return std::move(arenas).value();
}

// Each element gets a different value, so a misplaced element shows up in a comparison. The small
// whole numbers used here are exact in float, which is why the tests can compare with EXPECT_EQ.
std::vector<float> iota_values(std::size_t n, float first = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Reads len() floats straight from memory and ignores strides, so the result is in row-major order
// only for a contiguous tensor.
std::vector<float> values_of(const Tensor& t) { return std::vector<float>(t.data(), t.data() + t.len()); }

// Holds one entry per axis of the tensor's rank, unlike dims(), which has four entries with
// leading ones. A [2, 3, 20] tensor gives {2, 3, 20} here and {1, 2, 3, 20} from dims().
std::vector<std::size_t> shape_vec(const Tensor& t) { return {t.shape().begin(), t.shape().end()}; }

// NaN compares unequal to everything, itself included, so an output cell left unwritten makes an
// equality check fail.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- matrix product ----

// How an operand's elements sit in its buffer.
enum class Layout {
  RowMajor,     // contiguous
  Transposed,   // column-major: strides [1, rows]
  Strided,      // gaps on both axes: no unit stride
  RowsReversed, // row-major with a negative row stride
  ColsReversed, // row-major with column stride -1
  BothReversed, // both strides negative
};

const char* name_of(Layout l) {
  switch (l) {
    case Layout::RowMajor: return "row";
    case Layout::Transposed: return "transposed";
    case Layout::Strided: return "strided";
    case Layout::RowsReversed: return "rows_reversed";
    case Layout::ColsReversed: return "cols_reversed";
    case Layout::BothReversed: return "both_reversed";
  }
  // Reached only when the value is none of the enumerators above.
  return "?";
}

// A rows x cols matrix in its own buffer; the buffer's unused cells are
// NaN so that a stray read or write shows.
struct Operand {
  // Tensors made by tensor() point into this vector, so the operand must outlive them and the
  // vector must not be resized meanwhile.
  std::vector<float> buffer;
  std::ptrdiff_t origin = 0;  // buffer index of element (0, 0)
  // Strides count elements, not bytes, and are signed because the reversed layouts step backwards
  // through the buffer.
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;
  std::size_t rows = 0;
  std::size_t cols = 0;

  // Picks origin and strides so that every element index stays within the buffer. Both sizes must
  // be at least 1 for the reversed layouts, because their origin is computed from the last row or
  // column.
  Operand(Layout layout, std::size_t r, std::size_t c) : rows(r), cols(c) {
    // Signed copies keep the negations and the (R - 1) terms below from wrapping as unsigned
    // values.
    const auto R = static_cast<std::ptrdiff_t>(r);
    const auto C = static_cast<std::ptrdiff_t>(c);
    std::size_t size = r * c;
    switch (layout) {
      case Layout::RowMajor: row_stride = C; col_stride = 1; break;
      case Layout::Transposed: row_stride = 1; col_stride = R; break;
      // For 2 x 3 the row stride is 11 and the size 23: row 0 sits at 0, 3, 6 and row 1 at 11, 14,
      // 17, with unused cells between all neighbours.
      case Layout::Strided:
        col_stride = 3;
        row_stride = 3 * C + 2;
        size = static_cast<std::size_t>(R * row_stride) + 1;
        break;
      // The spare column leaves a gap after each row. For 2 x 3 the row stride is -4 and the
      // origin 4, so row 0 fills cells 4 to 6, row 1 fills 0 to 2, and cells 3 and 7 stay unused.
      case Layout::RowsReversed:
        row_stride = -(C + 1);
        col_stride = 1;
        size = r * (c + 1);
        origin = (R - 1) * (C + 1);
        break;
      // Rows run forwards and columns backwards. For 2 x 3 the origin is 2: row 0 sits at 2, 1, 0
      // and row 1 at 5, 4, 3.
      case Layout::ColsReversed:
        row_stride = C;
        col_stride = -1;
        origin = C - 1;
        break;
      // This is column-major storage read from its end. For 2 x 3 the origin is 5 and the strides
      // are -1 and -2, so (1, 0) is at 4, (0, 1) at 3 and (1, 2) at 0.
      case Layout::BothReversed:
        row_stride = -1;
        col_stride = -R;
        origin = R * C - 1;
        break;
    }
    // The extra cell gives even the gapless layouts one unused cell, so a write one past the end
    // can be noticed.
    buffer.assign(size + 1, kNaN);
  }

  // The index is computed in signed arithmetic because a stride may be negative, and is converted
  // only once the sum is complete. There is no range check: i must be below rows and j below cols.
  float& at(std::size_t i, std::size_t j) {
    return buffer[static_cast<std::size_t>(origin + static_cast<std::ptrdiff_t>(i) * row_stride +
                                           static_cast<std::ptrdiff_t>(j) * col_stride)];
  }

  // A rank-2 view; negative strides are carried as their wrapped unsigned value.
  Tensor tensor() {
    // The data pointer is element (0, 0), and the length counts the cells from there to the
    // buffer's end. With reversed layouts other elements lie below the pointer, so the length can
    // be smaller than the element count: BothReversed 2 x 3 passes length 2 for six elements.
    // Shape and strides always take four entries, with the unused leading axes first.
    return Tensor::borrowed_strided(buffer.data() + origin, buffer.size() - static_cast<std::size_t>(origin), 2,
                                    {1, 1, rows, cols},
                                    {rows * cols, rows * cols, static_cast<std::size_t>(row_stride),
                                     static_cast<std::size_t>(col_stride)});
  }
};

// Writing through at() touches matrix elements only, so the gaps stay NaN and any read of one
// spoils the product. Values are drawn in row-major order whatever the layout.
void fill_random(Operand& a, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (std::size_t i = 0; i < a.rows; ++i) {
    for (std::size_t j = 0; j < a.cols; ++j) a.at(i, j) = dist(rng);
  }
}

// The lhs is m x k, the rhs k x n and the destination m x n.
struct ProductCase {
  std::size_t m, n, k;
  Layout lhs, rhs, dst;
};

std::string describe(const ProductCase& c) {
  return "m=" + std::to_string(c.m) + " n=" + std::to_string(c.n) + " k=" + std::to_string(c.k) +
         " lhs=" + name_of(c.lhs) + " rhs=" + name_of(c.rhs) + " dst=" + name_of(c.dst);
}

// Runs one product through matmul_into on a NaN-filled destination and checks
// every element against a double-precision triple loop, and that no cell of
// the destination buffer outside the matrix was written.
void check_product(const ProductCase& c, std::mt19937& rng) {
  SCOPED_TRACE(describe(c));
  Operand lhs(c.lhs, c.m, c.k);
  Operand rhs(c.rhs, c.k, c.n);
  // Left unfilled on purpose: a product that added to the old contents, or skipped an element,
  // would leave NaN there.
  Operand dst(c.dst, c.m, c.n);
  fill_random(lhs, rng);
  fill_random(rhs, rng);
  Tensor l = lhs.tensor();
  Tensor r = rhs.tensor();
  Tensor d = dst.tensor();
  matmul_into(l, r, d);

  // Marks the buffer cells that belong to the matrix, found by address so that it works for any
  // stride. The last loop checks the cells left unmarked.
  std::vector<bool> inside(dst.buffer.size(), false);
  std::size_t failures = 0;
  for (std::size_t i = 0; i < c.m; ++i) {
    for (std::size_t j = 0; j < c.n; ++j) {
      double sum = 0.0;
      // Rounding error grows with the sum of absolute terms, not with the sum itself, which may
      // nearly cancel. With k = 40 and a magnitude of 10, the tolerance is about 4.8e-5. The tiny
      // constant added to it keeps the bound above zero when all terms are zero.
      double magnitude = 0.0;
      for (std::size_t p = 0; p < c.k; ++p) {
        const double term = double{lhs.at(i, p)} * double{rhs.at(p, j)};
        sum += term;
        magnitude += std::abs(term);
      }
      // Any order of f32 accumulation stays within k ulps of the magnitude.
      const double tolerance = static_cast<double>(c.k) * 1.2e-7 * magnitude + 1e-30;
      const float got = dst.at(i, j);
      inside[static_cast<std::size_t>(&dst.at(i, j) - dst.buffer.data())] = true;
      // The comparison is written as a negated <= so that NaN counts as a failure; a plain > would
      // let it pass. The counter moves only on a mismatch and is shared with the loop below, so
      // one case reports at most five problems.
      if (!(std::abs(double{got} - sum) <= tolerance) && failures++ < 5) {
        ADD_FAILURE() << "element (" << i << ", " << j << "): got " << got << ", expected " << sum;
      }
    }
  }
  for (std::size_t x = 0; x < dst.buffer.size(); ++x) {
    // Unused cells started as NaN, so any other value there means the product wrote outside the
    // matrix.
    if (!inside[x] && !std::isnan(dst.buffer[x]) && failures++ < 5) {
      ADD_FAILURE() << "buffer cell " << x << " outside the destination was written";
    }
  }
}

constexpr Layout kAllLayouts[] = {Layout::RowMajor,     Layout::Transposed,   Layout::Strided,
                                  Layout::RowsReversed, Layout::ColsReversed, Layout::BothReversed};

TEST(Matmul, TransposedRhsViewGivesTheSameProduct) {
  // [2, 3] x [3, 4]: the rhs once contiguous, once as a transposed view of its
  // column-major storage (strides [1, 3]).
  std::vector<float> lhs_values{1, 2, 3, 4, 5, 6};
  // The values are small and exact in float, so the products can be compared exactly: element (0,
  // 0) is 1*1 + 2*4 + 3*7 = 30.
  std::vector<float> rhs_rows{1, -2, 3, 0.5f, 4, 5, -6, 1, 7, 8, 9, -1};
  std::vector<float> rhs_cols(12);
  // Stores the same matrix column by column. Element (1, 2), which is -6, moves from index 6 to
  // index 1 + 3 * 2 = 7.
  for (std::size_t p = 0; p < 3; ++p) {
    for (std::size_t j = 0; j < 4; ++j) rhs_cols[p + 3 * j] = rhs_rows[p * 4 + j];
  }
  const Tensor lhs = Tensor::borrowed(lhs_values.data(), 6, {2, 3});
  const Tensor rhs = Tensor::borrowed(rhs_rows.data(), 12, {3, 4});
  const Tensor rhs_t = Tensor::borrowed_strided(rhs_cols.data(), 12, 2, {1, 1, 3, 4}, {12, 12, 1, 3});
  std::vector<float> out(8, kNaN);
  std::vector<float> out_t(8, kNaN);
  Tensor dst = Tensor::borrowed(out.data(), 8, {2, 4});
  Tensor dst_t = Tensor::borrowed(out_t.data(), 8, {2, 4});
  matmul_into(lhs, rhs, dst);
  matmul_into(lhs, rhs_t, dst_t);
  const std::vector<float> expected{30, 32, 18, -0.5f, 66, 65, 36, 1};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out_t, expected);
}

TEST(Matmul, EveryLayoutCombinationOnSmallShapes) {
  // The fixed seed makes each run use the same inputs. Four shapes times 6 * 6 * 6 layouts give
  // 864 products, which is affordable only because the shapes are small.
  std::mt19937 rng(7);
  // Row vector, column vector, outer product, and a small general product.
  const std::size_t shapes[][3] = {{1, 33, 17}, {19, 1, 23}, {6, 5, 1}, {24, 31, 40}};
  for (const auto& s : shapes) {
    for (Layout l : kAllLayouts) {
      for (Layout r : kAllLayouts) {
        for (Layout d : kAllLayouts) check_product({s[0], s[1], s[2], l, r, d}, rng);
      }
    }
  }
}

TEST(Matmul, NetworkShapesAndBlockedProducts) {
  std::mt19937 rng(11);
  const std::size_t shapes[][3] = {
      {1, 1536, 512},  // recurrent gates
      {1, 128, 768},   // grouped linear
      {128, 96, 128},  // pointwise convolution
      {128, 32, 9},    // 3x3 convolution
      {130, 140, 300}, // more than one block on every axis
  };
  // Negative strides are left to the small-shape test above; three layouts per operand already
  // give 27 products for each of these larger shapes.
  const Layout layouts[] = {Layout::RowMajor, Layout::Transposed, Layout::Strided};
  for (const auto& s : shapes) {
    for (Layout l : layouts) {
      for (Layout r : layouts) {
        for (Layout d : layouts) check_product({s[0], s[1], s[2], l, r, d}, rng);
      }
    }
  }
}

// With k = 0 each element is an empty sum, so the destination must be set to zero and not left as
// it was.
TEST(Matmul, EmptyDepthWritesZeros) {
  std::vector<float> out(6, kNaN);
  // One element is reserved so that data() points at real storage; the tensors still get length 0.
  std::vector<float> none(1);
  const Tensor lhs = Tensor::borrowed(none.data(), 0, {2, 0});
  const Tensor rhs = Tensor::borrowed(none.data(), 0, {0, 3});
  Tensor dst = Tensor::borrowed(out.data(), 6, {2, 3});
  matmul_into(lhs, rhs, dst);
  EXPECT_EQ(out, std::vector<float>(6, 0.0f));
}

TEST(Matmul, NoAllocationOnAnyLayout) {
  // The hook itself must see allocations, or the checks below prove nothing.
  EXPECT_GE(allocations_in([] {
              // The volatile pointers keep the compiler from removing these unused allocations.
              // The check asks for at least two, one for malloc and one for new, because new may
              // itself go through malloc and be counted again.
              void* volatile block = std::malloc(16);
              std::free(block);
              float* volatile array = new float[4];
              delete[] array;
            }),
            2u);

  const std::size_t shapes[][3] = {{1, 1536, 512}, {1, 128, 768},   {128, 96, 128},
                                   {128, 32, 9},   {130, 140, 300}, {3, 1536, 512}};
  for (const auto& s : shapes) {
    for (Layout l : kAllLayouts) {
      for (Layout r : kAllLayouts) {
        for (Layout d : {Layout::RowMajor, Layout::Transposed, Layout::Strided}) {
          // Operands and views are built outside the counted lambda because their vectors
          // allocate. They are left full of NaN, since only the allocation count matters here and
          // not the product.
          Operand lhs(l, s[0], s[2]);
          Operand rhs(r, s[2], s[1]);
          Operand dst(d, s[0], s[1]);
          Tensor lt = lhs.tensor();
          Tensor rt = rhs.tensor();
          Tensor dt = dst.tensor();
          EXPECT_EQ(allocations_in([&] { matmul_into(lt, rt, dt); }), 0u)
              << describe({s[0], s[1], s[2], l, r, d});
        }
      }
    }
  }
}

// EXPECT_DEATH runs the call in a child process and matches its error output against the pattern,
// so the parent carries on to the next check. Each call has exactly one rank-1 argument, so the
// message shows which operand was rejected.
TEST(MatmulDeathTest, OperandsNeedRankTwo) {
  std::vector<float> values(4);
  const Tensor vec = Tensor::borrowed(values.data(), 4, {4});
  const Tensor mat = Tensor::borrowed(values.data(), 4, {2, 2});
  Tensor dst_vec = Tensor::borrowed(values.data(), 4, {4});
  Tensor dst = Tensor::borrowed(values.data(), 4, {2, 2});
  EXPECT_DEATH(matmul_into(vec, mat, dst), "matmul lhs must have rank 2 or more");
  EXPECT_DEATH(matmul_into(mat, vec, dst), "matmul rhs must have rank 2 or more");
  EXPECT_DEATH(matmul_into(mat, mat, dst_vec), "matmul dst must have rank 2 or more");
}

// ---- reinterpretations ----

TEST(Reinterpret, UnsqueezeTwice) {
  auto values = iota_values(96);
  Tensor t = Tensor::borrowed(values.data(), 96, {3, 32});
  // Adds an axis of size 1 at the front without moving data. The two calls raise the rank from 2
  // to 4, and each new axis has stride 96, the element count.
  t.unsqueeze();
  t.unsqueeze();
  EXPECT_EQ(t.rank(), 4u);
  EXPECT_EQ(t.dims(), (Dims{1, 1, 3, 32}));
  EXPECT_EQ(t.strides(), (Strides{96, 96, 32, 1}));
  EXPECT_EQ(t.data(), values.data());
}

TEST(ReinterpretDeathTest, UnsqueezeNeedsRoomAndContiguity) {
  auto values = iota_values(24);
  Tensor full = Tensor::borrowed(values.data(), 24, {1, 2, 3, 4});
  EXPECT_DEATH(full.unsqueeze(), "unsqueeze of a tensor of rank 4");
  // A [2, 3] view with strides [1, 2] has rank to spare but is not contiguous, so it reaches the
  // second check.
  Tensor strided = Tensor::borrowed_strided(values.data(), 24, 2, {1, 1, 2, 3}, {6, 6, 1, 2});
  EXPECT_DEATH(strided.unsqueeze(), "unsqueeze of a non-contiguous tensor");
}

TEST(Reinterpret, ReshapeResolvesTheWildcard) {
  auto values = iota_values(24);
  struct Case {
    std::vector<std::int64_t> sizes;
    std::vector<std::size_t> shape;
  };
  const Case cases[] = {
      {{2, -1, 3}, {2, 4, 3}},
      {{-1}, {24}},
      {{4, 6}, {4, 6}},
      {{1, 2, 3, -1}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    // A new tensor for each case, because reshape changes the tensor in place.
    Tensor t = Tensor::borrowed(values.data(), 24, {24});
    // The -1 entry takes what the other sizes leave: for {2, -1, 3} that is 24 / (2 * 3) = 4.
    t.reshape(c.sizes);
    EXPECT_EQ(shape_vec(t), c.shape);
    EXPECT_TRUE(t.is_contiguous());
    EXPECT_EQ(t.strides(), contiguous_strides(t.dims()));
  }
}

TEST(ReinterpretDeathTest, ReshapeRejectsBadSizes) {
  auto values = iota_values(24);
  Tensor t = Tensor::borrowed(values.data(), 24, {2, 3, 4});
  // Only one -1 is allowed, since two unknown sizes have no single solution. Other negative sizes
  // are rejected as well.
  EXPECT_DEATH(t.reshape({-1, -1}), "Cannot have multiple wildcards in reshape");
  EXPECT_DEATH(t.reshape({2, -3}), "Invalid reshape input");
}

TEST(Reinterpret, FlattenSqueezeUnflatten) {
  auto values = iota_values(120);
  Tensor t = Tensor::borrowed(values.data(), 120, {2, 3, 4, 5});
  // Joins axes 2 and 3 into one of 4 * 5 = 20. The rank falls to 3, so the remaining axes move to
  // the right in dims() and a leading 1 with stride 120 appears.
  t.flatten(2);
  EXPECT_EQ(shape_vec(t), (std::vector<std::size_t>{2, 3, 20}));
  EXPECT_EQ(t.dims(), (Dims{1, 2, 3, 20}));
  EXPECT_EQ(t.strides(), (Strides{120, 60, 20, 1}));

  // Deep-filter coefficients: [B, 1, D, 2K] -> [B, D, 2K] -> [B, D, K, 2].
  Tensor coefs = Tensor::borrowed(values.data(), 120, {2, 1, 6, 10});
  coefs.squeeze(1);
  EXPECT_EQ(shape_vec(coefs), (std::vector<std::size_t>{2, 6, 10}));
  EXPECT_EQ(coefs.strides(), (Strides{120, 60, 10, 1}));
  // The second argument is the size of the new inner axis: axis 2 of size 10 becomes 5 by 2, with
  // strides 2 and 1.
  coefs.unflatten(2, 2);
  EXPECT_EQ(shape_vec(coefs), (std::vector<std::size_t>{2, 6, 5, 2}));
  EXPECT_EQ(coefs.strides(), (Strides{60, 10, 2, 1}));
  EXPECT_EQ(coefs.data(), values.data());
}

TEST(ReinterpretDeathTest, SqueezeAndUnflattenChecks) {
  auto values = iota_values(24);
  Tensor t = Tensor::borrowed(values.data(), 24, {2, 3, 4});
  EXPECT_DEATH(t.squeeze(1), "squeeze of axis 1 of size 3");
  // Axis 3 does not exist at rank 3, while the rank-4 case below fails because there is no room
  // for a fifth axis.
  EXPECT_DEATH(t.unflatten(3, 2), "unflatten of axis 3 of a tensor of rank 3");
  Tensor full = Tensor::borrowed(values.data(), 24, {1, 2, 3, 4});
  EXPECT_DEATH(full.unflatten(3, 2), "unflatten of a tensor of rank 4");
}

// ---- permutation ----

TEST(Permute, ViewReordersShapeAndStridesOnly) {
  auto values = iota_values(120);
  const auto before = values;
  Tensor t = Tensor::borrowed(values.data(), 120, {2, 3, 4, 5});
  // Entry i names the source axis that becomes axis i. The contiguous strides {60, 20, 5, 1}
  // picked in the order 0, 2, 3, 1 give {60, 5, 1, 20}.
  t.permute_view({0, 2, 3, 1});
  EXPECT_EQ(shape_vec(t), (std::vector<std::size_t>{2, 4, 5, 3}));
  EXPECT_EQ(t.strides(), (Strides{60, 5, 1, 20}));
  EXPECT_EQ(t.data(), values.data());
  EXPECT_EQ(values, before);
}

TEST(Permute, ViewOfLowerRankIgnoresTrailingAxes) {
  auto values = iota_values(6);
  Tensor t = Tensor::borrowed(values.data(), 6, {2, 3});
  // At rank 2 only the first two entries count, so the 3 and 2 behind them are accepted although
  // no such axes exist.
  t.permute_view({1, 0, 3, 2});
  EXPECT_EQ(shape_vec(t), (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(t.strides(), (Strides{6, 6, 1, 3}));
}

TEST(Permute, CopyIsContiguousAndPermuted) {
  auto arenas = make_arenas();
  auto values = iota_values(120);
  const Tensor t = Tensor::borrowed(values.data(), 120, {2, 3, 4, 5});
  // Unlike permute_view, this writes the elements to new stack-arena storage in their new order,
  // so the strides are contiguous for the new shape.
  const Tensor p = t.permute({0, 2, 3, 1}, *arenas);
  EXPECT_EQ(p.storage_kind(), StorageKind::StackSlot);
  EXPECT_EQ(shape_vec(p), (std::vector<std::size_t>{2, 4, 5, 3}));
  EXPECT_EQ(p.strides(), (Strides{60, 15, 3, 1}));
  for (std::size_t a = 0; a < 2; ++a) {
    for (std::size_t b = 0; b < 4; ++b) {
      for (std::size_t c = 0; c < 5; ++c) {
        for (std::size_t d = 0; d < 3; ++d) {
          // p[a, b, c, d] = t[a, d, b, c]
          ASSERT_EQ(p.data()[a * 60 + b * 15 + c * 3 + d], values[a * 60 + d * 20 + b * 5 + c]);
        }
      }
    }
  }
}

TEST(Permute, RankOneCopyFollowsTheStride) {
  auto values = iota_values(10);
  // Five elements at stride 2, which are 0, 2, 4, 6 and 8 of the buffer. The copy has to follow
  // the stride even though the permutation changes nothing.
  const Tensor src = Tensor::borrowed_strided(values.data(), 10, 1, {1, 1, 1, 5}, {5, 5, 5, 2});
  std::vector<float> out(5, kNaN);
  Tensor dst = Tensor::borrowed(out.data(), 5, {5});
  permute_copy(src, dst, {0, 1, 2, 3});
  EXPECT_EQ(out, (std::vector<float>{0, 2, 4, 6, 8}));
}

TEST(PermuteDeathTest, RankAndAxisChecks) {
  auto arenas = make_arenas();
  auto values = iota_values(24);
  // An empty shape gives a tensor of rank 0, which is below the range that permute_copy accepts.
  Tensor scalar = arenas->stack.allocate(std::span<const std::size_t>{});
  Tensor dst = Tensor::borrowed(values.data(), 24, {24});
  EXPECT_DEATH(permute_copy(scalar, dst, {0, 1, 2, 3}),
               "internal error: entered unreachable code: ndim must be between 1 and 4");
  Tensor t = Tensor::borrowed(values.data(), 24, {2, 3, 4});
  EXPECT_DEATH(t.permute({0, 1, 2, 3}, *arenas), "permuted copy of a tensor of rank 3");
  EXPECT_DEATH(t.permute_view({0, 1, 4, 2}), "permute axis 2 is 4");
  // Axis 3 would be valid at rank 4, so this shows that the limit follows the tensor's own rank.
  EXPECT_DEATH(t.permute_view({0, 3, 1, 2}), "permute axis 1 is 3 for a tensor of rank 3");
}

// ---- element-wise ----

TEST(Elementwise, ReluFlatAndStrided) {
  // Covers the special inputs: NaN and -0.0 must both become +0.0, while infinity passes through.
  std::vector<float> values{-1.0f, 2.0f, kNaN, -0.0f, std::numeric_limits<float>::infinity(), -3.0f};
  Tensor t = Tensor::borrowed(values.data(), 6, {2, 3});
  relu_in_place(t);
  EXPECT_EQ(values, (std::vector<float>{0, 2, 0, 0, std::numeric_limits<float>::infinity(), 0}));
  // Needed because -0.0 == 0.0, so the comparison above cannot tell the two apart.
  EXPECT_FALSE(std::signbit(values[3]));

  // A view of column 0 of a [3, 2] buffer: only the viewed elements change.
  std::vector<float> grid{-1, -2, 3, -4, kNaN, -6};
  // Takes all rows and columns [0, 1), which selects cells 0, 2 and 4. The borrowed tensor is a
  // temporary, but the view stays usable because grid owns the data.
  Tensor column = Tensor::borrowed(grid.data(), 6, {3, 2}).slice_view({{0, SLICE_END}, {0, 1}});
  ASSERT_FALSE(column.is_contiguous());
  relu_in_place(column);
  EXPECT_EQ(grid[0], 0.0f);
  EXPECT_EQ(grid[2], 3.0f);
  EXPECT_EQ(grid[4], 0.0f);
  EXPECT_EQ(grid[1], -2.0f);
  EXPECT_EQ(grid[3], -4.0f);
  EXPECT_EQ(grid[5], -6.0f);
}

TEST(Elementwise, AddAssignStopsAtTheShorterTensor) {
  auto a_values = iota_values(10);
  std::vector<float> b_values(6, 100.0f);
  Tensor a = Tensor::borrowed(a_values.data(), 10, {10});
  const Tensor b = Tensor::borrowed(b_values.data(), 6, {6});
  // Only the first six elements have a partner; the last four keep their values and no error is
  // raised.
  a.add_assign(b);
  EXPECT_EQ(a_values, (std::vector<float>{100, 101, 102, 103, 104, 105, 6, 7, 8, 9}));
}

TEST(Elementwise, AddAssignPairsByRowMajorPosition) {
  // b is a transposed view: its row-major order is 0, 2, 4, 1, 3, 5.
  std::vector<float> a_values(6, 0.0f);
  auto b_values = iota_values(6);
  Tensor a = Tensor::borrowed(a_values.data(), 6, {2, 3});
  const Tensor b = Tensor::borrowed_strided(b_values.data(), 6, 2, {1, 1, 2, 3}, {6, 6, 1, 2});
  a.add_assign(b);
  EXPECT_EQ(a_values, (std::vector<float>{0, 2, 4, 1, 3, 5}));
}

TEST(Elementwise, CopyFromContiguousAndStrided) {
  auto src_values = iota_values(6, 1.0f);
  std::vector<float> out(6, kNaN);
  Tensor dst = Tensor::borrowed(out.data(), 6, {6});
  // The shapes differ, [2, 3] into [6], but a contiguous copy needs only equal lengths.
  dst.copy_from(Tensor::borrowed(src_values.data(), 6, {2, 3}));
  EXPECT_EQ(out, src_values);

  // Strided destination: every second element of an 8-element buffer.
  std::vector<float> wide(8, -1.0f);
  Tensor every_second = Tensor::borrowed_strided(wide.data(), 8, 1, {1, 1, 1, 4}, {4, 4, 4, 2});
  // The source has six elements and the destination four. On this strided path the copy ends with
  // the shorter tensor, whereas two contiguous tensors of unequal length abort.
  every_second.copy_from(Tensor::borrowed(src_values.data(), 6, {6}));
  EXPECT_EQ(wide, (std::vector<float>{1, -1, 2, -1, 3, -1, 4, -1}));
}

TEST(ElementwiseDeathTest, ContiguousCopyNeedsEqualLengths) {
  std::vector<float> a(6);
  std::vector<float> b(8);
  Tensor dst = Tensor::borrowed(a.data(), 6, {6});
  const Tensor src = Tensor::borrowed(b.data(), 8, {8});
  EXPECT_DEATH(dst.copy_from(src), "copy of 8 elements into a tensor of 6");
}

TEST(Elementwise, BroadcastMul) {
  auto arenas = make_arenas();
  std::vector<float> a_values{1, 2, 3, 4, 5, 6};
  std::vector<float> b_values{10, 100, 1000, 10000};
  const Tensor a = Tensor::borrowed(a_values.data(), 6, {1, 2, 3, 1});
  const Tensor b = Tensor::borrowed(b_values.data(), 4, {1, 1, 1, 4});
  // Axes of size 1 stretch on either side: a repeats along axis 3 and b along axes 1 and 2. Output
  // index 9 is a_values[2] * b_values[1] = 3 * 100 = 300.
  const Tensor out = a.broadcast_mul(b, *arenas);
  EXPECT_EQ(out.storage_kind(), StorageKind::HeapBlock);
  EXPECT_EQ(shape_vec(out), (std::vector<std::size_t>{1, 2, 3, 4}));
  ASSERT_EQ(out.len(), 24u);
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(out.data()[i * 4 + j], a_values[i] * b_values[j]);
  }
}

TEST(ElementwiseDeathTest, BroadcastMismatch) {
  auto arenas = make_arenas();
  std::vector<float> a_values(24);
  std::vector<float> b_values(6);
  const Tensor a = Tensor::borrowed(a_values.data(), 24, {1, 2, 3, 4});
  // Axis 2 matches at 3, so the failure comes from axis 3, where size 2 is neither 1 nor 4.
  const Tensor b = Tensor::borrowed(b_values.data(), 6, {1, 1, 3, 2});
  EXPECT_DEATH(a.broadcast_mul(b, *arenas), "Cannot broadcast dimension 3: original=2 target=4");
}

// ---- concatenation ----

TEST(Concat, LastAxisJoinsRows) {
  auto arenas = make_arenas();
  auto a_values = iota_values(12);
  auto b_values = iota_values(6, 100.0f);
  const Tensor a = Tensor::borrowed(a_values.data(), 12, {1, 3, 4});
  const Tensor b = Tensor::borrowed(b_values.data(), 6, {1, 3, 2});
  // For each row, four values of a are followed by two of b. The result is placed in the heap
  // arena, while concat_on_axis uses the stack arena.
  const Tensor out = concat_last_axis(*arenas, {&a, &b});
  EXPECT_EQ(out.storage_kind(), StorageKind::HeapBlock);
  EXPECT_EQ(shape_vec(out), (std::vector<std::size_t>{1, 3, 6}));
  EXPECT_EQ(values_of(out), (std::vector<float>{0, 1, 2, 3, 100, 101,  //
                                                4, 5, 6, 7, 102, 103,  //
                                                8, 9, 10, 11, 104, 105}));
}

TEST(Concat, InnerAxisInTheStackArena) {
  auto arenas = make_arenas();
  auto a_values = iota_values(8);
  auto b_values = iota_values(4, 100.0f);
  const Tensor a = Tensor::borrowed(a_values.data(), 8, {2, 2, 2});
  const Tensor b = Tensor::borrowed(b_values.data(), 4, {2, 1, 2});
  // For each index of axis 0, a block of 2 * 2 = 4 values from a is followed by 1 * 2 = 2 values
  // from b.
  const Tensor out = concat_on_axis(*arenas, {&a, &b}, 1);
  EXPECT_EQ(out.storage_kind(), StorageKind::StackSlot);
  EXPECT_EQ(shape_vec(out), (std::vector<std::size_t>{2, 3, 2}));
  EXPECT_EQ(values_of(out), (std::vector<float>{0, 1, 2, 3, 100, 101, 4, 5, 6, 7, 102, 103}));
}

TEST(Concat, ShapeSumsTheAxis) {
  std::vector<float> values(64);
  const Tensor a = Tensor::borrowed(values.data(), 8, {1, 2, 4});
  const Tensor b = Tensor::borrowed(values.data(), 12, {1, 3, 4});
  const Tensor c = Tensor::borrowed(values.data(), 4, {1, 1, 4});
  const Tensor* inputs[] = {&a, &b, &c};
  // The axis counts within the rank-3 shape, so axis 1 is slot 2 of the four dims, where the sizes
  // add up to 2 + 3 + 1 = 6.
  EXPECT_EQ(concat_shape(inputs, 1), (Dims{1, 1, 6, 4}));
}

TEST(Concat, OuterZeroWritesNothing) {
  std::vector<float> out(6, -7.0f);
  auto values = iota_values(6);
  // The storage has six elements although the shape has none, so the copy must take its amount
  // from the shape and not from the length.
  Tensor dst = Tensor::borrowed(out.data(), 6, {0, 3});
  const Tensor a = Tensor::borrowed(values.data(), 6, {0, 2});
  const Tensor b = Tensor::borrowed(values.data(), 6, {0, 1});
  const Tensor* inputs[] = {&a, &b};
  concat_copy(dst, inputs, 1);
  EXPECT_EQ(out, std::vector<float>(6, -7.0f));
}

TEST(ConcatDeathTest, RangesAndCounts) {
  auto arenas = make_arenas();
  std::vector<float> values(8);
  const Tensor a = Tensor::borrowed(values.data(), 8, {2, 4});
  const Tensor short_b = Tensor::borrowed(values.data(), 3, {2, 2});  // storage shorter than its shape
  // Row 1 of short_b needs elements [2, 4), but only three exist. Brackets are escaped because the
  // pattern is a regular expression.
  EXPECT_DEATH(concat_last_axis(*arenas, {&a, &short_b}), "concatenation read \\[2, 4\\) beyond length 3");
  EXPECT_DEATH(concat_on_axis(*arenas, {&a}, 2), "concatenation on axis 2 of a tensor of rank 2");
  const Tensor* nine[] = {&a, &a, &a, &a, &a, &a, &a, &a, &a};
  EXPECT_DEATH(concat_shape(nine, 0), "concatenation of 9 tensors");
}

// ---- transpose ----

// src [a, b] contiguous holding 0..a*b-1; checks dst is its exact transpose.
void expect_transposed(std::size_t a, std::size_t b) {
  SCOPED_TRACE(std::to_string(a) + "x" + std::to_string(b));
  auto values = iota_values(a * b);
  // One NaN cell past the destination, checked at the end, reveals a write beyond a * b elements.
  std::vector<float> out(a * b + 1, kNaN);
  const Tensor src = Tensor::borrowed(values.data(), a * b, {a, b});
  Tensor dst = Tensor::borrowed(out.data(), a * b, {b, a});
  transpose_copy(src, dst);
  for (std::size_t r = 0; r < a; ++r) {
    // Element (r, c) goes to c * a + r. A failed ASSERT returns from this helper only, so the
    // caller still tries its other sizes.
    for (std::size_t c = 0; c < b; ++c) ASSERT_EQ(out[c * a + r], values[r * b + c]);
  }
  EXPECT_TRUE(std::isnan(out[a * b]));
}

TEST(Transpose, RankTwoTiledAndUntiled) {
  expect_transposed(100, 3);  // tiled: one side above 64
  expect_transposed(3, 100);
  expect_transposed(64, 64);  // untiled
  expect_transposed(70, 97);  // partial tiles on both axes
  expect_transposed(1, 1);
}

TEST(Transpose, HigherRankAndStridedSources) {
  auto arenas = make_arenas();
  auto values = iota_values(24);
  // Contiguous rank 3 goes through the strided walk.
  const Tensor t3 = Tensor::borrowed(values.data(), 24, {2, 3, 4});
  // At rank 3 the first two axes swap and the last stays in place. Source element (1, 0, 2), at
  // index 14, lands at 0 * 8 + 1 * 4 + 2 = 6. The arena passed in decides where the result is
  // stored.
  const Tensor out3 = t3.transpose(arenas->heap);
  EXPECT_EQ(out3.storage_kind(), StorageKind::HeapBlock);
  EXPECT_EQ(shape_vec(out3), (std::vector<std::size_t>{3, 2, 4}));
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(out3.data()[j * 8 + i * 4 + k], values[i * 12 + j * 4 + k]);
    }
  }
  // A non-contiguous rank-2 view (every second column of [3, 8]).
  const Tensor strided = Tensor::borrowed_strided(values.data(), 24, 2, {1, 1, 3, 4}, {24, 24, 8, 2});
  ASSERT_FALSE(strided.is_contiguous());
  // Source element (1, 2) is read from index 8 + 2 * 2 = 12 and written to 2 * 3 + 1 = 7, so the
  // result is contiguous although the source is not.
  const Tensor out2 = strided.transpose(arenas->stack);
  EXPECT_EQ(out2.storage_kind(), StorageKind::StackSlot);
  EXPECT_EQ(shape_vec(out2), (std::vector<std::size_t>{4, 3}));
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(out2.data()[c * 3 + r], values[r * 8 + 2 * c]);
  }
}

TEST(TransposeDeathTest, RangeChecks) {
  auto values = iota_values(12);
  std::vector<float> out(12);
  const Tensor src = Tensor::borrowed(values.data(), 12, {3, 4});
  Tensor short_dst = Tensor::borrowed(out.data(), 11, {4, 3});
  // The last element (2, 3) goes to 3 * 3 + 2 = 11, the first index past a destination of length
  // 11.
  EXPECT_DEATH(transpose_copy(src, short_dst), "transpose write at 11 beyond length 11");
  auto arenas = make_arenas();
  const Tensor vec = Tensor::borrowed(values.data(), 12, {12});
  EXPECT_DEATH(vec.transpose(arenas->stack), "transpose of a tensor of rank 1");
}

// ---- padding ----

TEST(Pad, EveryPathMatchesTheIndexRule) {
  struct Case {
    std::size_t planes, height, width;
    std::size_t left, right, top, bottom;
  };
  const Case cases[] = {
      {2, 3, 4, 1, 1, 2, 0},  // [1, 2, 3, 4] -> [1, 2, 5, 6]: causal time and symmetric frequency padding
      {3, 2, 5, 1, 1, 0, 0},  // width only, one on each side
      {3, 2, 5, 2, 0, 0, 0},  // width only, one side
      {3, 2, 5, 0, 3, 0, 0},
      {3, 2, 5, 0, 0, 0, 0},  // plain copy
      {3, 2, 5, 0, 0, 1, 2},  // height only, both sides
      {3, 2, 5, 2, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.left) + "," + std::to_string(c.right) + "," + std::to_string(c.top) + "," +
                 std::to_string(c.bottom));
    // Values start at 1, so no input element can be mistaken for a padding zero.
    auto values = iota_values(c.planes * c.height * c.width, 1.0f);
    const Tensor t = Tensor::borrowed(values.data(), values.size(), {1, c.planes, c.height, c.width});
    auto arenas = make_arenas();
    // Poison the arena so that a skipped zero shows.
    std::fill_n(reinterpret_cast<float*>(arenas->stack.base()), arenas->stack.capacity() / 4, kNaN);
    const Tensor out = pad2d(t, c.left, c.right, c.top, c.bottom, *arenas);
    EXPECT_EQ(out.storage_kind(), StorageKind::StackSlot);
    const std::size_t oh = c.height + c.top + c.bottom;
    const std::size_t ow = c.width + c.left + c.right;
    ASSERT_EQ(shape_vec(out), (std::vector<std::size_t>{1, c.planes, oh, ow}));
    for (std::size_t p = 0; p < c.planes; ++p) {
      for (std::size_t h = 0; h < oh; ++h) {
        for (std::size_t w = 0; w < ow; ++w) {
          const bool inside = h >= c.top && h < c.top + c.height && w >= c.left && w < c.left + c.width;
          // In the first case, output (1, 2, 1) lies at index (1 * 5 + 2) * 6 + 1 = 43 and maps to
          // input (1, 0, 0), which is values[12] = 13. The subtractions matter only inside the
          // window; outside it they could wrap as unsigned values.
          const float expected = inside ? values[(p * c.height + h - c.top) * c.width + w - c.left] : 0.0f;
          ASSERT_EQ(out.data()[(p * oh + h) * ow + w], expected) << p << "," << h << "," << w;
        }
      }
    }
  }
}

TEST(PadDeathTest, InputShorterThanItsShape) {
  auto arenas = make_arenas();
  auto values = iota_values(8);
  // The shape needs eight elements but the length is 7, so reading the second row, [4, 8), must be
  // refused.
  const Tensor t = Tensor::borrowed(values.data(), 7, {2, 4});
  EXPECT_DEATH(pad2d(t, 1, 1, 0, 0, *arenas), "pad read \\[4, 8\\) beyond length 7");
}

TEST(Ops, NoAllocationOutsideTheArenas) {
  auto arenas = make_arenas();
  auto values = iota_values(120);
  std::vector<float> scratch(120);
  const Tensor a = Tensor::borrowed(values.data(), 120, {1, 2, 6, 10});
  const Tensor b = Tensor::borrowed(values.data(), 20, {1, 2, 1, 10});
  const Tensor c = Tensor::borrowed(values.data(), 60, {1, 2, 6, 5});
  // Everything that allocates by itself, the arenas and the vectors, is set up before the counted
  // lambda. The tensors are local to the lambda, so they are destroyed before the usage checks.
  const std::size_t count = allocations_in([&] {
    Tensor padded = pad2d(a, 1, 1, 2, 0, *arenas);
    Tensor permuted = a.permute({0, 2, 3, 1}, *arenas);
    Tensor joined = concat_on_axis(*arenas, {&a, &b}, 2);
    Tensor heap_joined = concat_last_axis(*arenas, {&a, &c});
    Tensor product = a.broadcast_mul(b, *arenas);
    Tensor transposed = a.transpose(arenas->stack);
    Tensor copy = Tensor::borrowed(scratch.data(), 120, {1, 2, 6, 10});
    copy.copy_from(a);
    copy.add_assign(a);
    relu_in_place(copy);
    // Becomes [2, 60], then [1, 2, 60] and finally [1, 120], all on the same borrowed storage.
    copy.reshape({2, -1});
    copy.unsqueeze();
    copy.flatten(1);
  });
  EXPECT_EQ(count, 0u);
  // Both arenas must be empty again, which shows that the tensors gave back their storage when
  // they were destroyed.
  EXPECT_EQ(arenas->stack.used(), 0u);
  EXPECT_EQ(arenas->heap.used(), 0u);
}

}  // namespace
