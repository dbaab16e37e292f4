#pragma once

// The embedded model files and their once-per-process loaders.

#include <cstdint>
#include <span>

#include "nrv-sdk/model.hpp"
#include "plugins-norvane/settings.hpp"

namespace plugins_norvane::models {

// The bytes of an embedded model file, 64-byte aligned, valid for the life of the process.
std::span<const uint8_t> embedded_file(EnhancerModel model);

// The loaded model, parsed on first use; concurrent first callers wait for the
// one load. A failed load of an embedded file ends the process.
const nrv_sdk::LoadedModel& get_model(EnhancerModel model);

// How many times the loader of a model has run in this process (at most once).
uint32_t loader_runs(EnhancerModel model);

}  // namespace plugins_norvane::models
