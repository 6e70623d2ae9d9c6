/*
 * Maps a model number to a span over bytes linked into the binary, pairing each start symbol with
 * its own size symbol; nothing is copied, so the span needs no release.
 */
#include "plugins_velora/models/embedded_containers.h"

#include <string>

#include "morvex/error/error.h"

// Defined in embedded_containers.S: each container and its byte count.
extern "C" {
extern const uint8_t plugins_velora_pellin_l_16khz[];
extern const uint64_t plugins_velora_pellin_l_16khz_size;
extern const uint8_t plugins_velora_corvel_l_48khz[];
extern const uint64_t plugins_velora_corvel_l_48khz_size;
extern const uint8_t plugins_velora_corvel_s_48khz[];
extern const uint64_t plugins_velora_corvel_s_48khz_size;
}

namespace plugins_velora {

std::span<const uint8_t> embedded_container(EnhancerModel model) {
  switch (model) {
    case EnhancerModel::PellinL:
      return {plugins_velora_pellin_l_16khz, plugins_velora_pellin_l_16khz_size};
    case EnhancerModel::CorvelS:
      return {plugins_velora_corvel_s_48khz, plugins_velora_corvel_s_48khz_size};
    case EnhancerModel::CorvelL:
      return {plugins_velora_corvel_l_48khz, plugins_velora_corvel_l_48khz_size};
  }
  // Reached only by a number cast into the enum, such as 4; without a default case, compilers can
  // warn when a new enumerator is not handled.
  morvex::stop("unknown EnhancerModel " + std::to_string(static_cast<int32_t>(model)));
}

}  // namespace plugins_velora
