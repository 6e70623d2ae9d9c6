/*
 * Writes a model container in memory with placeholder weights, one for each model, and hands out
 * either its bytes or the model loaded from them. Both public functions go through placeholder(),
 * which builds a Placeholder on the first request and returns the same one afterwards, so the
 * bytes and the model slot belong together.
 */
#include "placeholder_models.h"

#include <mutex>
#include <vector>

#include "model_writer/container_writer.h"
#include "model_writer/network_description.h"
#include "model_writer/placeholder_weights.h"
#include "plugins_velora/models/embedded_models.h"

namespace plugins_velora {
namespace {

model_writer::BuiltinModel layout(EnhancerModel model) {
  switch (model) {
    case EnhancerModel::PellinL:
      return model_writer::BuiltinModel::PellinL16khz;
    case EnhancerModel::CorvelS:
      return model_writer::BuiltinModel::CorvelS48khz;
    case EnhancerModel::CorvelL:
      break;
  }
  // CorvelL breaks out of the switch to get here, and so would a value that matches no case.
  return model_writer::BuiltinModel::CorvelL48khz;
}

struct Placeholder {
  explicit Placeholder(EnhancerModel model) : slot(model_writer::builtin_id(layout(model))) {
    const model_writer::NetworkSpec spec = model_writer::builtin_spec(layout(model));
    velxmodel::ModelNetwork network = model_writer::make_network(spec);
    std::vector<float> weights(model_writer::weight_count(network));
    model_writer::bind_placeholder_weights(network, weights);
    bytes = model_writer::write_container(spec.name, network);
  }
  model_writer::AlignedBuffer bytes;
  ModelSlot slot;
};

Placeholder& placeholder(EnhancerModel model) {
  // Never freed: a loaded model lives until the process ends.
  static Placeholder* made[3] = {};
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  (void)embedded_container(model);  // stops for a value outside the enum
  // The enum value less one is the index: 1 gives made[0] and 3 gives made[2]. The check above has
  // to run first, since another value would index outside the array.
  Placeholder*& p = made[static_cast<int>(model) - 1];
  if (p == nullptr) p = new Placeholder(model);
  return *p;
}

}  // namespace

std::span<const uint8_t> placeholder_container(EnhancerModel model) { return placeholder(model).bytes.span(); }

const velx_sdk::LoadedModel& placeholder_model(EnhancerModel model) {
  Placeholder& p = placeholder(model);
  return p.slot.get(p.bytes.span());
}

}  // namespace plugins_velora
