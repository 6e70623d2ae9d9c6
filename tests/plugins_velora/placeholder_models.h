#pragma once

// The built-in layouts with the container writer's placeholder weights, under which the network
// hands back its target frame unchanged: a network of known behaviour, whatever weights the
// library itself carries.
#include <cstdint>
#include <span>

#include "plugins_velora/models/embedded_containers.h"
#include "velx_sdk/model/loaded_model.h"

namespace plugins_velora {

// The container, written in memory on first use; it stays for the rest of the process.
std::span<const uint8_t> placeholder_container(EnhancerModel model);

// Its model, loaded through a model slot as the built-in ones are.
const velx_sdk::LoadedModel& placeholder_model(EnhancerModel model);

}  // namespace plugins_velora
