#pragma once

// A scripted stand-in for the core C ABI: records every call and answers
// with the codes a test sets, so the wrapper's own checks can be watched.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "processor/nrv.h"

namespace fake_core {

struct Script {
  NrvErrorCode model_create = 0;
  NrvErrorCode processor_create = 0;
  NrvErrorCode initialize = 0;
  NrvErrorCode process = 0;
  NrvErrorCode vad_create = 0;
  NrvErrorCode vad_is_speech = 0;
  NrvErrorCode vad_set = 0;
  int vad_set_refused = -1;  // this parameter id is answered with 2
  bool null_out = false;  // create functions report success but leave the handle null
  bool speech = false;
};

struct Call {
  std::string name;
  uint32_t sample_rate = 0;
  uint16_t num_channels = 0;
  size_t num_frames = 0;
  bool variable_frames = false;
  uint32_t parameter = 0;
  float value = 0;
  std::vector<float*> channels;  // planar: the 16-entry pointer array
  float* samples = nullptr;
};

extern Script script;
extern std::vector<Call> calls;

void reset();
std::vector<std::string> call_names();

}  // namespace fake_core
