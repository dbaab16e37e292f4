#pragma once

// A copy of some bytes at a 64-byte-aligned address (plus an optional offset,
// for exercising the misaligned path). Model files must be parsed from such
// memory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/model_writer/model_writer.hpp"
#include "zubrik/assert.hpp"

namespace tools::model_writer {

class AlignedBuffer {
 public:
  explicit AlignedBuffer(std::span<const std::uint8_t> bytes, std::size_t offset = 0)
      : size_(bytes.size()) {
    const std::size_t total = ((offset + bytes.size()) / 64 + 1) * 64;
    block_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(64, total)));
    if (!block_) std::abort();
    std::memset(block_.get(), 0, total);
    data_ = block_.get() + offset;
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() { return {data_, size_}; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> block_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A file's bytes at a 64-byte-aligned address; nothing when it cannot be read.
inline std::optional<AlignedBuffer> read_aligned(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return AlignedBuffer(bytes);
}

// A written model file at a 64-byte-aligned address. The description must be writable.
inline AlignedBuffer write_aligned(const ModelDescription& model,
                                   const WeightSource& weights = WeightSource::placeholder(),
                                   const ContainerOptions& options = {}) {
  auto written = write_model(model, weights, options);
  NRV_ASSERT(written.ok(), "test model cannot be written: %s", written.ok() ? "" : written.error().c_str());
  return AlignedBuffer(written->bytes);
}

}  // namespace tools::model_writer
