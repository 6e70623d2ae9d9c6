/*
 * Renders both error structs as text: the kind's name, then the fields that kind uses. A load
 * error of kind Decode nests the text of its inner DecodeError, so a read that is three bytes
 * short gives Decode(UnexpectedEnd { additional: 3 }).
 */
#include "velxmodel/deserialization/decode_error.h"

namespace velxmodel {

std::string DecodeError::to_string() const {
  switch (kind) {
    case Kind::UnexpectedEnd:
      return "UnexpectedEnd { additional: " + std::to_string(additional) + " }";
    case Kind::InvalidIntegerMarker:
      // std::to_string promotes a uint8_t to int, so marker 253 prints as the number 253 and not
      // as a character.
      return "InvalidIntegerMarker { width: " + std::to_string(width) +
             ", marker: " + std::to_string(marker) + " }";
    case Kind::UnexpectedVariant:
      return "UnexpectedVariant { type_name: \"" + std::string(type_name) +
             "\", allowed: " + std::to_string(lowest) + "..=" + std::to_string(highest) +
             ", found: " + std::to_string(found) + " }";
    case Kind::InvalidUtf8:
      return "InvalidUtf8 { position: " + std::to_string(position) + " }";
    case Kind::InvalidBool:
      return "InvalidBool { found: " + std::to_string(found) + " }";
    case Kind::Other:
      return "Other(\"" + std::string(text) + "\")";
  }
  // Reached only when kind holds a value outside the enumerators, since each case above returns.
  return "DecodeError";
}

std::string ModelLoadError::to_string() const {
  switch (kind) {
    case Kind::Decode:
      return "Decode(" + decode.to_string() + ")";
    case Kind::BadMagic:
      return "BadMagic";
    case Kind::UnsupportedVersion:
      return "UnsupportedVersion { expected: " + std::to_string(expected_version) +
             ", found: " + std::to_string(found_version) + " }";
    case Kind::LengthMismatch:
      return "LengthMismatch { expected: " + std::to_string(expected_len) +
             ", actual: " + std::to_string(actual_len) + " }";
    case Kind::HeaderChecksumMismatch:
      return "HeaderChecksumMismatch";
    case Kind::PayloadChecksumMismatch:
      return "PayloadChecksumMismatch";
    case Kind::Unaligned:
      return "Unaligned { required: " + std::to_string(required_alignment) + " }";
  }
  return "ModelLoadError";
}

}  // namespace velxmodel
