// velx_model_writer: writes a model container from a model description and a weight file.

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "model_writer/container_writer.h"
#include "model_writer/network_description.h"
#include "model_writer/placeholder_weights.h"
#include "velxmodel/deserialization/record_fields.h"

namespace {

constexpr const char* kHelp = R"(usage: velx_model_writer (--builtin ID | --spec FILE) [options]

Writes a model container.

  --builtin ID      describe the model with a built-in configuration:
                    pellin-l-16khz, corvel-l-48khz or corvel-s-48khz
  --spec FILE       describe the model with a description file (below)
  --weights FILE    raw little-endian float32 weights of every tensor, concatenated in
                    definition order (see --print-layout); without it every weight is 0
  --placeholder-weights
                    deterministic weights under which the network passes its input
                    through unchanged (network models only; instead of --weights)
  -o FILE           write the container to FILE
  --print-spec      print the model's description file and exit
  --print-layout    print the model's tensors in definition order and exit, one line each:
                    index, first element in the weight file, element count, dims
  --help            this text

Description file: one 'key = value' per line, '#' starts a comment; --print-spec shows every
key. Keys: name, state_arena_size, stack_arena_size, heap_arena_size, sample_rate, num_bins,
latency_hops, network (identity | network1 | network2), default_enhancement_level and
second_stage_mix (a number or none), and for network1/network2 the network configuration:
fft_size, hop_size, erb_bands, df_bins, df_order, df_lookahead, conv_lookahead,
input_kernel and conv_kernel ('time frequency'), conv_channels, separable (0 | 1),
upsample (pixel_shuffle | transposed), gru_hidden, encoder_gru_layers,
erb_decoder_gru_layers, df_decoder_gru_layers, linear_groups,
erb_mask_activation and df_activation (relu | sigmoid | tanh | linear).
The tensor shapes follow from the configuration.
)";

// Reads in binary mode so no byte is translated; the weight file's size is later compared exactly
// with what the model needs.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each print mode returns as soon as its data exists: --help during argument parsing, --print-spec
// before the network is built, --print-layout before -o is required. Bad input is reported by
// throwing, which main turns into exit code 1.
int run(int argc, char** argv) {
  std::string builtin, spec_file, weights_file, out_file;
  bool print_spec = false, print_layout = false, placeholder = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument by advancing the loop's own i, so the loop doesn't see it again as
    // an option. It is taken whatever it looks like: in "-o --help" the output file is named
    // --help.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--builtin") {
      builtin = value();
    } else if (arg == "--spec") {
      spec_file = value();
    } else if (arg == "--weights") {
      weights_file = value();
    } else if (arg == "--placeholder-weights") {
      placeholder = true;
    } else if (arg == "-o") {
      out_file = value();
    } else if (arg == "--print-spec") {
      print_spec = true;
    } else if (arg == "--print-layout") {
      print_layout = true;
    } else if (arg == "--help") {
      std::cout << kHelp;
      return 0;
    } else {
      throw std::runtime_error("unknown argument " + arg + " (see --help)");
    }
  }
  // Equal emptiness means both or neither were given. An empty string counts as not given.
  if (builtin.empty() == spec_file.empty()) {
    throw std::runtime_error("give exactly one of --builtin and --spec (see --help)");
  }

  model_writer::NetworkSpec spec;
  if (!builtin.empty()) {
    const auto model = model_writer::builtin_from_id(builtin);
    if (!model) throw std::runtime_error("unknown built-in model " + builtin);
    spec = model_writer::builtin_spec(*model);
  } else {
    spec = model_writer::parse_spec(read_file(spec_file));
  }
  if (print_spec) {
    std::cout << model_writer::format_spec(spec);
    return 0;
  }

  auto network = model_writer::make_network(spec);
  const uint64_t count = model_writer::weight_count(network);
  if (print_layout) {
    uint64_t index = 0, first = 0;
    velxmodel::for_each_tensor(network, [&](velxmodel::Tensor& t) {
      std::cout << index++ << ' ' << first << ' ' << t.len;
      // Dims are right-aligned in the four shape slots, so printing starts at 4 - ndim: a rank 2
      // tensor prints shape[2] and shape[3].
      for (uint64_t k = 4 - t.ndim; k < 4; ++k) std::cout << ' ' << t.shape[k];
      std::cout << '\n';
      // Counted in floats, not bytes; multiply by 4 for the byte offset in the weight file.
      first += t.len;
    });
    return 0;
  }
  if (out_file.empty()) throw std::runtime_error("missing -o (see --help)");

  // The tensors will point into this vector, so it must live and keep its size until
  // write_container has run. With neither weight option the tensors keep their null data and are
  // written as zeros.
  std::vector<float> weights;
  if (placeholder) {
    if (!weights_file.empty()) throw std::runtime_error("give --weights or --placeholder-weights");
    if (spec.network == velxmodel::NetworkKind::Identity) {
      throw std::runtime_error("--placeholder-weights needs a network model");
    }
    // Sized first, because binding requires exactly count values and the placeholder code then
    // writes through the bound tensors.
    weights.resize(count);
    model_writer::bind_placeholder_weights(network, weights);
  } else if (!weights_file.empty()) {
    const std::string raw = read_file(weights_file);
    // Both a short and a long file are refused, since either means the weights belong to a
    // different layout.
    if (raw.size() != count * sizeof(float)) {
      throw std::runtime_error(weights_file + " holds " + std::to_string(raw.size()) +
                               " bytes; the model needs " + std::to_string(count) +
                               " float32 values (" + std::to_string(count * sizeof(float)) +
                               " bytes)");
    }
    weights.resize(count);
    // Copied rather than cast, so the floats get proper alignment. The bytes are taken in host
    // order, which matches the little-endian file on a little-endian machine.
    std::memcpy(weights.data(), raw.data(), raw.size());
    model_writer::bind_weights(network, weights);
  }

  const auto container = model_writer::write_container(spec.name, network);
  std::ofstream out(out_file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(container.data()), std::streamsize(container.size()));
  // Stream errors stick, so this one test covers a failed open, a short write and a failed flush.
  if (!out.flush()) throw std::runtime_error("cannot write " + out_file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Errors go to stderr, keeping stdout for the help, spec and layout output.
    std::cerr << "velx_model_writer: " << e.what() << '\n';
    return 1;
  }
}
