/*
 * Writes model containers and the definitions inside them. One pass of DefinitionWriter over the
 * shared field lists encodes the definition and gives each tensor a place in the weight region;
 * build then sets out header, definition, padding and region, lets a callback fill in the weights,
 * and computes the checksums last. The payload checksum must come before the header checksum,
 * which covers it. reseal_container repeats only that last step on existing bytes.
 */
#include "model_writer/container_writer.h"

#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "morvex/error/error.h"
#include "velxmodel/deserialization/crc32.h"
#include "velxmodel/deserialization/model_container.h"
#include "velxmodel/deserialization/reader.h"
#include "velxmodel/deserialization/record_fields.h"

namespace model_writer {

using velxmodel::DeepFilterNetParams;
using velxmodel::ModelNetwork;
using velxmodel::Tensor;

namespace {

constexpr uint64_t kAlign = velxmodel::kContainerAlignment;
// A fixed width settles the header length before the payload length and checksums are known; a
// shortest form would change size with its value.
constexpr uint64_t kLongForm = 5;  // marker 252 and a u32

// Multiples stay as they are: with an alignment of 64, 0 gives 0, 64 gives 64 and 65 gives 128.
uint64_t align_up(uint64_t v) { return (v + kAlign - 1) / kAlign * kAlign; }

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  const auto e = velxmodel::encode_varint_u64(v);
  out.insert(out.end(), e.bytes.begin(), e.bytes.begin() + e.size);
}

void put_long_u32(uint8_t* p, uint32_t v) {
  // The marker is written even for small values, so five bytes at p are always overwritten.
  p[0] = velxmodel::kVarintU32;
  for (int i = 0; i < 4; ++i) p[1 + i] = uint8_t(v >> (8 * i));
}

// The writing archive of record_fields.h. Tensor records get offsets in definition order, each
// at the next multiple of 64 after the previous tensor's end.
class DefinitionWriter {
 public:
  struct Placement {
    // Points into the network being written, so placements are usable only while that network
    // stays alive and in place.
    const Tensor* tensor;
    uint64_t offset;
  };

  std::vector<uint8_t> out;
  std::vector<Placement> placements;
  // End of the last tensor without padding; the next tensor rounds it up first.
  uint64_t region_len = 0;

  // Parameters are non-const references because the field lists are shared with readers, which
  // assign to them.
  void u64(uint64_t& v) { put_varint(out, v); }
  void u32(uint32_t& v) { put_varint(out, v); }
  void f32(float& v) {
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(bits >> (8 * i)));
  }
  void boolean(bool& v) { out.push_back(v ? 1 : 0); }
  template <class E>
  void tag(E& v, std::string_view, uint32_t) {
    // The other two arguments are not used, so a value outside the enum's range is written as it
    // stands.
    put_varint(out, uint32_t(v));
  }
  void tensor(Tensor& t) {
    // After a tensor of 6 floats at 0 to 24, the next one starts at 64. An empty tensor gets equal
    // start and end offsets.
    const uint64_t start = align_up(region_len);
    region_len = start + t.len * sizeof(float);
    placements.push_back({&t, start});
    put_varint(out, start);
    put_varint(out, region_len);
    put_varint(out, t.ndim);
    for (uint64_t s : t.shape) put_varint(out, s);
    for (int64_t s : t.strides) put_varint(out, uint64_t(s));
  }
  template <class T>
  void optional(std::optional<T>& v, std::string_view) {
    // The value follows only a tag of 1; an absent one costs a single byte.
    out.push_back(v ? 1 : 0);
    if (v) velxmodel::fields(*this, *v);
  }
  void body(std::unique_ptr<DeepFilterNetParams>& b) {
    morvex::check(b != nullptr, "a Network1 or Network2 model needs its network body");
    velxmodel::fields(*this, *b);
  }
  bool more() const { return true; }
};

DefinitionWriter run_writer(const ModelNetwork& network) {
  DefinitionWriter w;
  // The archive only reads the record; the shared field lists take it by reference.
  velxmodel::fields(w, const_cast<ModelNetwork&>(network));
  return w;
}

// Writes `header_crc` at `field` (5 bytes reserved). The reader checks the bytes before the
// field's shortest form, so a value below 65536 is written in its shortest form and the rest of
// the 5 bytes become unread header bytes; the header keeps its length either way.
void write_header_crc(uint8_t* container, uint64_t field) {
  // The range starts after the two length bytes and ends at this field, so it includes the payload
  // checksum, which must already be in place.
  const uint32_t crc = velxmodel::crc32(container + 2, field - 2);
  const auto shortest = velxmodel::encode_varint_u32(crc);
  if (shortest.size == kLongForm) {
    put_long_u32(container + field, crc);
  } else {
    // Clearing first removes old bytes when resealing: 0x1234 becomes 251, 0x34, 0x12 and two
    // zeros.
    std::memset(container + field, 0, kLongForm);
    std::memcpy(container + field, shortest.bytes.data(), shortest.size);
  }
}

// Lays out a container with an all-zero weight region and returns it with the region's offset;
// `fill` writes the weights, then the checksums are computed.
template <class Fill>
AlignedBuffer build(std::string_view name, std::span<const uint8_t> definition,
                    uint64_t tensor_data_len, Fill fill) {
  std::vector<uint8_t> fields;
  put_varint(fields, velxmodel::kContainerVersion);
  put_varint(fields, name.size());
  fields.insert(fields.end(), name.begin(), name.end());
  // Counts the magic but not the two length bytes before it. With a one-byte version and a
  // 15-letter name this is 5 + 17 + 15 = 37.
  const uint64_t header_len = velxmodel::kContainerMagic.size() + fields.size() + 3 * kLongForm;
  morvex::check(header_len <= 0xFFFF, "model name too long for the container header");
  morvex::check(definition.size() <= 0xFFFFFFFF, "model definition too long");

  const uint64_t payload_start = 2 + header_len;
  // Aligned from the start of the container, so aligned tensor offsets stay aligned in memory when
  // the buffer itself is. With a header of 37 and a definition of 100 bytes, the payload starts at
  // 39 and the region at 143 rounded up to 192.
  const uint64_t region_start = align_up(payload_start + 4 + definition.size());
  const uint64_t total = region_start + tensor_data_len;
  const uint64_t payload_len = total - payload_start;
  morvex::check(payload_len <= 0xFFFFFFFF, "container too large for the writer");

  // The buffer starts zeroed, so the gaps before the region and between tensors are zero bytes;
  // the payload checksum covers them too.
  AlignedBuffer buf(total);
  uint8_t* p = buf.data();
  p[0] = uint8_t(header_len);
  p[1] = uint8_t(header_len >> 8);
  std::memcpy(p + 2, velxmodel::kContainerMagic.data(), velxmodel::kContainerMagic.size());
  // Two length bytes and five magic bytes come first.
  uint64_t at = 7;
  std::memcpy(p + at, fields.data(), fields.size());
  at += fields.size();
  put_long_u32(p + at, uint32_t(payload_len));
  const uint64_t payload_crc_field = at + kLongForm;
  const uint64_t header_crc_field = payload_crc_field + kLongForm;

  // The definition length is a plain four-byte little-endian number, not a varint.
  const uint32_t x = uint32_t(definition.size());
  for (int i = 0; i < 4; ++i) p[payload_start + i] = uint8_t(x >> (8 * i));
  if (!definition.empty()) std::memcpy(p + payload_start + 4, definition.data(), definition.size());
  // Weights must be in place before the payload checksum is taken.
  fill(p + region_start);

  put_long_u32(p + payload_crc_field, velxmodel::crc32(p + payload_start, payload_len));
  write_header_crc(p, header_crc_field);
  return buf;
}

}  // namespace

AlignedBuffer::AlignedBuffer(uint64_t size)
    : bytes_(static_cast<uint8_t*>(::operator new[](size ? size : 1, std::align_val_t{kAlign}))),
      size_(size) {
  std::memset(bytes_.get(), 0, size);
}

// Memory from aligned operator new[] must be released with the same alignment, which a default
// array deleter would not pass.
void AlignedBuffer::Free::operator()(uint8_t* p) const {
  ::operator delete[](p, std::align_val_t{kAlign});
}

EncodedDefinition encode_definition(const ModelNetwork& network) {
  // Only lengths, shapes and settings are read, so tensors without weight data can be encoded.
  DefinitionWriter w = run_writer(network);
  return {std::move(w.out), w.region_len};
}

AlignedBuffer write_container(std::string_view name, const ModelNetwork& network) {
  DefinitionWriter w = run_writer(network);
  return build(name, w.out, w.region_len, [&](uint8_t* region) {
    for (const auto& [tensor, offset] : w.placements) {
      // A tensor without data leaves its part of the region zero.
      if (tensor->data && tensor->len) {
        std::memcpy(region + offset, tensor->data, tensor->len * sizeof(float));
      }
    }
  });
}

AlignedBuffer assemble_container(std::string_view name, std::span<const uint8_t> definition,
                                 std::span<const uint8_t> tensor_data) {
  // The definition is not compared with the tensor data, so mismatched pairs can be assembled on
  // purpose.
  return build(name, definition, tensor_data.size(), [&](uint8_t* region) {
    if (!tensor_data.empty()) std::memcpy(region, tensor_data.data(), tensor_data.size());
  });
}

// Returns false before any byte is changed. The magic, version and name are passed over without
// being compared.
bool reseal_container(std::span<uint8_t> bytes) {
  if (bytes.size() < 7) return false;
  uint8_t* p = bytes.data();
  const uint64_t header_len = uint64_t(p[0]) | uint64_t(p[1]) << 8;
  // The size check above keeps the subtraction from wrapping, and 5 is the length of the magic.
  if (header_len < 5 || header_len > bytes.size() - 2) return false;
  velxmodel::ByteReader r(p + 7, header_len - 5);
  r.read_u32();
  r.read_bytes(r.read_u64());
  const uint64_t payload_len = r.read_u64();
  const uint64_t payload_crc_field = 7 + r.consumed();
  // The form has to be inspected before the read moves past it: a checksum can be replaced in
  // place only where the five-byte form reserved the room.
  const bool payload_crc_long = r.left() > 0 && *r.position() == velxmodel::kVarintU32;
  r.read_u32();
  const uint64_t header_crc_field = 7 + r.consumed();
  const bool header_crc_long = r.left() > 0 && *r.position() == velxmodel::kVarintU32;
  r.read_u32();
  // One check covers all the reads, since the reader keeps its first error and stops advancing.
  if (r.failed() || !payload_crc_long || !header_crc_long) return false;

  const uint64_t payload_start = 2 + header_len;
  // A payload length beyond the buffer leaves the payload checksum as it was, while the header
  // checksum is still renewed and the result is true.
  if (payload_len <= bytes.size() - payload_start) {
    put_long_u32(p + payload_crc_field, velxmodel::crc32(p + payload_start, payload_len));
  }
  write_header_crc(p, header_crc_field);
  return true;
}

}  // namespace model_writer
