/*
 * Translates the core's integer result codes into error values with a name and a message. An
 * SdkError stores just the code; its kind and texts are looked up on demand in one constant table,
 * with a fallback for codes that have no row. Wrapper calls pass their result through
 * handle_error, which filters out success before from_code builds the error. The two detail checks
 * stop the call where the core's answer contradicts what the wrapper relies on.
 */
#include "velx_sdk/error/sdk_error.h"

#include "morvex/error/error.h"

namespace velx_sdk {

namespace {

struct Variant {
  SdkError::Kind kind;
  const char* name;
  const char* message;
};

// A new Kind needs a row here as well: without one, kind() reports Unknown even though the code
// equals the enumerator. Code 6 has no row and takes that path.
constexpr Variant kVariants[] = {
    {SdkError::Kind::ParameterOutOfRange, "ParameterOutOfRange",
     "Parameter value is outside the acceptable range. Check documentation for valid values."},
    {SdkError::Kind::ModelNotInitialized, "ModelNotInitialized",
     "Model must be initialized before calling this operation. Call `Processor::initialize` "
     "first."},
    {SdkError::Kind::AudioConfigUnsupported, "AudioConfigUnsupported",
     "Audio configuration (samplerate, num_channels, num_frames) is not supported by the model"},
    {SdkError::Kind::AudioConfigMismatch, "AudioConfigMismatch",
     "Audio buffer configuration differs from the one provided during initialization"},
    {SdkError::Kind::Internal, "Internal", "Internal error occurred. Contact support."},
    {SdkError::Kind::ParameterFixed, "ParameterFixed",
     "The requested parameter is read-only for this model type and cannot be modified."},
    {SdkError::Kind::ModelInvalid, "ModelInvalid",
     "The model file is invalid or corrupted. Verify the file is correct."},
    {SdkError::Kind::ModelVersionUnsupported, "ModelVersionUnsupported",
     "The model file version is not compatible with this SDK version."},
    {SdkError::Kind::ModelFilePathInvalid, "ModelFilePathInvalid",
     "The path to the model file is invalid"},
    {SdkError::Kind::FileSystemError, "FileSystemError",
     "The model file cannot be opened due to a filesystem error. Verify that the file exists."},
    {SdkError::Kind::ModelDataUnaligned, "ModelDataUnaligned",
     "The model data is not aligned to 64 bytes."},
};

// The returned pointer refers to the constant table, so it stays valid; null means that the code
// has no row.
const Variant* find_variant(int32_t code) {
  for (const Variant& v : kVariants) {
    if (static_cast<int32_t>(v.kind) == code) return &v;
  }
  return nullptr;
}

}  // namespace

// Zero is not filtered here, so callers must rule out success first, as handle_error does.
SdkError SdkError::from_code(int32_t code) {
  morvex::check(code != 1,
                "the core reported a null pointer, but the SDK wrapper never passes one: this is "
                "a defect of the SDK wrapper");
  return SdkError(code);
}

SdkError::Kind SdkError::kind() const {
  const Variant* v = find_variant(code_);
  return v ? v->kind : Kind::Unknown;
}

// The fallback keeps the number visible: code 6 reads "Unknown error code: 6".
std::string SdkError::message() const {
  const Variant* v = find_variant(code_);
  return v ? v->message : "Unknown error code: " + std::to_string(code_);
}

std::string SdkError::debug_name() const {
  const Variant* v = find_variant(code_);
  return v ? v->name : "Unknown(" + std::to_string(code_) + ")";
}

Status handle_error(int32_t code) {
  if (code == 0) return std::nullopt;
  return SdkError::from_code(code);
}

namespace detail {

void check_created(const void* out) {
  morvex::check(out != nullptr, "the core returned success together with a null pointer");
}

// Code 1 already stops inside from_code with its own message; any other non-zero code reaches the
// stop below, which names the error.
void check_success(int32_t code) {
  if (const Status error = handle_error(code)) {
    morvex::stop("assertion failed: handle_error(code) is a success, but the core answered " +
                 error->debug_name());
  }
}

}  // namespace detail

}  // namespace velx_sdk
