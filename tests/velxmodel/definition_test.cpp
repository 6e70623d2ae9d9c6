/*
 * Feeds hand-built definition bytes to the decoders and compares the results or the exact errors,
 * going from the network header through tensor and parameter records to a whole network body.
 * Small helpers compose the bytes, and tables of cases run through one loop per test. Tensor
 * records hold only offsets, so a TensorDecodeScope must make a weight region current before
 * decode_tensor or decode_record runs, while ModelNetwork::decode takes the region as an argument.
 * The body tests start from an encoded tiny network and change or cut its bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "velxmodel/deserialization/definition_reader.h"
#include "velxmodel/deserialization/reader.h"

namespace velxmodel {
namespace {

using model_writer::AlignedBuffer;

void put(std::vector<uint8_t>& out, uint64_t v) {
  // The encoder returns a fixed array with a size, and only the first `size` bytes belong to the
  // value: 64 adds one byte, ~0 adds nine.
  const auto e = encode_varint_u64(v);
  out.insert(out.end(), e.bytes.begin(), e.bytes.begin() + e.size);
}

// One tensor record.
std::vector<uint8_t> record(uint64_t start, uint64_t end, uint64_t ndim,
                            std::array<uint64_t, 4> shape, std::array<uint64_t, 4> strides) {
  // A record is always eleven integers, with four shape and four stride slots whatever the rank.
  // Nothing is checked here, so cases can pass offsets, ranks and strides that contradict each
  // other.
  std::vector<uint8_t> out;
  put(out, start);
  put(out, end);
  put(out, ndim);
  for (uint64_t s : shape) put(out, s);
  for (uint64_t s : strides) put(out, s);
  return out;
}

// A [n] tensor at `start` bytes.
std::vector<uint8_t> vec_record(uint64_t start, uint64_t n) {
  // Shapes are right-aligned, so the length sits in the last slot and the unused leading slots are
  // 1. vec_record(64, 6) covers bytes 64 to 88 with strides {6, 6, 6, 1}.
  return record(start, start + 4 * n, 1, {1, 1, 1, n}, {n, n, n, 1});
}

// Lets literal bytes and whole records be mixed in one list. An inner {1, 1} means two bytes of
// value 1, because a braced list picks the vector's initializer-list constructor.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- ModelNetwork -------------------------------------------------------------------------

struct NetworkCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // No value means that decoding must succeed and use up all the bytes.
  std::optional<DecodeError> error;
  // Called only when decoding succeeds, so each case without an error has to supply it; calling an
  // empty std::function throws.
  std::function<void(const ModelNetwork&)> check = {};
};

TEST(ModelNetworkDecode, HeaderFieldsAndTrailingOptions) {
  const std::vector<uint8_t> head = {10, 20, 30, 40, 50, 2, 0};  // ..., Identity
  // The counts in unexpected_end are the bytes still missing: a present option needs four float
  // bytes, so two given leave 2, and marker 252 announces four, so one given leaves 3. The 253
  // case supplies all eight bytes of a u64, which shows that the marker itself is refused for a
  // u32 field and not a short input.
  const NetworkCase cases[] = {
      {"identity ending after the tag", head, std::nullopt,
       [](const ModelNetwork& n) {
         EXPECT_EQ(n.state_arena_size, 10u);
         EXPECT_EQ(n.heap_arena_size, 30u);
         EXPECT_EQ(n.num_bins, 50u);
         EXPECT_EQ(n.latency_hops, 2u);
         EXPECT_EQ(n.body, nullptr);
         EXPECT_FALSE(n.default_enhancement_level);
         EXPECT_FALSE(n.second_stage_mix);
       }},
      {"ending with an absent first option", cat({head, {0}}), std::nullopt,
       [](const ModelNetwork& n) { EXPECT_FALSE(n.second_stage_mix); }},
      {"both options present", cat({head, {1, 0x9a, 0x99, 0x19, 0x3f, 1, 0, 0, 0x80, 0x3f}}),
       std::nullopt,
       [](const ModelNetwork& n) {
         EXPECT_EQ(n.default_enhancement_level, 0.6f);
         EXPECT_EQ(n.second_stage_mix, 1.0f);
       }},
      {"network tag 3",
       {10, 20, 30, 40, 50, 2, 3},
       DecodeError::unexpected_variant("ModelNetwork", 0, 2, 3)},
      {"option tag 2", cat({head, {2}}), DecodeError::unexpected_variant("Option<f32>", 0, 1, 2)},
      {"present option with two bytes", cat({head, {1, 0, 0}}), DecodeError::unexpected_end(2)},
      {"u32 field refuses 253",
       {10, 20, 30, 253, 0, 0, 0, 0, 0, 0, 0, 0},
       DecodeError::invalid_integer_marker(4, 253)},
      {"arena size cut", {252, 1}, DecodeError::unexpected_end(3)},
      {"empty", {}, DecodeError::unexpected_end(1)},
  };
  AlignedBuffer region(64);
  for (const NetworkCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ModelNetwork::decode(c.bytes.data(), c.bytes.size(), {region.data(), region.size()});
    // Checked after failures too: a context left set on this thread would make the next decode
    // count as nested.
    EXPECT_FALSE(TensorDecodeContext::is_set());
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error) << r.error().to_string();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      // With both options present this is 7 header bytes plus two tags and two floats, 17 in all.
      EXPECT_EQ(r.value().consumed, c.bytes.size());
      c.check(r.value().network);
    }
  }
}

// ---- tensor records -----------------------------------------------------------------------

struct TensorCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // Three outcomes share this field: no value for success, an empty text for UnexpectedEnd, and
  // otherwise the exact message of an Other error.
  std::optional<std::string_view> error;  // Other text; UnexpectedEnd when empty
  // Number of floats in the tensor's data, not the product of its shape; compared only on success.
  uint64_t len = 0;
};

TEST(TensorDecode, ChecksOffsetsAlignmentRankAndReach) {
  // 2^62 times 2^62 wraps to 0 in 64 bits, so a plain product of these shapes or strides would
  // look small enough to pass.
  constexpr uint64_t kBig = uint64_t(1) << 62;
  // Two limits apply to a shape. Its last element must lie in the data: shape 2x4 with strides 12
  // and 1 ends at 1*12 + 3*1 = 15, the last of 16 floats, while stride 13 ends at 16 and fails.
  // Its element count must also fit, so four elements with stride 0 are refused on one float
  // although they all reach index 0.
  const TensorCase cases[] = {
      {"zero-length tensor", record(8, 8, 1, {1, 1, 1, 0}, {0, 0, 0, 1}), std::nullopt, 0},
      {"ends at the region end", record(0, 64, 2, {1, 1, 4, 4}, {16, 16, 4, 1}), std::nullopt, 16},
      {"strided view that just fits", record(0, 64, 2, {1, 1, 2, 4}, {24, 24, 12, 1}), std::nullopt,
       16},
      {"one byte past the region", record(0, 65, 1, {1, 1, 1, 1}, {1, 1, 1, 1}),
       "Tensor offsets outside of data region"},
      {"reversed offsets", record(8, 4, 1, {1, 1, 1, 1}, {1, 1, 1, 1}),
       "Tensor offsets outside of data region"},
      {"six bytes", record(0, 6, 1, {1, 1, 1, 1}, {1, 1, 1, 1}),
       "Tensor byte length is not a multiple of element size"},
      {"start not 4-aligned", record(2, 10, 1, {1, 1, 1, 2}, {2, 2, 2, 1}),
       "Tensor data is not properly aligned"},
      {"rank 0", record(0, 4, 0, {1, 1, 1, 1}, {1, 1, 1, 1}), "Tensor rank is not between 1 and 4"},
      {"rank 5", record(0, 4, 5, {1, 1, 1, 1}, {1, 1, 1, 1}), "Tensor rank is not between 1 and 4"},
      {"shape larger than the data", record(0, 16, 1, {1, 1, 1, 5}, {5, 5, 5, 1}),
       "Tensor shape exceeds its data"},
      {"stride one too large", record(0, 64, 2, {1, 1, 2, 4}, {26, 26, 13, 1}),
       "Tensor shape exceeds its data"},
      {"empty data with a unit shape", record(8, 8, 1, {1, 1, 1, 1}, {1, 1, 1, 1}),
       "Tensor shape exceeds its data"},
      {"broadcast over more elements than the data", record(0, 4, 1, {1, 1, 1, 4}, {0, 0, 0, 0}),
       "Tensor shape exceeds its data"},
      {"negative stride", record(0, 16, 1, {1, 1, 1, 2}, {2, 2, 2, ~uint64_t(0)}),
       "Tensor shape exceeds its data"},
      {"leading slot beyond the rank", record(0, 16, 2, {3, 1, 2, 2}, {4, 4, 2, 1}),
       "Tensor shape exceeds its data"},
      {"huge shape and strides", record(0, 16, 2, {1, 1, kBig, kBig}, {1, 1, kBig, kBig}),
       "Tensor shape exceeds its data"},
      {"cut inside the strides", {0, 16, 1, 1, 1, 1, 4, 4, 4}, ""},
  };
  // 64 bytes are 16 floats, so an end offset of 64 is the last one accepted and 65 the first
  // refused.
  AlignedBuffer region(64);
  // One scope serves the whole table, since a failed record marks its reader and leaves the
  // context set.
  TensorDecodeScope scope({region.data(), region.size()});
  for (const TensorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Errors stick to a reader, so each case needs its own.
    ByteReader r(c.bytes.data(), c.bytes.size());
    const Tensor t = decode_tensor(r);
    if (!c.error) {
      ASSERT_FALSE(r.failed()) << r.error().to_string();
      // Borrowed storage points into the region and does not own it, so the region has to outlive
      // the tensor.
      EXPECT_EQ(t.storage.kind, morvex::StorageKind::Borrowed);
      EXPECT_EQ(t.len, c.len);
      EXPECT_EQ(r.left(), 0u);
    } else if (c.error->empty()) {
      ASSERT_TRUE(r.failed());
      EXPECT_EQ(r.error().kind, DecodeError::Kind::UnexpectedEnd);
    } else {
      ASSERT_TRUE(r.failed());
      EXPECT_EQ(r.error(), DecodeError::other(*c.error)) << r.error().to_string();
    }
  }
}

TEST(TensorDecode, ViewsTheRegionWithTheStoredShape) {
  AlignedBuffer region(128);
  TensorDecodeScope scope({region.data(), region.size()});
  // Bytes 64 to 128 hold 16 floats, exactly the 4x4 shape. The start is not 0, so a decoder that
  // ignored the offset would be noticed.
  const auto bytes = record(64, 128, 2, {1, 1, 4, 4}, {16, 16, 4, 1});
  ByteReader r(bytes.data(), bytes.size());
  const Tensor t = decode_tensor(r);
  ASSERT_FALSE(r.failed());
  // Comparing addresses, not contents, proves that the tensor is a view and that nothing was
  // copied.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(t.data), region.data() + 64);
  EXPECT_EQ(t.ndim, 2u);
  EXPECT_EQ(t.shape, (std::array<uint64_t, 4>{1, 1, 4, 4}));
  EXPECT_EQ(t.strides, (std::array<int64_t, 4>{16, 16, 4, 1}));
}

TEST(TensorDecodeContext, IsPerThreadRefusesNestingAndIsClearedAfterAFailure) {
  AlignedBuffer region(64);
  {
    TensorDecodeScope scope({region.data(), region.size()});
    // The nested constructor throws, so its destructor never runs and the outer scope must remain
    // in force, which is checked after the catch.
    try {
      TensorDecodeScope nested({region.data(), region.size()});
      ADD_FAILURE() << "nested scope accepted";
    } catch (const morvex::InternalError& e) {
      EXPECT_EQ(e.message(), "tensor decode context already in use");
    }
    EXPECT_TRUE(TensorDecodeContext::is_set());
    bool other_thread_free = false;
    // Joining at once makes the write to the captured flag visible here and keeps the reference
    // valid for the thread's whole life.
    std::thread([&] { other_thread_free = !TensorDecodeContext::is_set(); }).join();
    EXPECT_TRUE(other_thread_free);
  }
  EXPECT_FALSE(TensorDecodeContext::is_set());

  // Six header values and then network tag 9, which is refused. The good bytes decoded next on the
  // same thread would fail if the first call had left its context behind.
  const std::vector<uint8_t> bad = {1, 2, 3, 4, 5, 6, 9};
  EXPECT_FALSE(ModelNetwork::decode(bad.data(), bad.size(), {region.data(), 64}).ok());
  const std::vector<uint8_t> good = {1, 2, 3, 4, 5, 6, 0};
  EXPECT_TRUE(ModelNetwork::decode(good.data(), good.size(), {region.data(), 64}).ok());
}

// ---- parameter records ----------------------------------------------------------------------

class RecordTest : public ::testing::Test {
 protected:
  // Declared before the scope that refers to it: members are destroyed in reverse order, so the
  // scope ends while the region still exists.
  AlignedBuffer region_{1024};
  TensorDecodeScope scope_{{region_.data(), region_.size()}};
};

TEST_F(RecordTest, GroupedLinearAlwaysReadsEightSlots) {
  for (uint8_t groups : {3, 9, 2}) {
    // One count and eight absent slots make 9 bytes whether the count is below or above eight. The
    // final 0x77 is a guard that must stay unread; taken as a slot tag it would be an error.
    const std::vector<uint8_t> bytes = {groups, 0, 0, 0, 0, 0, 0, 0, 0, 0x77};
    DefinitionReader r(bytes.data(), bytes.size());
    const auto p = decode_record<GroupedLinearParams>(r);
    ASSERT_FALSE(r.failed());
    EXPECT_EQ(p.groups, groups);
    for (const auto& slot : p.linears) EXPECT_FALSE(slot.has_value());
    EXPECT_EQ(r.consumed(), 9u);
  }
}

TEST_F(RecordTest, GruParamsReadsTwoSlotsWhateverTheLayerCount) {
  // A count of 5 followed by only two tags: reading one slot per layer would run out of bytes.
  const std::vector<uint8_t> bytes = {5, 0, 0};
  DefinitionReader r(bytes.data(), bytes.size());
  const auto p = decode_record<GruParams>(r);
  ASSERT_FALSE(r.failed());
  EXPECT_EQ(p.num_layers, 5u);
  EXPECT_EQ(r.consumed(), 3u);
}

TEST_F(RecordTest, GruLayerBiasesAreIndependent) {
  // In order: layer count 1, first slot present, two tensor records, bias_ih absent, bias_hh
  // present with its record at 128, second slot absent. Each tensor starts at a different offset,
  // so the address check below shows which record ended up in bias_hh.
  const auto bytes =
      cat({{1, 1}, vec_record(0, 6), vec_record(64, 6), {0, 1}, vec_record(128, 6), {0}});
  DefinitionReader r(bytes.data(), bytes.size());
  const auto p = decode_record<GruParams>(r);
  ASSERT_FALSE(r.failed()) << r.error().to_string();
  ASSERT_TRUE(p.layers[0].has_value());
  EXPECT_FALSE(p.layers[0]->bias_ih.has_value());
  ASSERT_TRUE(p.layers[0]->bias_hh.has_value());
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(p.layers[0]->bias_hh->data), region_.data() + 128);
  EXPECT_FALSE(p.layers[1].has_value());
  EXPECT_EQ(r.left(), 0u);
}

struct RecordFailure {
  const char* name;
  // Gives the reader's error, or nothing if the record decoded; it hides the record type so that
  // one table can cover several.
  std::function<std::optional<DecodeError>(DefinitionReader&)> decode;
  std::vector<uint8_t> bytes;
  DecodeError expected;
};

template <class Record>
std::optional<DecodeError> decode_as(DefinitionReader& r) {
  // The record is dropped because only the error kept by the reader matters here.
  decode_record<Record>(r);
  if (!r.failed()) return std::nullopt;
  return r.error();
}

TEST_F(RecordTest, OptionTagsOutsideZeroOneNameTheOptionalType) {
  // Zeros lead each case past the earlier optional fields to the tag under test. For
  // SqueezedGruParams that is a group count with eight empty slots (9 bytes), then a layer count
  // with two empty slots (3 bytes), so the 13th byte is the linear_out tag. Inside a record a
  // missing tag is an error, unlike the trailing options of the network, which may simply be left
  // off.
  const RecordFailure cases[] = {
      {"conv bias tag 2", decode_as<Conv2dParams>, cat({vec_record(0, 4), {2}}),
       DecodeError::unexpected_variant("Option<Tensor>", 0, 1, 2)},
      {"pointwise tag 2", decode_as<Conv2dNormActParams>, cat({vec_record(0, 4), {0, 2}}),
       DecodeError::unexpected_variant("Option<Conv2dParams>", 0, 1, 2)},
      {"batch norm tag 2", decode_as<Conv2dNormActParams>, cat({vec_record(0, 4), {0, 0, 2}}),
       DecodeError::unexpected_variant("Option<BatchNorm2dParams>", 0, 1, 2)},
      {"linear slot tag 2",
       decode_as<GroupedLinearParams>,
       {8, 0, 2},
       DecodeError::unexpected_variant("Option<LinearParams>", 0, 1, 2)},
      {"gru slot tag 3",
       decode_as<GruParams>,
       {1, 3},
       DecodeError::unexpected_variant("Option<GruLayerParams>", 0, 1, 3)},
      {"linear_out tag 2",
       decode_as<SqueezedGruParams>,
       {8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 2},
       DecodeError::unexpected_variant("Option<GroupedLinearParams>", 0, 1, 2)},
      {"definition ends where linear_out's tag is due",
       decode_as<SqueezedGruParams>,
       {8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
       DecodeError::unexpected_end(1)},
      {"bias tag missing", decode_as<LinearParams>, vec_record(0, 4),
       DecodeError::unexpected_end(1)},
  };
  for (const RecordFailure& c : cases) {
    SCOPED_TRACE(c.name);
    DefinitionReader r(c.bytes.data(), c.bytes.size());
    const auto error = c.decode(r);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, c.expected) << error->to_string();
  }
}

// After the pointwise tag, a 00 is not a tag but the start_offset 0 of the batch norm weight.
TEST_F(RecordTest, PixelShuffleBatchNormHasNoTag) {
  // The batch norm weight is placed at offset 0 so that its record begins with a zero byte. A
  // decoder expecting a tag would read it as absent and leave the four tensor records unread,
  // which the check on left() would catch.
  const auto bytes = cat({vec_record(64, 3),
                          {0, 0},
                          vec_record(0, 2),
                          vec_record(16, 2),
                          vec_record(32, 2),
                          vec_record(48, 2)});
  DefinitionReader r(bytes.data(), bytes.size());
  const auto p = decode_record<Conv2dNormActPixelShuffleParams>(r);
  ASSERT_FALSE(r.failed()) << r.error().to_string();
  EXPECT_FALSE(p.pointwise.has_value());
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(p.batch_norm.weight.data), region_.data());
  EXPECT_EQ(p.batch_norm.weight.len, 2u);
  EXPECT_EQ(r.left(), 0u);
}

// ---- network body ---------------------------------------------------------------------------

class BodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto encoded =
        model_writer::encode_definition(model_writer::make_network(velxmodel_test::tiny_spec()));
    definition_ = std::move(encoded.definition);
    // The region only needs the right length, as these tests compare offsets and settings and
    // never weights.
    region_ = AlignedBuffer(encoded.tensor_data_len);
  }
  Result<DecodedNetwork, DecodeError> decode(const std::vector<uint8_t>& d) {
    // Decoded tensors view region_, so a result must not outlive the fixture.
    return ModelNetwork::decode(d.data(), d.size(), {region_.data(), region_.size()});
  }
  // Definition bytes of the configuration: every value of the tiny model takes one byte, and the
  // seven header fields of the network come first.
  static constexpr size_t kConfig = 7;
  // These offsets hold only while every earlier value takes one byte: a value of 251 or more would
  // take at least three and move all that follow. The separable flag is thus byte 7 + 12 = 19.
  static constexpr size_t kSeparable = kConfig + 12;
  static constexpr size_t kUpsample = kConfig + 13;
  static constexpr size_t kErbMaskActivation = kConfig + 19;
  std::vector<uint8_t> definition_;
  AlignedBuffer region_;
};

TEST_F(BodyTest, DecodesTheTinyNetwork) {
  auto r = decode(definition_);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& n = r.value().network;
  ASSERT_NE(n.body, nullptr);
  EXPECT_EQ(n.body->config, velxmodel_test::tiny_spec().config);
  EXPECT_EQ(n.default_enhancement_level, 0.75f);
  EXPECT_EQ(r.value().consumed, definition_.size());
}

TEST_F(BodyTest, ConfigurationValuesThatTheEncodingsRefuse) {
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
    DecodeError expected;
  };
  // Each value is refused by the field's own encoding. 253 fails as an integer marker before it
  // can be compared with the known variants, so the error differs from that for 2.
  const Case cases[] = {
      {"separable 2", kSeparable, 2, DecodeError::invalid_bool(2)},
      {"upsample 2", kUpsample, 2, DecodeError::unexpected_variant("UpsampleConv", 0, 1, 2)},
      {"upsample as u64", kUpsample, 253, DecodeError::invalid_integer_marker(4, 253)},
      {"activation 4", kErbMaskActivation, 4,
       DecodeError::unexpected_variant("Activation", 0, 3, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so exactly one byte differs from a valid definition.
    auto d = definition_;
    d[c.at] = c.value;
    auto r = decode(d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected) << r.error().to_string();
  }
}

TEST_F(BodyTest, AcceptsTransposedUpsamplingAndInconsistentConfigurations) {
  auto d = definition_;
  d[kUpsample] = 1;
  // Decoding does not compare the configuration with the tensor shapes. 77 still fits in one byte,
  // so the bytes after it keep their places.
  d[kConfig + 3] = 77;  // df_bins no longer matches the tensors
  auto r = decode(d);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().network.body->config.upsample, UpsampleConv::Transposed);
  EXPECT_EQ(r.value().network.body->config.df_bins, 77u);
}

// A definition cut anywhere inside the body fails with UnexpectedEnd (and releases what it had
// decoded); cut right after the body it decodes without the trailing options.
TEST_F(BodyTest, CutDefinitions) {
  const size_t body_end = definition_.size() - 6;  // 0.75 present (5 bytes), mix absent (1)
  // Starting at 0 also covers cuts in the seven header bytes, where UnexpectedEnd is expected as
  // well.
  for (size_t cut = 0; cut < body_end; ++cut) {
    // An exact-length copy makes the cut the real end of the storage, not just a smaller size
    // passed for the full buffer.
    std::vector<uint8_t> d(definition_.begin(), definition_.begin() + cut);
    auto r = decode(d);
    ASSERT_FALSE(r.ok()) << cut;
    ASSERT_EQ(r.error().kind, DecodeError::Kind::UnexpectedEnd) << cut << r.error().to_string();
  }
  std::vector<uint8_t> d(definition_.begin(), definition_.begin() + body_end);
  auto r = decode(d);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(r.value().network.default_enhancement_level);
}

}  // namespace
}  // namespace velxmodel
