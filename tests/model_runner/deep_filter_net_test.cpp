// Construction of the network from a definition body, and the settings it derives.

#include "morvex/custom_layers/deep_filter_net.h"

#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "model_fixture.h"
#include "model_runner/model_runner.h"
#include "support/stop_message.h"

namespace {

using model_writer::BuiltinModel;
using model_writer::NetworkSpec;

// One network layout with the window positions expected from it. The encoder range is half-open,
// and target is the first index of a range one column wide.
struct WindowCase {
  const char* name;
  NetworkSpec spec;
  uint64_t encoder_start, encoder_end, target;
  float input_scale;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failure output
// instead of the raw bytes of the struct.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

// Only the two lookaheads differ from the built-in layout, so any change in the derived window is
// due to them.
NetworkSpec without_lookahead() {
  NetworkSpec spec = model_writer::builtin_spec(BuiltinModel::CorvelS48khz);
  spec.config.df_lookahead = 0;
  spec.config.conv_lookahead = 0;
  return spec;
}

class WindowIntegers : public testing::TestWithParam<WindowCase> {};

TEST_P(WindowIntegers, FollowTheLookaheads) {
  const WindowCase& c = GetParam();
  const velxmodel::ModelNetwork network = model_writer::make_network(c.spec);
  const morvex::DeepFilterNet net(network.body->config, *network.body);
  EXPECT_EQ(net.encoder_window_start(), c.encoder_start);
  EXPECT_EQ(net.encoder_window_end(), c.encoder_end);
  EXPECT_EQ(net.target_column_start(), c.target);
  EXPECT_EQ(net.target_column_end(), c.target + 1);
  // The scale is compared exactly, so the expected quotients in the cases must round to the same
  // float as the one the constructor computes.
  EXPECT_EQ(net.input_scale(), c.input_scale);
}

// Clearing the lookaheads of corvel_s moves the target from column 2 to 4, the last column of the
// encoder range 2..5, while that range stays put. In the small layout, with a lookahead of 1, the
// target is column 1 of 0..3, one before the last. Its scale 24/576 equals 1/24, where 24 is its
// fft_size.
INSTANTIATE_TEST_SUITE_P(
    Layouts, WindowIntegers,
    testing::Values(WindowCase{"pellin_l", model_writer::builtin_spec(BuiltinModel::PellinL16khz),
                               2, 5, 2, 1.0f / 320.0f},
                    WindowCase{"corvel_l", model_writer::builtin_spec(BuiltinModel::CorvelL48khz),
                               2, 5, 2, 1.0f / 960.0f},
                    WindowCase{"corvel_s", model_writer::builtin_spec(BuiltinModel::CorvelS48khz),
                               2, 5, 2, 1.0f / 960.0f},
                    WindowCase{"no_lookahead", without_lookahead(), 2, 5, 4, 1.0f / 960.0f},
                    WindowCase{"small", model_fixture::small_spec(), 0, 3, 1, 24.0f / 576.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeepFilterNetConstruction, TransposedUpsamplingStops) {
  NetworkSpec spec = model_fixture::small_spec();
  const velxmodel::ModelNetwork network = model_writer::make_network(spec);
  morvex::DeepFilterNetConfig config = network.body->config;
  // The constructor takes the configuration separately from the weights, so changing this copy is
  // enough. The network keeps its pixel-shuffle weights, and the stop has to come from the
  // upsample value itself.
  config.upsample = morvex::UpsampleConv::Transposed;
  EXPECT_EQ(test_support::stop_message([&] { morvex::DeepFilterNet(config, *network.body); }),
            "not implemented: Transposed upsampling convolution not supported yet");
}

TEST(DeepFilterNetConstruction, SeparableUpsamplingWithoutPointwiseWeightsStops) {
  const velxmodel::ModelNetwork network = model_writer::make_network(model_fixture::small_spec());
  // The network is const, but its body is reached through a pointer, so the weights can still be
  // removed. The configuration stays separable, which makes the missing pointwise weights a
  // contradiction that construction must report.
  network.body->erb_decoder.erb_upsample1.pointwise.reset();
  network.body->erb_decoder.erb_upsample2.pointwise.reset();
  EXPECT_EQ(test_support::stop_message(
                [&] { morvex::DeepFilterNet(network.body->config, *network.body); }),
            "Conv2dNormActPixelShuffle is configured with a separable layer but no weights "
            "were provided");
}

struct ActivationCase {
  const char* name;
  morvex::Activation activation;
  const char* stop;  // nullptr: runs
};
void PrintTo(const ActivationCase& c, std::ostream* os) { *os << c.name; }

class DfActivation : public testing::TestWithParam<ActivationCase> {};

// The taps take tanh or nothing; other activations are refused when the decoder runs.
TEST_P(DfActivation, OnlyTanhAndLinearRun) {
  const ActivationCase& c = GetParam();
  NetworkSpec spec = model_fixture::small_spec();
  spec.config.df_activation = c.activation;
  const auto model = model_fixture::load_with_plain_weights(spec);
  // Building the runner happens outside stop_message, so it has to succeed even for an activation
  // that is refused later. The refusal is expected from process().
  model_runner::ModelRunner runner(*model->container);
  std::vector<std::complex<float>> frame(spec.num_bins, {1.0f, 0.5f});
  if (c.stop) {
    EXPECT_EQ(test_support::stop_message([&] { runner.process(frame.data(), frame.size()); }),
              c.stop);
  } else {
    // Nothing is asserted about the output here; the case passes as long as the call returns.
    runner.process(frame.data(), frame.size());
  }
}

// The two accepted activations carry a null stop text. The refused ones name the activation in the
// message, so each must be reported as itself.
INSTANTIATE_TEST_SUITE_P(
    Activations, DfActivation,
    testing::Values(ActivationCase{"tanh", morvex::Activation::Tanh, nullptr},
                    ActivationCase{"linear", morvex::Activation::Linear, nullptr},
                    ActivationCase{"relu", morvex::Activation::ReLU,
                                   "Unsupported activation ReLU in DfDecoder"},
                    ActivationCase{"sigmoid", morvex::Activation::Sigmoid,
                                   "Unsupported activation Sigmoid in DfDecoder"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
