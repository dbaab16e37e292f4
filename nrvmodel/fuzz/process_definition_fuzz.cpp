// libFuzzer harness over a model's definition, end to end. An input is a seed
// selector byte and a definition section. The seeds' data regions are written
// once at start-up; each input's definition is sealed (header, padding,
// checksums) in front of the selected region, so every input reaches the
// definition decoder and the fuzzer handles a few kilobytes, not whole files.
// A model that is created gets a processor, initialised at four rates with six
// calls at each: nothing may abort, a refusal must be a model code, and no
// call may take longer than a real-time host can give it (measured in a build
// without sanitizers, which slow a call several times).
//
//   NRV_DEFINITION_SEEDS=DIR  writes one input per seed into DIR and exits
//   NRV_FUZZ_CALL_MS          the bound on one call's thread CPU time (default 8)

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "processor/model_shared.hpp"
#include "processor/nrv.h"
#include "tools/model_writer/small_models.hpp"
#include "tools/model_writer/model_writer.hpp"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

namespace mw = tools::model_writer;

// Room for the header, def_len, the definition and padding before a data
// region; longer definitions are skipped.
constexpr std::size_t MAX_DEFINITION = 32 << 10;
constexpr std::size_t PREFIX_ROOM = 40 << 10;

// A seed's data region at PREFIX_ROOM in its own mapping: read-only, so a
// write into a model's bytes faults, and poisoned past its end and before
// each input's file, so a read outside the file is reported.
struct Seed {
  std::string name;
  std::vector<std::uint8_t> definition;
  std::uint8_t* block = nullptr;
  std::size_t data_len = 0;
  uLong data_crc = 0;
};

std::vector<Seed> seeds;
double call_bound_ms = 8.0;
struct Slowest {
  double ms = 0.0;
  std::string seed;
  std::uint32_t rate = 0;
} slowest;

Seed make_seed(const mw::ModelDescription& m, const mw::WeightSource& weights) {
  auto encoded = mw::encode_definition(m);
  if (!encoded.ok()) {
    std::fprintf(stderr, "seed %s cannot be encoded: %s\n", m.name.c_str(), encoded.error().c_str());
    std::abort();
  }
  const std::vector<std::uint8_t> region = mw::make_data_region(m, *encoded, weights);
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t mapped = (PREFIX_ROOM + region.size() + page - 1) / page * page;
  void* block = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) std::abort();
  Seed seed{m.name, std::move(encoded->bytes), static_cast<std::uint8_t*>(block), region.size(),
            crc32_z(crc32_z(0, nullptr, 0), region.data(), region.size())};
  std::uint8_t* data = seed.block + PREFIX_ROOM;
  std::copy(region.begin(), region.end(), data);
  const std::size_t data_pages = mapped - PREFIX_ROOM;
  if (mprotect(data, data_pages, PROT_READ) != 0) std::abort();
  ASAN_POISON_MEMORY_REGION(data + seed.data_len, data_pages - seed.data_len);
  ASAN_POISON_MEMORY_REGION(seed.block, PREFIX_ROOM);
  return seed;
}

void make_seeds() {
  using tools::model_writer::small_model;
  using tools::model_writer::tiny_model;
  mw::ModelDescription tiny_bias = tiny_model();
  tiny_bias.name = "tiny-bias";
  tiny_bias.network = mw::NetworkKind::Network1;
  tiny_bias.conv_bias = true;
  tiny_bias.speech_gate_blend = 0.5f;
  mw::ModelDescription no_network = mw::wendrel_l();
  no_network.name = "no-network";
  no_network.network = mw::NetworkKind::NoNetwork;
  no_network.default_enhancement_level = 0.0f;
  mw::ModelDescription no_network_short = no_network;
  no_network_short.name = "";
  no_network_short.default_enhancement_level.reset();
  no_network_short.trailing_fields = 0;

  seeds.push_back(make_seed(tiny_model(), mw::WeightSource::random(1)));
  seeds.push_back(make_seed(tiny_bias, mw::WeightSource::placeholder()));
  seeds.push_back(make_seed(small_model(), mw::WeightSource::random(3)));
  seeds.push_back(make_seed(no_network, mw::WeightSource::placeholder()));
  seeds.push_back(make_seed(no_network_short, mw::WeightSource::placeholder()));
  for (const auto& preset : {mw::wendrel_l(), mw::tobrin_l(), mw::tobrin_s()}) {
    seeds.push_back(make_seed(preset, mw::WeightSource::placeholder()));
  }
}

void write_seed_inputs(const std::string& dir) {
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream out(dir + "/seed-" + std::to_string(i), std::ios::binary);
    const auto selector = static_cast<char>(i);
    out.write(&selector, 1);
    out.write(reinterpret_cast<const char*>(seeds[i].definition.data()),
              static_cast<std::streamsize>(seeds[i].definition.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write the seed inputs into %s\n", dir.c_str());
      std::exit(1);
    }
  }
}

// The file for this definition over the seed's region, sealed in place; null
// when the definition does not fit the room before the region.
const std::uint8_t* seal(const Seed& seed, std::span<const std::uint8_t> definition, std::size_t& file_len) {
  if (definition.size() > MAX_DEFINITION) return nullptr;
  // The writer lays out and seals the prefix; only the checksum must also cover the region.
  mw::ModelFileBytes prefix = mw::assemble_model_file(seed.name, definition, {});
  const std::size_t header_len = prefix.layout.header_len;
  const std::size_t body_start = 2 + header_len;
  const std::size_t prefix_len = prefix.bytes.size();
  if (prefix_len > PREFIX_ROOM) return nullptr;
  const uLong prefix_crc = crc32_z(crc32_z(0, nullptr, 0), prefix.bytes.data() + body_start, prefix_len - body_start);
  mw::HeaderFields header;
  header.name = seed.name;
  header.body_len = prefix_len - body_start + seed.data_len;
  header.body_crc32 = static_cast<std::uint32_t>(crc32_combine(prefix_crc, seed.data_crc, seed.data_len));
  std::vector<std::uint8_t> sealed = mw::encode_header(header);
  if (sealed.size() > body_start) std::abort();
  header.extra_bytes.assign(body_start - sealed.size(), 0);
  sealed = mw::encode_header(header);
  std::copy(sealed.begin(), sealed.end(), prefix.bytes.begin());

  std::uint8_t* file = seed.block + PREFIX_ROOM - prefix_len;
  ASAN_UNPOISON_MEMORY_REGION(file, prefix_len);
  std::copy(prefix.bytes.begin(), prefix.bytes.end(), file);
  file_len = prefix_len + seed.data_len;
  return file;
}

double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

struct Call {
  double ms = 0.0;
  std::uint32_t rate = 0;
};

// The slowest of the calls at four rates.
Call process(NrvProcessor* processor, const Seed& seed) {
  Call worst;
  std::vector<float> samples;
  for (std::uint32_t rate : {8000u, 16000u, 44100u, 48000u}) {
    const std::size_t frames = rate / 100;
    if (nrv_processor_initialize(processor, rate, 2, frames, false) != NRV_SUCCESS) {
      std::fprintf(stderr, "an accepted model cannot be initialised at %u Hz (seed %s)\n", rate, seed.name.c_str());
      std::abort();
    }
    samples.assign(2 * frames, 0.0f);
    for (int call = 0; call < 6; ++call) {
      for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>((i * 7 + call) % 13) * 0.05f - 0.3f;
      const double start = thread_ms();
      const NrvErrorCode code = nrv_processor_process_interleaved(processor, samples.data(), 2, frames);
      const double ms = thread_ms() - start;
      if (code != NRV_SUCCESS) {
        std::fprintf(stderr, "processing an accepted model failed with %d at %u Hz (seed %s)\n", code, rate,
                     seed.name.c_str());
        std::abort();
      }
      if (ms > worst.ms) worst = {ms, rate};
    }
  }
  return worst;
}

// A call over the bound is run again on a fresh processor: a definition that
// is slow stays slow, while a machine shared with other work slows a call now
// and then.
void process_within_bound(const NrvModel* model, const Seed& seed) {
  Call fastest_worst;
  for (int attempt = 0; attempt < 3; ++attempt) {
    NrvProcessor* processor = nullptr;
    if (nrv_processor_create(&processor, model) != NRV_SUCCESS) std::abort();
    const Call worst = process(processor, seed);
    nrv_processor_destroy(processor);
    if (attempt == 0 && worst.ms > slowest.ms) slowest = {worst.ms, seed.name, worst.rate};
    if (attempt == 0 || worst.ms < fastest_worst.ms) fastest_worst = worst;
    if (fastest_worst.ms <= call_bound_ms) return;
  }
  std::fprintf(stderr, "a call of 10 ms at %u Hz took %.2f ms of CPU time at best of three, over the bound of %.2f ms "
               "(seed %s)\n", fastest_worst.rate, fastest_worst.ms, call_bound_ms, seed.name.c_str());
  std::abort();
}

void report_slowest() {
  std::fprintf(stderr, "slowest call: %.3f ms of CPU time at %u Hz (seed %s)\n", slowest.ms, slowest.rate,
               slowest.seed.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* bound = std::getenv("NRV_FUZZ_CALL_MS")) call_bound_ms = std::atof(bound);
  make_seeds();
  if (const char* dir = std::getenv("NRV_DEFINITION_SEEDS")) {
    write_seed_inputs(dir);
    std::exit(0);
  }
  std::atexit(report_slowest);
  return 0;
}

// Mostly the definition changes under its seed; now and then it meets another seed's region.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  if (size == 0 || max_size < 2) return LLVMFuzzerMutate(data, size, max_size);
  if (seed % 32 == 0) data[0] = static_cast<uint8_t>(seed >> 5);
  return 1 + LLVMFuzzerMutate(data + 1, size - 1, max_size - 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  const Seed& seed = seeds[data[0] % seeds.size()];
  std::size_t file_len = 0;
  const std::uint8_t* file = seal(seed, {data + 1, size - 1}, file_len);
  if (file == nullptr) return -1;
  NrvModel* model = nullptr;
  const NrvErrorCode created = nrv_model_create_from_buffer(&model, file, file_len);
  if (created == NRV_SUCCESS) {
    process_within_bound(model, seed);
    delete model;  // the C ABI keeps models for the life of the process
  } else if (created != NRV_MODEL_INVALID && created != NRV_MODEL_VERSION_UNSUPPORTED) {
    std::fprintf(stderr, "model creation failed with %d, not a model code (seed %s)\n", created, seed.name.c_str());
    std::abort();
  }
  ASAN_POISON_MEMORY_REGION(seed.block, PREFIX_ROOM);
  return 0;
}
