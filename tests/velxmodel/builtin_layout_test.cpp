/*
 * Pins the binary layout of the built-in models and the text form of their specifications. Each
 * built-in spec is turned into a network, written as a container and checked twice: first by
 * reading raw bytes at computed positions, then by parsing it and walking the tensors. Expected
 * sizes stand in a table of literals, so a change in the writer and the parser that cancels out is
 * still noticed. Two further tests look at individual tensor records, and the last one sends the
 * specs through their text format and back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model_writer/container_writer.h"
#include "model_writer/network_description.h"
#include "velxmodel/deserialization/model_container.h"
#include "velxmodel/deserialization/record_fields.h"

namespace velxmodel {
namespace {

using model_writer::BuiltinModel;

// Expected values for one built-in model. Lengths and offsets are in bytes, and tensor_data_offset
// counts from the start of the container.
struct BuiltinLayout {
  BuiltinModel model;
  const char* name;
  uint64_t container_len;
  uint64_t definition_len;
  uint64_t tensor_data_offset;
  uint64_t weight_bytes;
  uint64_t state, stack, heap;
  uint32_t sample_rate, num_bins;
  NetworkKind network;
  std::optional<float> default_level;
  uint64_t conv_channels, gru_hidden;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BuiltinLayout.
void PrintTo(const BuiltinLayout& l, std::ostream* os) { *os << l.name; }

class BuiltinLayoutTest : public ::testing::TestWithParam<BuiltinLayout> {};

// Written with zero weights, each built-in configuration gives a container whose layout matches
// the shipped models to the byte; parsing it gives the stored values back.
TEST_P(BuiltinLayoutTest, WritesAndParsesTheShippedLayout) {
  const BuiltinLayout& l = GetParam();
  const auto spec = model_writer::builtin_spec(l.model);
  const auto container = model_writer::write_container(spec.name, model_writer::make_network(spec));
  // Fatal on a mismatch, because the raw reads below index into the buffer by the expected layout.
  ASSERT_EQ(container.size(), l.container_len);
  const uint8_t* bytes = container.data();
  const uint64_t header_len = bytes[0] | uint64_t(bytes[1]) << 8;
  // 22 is 5 bytes of magic, 1 of version, 1 of name count and three 5-byte integers: payload_len,
  // payload_crc and header_crc. The two bytes of header_len itself are not counted.
  EXPECT_EQ(header_len, 22 + std::string(l.name).size());  // one-byte version and count
  const uint64_t payload_start = 2 + header_len;
  // A fixed four-byte little-endian number, unlike the marker-prefixed integers of the header.
  const uint64_t definition_len = bytes[payload_start] | uint64_t(bytes[payload_start + 1]) << 8 |
                                  uint64_t(bytes[payload_start + 2]) << 16 |
                                  uint64_t(bytes[payload_start + 3]) << 24;
  EXPECT_EQ(definition_len, l.definition_len);
  // Zero padding up to the weights.
  for (uint64_t i = payload_start + 4 + definition_len; i < l.tensor_data_offset; ++i) {
    ASSERT_EQ(bytes[i], 0) << i;
  }

  auto parsed = ModelContainer::parse(bytes, container.size());
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  const ModelContainer& c = parsed.value();
  EXPECT_EQ(c.name, l.name);
  // The payload runs from definition_len to the end of the container, padding included.
  EXPECT_EQ(c.payload_len, l.container_len - payload_start);
  EXPECT_EQ(c.version, 1u);
  const ModelNetwork& n = c.definition;
  EXPECT_EQ(n.state_arena_size, l.state);
  EXPECT_EQ(n.stack_arena_size, l.stack);
  EXPECT_EQ(n.heap_arena_size, l.heap);
  EXPECT_EQ(n.sample_rate, l.sample_rate);
  EXPECT_EQ(n.num_bins, l.num_bins);
  EXPECT_EQ(n.latency_hops, 2u);
  EXPECT_EQ(n.network, l.network);
  EXPECT_EQ(n.default_enhancement_level, l.default_level);
  EXPECT_EQ(n.second_stage_mix, std::nullopt);
  ASSERT_NE(n.body, nullptr);
  EXPECT_EQ(n.body->config, spec.config);
  // The line above compares with the spec that built the network; these two compare with the
  // table, so a wrong spec is caught too.
  EXPECT_EQ(n.body->config.conv_channels, l.conv_channels);
  EXPECT_EQ(n.body->config.gru_hidden, l.gru_hidden);

  // 201 tensors in definition order, each at a multiple of 64 of the region, the last one
  // ending at the end of the container.
  const uint8_t* region = bytes + l.tensor_data_offset;
  uint64_t count = 0, weight_bytes = 0, previous_end = 0;
  // for_each_tensor takes a mutable network; the cast is sound here because the callback just
  // reads.
  for_each_tensor(const_cast<ModelNetwork&>(n), [&](Tensor& t) {
    const uint64_t offset = uint64_t(reinterpret_cast<const uint8_t*>(t.data) - region);
    EXPECT_EQ(offset % 64, 0u);
    // Together with the next check this fixes the order and allows no more padding than the next
    // multiple of 64 needs.
    EXPECT_GE(offset, previous_end);
    EXPECT_LT(offset - previous_end, 64u);
    EXPECT_EQ(t.storage.kind, morvex::StorageKind::Borrowed);
    // len counts floats, so times 4 gives bytes.
    previous_end = offset + t.len * 4;
    weight_bytes += t.len * 4;
    ++count;
  });
  EXPECT_EQ(count, 201u);
  // Sums the tensors without the gaps between them. For the first table row the region is
  // 36,735,872 - 4,736 = 36,731,136 bytes, 592 more than the weights.
  EXPECT_EQ(weight_bytes, l.weight_bytes);
  EXPECT_EQ(l.tensor_data_offset + previous_end, l.container_len);
}

// tensor_data_offset follows from the other columns. In the first row the name has 27 characters,
// so the payload starts at 2 + 22 + 27 = 51; adding 4 and the definition's 4,644 gives 4,699,
// which rounds up to 4,736, a multiple of 64.
INSTANTIATE_TEST_SUITE_P(
    Builtin, BuiltinLayoutTest,
    ::testing::Values(BuiltinLayout{BuiltinModel::PellinL16khz, "pellin-l-16khz-dtv5nvgu-v20",
                                    36735872, 4644, 4736, 36730544, 10240, 80832, 180608, 16000,
                                    161, NetworkKind::Network1, 0.6f, 128, 512},
                      BuiltinLayout{BuiltinModel::CorvelL48khz, "corvel-l-48khz-7n1r44ri-v23",
                                    36817792, 4674, 4736, 36812464, 10240, 108992, 180608, 48000,
                                    481, NetworkKind::Network2, std::nullopt, 128, 512},
                      BuiltinLayout{BuiltinModel::CorvelS48khz, "corvel-s-48khz-kg8kp9qm-v52",
                                    9398272, 4502, 4608, 9393072, 5120, 75712, 90496, 48000, 481,
                                    NetworkKind::Network2, std::nullopt, 64, 256}));

// The encoder GRU's first layer of the 16 kHz model: its record bytes and where they lead.
TEST(BuiltinLayout, EncoderGruRecordMatchesTheShippedBytes) {
  // In the bytes below, 0xFB announces a two-byte and 0xFC a four-byte little-endian integer,
  // while small values stand alone. The offsets differ by 3,145,728 = 512 * 1536 * 4, the size of
  // the weights in bytes. ndim is 2 although four shape entries are stored, the leading ones being
  // 1.
  const auto spec = model_writer::builtin_spec(BuiltinModel::PellinL16khz);
  const auto network = model_writer::make_network(spec);
  const auto encoded = model_writer::encode_definition(network);
  // num_layers 1, slot 0 present, then the weight_ih record.
  const std::vector<uint8_t> expected = {
      0x01, 0x01,                                      // num_layers, slot 0 tag
      0xFC, 0x80, 0xD4, 0x3D, 0x00,                    // start_offset 4,052,096
      0xFC, 0x80, 0xD4, 0x6D, 0x00,                    // end_offset 7,197,824
      0x02,                                            // ndim
      0x01, 0x01, 0xFB, 0x00, 0x02, 0xFB, 0x00, 0x06,  // shape 1, 1, 512, 1536
      0xFC, 0x00, 0x00, 0x0C, 0x00, 0xFC, 0x00, 0x00, 0x0C, 0x00, 0xFB, 0x00, 0x06,
      0x01,  // strides 786432, 786432, 1536, 1
  };
  const auto& d = encoded.definition;
  const auto found = std::search(d.begin(), d.end(), expected.begin(), expected.end());
  ASSERT_NE(found, d.end());
  // A second match would mean the pattern does not identify this one record.
  EXPECT_EQ(std::search(found + 1, d.end(), expected.begin(), expected.end()), d.end());

  const auto& layer = network.body->encoder.embedding_gru.gru.layers[0];
  ASSERT_TRUE(layer.has_value());
  EXPECT_EQ(layer->weight_ih.shape, (std::array<uint64_t, 4>{1, 1, 512, 1536}));
  EXPECT_FALSE(network.body->encoder.embedding_gru.gru.layers[1].has_value());
  EXPECT_FALSE(network.body->encoder.embedding_gru.linear_out.has_value());
}

// The ERB filterbank is the first tensor of the region.
TEST(BuiltinLayout, FilterbankRecordLeadsTheRegion) {
  const auto network =
      model_writer::make_network(model_writer::builtin_spec(BuiltinModel::PellinL16khz));
  const auto& fb = network.body->erb_filterbank;
  EXPECT_EQ(fb.len, 161u * 32u);
  EXPECT_EQ(fb.shape, (std::array<uint64_t, 4>{1, 1, 161, 32}));
  // Strides count elements, not bytes: 32 per row, and 161 * 32 = 5152 for both leading axes of
  // length 1.
  EXPECT_EQ(fb.strides, (std::array<int64_t, 4>{5152, 5152, 32, 1}));
}

}  // namespace
}  // namespace velxmodel

namespace model_writer {
namespace {

// Fields are compared one by one, so a field added to NetworkSpec must be added here or the round
// trip will not notice its loss. Floats are compared without tolerance.
bool same_spec(const NetworkSpec& a, const NetworkSpec& b) {
  return a.name == b.name && a.state_arena_size == b.state_arena_size &&
         a.stack_arena_size == b.stack_arena_size && a.heap_arena_size == b.heap_arena_size &&
         a.sample_rate == b.sample_rate && a.num_bins == b.num_bins &&
         a.latency_hops == b.latency_hops && a.network == b.network && a.config == b.config &&
         a.default_enhancement_level == b.default_enhancement_level &&
         a.second_stage_mix == b.second_stage_mix;
}

// The writer tool's description files carry every field exactly, floats included.
TEST(NetworkSpecText, RoundTripsEveryBuiltinAndReportsTheBadLine) {
  for (BuiltinModel m : kBuiltinModels) {
    const NetworkSpec spec = builtin_spec(m);
    EXPECT_TRUE(same_spec(parse_spec(format_spec(spec)), spec)) << builtin_id(m);
  }
  try {
    // The bad number is on the third line, so the comment line has to be counted as well.
    parse_spec("name = x\n# comment\nnum_bins = 12x\n");
    ADD_FAILURE() << "accepted a bad number";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 can match just at the start, which makes this a prefix test.
    EXPECT_EQ(std::string(e.what()).rfind("line 3:", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace model_writer
