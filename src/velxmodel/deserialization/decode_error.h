/*
 * Carries decoding failures as plain values. A failed read builds a DecodeError through a factory
 * that sets the kind and the fields belonging to it; ModelLoadError::from wraps it one level up,
 * beside the container-level failures. Result then hands the caller either a value or an error,
 * and ok() has to be tested first because value() and error() each require the matching state.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "morvex/error/error.h"

namespace velxmodel {

// Failure of a varint or definition read. Only the fields of its kind are meaningful; the others
// stay 0 so that two errors compare equal exactly when kind and payload agree.
struct DecodeError {
  enum class Kind : uint8_t {
    UnexpectedEnd,         // additional: the number of bytes missing
    InvalidIntegerMarker,  // width (bytes of the field), marker
    UnexpectedVariant,     // type_name, lowest, highest, found
    InvalidUtf8,           // position of the first invalid byte
    InvalidBool,           // found: the byte read
    Other,                 // text
  };

  Kind kind = Kind::Other;
  uint64_t additional = 0;
  uint64_t position = 0;
  uint8_t width = 0;
  uint8_t marker = 0;
  // Owns nothing, so the characters must outlive each copy of the error; the record field lists
  // pass string literals.
  std::string_view type_name;
  uint32_t lowest = 0;
  uint32_t highest = 0;
  uint32_t found = 0;
  std::string_view text;  // always a string literal

  // The argument is the shortfall, not the size of the read: asking for 4 bytes with 1 left gives
  // 3.
  static DecodeError unexpected_end(uint64_t additional) {
    DecodeError e;
    e.kind = Kind::UnexpectedEnd;
    e.additional = additional;
    return e;
  }
  // The width is that of the integer field being read, 4 or 8, not the number of bytes the marker
  // announces.
  static DecodeError invalid_integer_marker(uint8_t width, uint8_t marker) {
    DecodeError e;
    e.kind = Kind::InvalidIntegerMarker;
    e.width = width;
    e.marker = marker;
    return e;
  }
  // Both bounds are inclusive: an optional's tag byte of 2 gives lowest 0, highest 1, found 2.
  static DecodeError unexpected_variant(std::string_view type_name, uint32_t lowest,
                                        uint32_t highest, uint32_t found) {
    DecodeError e;
    e.kind = Kind::UnexpectedVariant;
    e.type_name = type_name;
    e.lowest = lowest;
    e.highest = highest;
    e.found = found;
    return e;
  }
  // The position counts from the start of the checked string, not of the container.
  static DecodeError invalid_utf8(uint64_t position) {
    DecodeError e;
    e.kind = Kind::InvalidUtf8;
    e.position = position;
    return e;
  }
  static DecodeError invalid_bool(uint8_t found) {
    DecodeError e;
    e.kind = Kind::InvalidBool;
    e.found = found;
    return e;
  }
  static DecodeError other(std::string_view text) {
    DecodeError e;
    e.kind = Kind::Other;
    e.text = text;
    return e;
  }

  // Compares every field, so a factory must leave the fields of other kinds at their defaults. The
  // string views compare by characters, not by address.
  bool operator==(const DecodeError&) const = default;
  std::string to_string() const;
};

// Failure of `ModelContainer::parse`.
struct ModelLoadError {
  enum class Kind : uint8_t {
    Decode,  // decode
    BadMagic,
    UnsupportedVersion,  // expected_version, found_version
    LengthMismatch,      // expected_len, actual_len
    HeaderChecksumMismatch,
    PayloadChecksumMismatch,
    Unaligned,  // required_alignment
  };

  Kind kind = Kind::Decode;
  // Stays a default DecodeError for the other kinds, which keeps the memberwise comparison below
  // meaningful.
  DecodeError decode;
  uint32_t expected_version = 0;
  uint32_t found_version = 0;
  uint64_t expected_len = 0;
  uint64_t actual_len = 0;
  uint64_t required_alignment = 0;

  static ModelLoadError from(DecodeError error) {
    ModelLoadError e;
    e.kind = Kind::Decode;
    e.decode = error;
    return e;
  }
  static ModelLoadError bad_magic() {
    ModelLoadError e;
    e.kind = Kind::BadMagic;
    return e;
  }
  static ModelLoadError unsupported_version(uint32_t expected, uint32_t found) {
    ModelLoadError e;
    e.kind = Kind::UnsupportedVersion;
    e.expected_version = expected;
    e.found_version = found;
    return e;
  }
  static ModelLoadError length_mismatch(uint64_t expected, uint64_t actual) {
    ModelLoadError e;
    e.kind = Kind::LengthMismatch;
    e.expected_len = expected;
    e.actual_len = actual;
    return e;
  }
  static ModelLoadError header_checksum_mismatch() {
    ModelLoadError e;
    e.kind = Kind::HeaderChecksumMismatch;
    return e;
  }
  static ModelLoadError payload_checksum_mismatch() {
    ModelLoadError e;
    e.kind = Kind::PayloadChecksumMismatch;
    return e;
  }
  static ModelLoadError unaligned(uint64_t required) {
    ModelLoadError e;
    e.kind = Kind::Unaligned;
    e.required_alignment = required;
    return e;
  }

  bool operator==(const ModelLoadError&) const = default;
  std::string to_string() const;
};

// Either a value or an error.
template <class T, class E>
class Result {
 public:
  // Implicit, like the error constructor, so that a function can return a bare T or E. The two
  // types must differ, or both constructors would have the same signature.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  // The reference points into this Result and ends with it. Moving the value out leaves ok() true.
  T& value() {
    morvex::check(ok(), "value() of a failed result");
    return std::get<0>(v_);
  }
  const T& value() const {
    morvex::check(ok(), "value() of a failed result");
    return std::get<0>(v_);
  }
  const E& error() const {
    morvex::check(!ok(), "error() of a successful result");
    return std::get<1>(v_);
  }

 private:
  // Index 0 is the value and index 1 the error; ok() and the accessors rely on that order.
  std::variant<T, E> v_;
};

}  // namespace velxmodel
