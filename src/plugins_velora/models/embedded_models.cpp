#include "plugins_velora/models/embedded_models.h"

#include <variant>

#include "morvex/error/error.h"

namespace plugins_velora {

namespace {

constinit ModelSlot PELLIN_L_16KHZ_MODEL{"pellin-l-16khz"};
constinit ModelSlot CORVEL_S_48KHZ_MODEL{"corvel-s-48khz"};
constinit ModelSlot CORVEL_L_48KHZ_MODEL{"corvel-l-48khz"};

ModelSlot& slot(EnhancerModel model) {
  switch (model) {
    case EnhancerModel::PellinL:
      return PELLIN_L_16KHZ_MODEL;
    case EnhancerModel::CorvelS:
      return CORVEL_S_48KHZ_MODEL;
    case EnhancerModel::CorvelL:
      break;
  }
  return CORVEL_L_48KHZ_MODEL;
}

}  // namespace

const velx_sdk::LoadedModel& embedded_model(EnhancerModel model) {
  const auto container = embedded_container(model);  // stops for a value outside the enum
  return slot(model).get(container);
}

const velx_sdk::LoadedModel& ModelSlot::get(std::span<const uint8_t> container) {
  bool loaded_now = false;
  std::call_once(once_, [&] {
    loaded_now = true;
    // Nothing may leave this function by exception: call_once would leave the slot empty and
    // let the next user load again, and a failed slot must stay failed.
    try {
      auto result = velx_sdk::LoadedModel::from_buffer(container.data(), container.size());
      if (auto* loaded = std::get_if<velx_sdk::LoadedModel>(&result)) {
        model_ = *loaded;
      } else {
        failure_ = std::get<velx_sdk::SdkError>(result).debug_name();
      }
    } catch (const morvex::InternalError& e) {
      failure_ = e.message();
    }
  });
  if (model_) return *model_;
  if (loaded_now) {
    morvex::stop("loading the embedded model " + std::string(name_) +
                 " failed: " + failure_.value_or(""));
  }
  morvex::stop("the one-time initialisation of the embedded model " + std::string(name_) +
               " failed before");
}

}  // namespace plugins_velora
