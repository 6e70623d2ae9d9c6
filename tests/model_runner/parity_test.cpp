// Runs the runner over golden vectors from the independent reference model under
// tools/reference and compares every output frame. Weights come from the reference's closed-form
// rule, computed here, or are the trained ones the library ships; either way they are checked
// tensor by tensor against the hashes the vector files carry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "model_fixture.h"
#include "model_runner/model_runner.h"
#include "plugins_velora/models/embedded_containers.h"
#include "velxmodel/deserialization/record_fields.h"

namespace {

using model_writer::NetworkSpec;

struct TensorRule {
  std::vector<uint64_t> dims;
  float scale = 0;
  float offset = 0;
  uint32_t fnv = 0;
};

struct Vectors {
  NetworkSpec spec;
  std::vector<TensorRule> tensors;  // dims and hash only for trained weights
  bool trained = false;
  std::vector<float> input;   // [frames, F, 2]
  std::vector<float> output;  // [frames, F, 2]
  uint64_t frames = 0;
};

std::vector<float> read_floats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

uint64_t read_u64(std::istringstream& line) {
  uint64_t v = 0;
  line >> v;
  return v;
}

// Reads `vectors.txt` of one layout (format: tools/reference/README.md).
Vectors read_vectors(const std::string& dir) {
  Vectors v;
  NetworkSpec& s = v.spec;
  s.network = velxmodel::NetworkKind::Network1;
  velxmodel::DeepFilterNetConfig& c = s.config;
  std::map<std::string, uint64_t*> numbers = {
      {"fft_size", &c.fft_size},
      {"hop_size", &c.hop_size},
      {"erb_bands", &c.erb_bands},
      {"df_bins", &c.df_bins},
      {"df_order", &c.df_order},
      {"df_lookahead", &c.df_lookahead},
      {"conv_lookahead", &c.conv_lookahead},
      {"conv_channels", &c.conv_channels},
      {"gru_hidden", &c.gru_hidden},
      {"encoder_gru_layers", &c.encoder_gru_layers},
      {"erb_decoder_gru_layers", &c.erb_decoder_gru_layers},
      {"df_decoder_gru_layers", &c.df_decoder_gru_layers},
      {"linear_groups", &c.linear_groups},
  };
  std::ifstream in(dir + "/vectors.txt");
  EXPECT_TRUE(in.good()) << "cannot read " << dir << "/vectors.txt";
  std::string text;
  while (std::getline(in, text)) {
    std::istringstream line(text);
    std::string key;
    line >> key;
    if (key == "layout") {
      line >> s.name;
    } else if (key == "sample_rate") {
      s.sample_rate = static_cast<uint32_t>(read_u64(line));
    } else if (key == "num_bins") {
      s.num_bins = static_cast<uint32_t>(read_u64(line));
    } else if (key == "latency_hops") {
      s.latency_hops = static_cast<uint32_t>(read_u64(line));
    } else if (key == "config") {
      std::string field;
      line >> field;
      if (numbers.count(field)) {
        *numbers[field] = read_u64(line);
      } else if (field == "input_kernel") {
        c.input_kernel = {read_u64(line), read_u64(line)};
      } else if (field == "conv_kernel") {
        c.conv_kernel = {read_u64(line), read_u64(line)};
      } else if (field == "separable") {
        c.separable = read_u64(line) != 0;
      } else if (field == "upsample") {
        c.upsample = static_cast<velxmodel::UpsampleConv>(read_u64(line));
      } else if (field == "erb_mask_activation") {
        c.erb_mask_activation = static_cast<velxmodel::Activation>(read_u64(line));
      } else if (field == "df_activation") {
        c.df_activation = static_cast<velxmodel::Activation>(read_u64(line));
      } else {
        ADD_FAILURE() << "unknown config field " << field;
      }
    } else if (key == "tensor" || key == "trained_tensor") {
      TensorRule rule;
      std::string name;
      const uint64_t index = read_u64(line);
      EXPECT_EQ(index, v.tensors.size());
      line >> name;
      const uint64_t ndim = read_u64(line);
      for (uint64_t k = 0; k < ndim; ++k) rule.dims.push_back(read_u64(line));
      std::string scale, offset, hash;
      if (key == "tensor") line >> scale >> offset;
      line >> hash;
      rule.scale = std::strtof(scale.c_str(), nullptr);
      rule.offset = std::strtof(offset.c_str(), nullptr);
      rule.fnv = static_cast<uint32_t>(std::stoul(hash, nullptr, 16));
      v.tensors.push_back(rule);
      v.trained = key == "trained_tensor";
    }
  }
  v.input = read_floats(dir + "/input.f32");
  v.output = read_floats(dir + "/output.f32");
  v.frames = v.input.size() / (2 * uint64_t{s.num_bins});
  return v;
}

uint32_t fnv1a(const float* values, uint64_t count) {
  uint32_t h = 0x811C9DC5u;
  const auto* bytes = reinterpret_cast<const unsigned char*>(values);
  for (uint64_t i = 0; i < count * sizeof(float); ++i) {
    h ^= bytes[i];
    h *= 0x01000193u;
  }
  return h;
}

// Tensor t holds offset_t + scale_t * u(t, i) at row-major element i (one f32 rounding: the
// product of a power of two and u is exact).
std::vector<float> rule_weights(const std::vector<TensorRule>& tensors) {
  std::vector<float> weights;
  for (uint32_t t = 0; t < tensors.size(); ++t) {
    const TensorRule& rule = tensors[t];
    uint64_t count = 1;
    for (uint64_t d : rule.dims) count *= d;
    const uint64_t start = weights.size();
    for (uint32_t i = 0; i < count; ++i) {
      const float product = rule.scale * model_fixture::unit_hash(t, i);
      weights.push_back(rule.offset + product);
    }
    EXPECT_EQ(fnv1a(weights.data() + start, count), rule.fnv) << "tensor " << t;
  }
  return weights;
}

struct ParityCase {
  const char* layout;
  // Arena sizes: those stored in the built-in model of the same layout, or generous ones.
  uint64_t state, stack, heap;
  // Trained vectors run the library's own built-in container of this model.
  std::optional<plugins_velora::EnhancerModel> shipped = std::nullopt;
};

// The shipped container of `model`, parsed in place, after checking that its weights are the
// ones the vectors were made with.
std::unique_ptr<velxmodel::ModelContainer> shipped_model(plugins_velora::EnhancerModel model, const Vectors& v) {
  const auto bytes = plugins_velora::embedded_container(model);
  auto parsed = velxmodel::ModelContainer::parse(bytes.data(), bytes.size());
  EXPECT_TRUE(parsed.ok());
  if (!parsed.ok()) return nullptr;
  auto container = std::make_unique<velxmodel::ModelContainer>(std::move(parsed.value()));
  size_t t = 0, differ = 0;
  velxmodel::for_each_tensor(container->definition, [&](velxmodel::Tensor& tensor) {
    differ += t >= v.tensors.size() || fnv1a(tensor.data, tensor.len) != v.tensors[t].fnv;
    ++t;
  });
  EXPECT_EQ(t, v.tensors.size());
  EXPECT_EQ(differ, 0u) << "the library ships other weights than the vectors were made with: regenerate them "
                           "(tools/reference/README.md)";
  return differ == 0 && t == v.tensors.size() ? std::move(container) : nullptr;
}

void PrintTo(const ParityCase& c, std::ostream* os) { *os << c.layout; }

class Parity : public testing::TestWithParam<ParityCase> {};

// Bound on max |runtime - reference| over a frame, relative to the frame's peak |reference|.
// The reference in f32 differs from itself in f64 by under 7e-7 of the peak; sums taken in
// another order (blocked matrix products) add a few times that, and 1e-5 leaves room for it
// while a wrong tap, gate or column gives errors of order 1e-2 and more.
constexpr double kRelativeTolerance = 1e-5;

TEST_P(Parity, OutputFramesMatchTheReference) {
  const ParityCase& c = GetParam();
  Vectors v = read_vectors(std::string(VELORA_REFERENCE_DIR) + "/" + c.layout);
  ASSERT_FALSE(v.tensors.empty());
  ASSERT_EQ(v.trained, c.shipped.has_value());
  v.spec.state_arena_size = c.state;
  v.spec.stack_arena_size = c.stack;
  v.spec.heap_arena_size = c.heap;
  std::unique_ptr<model_fixture::LoadedModel> model;
  std::unique_ptr<velxmodel::ModelContainer> shipped;
  if (c.shipped) {
    shipped = shipped_model(*c.shipped, v);
    ASSERT_NE(shipped, nullptr);
  } else {
    model = model_fixture::load_model(v.spec, rule_weights(v.tensors));
  }
  model_runner::ModelRunner runner(shipped ? *shipped : *model->container);

  const uint64_t f = v.spec.num_bins;
  ASSERT_GE(v.frames, 20u);
  ASSERT_EQ(v.output.size(), v.input.size());
  double worst = 0;
  double sum = 0;
  std::vector<std::complex<float>> bins(f);
  for (uint64_t n = 0; n < v.frames; ++n) {
    const float* in = v.input.data() + n * 2 * f;
    const float* expected = v.output.data() + n * 2 * f;
    for (uint64_t k = 0; k < f; ++k) bins[k] = {in[2 * k], in[2 * k + 1]};
    runner.process(bins.data(), f);
    double peak = 0;
    double error = 0;
    for (uint64_t k = 0; k < f; ++k) {
      peak = std::max(
          {peak, std::fabs(double{expected[2 * k]}), std::fabs(double{expected[2 * k + 1]})});
      error = std::max({error, std::fabs(double{bins[k].real()} - expected[2 * k]),
                        std::fabs(double{bins[k].imag()} - expected[2 * k + 1])});
    }
    // Silent frames must come out exactly silent.
    const double relative = peak > 0 ? error / peak : error;
    EXPECT_LE(relative, kRelativeTolerance) << "frame " << n << " peak " << peak;
    worst = std::max(worst, relative);
    sum += relative;
  }
  std::printf("[ parity ] %s: worst frame error %.3g of its peak, mean %.3g over %llu frames\n",
              c.layout, worst, sum / static_cast<double>(v.frames),
              static_cast<unsigned long long>(v.frames));
}

INSTANTIATE_TEST_SUITE_P(Layouts, Parity,
                         testing::Values(ParityCase{"fixture", 4096, 65536, 65536},
                                         ParityCase{"corvel-s-48khz", 5120, 75712, 90496},
                                         ParityCase{"corvel-s-48khz-trained", 5120, 75712, 90496,
                                                    plugins_velora::EnhancerModel::CorvelS}),
                         [](const auto& info) {
                           std::string name = info.param.layout;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
