// libFuzzer harness over a model's definition, end to end. The mutator
// changes only the definition section of a model file and reseals it (fresh
// header, padding and checksums), so every input passes the container's
// checks and reaches the definition decoder. A model that is created then
// gets a processor, which is initialised at four rates and runs six calls at
// each; nothing may abort, and a refusal must be one of the model codes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "nrvmodel/deserialization/reader.hpp"
#include "processor/model_shared.hpp"
#include "processor/nrv.h"
#include "tools/model_writer/model_writer.hpp"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

namespace mw = tools::model_writer;
using nrvmodel::deserialization::ByteReader;

struct Parts {
  std::string name;
  std::vector<std::uint8_t> definition;
  std::span<const std::uint8_t> data_region;
};

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The name, definition and data region of a well-formed file, or false.
bool split(const std::uint8_t* data, std::size_t size, Parts& parts) {
  if (size < 7) return false;
  const std::size_t header_len = std::size_t{data[0]} | std::size_t{data[1]} << 8;
  if (header_len < 5 || header_len > size - 2 || size - 2 - header_len < 4) return false;
  ByteReader reader(data + 7, header_len - 5);
  const auto version = nrvmodel::deserialization::read_varint_u32(reader);
  const auto name_len = version.ok() ? nrvmodel::deserialization::read_varint_u64(reader)
                                     : decltype(nrvmodel::deserialization::read_varint_u64(reader))(
                                           zubrik::fail(version.error()));
  if (!name_len.ok() || *name_len > reader.remaining()) return false;
  parts.name.assign(reinterpret_cast<const char*>(reader.position()), *name_len);
  const std::size_t body = 2 + header_len;
  const std::size_t def_len = load_le32(data + body);
  if (def_len > size - body - 4) return false;
  const std::size_t def_end = body + 4 + def_len;
  const std::size_t data_start = def_end + (64 - def_end % 64) % 64;
  if (data_start > size) return false;
  parts.definition.assign(data + body + 4, data + def_end);
  parts.data_region = {data + data_start, size - data_start};
  return true;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  Parts parts;
  if (!split(data, size, parts)) return LLVMFuzzerMutate(data, size, max_size);
  const std::size_t room = parts.definition.size() + 64;
  parts.definition.resize(room);
  const std::size_t def_len = LLVMFuzzerMutate(parts.definition.data(), room - 64 + (seed % 2), room);
  parts.definition.resize(def_len);
  const std::vector<std::uint8_t> region(parts.data_region.begin(), parts.data_region.end());
  const mw::ModelFileBytes file = mw::assemble_model_file(parts.name, parts.definition, region);
  if (file.bytes.size() > max_size) return size;
  std::memcpy(data, file.bytes.data(), file.bytes.size());
  return file.bytes.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  void* block = nullptr;
  if (posix_memalign(&block, 64, size + (size == 0)) != 0) std::abort();
  std::memcpy(block, data, size);
  NrvModel* model = nullptr;
  const NrvErrorCode created = nrv_model_create_from_buffer(&model, static_cast<const uint8_t*>(block), size);
  if (created != NRV_SUCCESS) {
    if (created != NRV_MODEL_INVALID && created != NRV_MODEL_VERSION_UNSUPPORTED) std::abort();
    std::free(block);
    return 0;
  }
  NrvProcessor* processor = nullptr;
  if (nrv_processor_create(&processor, model) != NRV_SUCCESS) std::abort();
  std::vector<float> samples;
  for (std::uint32_t rate : {8000u, 16000u, 44100u, 48000u}) {
    const std::size_t frames = rate / 100;
    if (nrv_processor_initialize(processor, rate, 2, frames, false) != NRV_SUCCESS) std::abort();
    samples.assign(2 * frames, 0.0f);
    for (int call = 0; call < 6; ++call) {
      for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>((i * 7 + call) % 13) * 0.05f - 0.3f;
      if (nrv_processor_process_interleaved(processor, samples.data(), 2, frames) != NRV_SUCCESS) std::abort();
    }
  }
  nrv_processor_destroy(processor);
  delete model;  // the C ABI keeps models for the life of the process
  std::free(block);
  return 0;
}
