#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plugins_velora/models/embedded_containers.h"
#include "velx_sdk/model/loaded_model.h"

namespace plugins_velora {

// The loaded model of `model`, shared by every user for the rest of the process. The first use
// parses its container in place; a failed load stops this call and every later one for that
// model (the other models stay usable). Thread-safe: concurrent first users wait for one load.
const velx_sdk::LoadedModel& embedded_model(EnhancerModel model);

// A process-wide model slot: empty until first asked for, then loaded or failed for good.
class ModelSlot {
 public:
  explicit constexpr ModelSlot(std::string_view name) : name_(name) {}
  ModelSlot(const ModelSlot&) = delete;
  ModelSlot& operator=(const ModelSlot&) = delete;

  // The slot's model; the first call loads it from `container`, which must stay valid and
  // unchanged for the rest of the process. Stops the call when the load fails, now or before.
  const velx_sdk::LoadedModel& get(std::span<const uint8_t> container);

 private:
  std::string_view name_;
  std::once_flag once_;
  std::optional<velx_sdk::LoadedModel> model_;
  // Why the load failed; read only when model_ is empty. Optional so that the slot stays
  // constant-initialised with every compiler (an empty std::string is not constexpr for all).
  std::optional<std::string> failure_;
};

}  // namespace plugins_velora
