/*
 * Turns definition bytes into a ModelNetwork by walking the shared field lists with a
 * DefinitionReader, whose first recorded error decides the outcome.
 */
#include "velxmodel/deserialization/definition_reader.h"

namespace velxmodel {

std::unique_ptr<DeepFilterNetParams> decode_deep_filter_net_params(DefinitionReader& reader) {
  // One allocation for the whole body; dropped again if any read fails.
  auto body = std::make_unique<DeepFilterNetParams>();
  fields(reader, *body);
  if (reader.failed()) return nullptr;
  return body;
}

Result<DecodedNetwork, DecodeError> ModelNetwork::decode(const uint8_t* definition,
                                                         uint64_t definition_len,
                                                         TensorRegion region) {
  // Must be set up before decode_record runs, because tensor records are resolved against this
  // thread's context.
  TensorDecodeScope scope(region);
  DefinitionReader reader(definition, definition_len);
  auto network = decode_record<ModelNetwork>(reader);
  if (reader.failed()) return reader.error();
  return DecodedNetwork{std::move(network), reader.consumed()};
}

}  // namespace velxmodel
