/*
 * Feeds broken and unusual containers to the parser and checks the exact error, then confirms that
 * valid ones are read back unchanged. Containers come from two sources: raw_container assembles
 * one field by field, so a single part can be made wrong, and the writer produces a tiny model
 * that is then altered. The failure table also fixes the order of checks: alignment, decoding of
 * the header fields, magic, version, header checksum, total length, payload checksum and finally
 * the definition. Several cases carry two faults to show which one is reported.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "velxmodel/deserialization/crc32.h"
#include "velxmodel/deserialization/model_container.h"
#include "velxmodel/deserialization/record_fields.h"
#include "velxmodel/deserialization/tensor_decode.h"

namespace velxmodel {
namespace {

using model_writer::AlignedBuffer;
using velxmodel_test::copy_aligned;

// Marker 252 and four little-endian bytes, even for values that would fit a shorter form: 7
// becomes 252, 7, 0, 0, 0. The fixed width keeps header sizes predictable.
std::vector<uint8_t> long_u32(uint32_t v) {
  return {252, uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// A container built field by field: `fields` are the header bytes after the magic up to and
// including `payload_crc`; `header_crc` is computed over the magic and `fields` and written in
// the 5-byte form (or given), then `extra` unread header bytes, then the payload.
std::vector<uint8_t> raw_container(const std::vector<uint8_t>& magic,
                                   const std::vector<uint8_t>& fields,
                                   const std::vector<uint8_t>& payload,
                                   const std::vector<uint8_t>& extra = {},
                                   std::optional<std::vector<uint8_t>> header_crc = {}) {
  // header_len is not part of the checksummed range, which starts at the magic.
  std::vector<uint8_t> checked = magic;
  append(checked, fields);
  if (!header_crc) header_crc = long_u32(crc32(checked.data(), checked.size()));
  // Counts what follows the two length bytes, up to the payload. Nothing here checks that `fields`
  // agree with `payload`, which lets a test make them disagree.
  const uint64_t header_len = checked.size() + header_crc->size() + extra.size();
  std::vector<uint8_t> out = {uint8_t(header_len), uint8_t(header_len >> 8)};
  append(out, checked);
  append(out, *header_crc);
  append(out, extra);
  append(out, payload);
  return out;
}

const std::vector<uint8_t> kMagic(kContainerMagic.begin(), kContainerMagic.end());

// Header fields for `payload`: version, a two-letter name, payload_len and payload_crc.
std::vector<uint8_t> fields_for(const std::vector<uint8_t>& payload,
                                std::vector<uint8_t> version = {1}) {
  // The version is passed as encoded bytes, so a test can supply a longer integer form as well as
  // another number.
  std::vector<uint8_t> f = version;
  append(f, {2, 'h', 'i'});
  append(f, long_u32(uint32_t(payload.size())));
  append(f, long_u32(crc32(payload.data(), payload.size())));
  return f;
}

// The identity definition of the tiny model (no tensors).
std::vector<uint8_t> identity_definition() {
  auto spec = velxmodel_test::tiny_spec();
  // Without a network the definition holds no tensors, so a payload needs no weights after it.
  spec.network = NetworkKind::Identity;
  return model_writer::encode_definition(model_writer::make_network(spec)).definition;
}

// The payload of a container: definition_len, the definition, zero padding to a multiple of 64
// of the container (whose payload starts at `payload_start`), and `tensor_data`.
std::vector<uint8_t> payload_for(uint64_t payload_start, const std::vector<uint8_t>& definition,
                                 const std::vector<uint8_t>& tensor_data = {}) {
  // Fills just the low two bytes of the four-byte length, so the definition must stay below 65,536
  // bytes.
  std::vector<uint8_t> p = {uint8_t(definition.size()), uint8_t(definition.size() >> 8), 0, 0};
  append(p, definition);
  while ((payload_start + p.size()) % 64 != 0) p.push_back(0);
  append(p, tensor_data);
  return p;
}

// 2 (header_len) + 5 (magic) + 1 (version) + 3 (name) + 5 + 5 + 5: where the payload of a
// `raw_container` with `fields_for` and no extra bytes starts.
constexpr uint64_t kRawPayloadStart = 26;

// One broken container and the error it must give. `make` is a function, so the container is built
// while its case runs and failures inside it are reported under that case's name.
struct FailureCase {
  std::string name;
  std::function<AlignedBuffer()> make;
  ModelLoadError expected;
  uint64_t offset = 0;  // bytes the container starts after an aligned address
};

AlignedBuffer tiny_container() {
  auto network = model_writer::make_network(velxmodel_test::tiny_spec());
  return model_writer::write_container("tiny", network);
}

// The tiny container with one change, optionally resealed so the change gets past both
// checksums.
AlignedBuffer changed(std::function<void(AlignedBuffer&)> change, bool reseal) {
  // Without resealing, the change should be stopped by a checksum or an earlier check; with it,
  // the parser gets as far as the definition.
  AlignedBuffer b = tiny_container();
  change(b);
  if (reseal) {
    EXPECT_TRUE(model_writer::reseal_container(b.span()));
  }
  return b;
}

// Offset of the first payload byte of a written container.
uint64_t payload_start(const AlignedBuffer& b) { return 2 + (b.data()[0] | b.data()[1] << 8); }

std::vector<FailureCase> failure_cases() {
  using E = ModelLoadError;
  using D = DecodeError;
  // Captured by value in the lambdas below, since they run after this function has returned.
  const auto id = identity_definition();
  const auto good_payload = payload_for(kRawPayloadStart, id);
  return {
      {"unaligned empty buffer", [] { return AlignedBuffer(0); }, E::unaligned(64), 32},
      {"unaligned valid container", [] { return tiny_container(); }, E::unaligned(64), 32},
      {"empty", [] { return AlignedBuffer(0); }, E::from(D::unexpected_end(2))},
      {"one byte", [] { return AlignedBuffer(1); }, E::from(D::unexpected_end(1))},
      {"header_len beyond the buffer",
       [] {
         // unexpected_end carries the number of missing bytes: 20 are announced, 6 follow the
         // length, 14 are missing.
         return copy_aligned({20, 0, 0x3e, 0x9b, 0x52, 0xd7, 0x14, 1});
       },
       E::from(D::unexpected_end(14))},
      {"header_len 4",
       [] {
         // The magic takes 5 bytes and the header has 4.
         return copy_aligned({4, 0, 1, 2, 3, 4});
       },
       E::from(D::unexpected_end(1))},
      {"header_len 5 leaves no version",
       [] {
         return copy_aligned({5, 0, 1, 2, 3, 4, 5});
       },
       E::from(D::unexpected_end(1))},
      {"version marker 253 beats a bad magic",
       [=] {
         // Marker 253 introduces an eight-byte integer, too wide for the four-byte version. The
         // magic is wrong too, but it is judged after the fields have been decoded.
         return copy_aligned(raw_container({0, 0, 0, 0, 0},
                                           fields_for(good_payload, {253, 1, 0, 0, 0, 0, 0, 0, 0}),
                                           good_payload));
       },
       E::from(D::invalid_integer_marker(4, 253))},
      {"name count beyond the header",
       [] {
         // The name claims 10 bytes and 2 remain inside the header, so 8 are missing.
         return copy_aligned({9, 0, 0x3e, 0x9b, 0x52, 0xd7, 0x14, 1, 10, 'a', 'b'});
       },
       E::from(D::unexpected_end(8))},
      {"name not UTF-8",
       [=] {
         // 0xC3 opens a two-byte sequence that 0x28 cannot continue; the error gives the one valid
         // byte before it.
         std::vector<uint8_t> f = {1, 4, 'a', 0xC3, 0x28, 'b'};
         append(f, long_u32(0));
         append(f, long_u32(0));
         return copy_aligned(raw_container(kMagic, f, {}));
       },
       E::from(D::invalid_utf8(1))},
      {"payload_crc cut",
       [] {
         // payload_crc is announced as four bytes and one is there, so 3 are missing.
         return copy_aligned({10, 0, 0x3e, 0x9b, 0x52, 0xd7, 0x14, 1, 0, 4, 252, 1});
       },
       E::from(D::unexpected_end(3))},
      {"bad magic beats version 2",
       [=] {
         return copy_aligned(raw_container({0x3e, 0x9b, 0x52, 0xd7, 0x15},
                                           fields_for(good_payload, {2}), good_payload));
       },
       E::bad_magic()},
      {"version 2 beats a wrong header_crc",
       [=] {
         return copy_aligned(
             raw_container(kMagic, fields_for(good_payload, {2}), good_payload, {}, long_u32(7)));
       },
       E::unsupported_version(1, 2)},
      {"changed name byte",
       [] { return changed([](AlignedBuffer& b) { b.data()[9] ^= 1; }, false); },
       E::header_checksum_mismatch()},
      {"header_crc in a longer form than its shortest",
       [=] {
         // The checked range then ends 2 bytes into the field: a value below 65536 computed
         // over the bytes before the field no longer matches.
         std::vector<uint8_t> checked = kMagic;
         append(checked, fields_for(good_payload));
         // Cut to 16 bits, the value would need at most three bytes in its shortest form, but it
         // is written in five.
         const uint32_t crc = crc32(checked.data(), checked.size()) & 0xFFFF;
         return copy_aligned(
             raw_container(kMagic, fields_for(good_payload), good_payload, {},
                           std::vector<uint8_t>{252, uint8_t(crc), uint8_t(crc >> 8), 0, 0}));
       },
       E::header_checksum_mismatch()},
      {"one byte more than the header says",
       [] {
         AlignedBuffer small = tiny_container();
         AlignedBuffer b(small.size() + 1);
         std::copy(small.data(), small.data() + small.size(), b.data());
         return b;
       },
       E::length_mismatch(0, 0)},  // lengths filled in by the test
      {"payload_len beyond 64 bits",
       [] {
         // 253 introduces the eight-byte payload_len 0xFFFFFFFFFFFFFFF0, which is 2^64 - 16. The
         // header ends at byte 28, so the expected total wraps around to 12, and that still
         // differs from the 28 bytes present.
         std::vector<uint8_t> f = {1, 0, 253, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
         append(f, long_u32(0));
         return copy_aligned(raw_container(kMagic, f, {}));
       },
       E::length_mismatch(28 + 0xFFFFFFFFFFFFFFF0ull, 28)},
      {"changed weight byte",
       [] { return changed([](AlignedBuffer& b) { b.data()[b.size() - 1] ^= 1; }, false); },
       E::payload_checksum_mismatch()},
      {"changed padding byte",
       [] {
         return changed(
             [](AlignedBuffer& b) {
               const uint64_t p = payload_start(b);
               const uint32_t x = b.data()[p] | b.data()[p + 1] << 8;
               // Makes sure there is padding; otherwise the write below would hit the first
               // weight. A fatal assertion leaves just this lambda, which is why the test checks
               // for fatal failures after make().
               ASSERT_NE((p + 4 + x) % 64, 0u);
               b.data()[p + 4 + x] = 0x55;
             },
             false);
       },
       E::payload_checksum_mismatch()},
      {"changed definition_len",
       [] { return changed([](AlignedBuffer& b) { b.data()[payload_start(b)] += 1; }, false); },
       E::payload_checksum_mismatch()},
      {"payload shorter than definition_len",
       [] {
         // Both checksums match, so the parser goes on to definition_len, which needs 4 bytes and
         // finds 2.
         return copy_aligned(raw_container(kMagic, fields_for({1, 0}), {1, 0}));
       },
       E::from(D::unexpected_end(2))},
      {"definition_len beyond the payload",
       [] {
         // A definition of 9 bytes is announced and 1 is present, so 8 are missing.
         return copy_aligned(raw_container(kMagic, fields_for({9, 0, 0, 0, 1}), {9, 0, 0, 0, 1}));
       },
       E::from(D::unexpected_end(8))},
      {"padding cut short",
       [=] {
         auto p = good_payload;
         EXPECT_GT(p.size(), 4 + id.size());  // the identity definition leaves padding
         // The checksums are computed after this cut, so the missing padding byte is what gets
         // reported.
         p.pop_back();
         return copy_aligned(raw_container(kMagic, fields_for(p), p));
       },
       E::from(D::unexpected_end(1))},
      {"definition error passes through unchanged",
       [=] {
         auto d = id;
         // Tags 0 to 2 are valid here, so 3 is the first value out of range.
         d[6] = 3;  // network tag
         const auto p = payload_for(kRawPayloadStart, d);
         return copy_aligned(raw_container(kMagic, fields_for(p), p));
       },
       E::from(D::unexpected_variant("ModelNetwork", 0, 2, 3))},
      {"resealed container with a changed network tag",
       [] {
         // The same tag byte as in the case above, reached in a written container by skipping the
         // four bytes of definition_len.
         return changed([](AlignedBuffer& b) { b.data()[payload_start(b) + 4 + 6] = 3; }, true);
       },
       E::from(D::unexpected_variant("ModelNetwork", 0, 2, 3))},
      {"trailing definition bytes",
       [=] {
         auto d = id;
         // The added byte is included in definition_len, so it counts as part of the definition
         // and not as padding.
         d.push_back(0);
         const auto p = payload_for(kRawPayloadStart, d);
         return copy_aligned(raw_container(kMagic, fields_for(p), p));
       },
       E::from(D::other("Trailing bytes in model definition section"))},
  };
}

TEST(ModelContainerParse, FailsAtTheFirstCheckInOrder) {
  for (const FailureCase& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    AlignedBuffer b = c.make();
    if (::testing::Test::HasFatalFailure()) return;
    // Shift the container off the 64-byte grid when asked to, within a larger buffer.
    AlignedBuffer shifted(b.size() + c.offset);
    std::copy(b.data(), b.data() + b.size(), shifted.data() + c.offset);
    auto r = ModelContainer::parse(shifted.data() + c.offset, b.size());
    ASSERT_FALSE(r.ok());
    ModelLoadError expected = c.expected;
    // An actual length of 0 marks the case whose sizes depend on the tiny container; it has
    // exactly one byte too many.
    if (expected.kind == ModelLoadError::Kind::LengthMismatch && expected.actual_len == 0) {
      expected = ModelLoadError::length_mismatch(b.size() - 1, b.size());
    }
    EXPECT_EQ(r.error(), expected) << r.error().to_string();
    // A failed parse must clear the decode context too, or it would still be set for whatever
    // decodes next.
    EXPECT_FALSE(TensorDecodeContext::is_set());
  }
}

TEST(ModelContainerParse, ChangedHeaderLenCutsIntoTheFieldsOrMisstatesTheLength) {
  AlignedBuffer shorter = tiny_container();
  // The header fields are decoded before the checksum is compared, so the cut shows as missing
  // bytes and not as a checksum error.
  shorter.data()[0] -= 14;  // ends inside payload_len
  auto r = ModelContainer::parse(shorter.data(), shorter.size());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ModelLoadError::Kind::Decode);
  EXPECT_EQ(r.error().decode.kind, DecodeError::Kind::UnexpectedEnd);

  AlignedBuffer longer = tiny_container();
  // The fields and their checksum stay where they were, but the payload now seems to start one
  // byte later, so the announced end lies one byte past the buffer.
  longer.data()[0] += 1;  // one unread header byte; no checksum covers header_len
  r = ModelContainer::parse(longer.data(), longer.size());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ModelLoadError::length_mismatch(longer.size() + 1, longer.size()));
}

TEST(ModelContainerParse, AcceptsUnreadHeaderBytesEmptyNameAndNonZeroPadding) {
  const auto id = identity_definition();
  // Three extra header bytes move the payload by three.
  std::vector<uint8_t> extra = {7, 8, 9};
  auto p = payload_for(kRawPayloadStart - 2 + 3, id);  // empty name: two bytes fewer
  ASSERT_GT(p.size(), 4 + id.size());
  // Has to happen before the payload checksum is computed below, or the checksum would reject the
  // change.
  p[4 + id.size()] = 0xAB;  // padding content is not read
  std::vector<uint8_t> f = {1, 0};
  append(f, long_u32(uint32_t(p.size())));
  append(f, long_u32(crc32(p.data(), p.size())));
  auto b = copy_aligned(raw_container(kMagic, f, p, extra));
  auto r = ModelContainer::parse(b.data(), b.size());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().name, "");
  EXPECT_EQ(r.value().definition.network, NetworkKind::Identity);
  // The parsed container points at the caller's bytes and makes no copy, so the buffer must
  // outlive it.
  EXPECT_EQ(r.value().data, b.data());
  EXPECT_EQ(r.value().data_len, b.size());
}

TEST(ModelContainerParse, DefinitionEndingAtTheContainerEndLeavesAnEmptyRegion) {
  const auto id = identity_definition();
  const auto p = payload_for(kRawPayloadStart, id);
  auto b = copy_aligned(raw_container(kMagic, fields_for(p), p));
  // The padding ends exactly at the end of the buffer, so the tensor region starts there with
  // length 0.
  ASSERT_EQ(b.size() % 64, 0u);
  auto r = ModelContainer::parse(b.data(), b.size());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// Parsing a written container and writing its definition again gives the same bytes, and every
// weight is a view of the container holding the value written.
TEST(ModelContainerParse, RoundTripsThroughTheWriter) {
  auto network = model_writer::make_network(velxmodel_test::tiny_spec());
  const auto weights = velxmodel_test::test_weights(model_writer::weight_count(network));
  model_writer::bind_weights(network, weights);
  const auto container = model_writer::write_container("tiny-test-model", network);
  auto parsed = ModelContainer::parse(container.data(), container.size());
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  EXPECT_EQ(parsed.value().name, "tiny-test-model");
  EXPECT_EQ(parsed.value().definition.default_enhancement_level, 0.75f);

  // The weights are read through the parsed views into `container`, which therefore has to stay
  // alive here.
  const auto again = model_writer::write_container("tiny-test-model", parsed.value().definition);
  ASSERT_EQ(again.size(), container.size());
  EXPECT_TRUE(std::equal(again.data(), again.data() + again.size(), container.data()));

  std::vector<float> read;
  for_each_tensor(parsed.value().definition, [&](Tensor& t) {
    // Both ends are checked, so a tensor that starts inside the container but runs past its end
    // fails too.
    EXPECT_GE(reinterpret_cast<const uint8_t*>(t.data), container.data());
    EXPECT_LE(reinterpret_cast<const uint8_t*>(t.data + t.len),
              container.data() + container.size());
    read.insert(read.end(), t.data, t.data + t.len);
  });
  // Tensors are joined in visiting order without the padding between them, so a swapped or shifted
  // tensor shows up as a difference.
  EXPECT_EQ(read, weights);
}

}  // namespace
}  // namespace velxmodel
