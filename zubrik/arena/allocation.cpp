/*
 * Keeps one data region per thread: enter stores it, current reads it and exit clears it for the
 * next enter.
 */
#include "zubrik/arena/allocation.hpp"

#include "zubrik/assert.hpp"

namespace zubrik::arena {
namespace {

struct ContextCell {
  // Kept apart from the region so that a null or empty one still counts as entered.
  bool present = false;
  DataRegion region{nullptr, 0};
};

thread_local ContextCell context_cell;

}  // namespace

void TensorDecodeContext::enter(DataRegion region) {
  NRV_ASSERT(!context_cell.present, "tensor decode context already in use");
  context_cell = {true, region};
}

void TensorDecodeContext::exit() noexcept { context_cell = {}; }

std::optional<DataRegion> TensorDecodeContext::current() {
  if (!context_cell.present) return std::nullopt;
  return context_cell.region;
}

}  // namespace zubrik::arena
