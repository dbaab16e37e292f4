/* The core C ABI: models, processors and voice-activity handles. */
#ifndef NRV_PROCESSOR_NRV_H
#define NRV_PROCESSOR_NRV_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t NrvErrorCode;

/* From a processing call, code 3 leaves the caller's samples untouched, while code 5 comes with
   the samples overwritten by silence. */
enum {
  NRV_SUCCESS = 0,
  NRV_NULL_POINTER = 1,
  NRV_PARAMETER_OUT_OF_RANGE = 2,
  NRV_PROCESSOR_NOT_INITIALIZED = 3,
  NRV_AUDIO_CONFIG_UNSUPPORTED = 4,
  NRV_AUDIO_CONFIG_MISMATCH = 5,
  NRV_INTERNAL_ERROR = 7,
  NRV_PARAMETER_FIXED = 8,
  NRV_MODEL_INVALID = 100,
  NRV_MODEL_VERSION_UNSUPPORTED = 101,
  NRV_MODEL_FILE_PATH_INVALID = 102,
  NRV_FILE_SYSTEM_ERROR = 103,
  NRV_MODEL_DATA_UNALIGNED = 104,
};

/* VadParameterId */
enum {
  NRV_VAD_SPEECH_HOLD_DURATION = 0,
  NRV_VAD_SENSITIVITY = 1,
  NRV_VAD_MINIMUM_SPEECH_DURATION = 2,
};

/* Planar calls with more channels return NRV_AUDIO_CONFIG_UNSUPPORTED before a channel pointer is
   read. The stream layout sets no such cap, so a wider stream has to use the interleaved call. */
#define NRV_MAX_PLANAR_CHANNELS 16

typedef struct NrvModel NrvModel;
typedef struct NrvProcessor NrvProcessor;
typedef struct NrvVad NrvVad;

/* The bytes at data must stay valid and unchanged while the model or any of its processors lives. */
NrvErrorCode nrv_model_create_from_buffer(NrvModel** out, const uint8_t* data, size_t len);

NrvErrorCode nrv_processor_create(NrvProcessor** out, const NrvModel* model);
/* With variable_frames false, each processing call must bring exactly num_frames; with true,
   num_frames is the upper bound, at the cost of one more hop of delay. A refused configuration
   leaves the processor uninitialised even if an earlier one had succeeded. */
NrvErrorCode nrv_processor_initialize(NrvProcessor* processor, uint32_t sample_rate, uint16_t num_channels,
                                      size_t num_frames, bool variable_frames);
NrvErrorCode nrv_processor_process_interleaved(NrvProcessor* processor, float* samples, uint16_t num_channels,
                                               size_t num_frames);
NrvErrorCode nrv_processor_process_planar(NrvProcessor* processor, float* const* channels, uint16_t num_channels,
                                          size_t num_frames);
void nrv_processor_destroy(NrvProcessor* processor);

NrvErrorCode nrv_vad_create(NrvVad** out, const NrvProcessor* processor);
void nrv_vad_destroy(NrvVad* vad);
NrvErrorCode nrv_vad_is_speech_detected(const NrvVad* vad, bool* out);
/* A changed value reaches the detector at the next processing call and clears its history there. */
NrvErrorCode nrv_vad_set_parameter(NrvVad* vad, uint32_t parameter, float value);

#ifdef __cplusplus
}
#endif

#endif
