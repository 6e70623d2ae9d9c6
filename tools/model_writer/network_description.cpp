/*
 * Turns a model description into a network of shaped tensors without data, and converts
 * descriptions to and from text. A NetworkSpec comes from builtin_spec or parse_spec; make_network
 * copies its scalars and, unless the network is Identity, has make_body derive the tensor shapes
 * from the configuration. weight_count and bind_weights then walk the tensors in the same
 * for_each_tensor order, which is what ties a flat weight array to the layout. Text conversion in
 * both directions runs through the single table in keys(), so a field added there can be both
 * written and read.
 */
#include "model_writer/network_description.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "morvex/error/error.h"
#include "velxmodel/deserialization/record_fields.h"

namespace model_writer {

using namespace velxmodel;

namespace {

// ---- tensor layout -------------------------------------------------------------------------

// A contiguous tensor of the given dims, with contiguous strides in all four slots, and no data
// yet (written as zeros unless weights are bound).
Tensor shaped(std::initializer_list<uint64_t> dims) {
  // The element count is the product of the dims: {161, 32} gives 5152, and a zero dim gives an
  // empty tensor.
  uint64_t count = 1;
  for (uint64_t d : dims) count *= d;
  return Tensor::borrowed(nullptr, count, morvex::Dims(dims));
}

// One value per channel in each of the four tensors, so 128 channels add 512 floats.
BatchNorm2dParams batch_norm(uint64_t channels) {
  return {shaped({channels}), shaped({channels}), shaped({channels}), shaped({channels})};
}

// The weight is a matrix with one row per output channel, each row holding the flattened kernel
// for the inputs of its group: conv(128, 1, {3, 3}) is 128 x 9.
Conv2dParams conv(uint64_t out, uint64_t in_per_group, KernelSize k) {
  return {shaped({out, in_per_group * k[0] * k[1]}), std::nullopt};
}

// A convolution block as the network builds it: grouped by gcd(in, out) when separable, with a
// pointwise convolution when grouped and the kernel is not 1 x 1.
Conv2dNormActParams conv_norm_act(uint64_t in, uint64_t out, KernelSize k, bool separable) {
  // The gcd is the largest group count that divides both sides. 128 to 128 gives 128 groups with
  // one input each, 2 to 128 gives 2 groups, and 1 to 128 gives 1 group, a plain convolution even
  // when separable is set.
  const uint64_t groups = separable ? std::gcd(in, out) : 1;
  Conv2dNormActParams p{conv(out, in / groups, k), std::nullopt, batch_norm(out)};
  if (groups != 1 && (k[0] != 1 || k[1] != 1)) p.pointwise = conv(out, out, {1, 1});
  return p;
}

// A pixel-shuffle upsampling block over c channels: depthwise main convolution and a pointwise
// convolution to 2c channels when separable.
Conv2dNormActPixelShuffleParams pixel_shuffle(uint64_t c, KernelSize k, bool separable) {
  Conv2dNormActPixelShuffleParams p{conv(c, separable ? 1 : c, k), std::nullopt, batch_norm(2 * c)};
  if (separable) p.pointwise = conv(2 * c, c, {1, 1});
  return p;
}

// Splits the layer into equal blocks, so in and out must be multiples of groups. 512 to 960 in 8
// groups gives eight 64 x 120 weights, each with 120 biases.
GroupedLinearParams grouped_linear(uint64_t in, uint64_t out, uint64_t groups) {
  GroupedLinearParams p;
  p.groups = groups;
  // Keeps the index inside the fixed array, while p.groups holds the count as requested. Zero
  // groups skip the loop and with it the divisions.
  const uint64_t used = std::min<uint64_t>(groups, MAX_LINEAR_GROUPS);
  for (uint64_t g = 0; g < used; ++g) {
    p.linears[g] = LinearParams{shaped({in / groups, out / groups}), shaped({out / groups})};
  }
  return p;
}

// linear_in brings the input to the hidden width first, so every GRU layer, the first included,
// maps hidden to hidden. Without a value in out, linear_out stays empty and the result keeps the
// hidden width.
SqueezedGruParams squeezed_gru(uint64_t in, uint64_t hidden, uint64_t layers, uint64_t groups,
                               std::optional<uint64_t> out) {
  SqueezedGruParams p;
  p.linear_in = grouped_linear(in, hidden, groups);
  p.gru.num_layers = layers;
  const uint64_t used = std::min<uint64_t>(layers, MAX_GRU_LAYERS);
  for (uint64_t i = 0; i < used; ++i) {
    // The factor 3 covers the reset gate, the update gate and the candidate state, stored side by
    // side: hidden 512 gives two 512 x 1536 matrices and two vectors of 1536.
    p.gru.layers[i] = GruLayerParams{shaped({hidden, 3 * hidden}), shaped({hidden, 3 * hidden}),
                                     shaped({3 * hidden}), shaped({3 * hidden})};
  }
  if (out) p.linear_out = grouped_linear(hidden, *out, groups);
  return p;
}

std::unique_ptr<DeepFilterNetParams> make_body(const DeepFilterNetConfig& c, uint64_t bins) {
  const uint64_t C = c.conv_channels, E = c.erb_bands, D = c.df_bins, O = c.df_order;
  // W is the embedding width: 32 bands x 128 channels / 4 = 1024. The product is taken before the
  // division, so only E * C has to be a multiple of 4.
  const uint64_t H = c.gru_hidden, G = c.linear_groups, W = E * C / 4;
  const bool sep = c.separable;
  const KernelSize one{1, 1};
  auto b = std::make_unique<DeepFilterNetParams>();
  b->config = c;
  b->erb_filterbank = shaped({bins, E});
  auto& enc = b->encoder;
  // One input channel means one group, so the weight is 128 x 9 in the large configuration and
  // there is no pointwise convolution.
  enc.erb_stage0 = conv_norm_act(1, C, c.input_kernel, sep);
  enc.erb_stage1 = conv_norm_act(C, C, c.conv_kernel, sep);
  enc.erb_stage2 = conv_norm_act(C, C, c.conv_kernel, sep);
  enc.erb_stage3 = conv_norm_act(C, C, c.conv_kernel, sep);
  // Two input channels make two groups when separable, so unlike erb_stage0 this block also gets a
  // 128 x 128 pointwise convolution.
  enc.df_stage0 = conv_norm_act(2, C, c.input_kernel, sep);
  enc.df_stage1 = conv_norm_act(C, C, c.conv_kernel, sep);
  // With 128 channels and 96 bins this is 6144 inputs to 1024 outputs, or 768 x 128 in each of 8
  // groups.
  enc.df_embedding = grouped_linear(C * D / 2, W, G);
  enc.embedding_gru = squeezed_gru(2 * W, H, c.encoder_gru_layers, G, std::nullopt);
  auto& erb = b->erb_decoder;
  // The only one of the three GRU blocks with an output projection: it widens the hidden size back
  // to W, 512 to 1024.
  erb.erb_gru = squeezed_gru(H, H, c.erb_decoder_gru_layers, G, W);
  erb.erb_skip3 = conv_norm_act(C, C, one, sep);
  erb.erb_merge3 = conv_norm_act(C, C, c.conv_kernel, sep);
  erb.erb_skip2 = conv_norm_act(C, C, one, sep);
  erb.erb_upsample2 = pixel_shuffle(C, c.conv_kernel, sep);
  erb.erb_skip1 = conv_norm_act(C, C, one, sep);
  erb.erb_upsample1 = pixel_shuffle(C, c.conv_kernel, sep);
  erb.erb_skip0 = conv_norm_act(C, C, one, sep);
  erb.erb_mask_conv = conv_norm_act(C, 1, c.conv_kernel, sep);
  auto& df = b->df_decoder;
  df.coef_gru = squeezed_gru(H, H, c.df_decoder_gru_layers, G, std::nullopt);
  // Two coefficients per filter tap, so order 5 gives 10 outputs. gcd(128, 10) = 2 makes a 10 x 64
  // weight, and the 1 x 1 kernel means no pointwise convolution follows.
  df.df_skip_conv = conv_norm_act(C, 2 * O, one, sep);
  df.coef_linear = grouped_linear(H, D * 2 * O, G);
  // Stored band by band, the transpose of erb_filterbank's shape: bin k of band e is at e * bins +
  // k here, but at k * E + e there.
  b->inverse_erb = shaped({E, bins});
  return b;
}

// ---- built-in models -----------------------------------------------------------------------

DeepFilterNetConfig large_config(uint64_t fft_size) {
  // Shared by all built-in models; the small one overrides two widths afterwards. fft_size must
  // agree with the spec's num_bins as fft_size / 2 + 1: 320 gives 161 and 960 gives 481.
  DeepFilterNetConfig c;
  c.fft_size = fft_size;
  c.hop_size = fft_size / 2;
  c.erb_bands = 32;
  c.df_bins = 96;
  c.df_order = 5;
  c.df_lookahead = 2;
  c.conv_lookahead = 2;
  c.input_kernel = {3, 3};
  c.conv_kernel = {1, 3};
  c.conv_channels = 128;
  c.separable = true;
  c.upsample = UpsampleConv::PixelShuffle;
  c.gru_hidden = 512;
  c.encoder_gru_layers = 1;
  c.erb_decoder_gru_layers = 2;
  c.df_decoder_gru_layers = 2;
  c.linear_groups = 8;
  c.erb_mask_activation = Activation::Sigmoid;
  c.df_activation = Activation::Tanh;
  return c;
}

// ---- text description ----------------------------------------------------------------------

template <class T>
T parse_number(std::string_view v) {
  T out{};
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text must be consumed and fit in T: "12x", " 12", an empty value and 4294967296 for
  // a 32-bit field are all refused.
  if (ec != std::errc() || end != v.data() + v.size()) {
    throw std::runtime_error("not a number: '" + std::string(v) + "'");
  }
  return out;
}

std::string format_float(float v) {
  char buf[32];
  // Nine significant digits are enough to read any finite float back unchanged; 0.6f is written as
  // 0.600000024.
  std::snprintf(buf, sizeof buf, "%.9g", double(v));
  return buf;
}

float parse_float(std::string_view v) {
  const std::string s(v);
  char* end = nullptr;
  const float f = std::strtof(s.c_str(), &end);
  // strtof accepts an empty string by leaving end at its terminator, so that case needs its own
  // test.
  if (s.empty() || *end != '\0') throw std::runtime_error("not a number: '" + s + "'");
  return f;
}

// Enum values by name; the index is the stored tag.
template <class E>
struct Names {
  std::vector<std::string_view> names;
  // at() makes a value without a name throw instead of reading past the table.
  std::string format(E v) const { return std::string(names.at(size_t(v))); }
  E parse(std::string_view s) const {
    const auto it = std::find(names.begin(), names.end(), s);
    if (it == names.end()) throw std::runtime_error("unknown value '" + std::string(s) + "'");
    return E(it - names.begin());
  }
};
const Names<NetworkKind> kNetworkNames{{"identity", "network1", "network2"}};
const Names<UpsampleConv> kUpsampleNames{{"pixel_shuffle", "transposed"}};
const Names<Activation> kActivationNames{{"relu", "sigmoid", "tanh", "linear"}};

// One line of the description file. set receives the trimmed value and reports bad text with
// std::runtime_error, to which parse_spec adds the line number.
struct Key {
  std::string_view name;
  std::function<std::string(const NetworkSpec&)> get;
  std::function<void(NetworkSpec&, std::string_view)> set;
};

// member is a generic accessor returning a reference, so the same one reads from a const spec and
// assigns to a mutable one.
template <class T, class M>
Key number(std::string_view name, M member) {
  return {name, [=](const NetworkSpec& s) { return std::to_string(member(s)); },
          [=](NetworkSpec& s, std::string_view v) { member(s) = parse_number<T>(v); }};
}
// The key's text is the field's own name, so renaming the field also changes the file format.
#define VELX_SPEC_U64(field) \
  number<uint64_t>(          \
      #field, [](auto& s) -> auto& { return s.field; })
#define VELX_SPEC_U32(field) \
  number<uint32_t>(          \
      #field, [](auto& s) -> auto& { return s.field; })
#define VELX_CONFIG_U64(field) \
  number<uint64_t>(            \
      #field, [](auto& s) -> auto& { return s.config.field; })

Key kernel(std::string_view name, KernelSize DeepFilterNetConfig::*member) {
  return {name,
          [=](const NetworkSpec& s) {
            return std::to_string((s.config.*member)[0]) + " " +
                   std::to_string((s.config.*member)[1]);
          },
          [=](NetworkSpec& s, std::string_view v) {
            // Splits at the first space, and parse_number skips no blanks, so "1 3" is accepted
            // but two spaces between the numbers are not.
            const auto space = v.find(' ');
            if (space == v.npos) throw std::runtime_error("expected 'time frequency'");
            (s.config.*member)[0] = parse_number<uint64_t>(v.substr(0, space));
            (s.config.*member)[1] = parse_number<uint64_t>(v.substr(space + 1));
          }};
}

template <class E>
Key enumeration(std::string_view name, const Names<E>& names, E NetworkSpec::*outer,
                E DeepFilterNetConfig::*inner) {
  // Exactly one of the two member pointers is given and the other is null; outer selects a field
  // of the spec itself, inner one of its config.
  auto field = [=](auto& s) -> auto& { return outer ? s.*outer : s.config.*inner; };
  return {name, [=](const NetworkSpec& s) { return names.format(field(s)); },
          [=](NetworkSpec& s, std::string_view v) { field(s) = names.parse(v); }};
}

// An absent value is written as none, which keeps it distinct from 0.
Key option(std::string_view name, std::optional<float> NetworkSpec::*member) {
  return {name,
          [=](const NetworkSpec& s) {
            return (s.*member) ? format_float(*(s.*member)) : std::string("none");
          },
          [=](NetworkSpec& s, std::string_view v) {
            if (v == "none") {
              (s.*member).reset();
            } else {
              s.*member = parse_float(v);
            }
          }};
}

const std::vector<Key>& keys() {
  // Built once, on the first call. The order here is the order format_spec writes; parse_spec
  // accepts any order.
  static const std::vector<Key> k = {
      {"name", [](const NetworkSpec& s) { return s.name; },
       [](NetworkSpec& s, std::string_view v) { s.name = v; }},
      VELX_SPEC_U64(state_arena_size),
      VELX_SPEC_U64(stack_arena_size),
      VELX_SPEC_U64(heap_arena_size),
      VELX_SPEC_U32(sample_rate),
      VELX_SPEC_U32(num_bins),
      VELX_SPEC_U32(latency_hops),
      enumeration<NetworkKind>("network", kNetworkNames, &NetworkSpec::network, nullptr),
      option("default_enhancement_level", &NetworkSpec::default_enhancement_level),
      option("second_stage_mix", &NetworkSpec::second_stage_mix),
      VELX_CONFIG_U64(fft_size),
      VELX_CONFIG_U64(hop_size),
      VELX_CONFIG_U64(erb_bands),
      VELX_CONFIG_U64(df_bins),
      VELX_CONFIG_U64(df_order),
      VELX_CONFIG_U64(df_lookahead),
      VELX_CONFIG_U64(conv_lookahead),
      kernel("input_kernel", &DeepFilterNetConfig::input_kernel),
      kernel("conv_kernel", &DeepFilterNetConfig::conv_kernel),
      VELX_CONFIG_U64(conv_channels),
      {"separable",
       [](const NetworkSpec& s) { return std::string(s.config.separable ? "1" : "0"); },
       [](NetworkSpec& s, std::string_view v) {
         const auto b = parse_number<unsigned>(v);
         if (b > 1) throw std::runtime_error("expected 0 or 1");
         s.config.separable = b == 1;
       }},
      enumeration<UpsampleConv>("upsample", kUpsampleNames, nullptr,
                                &DeepFilterNetConfig::upsample),
      VELX_CONFIG_U64(gru_hidden),
      VELX_CONFIG_U64(encoder_gru_layers),
      VELX_CONFIG_U64(erb_decoder_gru_layers),
      VELX_CONFIG_U64(df_decoder_gru_layers),
      VELX_CONFIG_U64(linear_groups),
      enumeration<Activation>("erb_mask_activation", kActivationNames, nullptr,
                              &DeepFilterNetConfig::erb_mask_activation),
      enumeration<Activation>("df_activation", kActivationNames, nullptr,
                              &DeepFilterNetConfig::df_activation),
  };
  return k;
}

// Stripping the carriage return lets files with Windows line endings parse. The result is a view
// into s, so the text must outlive it.
std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == s.npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string_view builtin_id(BuiltinModel model) {
  switch (model) {
    case BuiltinModel::PellinL16khz:
      return "pellin-l-16khz";
    case BuiltinModel::CorvelL48khz:
      return "corvel-l-48khz";
    case BuiltinModel::CorvelS48khz:
      return "corvel-s-48khz";
  }
  morvex::stop("unknown built-in model");
}

// Searches kBuiltinModels, so a new model needs an entry there as well as a case in builtin_id and
// builtin_spec.
std::optional<BuiltinModel> builtin_from_id(std::string_view id) {
  for (BuiltinModel m : kBuiltinModels) {
    if (builtin_id(m) == id) return m;
  }
  return std::nullopt;
}

NetworkSpec builtin_spec(BuiltinModel model) {
  NetworkSpec s;
  s.latency_hops = 2;
  switch (model) {
    case BuiltinModel::PellinL16khz:
      s.name = "pellin-l-16khz-dtv5nvgu-v20";
      s.state_arena_size = 10240;
      s.stack_arena_size = 80832;
      s.heap_arena_size = 180608;
      s.sample_rate = 16000;
      s.num_bins = 161;
      s.network = NetworkKind::Network1;
      s.config = large_config(320);
      s.default_enhancement_level = 0.6f;
      break;
    case BuiltinModel::CorvelL48khz:
      s.name = "corvel-l-48khz-7n1r44ri-v23";
      s.state_arena_size = 10240;
      s.stack_arena_size = 108992;
      s.heap_arena_size = 180608;
      s.sample_rate = 48000;
      s.num_bins = 481;
      s.network = NetworkKind::Network2;
      s.config = large_config(960);
      break;
    case BuiltinModel::CorvelS48khz:
      s.name = "corvel-s-48khz-kg8kp9qm-v52";
      s.state_arena_size = 5120;
      s.stack_arena_size = 75712;
      s.heap_arena_size = 90496;
      s.sample_rate = 48000;
      s.num_bins = 481;
      s.network = NetworkKind::Network2;
      s.config = large_config(960);
      // Overrides must follow large_config, which assigns the whole config. With 64 channels the
      // embedding width W falls from 1024 to 512.
      s.config.conv_channels = 64;
      s.config.gru_hidden = 256;
      break;
  }
  return s;
}

ModelNetwork make_network(const NetworkSpec& spec) {
  ModelNetwork n;
  n.state_arena_size = spec.state_arena_size;
  n.stack_arena_size = spec.stack_arena_size;
  n.heap_arena_size = spec.heap_arena_size;
  n.sample_rate = spec.sample_rate;
  n.num_bins = spec.num_bins;
  n.latency_hops = spec.latency_hops;
  n.network = spec.network;
  // Identity leaves body null and ignores the config, so code that uses body has to check it
  // first.
  if (spec.network != NetworkKind::Identity) n.body = make_body(spec.config, spec.num_bins);
  n.default_enhancement_level = spec.default_enhancement_level;
  n.second_stage_mix = spec.second_stage_mix;
  return n;
}

uint64_t weight_count(const ModelNetwork& network) {
  uint64_t count = 0;
  // for_each_tensor takes a mutable network; the cast is harmless because the callback only reads
  // len.
  for_each_tensor(const_cast<ModelNetwork&>(network), [&](Tensor& t) { count += t.len; });
  return count;
}

void bind_weights(ModelNetwork& network, std::span<const float> weights) {
  // Checked before any pointer moves, so the runs assigned below end exactly at the end of
  // weights.
  morvex::check(weights.size() == weight_count(network),
                "weight count differs from what the model's tensors need");
  size_t at = 0;
  for_each_tensor(network, [&](Tensor& t) {
    // The tensor borrows this memory and nothing is copied. The cast is needed because data is a
    // pointer to mutable floats; bind_placeholder_weights writes through it into its own buffer.
    t.data = const_cast<float*>(weights.data() + at);
    at += t.len;
  });
}

std::string format_spec(const NetworkSpec& spec) {
  std::string out;
  for (const Key& k : keys()) out += std::string(k.name) + " = " + k.get(spec) + "\n";
  return out;
}

// Keys that don't appear keep NetworkSpec's defaults, and a repeated key takes its last value.
NetworkSpec parse_spec(std::string_view text) {
  NetworkSpec spec;
  size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == text.npos ? std::string_view{} : text.substr(nl + 1);
    // The comment is cut before the line is split, so no value, not even name, can contain a hash
    // sign.
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    // Only the first equals sign splits the line: "name = a=b" sets the name to a=b.
    const auto eq = line.find('=');
    const std::string_view key = trim(line.substr(0, eq));
    const auto it =
        std::find_if(keys().begin(), keys().end(), [&](const Key& k) { return k.name == key; });
    try {
      // Tested before the lookup result, since without an equals sign key holds the whole line and
      // would be reported as unknown. Both tests sit inside the try so their messages get the line
      // number.
      if (eq == line.npos) throw std::runtime_error("expected 'key = value'");
      if (it == keys().end()) throw std::runtime_error("unknown key '" + std::string(key) + "'");
      it->set(spec, trim(line.substr(eq + 1)));
    } catch (const std::runtime_error& e) {
      throw std::runtime_error("line " + std::to_string(line_no) + ": " + e.what());
    }
  }
  return spec;
}

}  // namespace model_writer
