/*
 * Turns the model files linked into the program into loaded models, one table cell per model.
 * get_model() picks the cell, lets the first caller run load() under the cell's once_flag and
 * hands out a reference to the stored result, so later callers share one parsed model.
 */
#include "plugins-norvane/models.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

// Placed in read-only data by the embedded-models assembly, each on a 64-byte boundary.
extern "C" {
// The arrays are declared without a length, so sizeof cannot be used on them; each length comes
// from its size symbol.
extern const uint8_t nrv_embedded_wendrel_l[];
extern const uint64_t nrv_embedded_wendrel_l_size;
extern const uint8_t nrv_embedded_tobrin_s[];
extern const uint64_t nrv_embedded_tobrin_s_size;
extern const uint8_t nrv_embedded_tobrin_l[];
extern const uint64_t nrv_embedded_tobrin_l_size;
}

namespace plugins_norvane::models {

namespace {

// The once_flag makes a cell impossible to copy or move, so references to its model stay valid.
struct ModelCell {
  std::once_flag once;
  std::optional<nrv_sdk::LoadedModel> model;
  std::atomic<uint32_t> loader_runs{0};
};

// The only process-wide state: filled at most once per cell, never emptied.
std::array<ModelCell, MODEL_COUNT> MODEL_TABLE;

const char* name_of(EnhancerModel model) {
  switch (model) {
    case EnhancerModel::WendrelL: return "WendrelL";
    case EnhancerModel::TobrinS: return "TobrinS";
    case EnhancerModel::TobrinL: return "TobrinL";
  }
  return "?";
}

size_t index_of(EnhancerModel model) {
  const auto index = static_cast<size_t>(model);
  // With three cells, indices 0 to 2 pass and 3 stops here, before the table is read out of
  // bounds.
  NRV_ASSERT(index < MODEL_COUNT, "EnhancerModel index %zu out of range", index);
  return index;
}

void load(EnhancerModel model, ModelCell& cell) {
  // Counted before parsing; relaxed order is enough because no other data is published through the
  // counter.
  cell.loader_runs.fetch_add(1, std::memory_order_relaxed);
  const std::span<const uint8_t> file = embedded_file(model);
  auto loaded = nrv_sdk::LoadedModel::from_memory(file.data(), file.size());
  NRV_ASSERT(loaded.ok(), "failed to load the embedded model %s: %s", name_of(model),
             loaded.ok() ? "" : loaded.error().debug().c_str());
  cell.model.emplace(loaded.value());
}

}  // namespace

std::span<const uint8_t> embedded_file(EnhancerModel model) {
  switch (model) {
    case EnhancerModel::WendrelL: return {nrv_embedded_wendrel_l, nrv_embedded_wendrel_l_size};
    case EnhancerModel::TobrinS: return {nrv_embedded_tobrin_s, nrv_embedded_tobrin_s_size};
    case EnhancerModel::TobrinL: return {nrv_embedded_tobrin_l, nrv_embedded_tobrin_l_size};
  }
  NRV_ASSERT(false, "EnhancerModel index %d out of range", static_cast<int>(model));
}

const nrv_sdk::LoadedModel& get_model(EnhancerModel model) {
  ModelCell& cell = MODEL_TABLE[index_of(model)];
  // call_once returns only after the load has finished, and makes its writes visible to the
  // callers that waited, so the optional can be read below without a check or lock.
  std::call_once(cell.once, [&] { load(model, cell); });
  return *cell.model;
}

uint32_t loader_runs(EnhancerModel model) {
  // Does not trigger a load: the count is 0 until the first get_model() for this model.
  return MODEL_TABLE[index_of(model)].loader_runs.load(std::memory_order_relaxed);
}

}  // namespace plugins_norvane::models
