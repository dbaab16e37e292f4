// libFuzzer harness over parse_model_file. The input is parsed from an
// exactly sized 64-byte-aligned copy (so the sanitizer sees any read past its
// end) and from a misaligned copy, which must be refused. Since mutations
// rarely keep the checksums right, the input's body (everything after its
// header_len) is also parsed under a fresh, correct header, which lets the
// fuzzer reach the definition and record decoders. A file that parses has
// every element of every tensor read through its view.

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nrvmodel/deserialization/model_file.hpp"
#include "nrvmodel/tests/tensor_walk.hpp"
#include "tools/model_writer/model_writer.hpp"
#include "zubrik/arena/allocation.hpp"
#include "zubrik/tensor/iter.hpp"

namespace {

using nrvmodel::deserialization::ModelFileError;
using nrvmodel::deserialization::parse_model_file;

float read_all(const nrvmodel::deserialization::ModelFile& file) {
  float sum = 0.0f;
  if (!file.definition.model.network) return sum;
  for (const auto* t : nrvmodel::deserialization::testing::tensors_in_file_order(*file.definition.model.network)) {
    zubrik::tensor::for_each_read_index(*t, [&](std::size_t i) { sum += t->data()[i]; });
  }
  return sum;
}

// A copy of the bytes at `offset` past a 64-byte boundary, in a block of
// exactly offset + size bytes.
std::uint8_t* copy_at(const std::uint8_t* data, std::size_t size, std::size_t offset, void** block) {
  if (posix_memalign(block, 64, offset + size + (offset + size == 0)) != 0) std::abort();
  auto* copy = static_cast<std::uint8_t*>(*block) + offset;
  if (size > 0) std::memcpy(copy, data, size);
  return copy;
}

void parse_aligned(const std::uint8_t* data, std::size_t size) {
  void* block = nullptr;
  const std::uint8_t* copy = copy_at(data, size, 0, &block);
  {
    const auto parsed = parse_model_file(copy, size);
    if (parsed.ok()) {
      volatile float sink = read_all(*parsed);
      (void)sink;
    }
  }
  if (zubrik::arena::TensorDecodeContext::current().has_value()) std::abort();
  std::free(block);
}

void parse_misaligned(const std::uint8_t* data, std::size_t size) {
  void* block = nullptr;
  const std::uint8_t* copy = copy_at(data, size, 1, &block);
  const auto parsed = parse_model_file(copy, size);
  if (parsed.ok() || parsed.error().as<ModelFileError::Misaligned>() == nullptr) std::abort();
  std::free(block);
}

void parse_resealed(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const std::size_t header_len = data[0] | std::size_t{data[1]} << 8;
  if (2 + header_len > size) return;
  const std::uint8_t* body = data + 2 + header_len;
  const std::size_t body_len = size - 2 - header_len;
  tools::model_writer::HeaderFields header;
  header.name = "fuzz";
  header.body_len = body_len;
  header.body_crc32 = static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), body, body_len));
  std::vector<std::uint8_t> sealed = tools::model_writer::encode_header(header);
  sealed.insert(sealed.end(), body, body + body_len);
  parse_aligned(sealed.data(), sealed.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  parse_aligned(data, size);
  parse_misaligned(data, size);
  parse_resealed(data, size);
  return 0;
}
