#pragma once

// Writes model containers: the exact inverse of the container reader. Tensors are laid out in
// definition order, each starting at a multiple of 64 bytes of the weight region, the last one
// ending at the end of the region; `payload_len`, `payload_crc` and `header_crc` take the
// 5-byte (marker 252) form and the padding is zero.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "velxmodel/deserialization/records.h"

namespace model_writer {

// A zero-initialised byte buffer whose first byte sits at a multiple of 64, as the reader
// requires of a container.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(uint64_t size);

  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  uint64_t size() const { return size_; }
  std::span<uint8_t> span() { return {data(), size_}; }
  std::span<const uint8_t> span() const { return {data(), size_}; }

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t[], Free> bytes_;
  uint64_t size_ = 0;
};

// The definition bytes of `network` and the length of the weight region its tensors need.
struct EncodedDefinition {
  std::vector<uint8_t> definition;
  uint64_t tensor_data_len = 0;
};
EncodedDefinition encode_definition(const velxmodel::ModelNetwork& network);

// A complete container for `network`. Each tensor contributes its `len` elements from `data`,
// or zeros when `data` is null (layout-only models). Both trailing options are written.
AlignedBuffer write_container(std::string_view name, const velxmodel::ModelNetwork& network);

// A container around arbitrary definition bytes and weight region bytes (for hand-made and
// malformed definitions).
AlignedBuffer assemble_container(std::string_view name, std::span<const uint8_t> definition,
                                 std::span<const uint8_t> tensor_data);

// Recomputes `payload_crc` and `header_crc` of a container in place after a field was changed,
// so that the change reaches the checks behind the checksums. Returns false (and changes
// nothing) when the header cannot be read or a checksum field is not in the 5-byte form.
// The payload checksum is left alone when the payload does not fit in `bytes`.
bool reseal_container(std::span<uint8_t> bytes);

}  // namespace model_writer
