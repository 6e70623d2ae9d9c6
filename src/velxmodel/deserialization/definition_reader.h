#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "velxmodel/deserialization/reader.h"
#include "velxmodel/deserialization/record_fields.h"
#include "velxmodel/deserialization/tensor_decode.h"

namespace velxmodel {

// The reading archive of record_fields.h over the definition bytes. Tensor records are resolved
// against this thread's TensorDecodeContext, which must be set while it reads tensors.
class DefinitionReader : public ByteReader {
 public:
  using ByteReader::ByteReader;

  void u64(uint64_t& v) { v = read_u64(); }
  void u32(uint32_t& v) { v = read_u32(); }
  void f32(float& v) { v = read_f32(); }
  void boolean(bool& v) {
    const uint8_t b = read_u8();
    if (failed()) return;
    if (b > 1) return fail(DecodeError::invalid_bool(b));
    v = b == 1;
  }
  template <class E>
  void tag(E& v, std::string_view type_name, uint32_t highest) {
    const uint32_t raw = read_u32();
    if (failed()) return;
    if (raw > highest) return fail(DecodeError::unexpected_variant(type_name, 0, highest, raw));
    v = E(raw);
  }
  void tensor(Tensor& t) {
    if (!failed()) t = decode_tensor(*this);
  }
  template <class T>
  void optional(std::optional<T>& v, std::string_view type_name) {
    const uint8_t b = read_u8();
    if (failed()) return;
    if (b > 1) return fail(DecodeError::unexpected_variant(type_name, 0, 1, b));
    if (b == 0) return;
    fields(*this, v.emplace());
  }
  void body(std::unique_ptr<DeepFilterNetParams>& b) {
    if (!failed()) b = decode_deep_filter_net_params(*this);
  }
  bool more() const { return !failed() && left() > 0; }
};

// Reads one record of the definition. On failure the reader holds the first error and the
// partly read record is returned to be dropped: every present tensor in it is a valid view.
template <class Record>
Record decode_record(DefinitionReader& reader) {
  Record r{};
  fields(reader, r);
  return r;
}

}  // namespace velxmodel
