/*
 * Builds model files byte by byte or through the writer and checks what the parser returns for
 * them, from empty buffers to complete networks. The failure table fixes the order of the checks
 * as well as the errors, since several inputs are wrong in more than one way and name the error
 * that must win. Inputs are placed in aligned buffers because a misaligned start is refused before
 * the contents are looked at. small_file() supplies one shared good file, and the cases change
 * copies of it.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "nrvmodel/deserialization/model_file.hpp"
#include "nrvmodel/deserialization/records.hpp"
#include "nrvmodel/tests/support.hpp"
#include "zubrik/arena/allocation.hpp"

namespace nrvmodel::deserialization {
namespace {

namespace mw = tools::model_writer;
using testing::no_network;
using testing::small_network;
using testing::write;
using Bytes = std::vector<std::uint8_t>;
using E = DecodeError;
using F = ModelFileError;

// Called with a null pointer, crc32_z returns its starting value. It takes a size_t length, so a
// large body is not cut to 32 bits.
std::uint32_t crc(const Bytes& bytes) {
  return static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), bytes.data(), bytes.size()));
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Five bytes long, which is why a header made of the magic alone is written as {5, 0} in the cases
// below.
Bytes magic() { return Bytes(MODEL_FILE_MAGIC.begin(), MODEL_FILE_MAGIC.end()); }

// A header for a body, written by hand.
Bytes header_for(const Bytes& body, std::function<void(mw::HeaderFields&)> edit = {}) {
  mw::HeaderFields h;
  h.name = "hand-made";
  h.body_len = body.size();
  h.body_crc32 = crc(body);
  // edit runs last, so it can overwrite the true length and checksum. An empty std::function has
  // to be skipped, as calling it would throw.
  if (edit) edit(h);
  return mw::encode_header(h);
}

// Used for def_len, the four bytes that open a body: 7 becomes {7, 0, 0, 0}.
Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// The minimal definition: six scalars and no network.
Bytes minimal_definition(std::uint8_t network = 0) { return {0, 0, 0, 1, 1, 0, network}; }

const mw::WrittenModel& small_file() {
  // Built on first use and kept until the program ends, so references into it stay valid in the
  // cases that run later.
  static const mw::WrittenModel written = write(small_network());
  return written;
}

Bytes with(const Bytes& bytes, std::size_t offset, std::uint8_t value) {
  Bytes out = bytes;
  // at() throws on an offset outside the bytes, so a wrong offset in a case shows up as such.
  out.at(offset) = value;
  return out;
}

struct Case {
  const char* label;
  // The bytes are made when the case runs, not while the table is built.
  std::function<Bytes()> make;
  ModelFileError expected;
};

std::vector<Case> failure_cases() {
  // Refers to the static file, not to a local, which is why the lambdas may capture it by
  // reference and still run after this function has returned.
  const Bytes& good = small_file().bytes;
  const mw::ContainerLayout layout = small_file().layout;
  // def_len starts here and the definition four bytes later, so body_start + 9 below is inside the
  // definition.
  const std::size_t body_start = 2 + layout.header_len;
  // Offsets in the good file: 2 is the first magic byte, 7 the version, 8 the name length and 9
  // the first letter of the name. UnexpectedEnd counts the missing bytes: {10, 0, 0, 0} promises a
  // header of 10 and holds 2, so 8 are missing. In the cut body_crc32, marker 252 calls for four
  // bytes and one is there, which leaves 3.
  std::vector<Case> cases = {
      {"empty buffer", [] { return Bytes{}; }, E::UnexpectedEnd{2}},
      {"one byte", [] { return Bytes{5}; }, E::UnexpectedEnd{1}},
      {"header_len beyond the bytes, before the magic is judged", [] { return Bytes{10, 0, 0, 0}; },
       E::UnexpectedEnd{8}},
      {"header of the magic alone", [] { return cat({{5, 0}, magic()}); }, E::UnexpectedEnd{1}},
      {"version with a u64 marker", [] { return cat({{6, 0}, magic(), {253}}); },
       E::InvalidIntegerType{IntegerWidth::U32, IntegerWidth::U64}},
      {"version with a u128 marker", [] { return cat({{6, 0}, magic(), {254}}); },
       E::InvalidIntegerType{IntegerWidth::U32, IntegerWidth::U128}},
      {"name count of 2^64 - 1",
       [] { return cat({{15, 0}, magic(), {1, 253, 255, 255, 255, 255, 255, 255, 255, 255}}); },
       E::UnexpectedEnd{std::numeric_limits<std::size_t>::max()}},
      {"name count one beyond the header", [] { return cat({{9, 0}, magic(), {1, 3, 'a', 'b'}}); },
       E::UnexpectedEnd{1}},
      {"header cut inside body_crc32", [] { return cat({{10, 0}, magic(), {1, 0, 4, 252, 0}}); },
       E::UnexpectedEnd{3}},
      {"bad magic with a bad header checksum too", [=, &good] { return with(good, 2, 0xa2); }, F::BadMagic{}},
      {"version 2 with a bad header checksum", [=, &good] { return with(good, 7, 2); }, F::UnsupportedVersion{1, 2}},
      {"version 2 with a good header checksum",
       [] {
         mw::ContainerOptions o;
         // With the header checksum in order the error is the same as in the case above, so the
         // version is judged before the checksum.
         o.version = 2;
         return write(no_network(), o).bytes;
       },
       F::UnsupportedVersion{1, 2}},
      {"changed name byte", [=, &good] { return with(good, 9, 'S'); }, F::HeaderChecksumMismatch{}},
      {"header_crc32 in a 5-byte form for a value below 65536",
       [] {
         mw::ContainerOptions o;
         o.header_crc32_form = mw::VarintForm::U32;
         // A value below 65536 fits a shorter form. The header check has to refuse the longer
         // spelling although it decodes as a u32.
         o.header_crc32_below = 65536;
         return write(no_network(), o).bytes;
       },
       F::HeaderChecksumMismatch{}},
      {"one byte more", [=, &good] { return cat({good, {0}}); }, F::LengthMismatch{good.size(), good.size() + 1}},
      {"one byte less", [=, &good] { return Bytes(good.begin(), good.end() - 1); },
       F::LengthMismatch{good.size(), good.size() - 1}},
      {"def_len beyond the body",
       [=, &good] {
         mw::ContainerOptions o;
         // Three more than the bytes that follow def_len in the body, which is exactly the count
         // the error must report.
         const std::uint32_t too_long = static_cast<std::uint32_t>(good.size() - body_start - 4 + 3);
         // def_len is replaced one byte at a time, lowest first. The offsets come from the good
         // file and fit because the same model is written again.
         for (std::size_t i = 0; i < 4; ++i) {
           o.overrides.push_back({body_start + i, le32(too_long)[i], true});
         }
         return write(small_network(), o).bytes;
       },
       E::UnexpectedEnd{3}},
      {"flipped bit in the definition", [=, &good] { return with(good, body_start + 9, good[body_start + 9] ^ 0x10); },
       F::BodyChecksumMismatch{}},
      {"flipped bit in the padding",
       [=, &good] { return with(good, layout.data_offset - 1, good[layout.data_offset - 1] ^ 1); },
       F::BodyChecksumMismatch{}},
      {"flipped bit in the data region",
       [=, &good] { return with(good, good.size() - 1, good[good.size() - 1] ^ 0x80); }, F::BodyChecksumMismatch{}},
      {"definition that fails to decode",
       [] {
         mw::ContainerOptions o;
         return mw::assemble_model_file("bad-index", minimal_definition(3), {}, o).bytes;
       },
       E::UnexpectedVariant{"ModelNetwork", 0, 2, 3}},
      {"definition with a byte left over",
       [] {
         mw::ContainerOptions o;
         // The definition decoder accepts a rest and reports what it consumed; the parser compares
         // that with def_len and refuses the extra byte.
         o.definition_suffix = {0};
         return write(no_network(), o).bytes;
       },
       E::Other{TRAILING_DEFINITION_BYTES}},
      {"tensor outside the data region",
       [] {
         mw::ModelDescription m = small_network();
         auto def = std::move(mw::encode_definition(m).value());
         const Bytes data = mw::make_data_region(m, def, mw::WeightSource::placeholder());
         // The file is assembled around the shortened region, so its lengths and checksums fit and
         // the last tensor is the first thing found wrong.
         return mw::assemble_model_file(m.name, def.bytes, std::span(data).first(data.size() - 4)).bytes;
       },
       E::Other{TENSOR_OFFSETS_OUTSIDE}},
  };
  for (std::uint8_t h = 0; h < 5; ++h) {
    // The buffer holds enough bytes for the magic, but reading stops at header_len: with 3, two of
    // the five are missing.
    cases.push_back({"header_len below 5", [h] { return cat({{h, 0}, magic(), Bytes(8, 0)}); },
                     E::UnexpectedEnd{std::size_t{5} - h}});
  }
  for (std::size_t b = 0; b < 4; ++b) {
    cases.push_back({"body shorter than def_len",
                     [b] {
                       const Bytes body(b, 0);
                       // The header is valid for this short body, so the parser gets as far as
                       // def_len and finds b of its 4 bytes.
                       return cat({header_for(body), body});
                     },
                     E::UnexpectedEnd{4 - b}});
  }
  // The number is the index of the byte where the first invalid sequence starts, not where it is
  // noticed: in "abc\xe2\x82" the sequence breaks off at the end, yet the position is 3. The list
  // covers a wrong continuation byte, a surrogate, a value above U+10FFFF, an overlong form, a cut
  // sequence and a byte that UTF-8 does not use.
  const std::pair<const char*, std::size_t> bad_names[] = {
      {"ab\xc3(", 2}, {"ok\xed\xa0\x80", 2}, {"\xf4\x90\x80\x80", 0}, {"\xc0\xaf", 0}, {"abc\xe2\x82", 3},
      {"\xff", 0}};
  for (const auto& [name, position] : bad_names) {
    cases.push_back({"name of invalid UTF-8",
                     [name = std::string(name)] {
                       mw::ModelDescription m = no_network();
                       m.name = name;
                       return write(m).bytes;
                     },
                     E::Utf8{position}});
  }
  return cases;
}

TEST(ParseModelFile, ReportsTheFirstFailedCheckInOrder) {
  // With no padding, data_offset - 1 would be the last byte of the definition and the padding case
  // would test something else.
  ASSERT_GT(small_file().layout.padding, 0u) << "the padding cases need a padding";
  for (const auto& c : failure_cases()) {
    const mw::AlignedBuffer buffer(c.make());
    const auto parsed = testing::parse(buffer);
    ASSERT_FALSE(parsed.ok()) << c.label;
    EXPECT_EQ(parsed.error(), c.expected) << c.label;
    // Holds for failures before the definition is reached as well as for those inside it.
    EXPECT_FALSE(zubrik::arena::TensorDecodeContext::current().has_value()) << c.label;
  }
}

TEST(ParseModelFile, BodyLenWhoseSumWouldWrapIsALengthMismatch) {
  const Bytes body = cat({le32(7), minimal_definition()});
  const Bytes file = cat({header_for(body,
                                     [](mw::HeaderFields& h) {
                                       // Added to the header's length, this value would wrap to a
                                       // small number that could pass for a real size. The
                                       // expected length is the largest size_t, so the sum has to
                                       // stop at the limit.
                                       h.body_len = std::numeric_limits<std::uint64_t>::max();
                                       h.body_len_form = mw::VarintForm::U64;
                                     }),
                          body});
  const mw::AlignedBuffer buffer(file);
  EXPECT_EQ(testing::parse(buffer).error(),
            ModelFileError(F::LengthMismatch{std::numeric_limits<std::size_t>::max(), file.size()}));
}

TEST(ParseModelFile, MissingPaddingAfterTheDefinitionIsAnUnexpectedEnd) {
  const Bytes body = cat({le32(7), minimal_definition()});
  const Bytes file = cat({header_for(body), body});
  // At a multiple of 64 nothing would be missing and the expected count below would be wrong. A
  // file of 40 bytes, for instance, lacks 24.
  ASSERT_NE(file.size() % 64, 0u);
  const mw::AlignedBuffer buffer(file);
  EXPECT_EQ(testing::parse(buffer).error(), ModelFileError(E::UnexpectedEnd{64 - file.size() % 64}));
}

TEST(ParseModelFile, MisalignedStartFailsWhateverTheBufferHolds) {
  const Bytes& good = small_file().bytes;
  // 4 and 32 are aligned for smaller units, which is not enough: the start must be a multiple of
  // 64.
  for (std::size_t offset : {1, 4, 32, 63}) {
    const mw::AlignedBuffer shifted(good, offset);
    EXPECT_EQ(testing::parse(shifted).error(), ModelFileError(F::Misaligned{64})) << offset;
    const mw::AlignedBuffer empty(Bytes{}, offset);
    // At an aligned address an empty buffer gives UnexpectedEnd{2}, so this shows that the address
    // is checked before the length.
    EXPECT_EQ(parse_model_file(empty.data(), 0).error(), ModelFileError(F::Misaligned{64})) << offset;
  }
}

TEST(ParseModelFile, LongFormHeaderChecksumBelow251FailsTheHeaderCheck) {
  mw::ContainerOptions o;
  o.header_crc32_form = mw::VarintForm::U16;
  // Below 251 a value fits in a single byte, which makes the u16 form longer than necessary.
  o.header_crc32_below = 251;
  const auto written = write(no_network(), o);
  const mw::AlignedBuffer buffer(written.bytes);
  EXPECT_EQ(testing::parse(buffer).error(), ModelFileError(F::HeaderChecksumMismatch{}));

  // The same checksum in its shortest form passes.
  o.header_crc32_form = mw::VarintForm::Shortest;
  const auto shortest = write(no_network(), o);
  const mw::AlignedBuffer shortest_buffer(shortest.bytes);
  const auto parsed = testing::parse(shortest_buffer);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // Confirms that the checksum really is in the one-byte range; otherwise the two halves of the
  // test would not be about the same limit.
  EXPECT_LT(parsed->header_crc32, 251u);
}

TEST(ParseModelFile, SmallNetworkYieldsItsHeaderValuesAndRegions) {
  const mw::WrittenModel& w = small_file();
  const mw::AlignedBuffer buffer(w.bytes);
  const auto parsed = testing::parse(buffer);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const ModelFile& f = *parsed;
  EXPECT_EQ(f.name, "small-test-network");
  EXPECT_EQ(f.version, 1u);
  EXPECT_EQ(f.magic, MODEL_FILE_MAGIC);
  EXPECT_EQ(f.header_len, w.layout.header_len);
  EXPECT_EQ(f.def_len, w.layout.def_len);
  EXPECT_EQ(f.body_len, w.bytes.size() - 2 - w.layout.header_len);
  // The checksum covers everything after the header: def_len, the definition, the padding and the
  // data region.
  EXPECT_EQ(f.body_crc32, crc(Bytes(w.bytes.begin() + 2 + static_cast<std::ptrdiff_t>(w.layout.header_len),
                                    w.bytes.end())));
  // The result refers to the caller's buffer and does not copy it, so the buffer has to outlive
  // the parsed file.
  EXPECT_EQ(f.bytes.data(), buffer.data());
  EXPECT_EQ(f.bytes.size(), buffer.size());
  EXPECT_EQ(f.data_region.data(), buffer.data() + w.layout.data_offset);
  EXPECT_EQ(f.data_region.size(), w.bytes.size() - w.layout.data_offset);
  EXPECT_EQ(f.definition.model.kind, ModelNetwork::Kind::Network2);
  ASSERT_NE(f.definition.model.network, nullptr);
  EXPECT_EQ(f.definition.default_enhancement_level, 0.25f);
  EXPECT_EQ(f.definition.speech_gate_blend, 0.5f);
}

TEST(ParseModelFile, IgnoredHeaderBytesAreSkippedAndCoveredByNeitherChecksum) {
  std::optional<std::uint32_t> header_crc;
  std::optional<std::uint32_t> body_crc;
  // The three fillings have equal length, so header_len and the padding stay the same and the
  // contents are the one difference. A change in either checksum would then mean that these bytes
  // had been included.
  for (const Bytes& extra : {Bytes{1, 2, 3}, Bytes{0xff, 0xfe, 0xfd}, Bytes{0, 0, 0}}) {
    mw::ContainerOptions o;
    o.extra_header_bytes = extra;
    const auto w = write(no_network(), o);
    const mw::AlignedBuffer buffer(w.bytes);
    const auto parsed = testing::parse(buffer);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->name, "pass-through");
    if (!header_crc) {
      header_crc = parsed->header_crc32;
      body_crc = parsed->body_crc32;
    } else {
      EXPECT_EQ(parsed->header_crc32, header_crc);
      EXPECT_EQ(parsed->body_crc32, body_crc);
    }
  }
}

TEST(ParseModelFile, EmptyNameNonZeroPaddingAndEmptyDataRegionAreAccepted) {
  mw::ModelDescription m = no_network();
  m.name = "";
  mw::ContainerOptions o;
  o.padding_byte = 0xab;
  const auto w = write(m, o);
  // Without padding the 0xab byte would not appear in the file and the test would pass for
  // nothing.
  ASSERT_GT(w.layout.padding, 0u);
  const mw::AlignedBuffer buffer(w.bytes);
  const auto parsed = testing::parse(buffer);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->name, "");
  EXPECT_TRUE(parsed->data_region.empty());
  // An empty region still points to the end of the file and is not null.
  EXPECT_EQ(parsed->data_region.data(), buffer.data() + buffer.size());
  EXPECT_EQ(parsed->definition.model.kind, ModelNetwork::Kind::NoNetwork);
}

TEST(ParseModelFile, DefinitionEndingOnA64ByteBoundaryHasNoPadding) {
  bool found = false;
  // A longer name pushes the end of the definition forward, so one of 64 lengths should land on
  // the boundary. The checksums in the header vary in width and can skip a position, which is why
  // found is checked after the loop.
  for (std::size_t len = 0; len < 64 && !found; ++len) {
    mw::ModelDescription m = no_network();
    m.name = std::string(len, 'n');
    const auto w = write(m);
    if (w.layout.padding != 0) continue;
    found = true;
    EXPECT_EQ(w.layout.data_offset, w.bytes.size());
    const mw::AlignedBuffer buffer(w.bytes);
    const auto parsed = testing::parse(buffer);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->data_region.size(), 0u);
  }
  EXPECT_TRUE(found);
}

TEST(ParseModelFile, ReadsWithoutWritingToTheBytes) {
  const Bytes& good = small_file().bytes;
  // Rounds up to whole pages of 4096 bytes: 5000 becomes 8192. A mapping starts on a page
  // boundary, which also meets the 64-byte alignment.
  const std::size_t len = (good.size() + 4095) / 4096 * 4096;
  void* pages = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  std::memcpy(pages, good.data(), good.size());
  // From here a write to the file's bytes ends the process, so reaching the end of the test is the
  // proof. The pages had to be writable for the copy above.
  ASSERT_EQ(mprotect(pages, len, PROT_READ), 0);
  {
    // The inner block destroys parsed before munmap takes away the memory its tensors point to.
    const auto parsed = parse_model_file(static_cast<const std::uint8_t*>(pages), good.size());
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    const auto tensors = testing::tensors_in_file_order(*parsed->definition.model.network);
    for (const auto* t : tensors) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(t->data());
      EXPECT_GE(p, parsed->data_region.data());
      // The end may equal the end of the region, as it does for the last tensor.
      EXPECT_LE(p + t->len() * 4, parsed->data_region.data() + parsed->data_region.size());
    }
  }
  munmap(pages, len);
}

TEST(ParseModelFile, ParsesAgainAfterAFailureInTheLastRecord) {
  const mw::WrittenModel& w = small_file();
  // Cut the data region by 4 bytes and reseal: erb_inverse then ends outside it.
  mw::ModelDescription m = small_network();
  auto def = std::move(mw::encode_definition(m).value());
  const Bytes data = mw::make_data_region(m, def, mw::WeightSource::random(7));
  const auto cut = mw::assemble_model_file(m.name, def.bytes, std::span(data).first(data.size() - 4));
  const mw::AlignedBuffer bad(cut.bytes);
  EXPECT_EQ(testing::parse(bad).error(), ModelFileError(E::Other{TENSOR_OFFSETS_OUTSIDE}));
  const mw::AlignedBuffer good(w.bytes);
  // Parsed after the failure in the same thread: a decode context left over from the bad file
  // would abort here.
  EXPECT_TRUE(testing::parse(good).ok());
}

}  // namespace
}  // namespace nrvmodel::deserialization
