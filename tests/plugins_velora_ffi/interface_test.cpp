// The exported interface: every symbol, the interface checks, the asynchronous-call entry
// points and the interface description records, read as a binding generator reads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ffi_library.h"

namespace ffi_test {
namespace {

// Looks exports up by name and checks them without creating an enhancer: that they are present,
// what the plain query functions return, and how the future entry points answer a handle with no
// call behind it. For the description records, a RecordWalker turns the bytes behind a symbol into
// text, which must equal the rendering in kRecords, and its final position then gives the record's
// length. The names to look for come from a list file, in which empty lines and lines starting
// with # are skipped.
std::vector<std::string> expected_exports() {
  std::ifstream in(VELORA_FFI_EXPECTED_EXPORTS);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') names.push_back(line);
  }
  return names;
}

TEST(Exports, EveryListedSymbolIsExportedByBothLibraries) {
  const std::vector<std::string> names = expected_exports();
  // A list file that cannot be opened gives no names, and the loop below would then pass without
  // checking anything. The fixed count turns that into a failure, and it must change with the
  // list.
  EXPECT_EQ(names.size(), 78u);
  for (const FfiLibrary* lib : {&product_library(), &standin_library()}) {
    for (const std::string& name : names) EXPECT_NE(lib->symbol(name.c_str()), nullptr) << name;
  }
}

TEST(Exports, InterfaceChecksAndContractVersion) {
  const FfiLibrary& lib = product_library();
  const std::pair<const char*, uint16_t> checksums[] = {
      {"plugins_velora_ffi_checksum_constructor_enhancer_new", 685},
      {"plugins_velora_ffi_checksum_method_enhancer_process", 9700},
      {"plugins_velora_ffi_checksum_method_enhancer_process_with_vad", 36609},
      {"plugins_velora_ffi_checksum_method_enhancer_process_planar", 34627},
  };
  // The signature is supplied by hand, since a lookup by name cannot check it: the type given here
  // must match the export's real one.
  for (const auto& [name, value] : checksums) EXPECT_EQ(lib.function<uint16_t()>(name)(), value) << name;
  EXPECT_EQ(lib.function<uint32_t()>("plugins_velora_ffi_contract_version")(), 30u);
}

// Suffixes of the future entry points' names. Both tests below append them to a prefix, so the
// spelling must match the exports exactly.
const char* const kKinds[] = {"u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f32", "f64", "buffer", "void"};

TEST(Exports, TheTwelveCancelEntryPointsAreOneFunction) {
  const FfiLibrary& lib = product_library();
  void* first = lib.symbol("plugins_velora_ffi_future_cancel_u8");
  for (const char* kind : kKinds) {
    EXPECT_EQ(lib.symbol((std::string("plugins_velora_ffi_future_cancel_") + kind).c_str()), first) << kind;
  }
}

TEST(Exports, AsynchronousEntryPointsHaveNoCallToServe) {
  const FfiLibrary& lib = product_library();
  int calls = 0;
  // Only a lambda without captures converts to the plain function pointer the export takes. A
  // static pointer can be used without a capture, so the counter is reached through it.
  static int* counter = &calls;
  auto continuation = +[](uint64_t, int8_t) { ++*counter; };
  for (const char* kind : kKinds) {
    const std::string suffix = kind;
    // Handle 1 belongs to no call. Polling it must not run the continuation, and freeing or
    // cancelling it must simply return.
    lib.function<void(uint64_t, void (*)(uint64_t, int8_t), uint64_t)>(
        ("plugins_velora_ffi_future_poll_" + suffix).c_str())(1, continuation, 0);
    lib.function<void(uint64_t)>(("plugins_velora_ffi_future_free_" + suffix).c_str())(1);
    lib.function<void(uint64_t)>(("plugins_velora_ffi_future_cancel_" + suffix).c_str())(1);
  }
  EXPECT_EQ(calls, 0);
  CallStatus status = fresh_status();
  // Completing is the one step that can report the missing call: it returns a zero value and puts
  // the reason in the status.
  EXPECT_EQ(lib.function<uint32_t(uint64_t, CallStatus*)>("plugins_velora_ffi_future_complete_u32")(1, &status), 0u);
  EXPECT_EQ(status.code, kUnexpected);
  EXPECT_EQ(take_message(lib, status), "no asynchronous call exists for this handle");
  const ByteBuffer none =
      lib.function<ByteBuffer(uint64_t, CallStatus*)>("plugins_velora_ffi_future_complete_buffer")(1, &status);
  // A failed call that returns a buffer gives one with a null data pointer, not a partly filled
  // one.
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(status.code, kUnexpected);
  take_message(lib, status);
}

// Reads an interface record from its first byte and renders it as text; `size` is the
// number of bytes read.
class RecordWalker {
 public:
  // The bytes are borrowed and come without a length. The walker relies on the counts inside the
  // record, so it must be given the start of a well-formed one.
  explicit RecordWalker(const uint8_t* bytes) : bytes_(bytes) {}

  // One forward pass: the first byte selects the layout, and each read moves position_ on. The
  // reads must therefore run in exactly the order in which the record stores its parts.
  std::string walk() {
    const uint8_t kind = u8();
    switch (kind) {
      case 6: {
        // Read into a local first, because the operands of + may be evaluated in either order.
        // With both reads in one expression, the two names could come out swapped.
        std::string library = text();
        return "namespace " + library + " " + text();
      }
      case 4: {
        std::string name = path();
        return "object " + name + doc();
      }
      // Methods and constructors share one layout and differ only in the word rendered.
      case 1:
      case 7: {
        std::string out = (kind == 7 ? "constructor " : "method ") + path();
        out += "." + text();
        out += " async=" + std::to_string(u8()) + " (";
        const uint8_t count = u8();
        for (uint8_t i = 0; i < count; ++i) {
          out += (i ? ", " : "") + text();
          out += ": " + type();
          // Nothing is read beyond the flag itself; every rendering in kRecords has it as 0.
          out += " default=" + std::to_string(u8());
        }
        out += ") -> " + type();
        return out + doc();
      }
      case 2: {
        std::string out = "record " + path() + " {";
        const uint8_t count = u8();
        for (uint8_t i = 0; i < count; ++i) {
          out += (i ? ", " : "") + text();
          out += ": " + type();
          out += " default=" + std::to_string(u8());
          // Each field has its own doc text, and the record's doc follows after the last field.
          out += doc();
        }
        return out + "}" + doc();
      }
      case 3: {
        std::string out = "enum " + path();
        // Kept in a variable because it decides what each variant holds. With shape 0, as in
        // EnhancerModel, two more bytes follow the variant's name; with shape 2, as in
        // EnhancerError, the doc follows at once.
        const uint8_t shape = u8();
        out += " shape=" + std::to_string(shape);
        out += " discriminant=" + std::to_string(u8()) + " {";
        const uint8_t count = u8();
        for (uint8_t i = 0; i < count; ++i) {
          out += (i ? ", " : "") + text();
          if (shape == 0) {
            out += " discriminant=" + std::to_string(u8());
            out += " fields=" + std::to_string(u8());
          }
          out += doc();
        }
        out += "} end=" + std::to_string(u8());
        return out + doc();
      }
      default:
        // Stops after the kind byte, as the layout of the rest is unknown. The comparison in the
        // test then fails and shows the number.
        return "unknown kind " + std::to_string(kind);
    }
  }

  // Meaningful only after walk(); before that it is 0.
  size_t size() const { return position_; }

 private:
  uint8_t u8() { return bytes_[position_++]; }
  std::string raw(size_t count) {
    std::string out(reinterpret_cast<const char*>(bytes_ + position_), count);
    position_ += count;
    return out;
  }
  // One length byte and then the characters, with no terminator, so a name has at most 255 bytes.
  std::string text() { return raw(u8()); }
  std::string path() {
    std::string module = text();
    return module + "::" + text();
  }
  // The length takes two bytes here, so a doc text can be longer than a name.
  std::string doc() {
    const size_t count = u8() | (size_t{u8()} << 8);
    return " doc=\"" + raw(count) + "\"";
  }
  // Types are stored prefix first, so a wrapper reads its inner type by calling this method again.
  // For example, 0x11, 0x0d and a path give "sequence<record module::name>". An unknown code
  // consumes only itself, and its number appears in the rendering.
  std::string type() {
    const uint8_t code = u8();
    switch (code) {
      case 0x01: return "u16";
      case 0x02: return "u32";
      case 0x03: return "u64";
      case 0x08: return "f32";
      case 0x0a: return "bool";
      case 0x0c: return "optional<" + type() + ">";
      case 0x0d: return "record " + path();
      case 0x0e: return "enum " + path();
      case 0x10: return "object " + path();
      case 0x11: return "sequence<" + type() + ">";
      case 0x17: {
        std::string value = bytes_[position_] == 0xff ? (++position_, std::string("none")) : type();
        return "result<" + value + ", " + type() + ">";
      }
      default: return "unknown type " + std::to_string(code);
    }
  }

  const uint8_t* bytes_;
  size_t position_ = 0;
};

struct RecordCase {
  const char* symbol;
  std::string rendering;
};

// The renderings are compared as whole strings. A change to a name, type, doc text or the order of
// fields in the interface therefore needs the same change here.
const RecordCase kRecords[] = {
    {"PLUGINS_VELORA_FFI_META_NAMESPACE", "namespace plugins_velora_ffi plugins_velora_ffi"},
    {"PLUGINS_VELORA_FFI_META_INTERFACE_ENHANCER",
     "object plugins_velora_ffi::Enhancer doc=\"Velora audio enhancer.\""},
    {"PLUGINS_VELORA_FFI_META_CONSTRUCTOR_ENHANCER_NEW",
     "constructor plugins_velora_ffi::Enhancer.new async=0 (settings: record plugins_velora_ffi::EnhancerSettings "
     "default=0) -> result<object plugins_velora_ffi::Enhancer, enum plugins_velora_ffi::EnhancerError> "
     "doc=\"Creates a new audio filter with the provided settings.\""},
    {"PLUGINS_VELORA_FFI_META_METHOD_ENHANCER_PROCESS",
     "method plugins_velora_ffi::Enhancer.process async=0 (frame: record plugins_velora_ffi::NativeAudioBufferMut "
     "default=0) -> result<none, enum plugins_velora_ffi::EnhancerError> doc=\"Process an interleaved, 10ms frame.\""},
    {"PLUGINS_VELORA_FFI_META_METHOD_ENHANCER_PROCESS_WITH_VAD",
     "method plugins_velora_ffi::Enhancer.process_with_vad async=0 (frame: record "
     "plugins_velora_ffi::NativeAudioBufferMut default=0) -> result<bool, enum plugins_velora_ffi::EnhancerError> "
     "doc=\"Process an interleaved, 10ms frame. Returns vad information alongside the mutated frame.\""},
    {"PLUGINS_VELORA_FFI_META_METHOD_ENHANCER_PROCESS_PLANAR",
     "method plugins_velora_ffi::Enhancer.process_planar async=0 (channels: sequence<record "
     "plugins_velora_ffi::NativeAudioBufferMut> default=0) -> result<none, enum plugins_velora_ffi::EnhancerError> "
     "doc=\"Process a planar, 10ms frame.\""},
    // Declared order gives the wire values: PellinL 1, CorvelS 2, CorvelL 3.
    {"PLUGINS_VELORA_FFI_META_ENUM_ENHANCERMODEL",
     "enum plugins_velora_ffi::EnhancerModel shape=0 discriminant=0 {PellinL discriminant=0 fields=0 doc=\"\", "
     "CorvelS discriminant=0 fields=0 doc=\"\", CorvelL discriminant=0 fields=0 doc=\"\"} end=0 doc=\"\""},
    {"PLUGINS_VELORA_FFI_META_ERROR_ENHANCERERROR",
     "enum plugins_velora_ffi::EnhancerError shape=2 discriminant=0 {Model doc=\"\"} end=0 doc=\"\""},
    // Field order is the wire order of the settings.
    {"PLUGINS_VELORA_FFI_META_RECORD_ENHANCERSETTINGS",
     "record plugins_velora_ffi::EnhancerSettings {sample_rate: u32 default=0 doc=\"\", num_channels: u16 default=0 "
     "doc=\"\", samples_per_channel: u32 default=0 doc=\"\", model: enum plugins_velora_ffi::EnhancerModel "
     "default=0 doc=\"\", vad: record plugins_velora_ffi::VadSettings default=0 doc=\"\"} doc=\"\""},
    {"PLUGINS_VELORA_FFI_META_RECORD_VADSETTINGS",
     "record plugins_velora_ffi::VadSettings {speech_hold_duration: optional<f32> default=0 doc=\"\", sensitivity: "
     "optional<f32> default=0 doc=\"\", minimum_speech_duration: optional<f32> default=0 doc=\"\"} doc=\"\""},
    {"PLUGINS_VELORA_FFI_META_RECORD_NATIVEAUDIOBUFFERMUT",
     "record plugins_velora_ffi::NativeAudioBufferMut {ptr: u64 default=0 doc=\"Pointer to the buffer.\", len: u64 "
     "default=0 doc=\"Number of 32-bit float samples in the buffer (not bytes).\"} doc=\"A buffer owned by and "
     "whose lifetime is managed by the foreign language.\""},
};

TEST(InterfaceRecords, EachRecordReadsCompletelyAsDocumented) {
  const FfiLibrary& lib = product_library();
  for (const RecordCase& c : kRecords) {
    SCOPED_TRACE(c.symbol);
    const auto* bytes = static_cast<const uint8_t*>(lib.symbol(c.symbol));
    // Must stop the test, because the walker would read through the null pointer.
    ASSERT_NE(bytes, nullptr);
    RecordWalker walker(bytes);
    EXPECT_EQ(walker.walk(), c.rendering);
    // Where the symbol table keeps sizes, the walk ends exactly at the record's last byte.
    if (const std::optional<size_t> size = lib.symbol_size(c.symbol)) {
      // The rendering alone would not reveal surplus bytes after the record, since the walk never
      // reaches them.
      EXPECT_EQ(walker.size(), *size);
    }
  }
}

}  // namespace
}  // namespace ffi_test
