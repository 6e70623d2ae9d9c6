/*
 * Checks the built-in model containers at three depths: raw bytes and header, parsed network
 * settings, and the weights themselves. EmbeddedContainer takes its expectations from the
 * ContainerCase table and compares the weights with the file named there or, without one, with the
 * placeholder container. PlaceholderContainer then inspects the placeholder weights value by
 * value, since PassThrough relies on them to hand the target frame through unchanged. A container
 * is parsed anew in each test that needs its contents, and a failed parse ends that test.
 */
#include "plugins_velora/models/embedded_containers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvex/error/error.h"
#include "placeholder_models.h"
#include "velxmodel/deserialization/record_fields.h"
#include "velxmodel/deserialization/model_container.h"

namespace plugins_velora {
namespace {

struct ContainerCase {
  EnhancerModel model;
  const char* name;
  uint64_t size;
  uint32_t sample_rate;
  uint32_t num_bins;
  velxmodel::NetworkKind network;
  uint64_t arenas[3];  // state, stack, heap
  std::optional<float> default_level;
  const char* weights;  // the weight file the build used; empty for placeholder weights

  friend std::ostream& operator<<(std::ostream& os, const ContainerCase& c) {
    return os << c.name;
  }
};

class EmbeddedContainer : public testing::TestWithParam<ContainerCase> {};

TEST_P(EmbeddedContainer, SitsAlignedWithItsNameAndSize) {
  const ContainerCase& c = GetParam();
  const auto bytes = embedded_container(c.model);
  // The loader refuses a misaligned container: FailedSlot gets ModelDataUnaligned from a block 16
  // bytes past a 64-byte boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes.data()) % 64, 0u);
  EXPECT_EQ(bytes.size(), c.size);
  // Header: u16 length, 5 magic bytes, version 1, name count, name.
  const size_t n = std::strlen(c.name);
  // The name starts at 2 + 5 + 1 + 1 = 9. Asserting the length first keeps the reads of bytes 7
  // and 8 and of the name inside the container.
  ASSERT_GT(bytes.size(), 9 + n);
  EXPECT_EQ(bytes[7], 1);
  EXPECT_EQ(bytes[8], n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 9, n), c.name);
}

TEST_P(EmbeddedContainer, CarriesItsModel) {
  const ContainerCase& c = GetParam();
  const auto bytes = embedded_container(c.model);
  auto parsed = velxmodel::ModelContainer::parse(bytes.data(), bytes.size());
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  const velxmodel::ModelNetwork& net = parsed.value().definition;
  EXPECT_EQ(net.sample_rate, c.sample_rate);
  EXPECT_EQ(net.num_bins, c.num_bins);
  // PassThrough depends on this value: its expected delay of three hops is these two plus one for
  // the STFT.
  EXPECT_EQ(net.latency_hops, 2u);
  EXPECT_EQ(net.network, c.network);
  EXPECT_EQ(net.state_arena_size, c.arenas[0]);
  EXPECT_EQ(net.stack_arena_size, c.arenas[1]);
  EXPECT_EQ(net.heap_arena_size, c.arenas[2]);
  EXPECT_EQ(net.default_enhancement_level, c.default_level);
  EXPECT_FALSE(net.second_stage_mix.has_value());
  EXPECT_NE(net.body, nullptr);
}

// The weight file the build was given lies in the container tensor by tensor, in definition
// order; without one the container is the writer's placeholder model.
TEST_P(EmbeddedContainer, CarriesTheWeightsItWasBuiltWith) {
  const ContainerCase& c = GetParam();
  const auto bytes = embedded_container(c.model);
  if (std::string_view(c.weights).empty()) {
    const auto placeholder = placeholder_container(c.model);
    ASSERT_EQ(bytes.size(), placeholder.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), placeholder.begin()));
    return;
  }
  std::ifstream in(c.weights, std::ios::binary);
  ASSERT_TRUE(in.good()) << "cannot read " << c.weights;
  const std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = velxmodel::ModelContainer::parse(bytes.data(), bytes.size());
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  uint64_t offset = 0, tensors = 0;
  velxmodel::for_each_tensor(parsed.value().definition, [&](velxmodel::Tensor& t) {
    const uint64_t size = t.len * sizeof(float);
    // A file shorter than the model must not be read past its end. Tensors beyond it go
    // uncompared, yet offset still grows, so the size check after the loop reports the shortfall;
    // surplus bytes in the file show up there too.
    if (offset + size <= raw.size()) {
      EXPECT_EQ(std::memcmp(t.data, raw.data() + offset, size), 0) << "tensor " << tensors;
    }
    offset += size;
    ++tensors;
  });
  EXPECT_EQ(tensors, 201u);
  EXPECT_EQ(offset, raw.size());
}

INSTANTIATE_TEST_SUITE_P(
    BuiltIn, EmbeddedContainer,
    testing::Values(ContainerCase{EnhancerModel::PellinL, "pellin-l-16khz-dtv5nvgu-v20", 36735872,
                                  16000, 161, velxmodel::NetworkKind::Network1,
                                  {10240, 80832, 180608}, 0.6f, VELORA_WEIGHTS_PELLIN_L_16KHZ},
                    ContainerCase{EnhancerModel::CorvelS, "corvel-s-48khz-kg8kp9qm-v52", 9398272,
                                  48000, 481, velxmodel::NetworkKind::Network2,
                                  {5120, 75712, 90496}, std::nullopt, VELORA_WEIGHTS_CORVEL_S_48KHZ},
                    ContainerCase{EnhancerModel::CorvelL, "corvel-l-48khz-7n1r44ri-v23", 36817792,
                                  48000, 481, velxmodel::NetworkKind::Network2,
                                  {10240, 108992, 180608}, std::nullopt, VELORA_WEIGHTS_CORVEL_L_48KHZ}));

// The placeholder weights pass the target frame through: a mask saturated at 1, inverse ERB
// weights that give every bin a gain of exactly 1, and deep-filter taps that select the target
// frame (coef_linear 0, the skip convolution giving exactly 1 for the target tap's real part).
class PlaceholderContainer : public testing::TestWithParam<EnhancerModel> {};

// GoogleTest accepts only letters, digits and underscores in a parameter's test name, so the
// hyphenated container names would not do.
std::string model_name(EnhancerModel model) {
  return model == EnhancerModel::PellinL ? "PellinL" : model == EnhancerModel::CorvelS ? "CorvelS" : "CorvelL";
}

TEST_P(PlaceholderContainer, CarriesPassThroughWeights) {
  const auto bytes = placeholder_container(GetParam());
  auto parsed = velxmodel::ModelContainer::parse(bytes.data(), bytes.size());
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  const velxmodel::ModelNetwork& net = parsed.value().definition;
  ASSERT_NE(net.body, nullptr);
  const velxmodel::DeepFilterNetParams& body = *net.body;
  const uint64_t bands = body.config.erb_bands, bins = net.num_bins;

  for (uint64_t k = 0; k < bins; ++k) {
    int owners = 0;
    for (uint64_t e = 0; e < bands; ++e) {
      // The two matrices are laid out in opposite order: inverse_erb is indexed [band, bin] and
      // erb_filterbank [bin, band]. With one band owning each bin at weight 1, a band mask of 1
      // gives that bin a gain of exactly 1, with no rounding from a sum of fractions.
      const float w = body.inverse_erb.data[e * bins + k];
      ASSERT_TRUE(w == 0.0f || w == 1.0f) << "bin " << k << " band " << e;
      owners += w == 1.0f;
      EXPECT_EQ(body.erb_filterbank.data[k * bands + e] > 0, w == 1.0f) << "bin " << k;
    }
    EXPECT_EQ(owners, 1) << "bin " << k;
  }

  const auto& mask = *body.erb_decoder.erb_mask_conv.batch_norm;
  // Batch norm maps x to x * scale + (bias - mean * scale). The float sigmoid reaches 1 from about
  // 16.64, so an offset of 20 leaves 3.36 to spare; at a scale of at most 1/32, only an input of
  // magnitude above about 107 could leave saturation.
  const float scale = mask.weight.data[0] / std::sqrt(mask.running_var.data[0] + 1e-5f);
  EXPECT_LE(std::abs(scale), 1.0f / 32);
  EXPECT_GE(mask.bias.data[0] - mask.running_mean.data[0] * scale, 20.0f);  // sigmoid == 1.0f

  for (const auto& slot : body.df_decoder.coef_linear.linears) {
    ASSERT_TRUE(slot.has_value());
    for (const float w : std::span(slot->weight.data, slot->weight.len)) ASSERT_EQ(w, 0.0f);
    for (const float b : std::span(slot->bias->data, slot->bias->len)) ASSERT_EQ(b, 0.0f);
  }
  const auto& skip = *body.df_decoder.df_skip_conv.batch_norm;
  // Coefficients alternate real and imaginary parts, two per tap. With df_order 5 and df_lookahead
  // 2, for example, the target is tap 5 - 2 - 1 = 2 and its real part is at index 4.
  const uint64_t target = 2 * (body.config.df_order - body.config.df_lookahead - 1);
  for (uint64_t j = 0; j < skip.weight.len; ++j) {
    if (j == target) {
      // A zero weight removes the input altogether, so the bias alone decides the output: exactly
      // 1.
      EXPECT_EQ(skip.weight.data[j], 0.0f);
      EXPECT_EQ(skip.bias.data[j], 1.0f);
    } else {
      EXPECT_LE(skip.bias.data[j] - skip.running_mean.data[j], -0.5f) << "coefficient " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, PlaceholderContainer,
                         testing::Values(EnhancerModel::PellinL, EnhancerModel::CorvelS, EnhancerModel::CorvelL),
                         [](const auto& info) { return model_name(info.param); });

TEST(EmbeddedContainer, UnknownModelStops) {
  EXPECT_THROW((void)embedded_container(static_cast<EnhancerModel>(4)), morvex::InternalError);
}

}  // namespace
}  // namespace plugins_velora
