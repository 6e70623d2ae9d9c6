// A C face over WebRTC's audio processing module (0.3 API) with only noise suppression on, so
// the evaluation can drive it through ctypes. Built on first use into the cache by evaluate.py.
#include <webrtc/modules/audio_processing/include/audio_processing.h>

extern "C" {

// level: 0 low, 1 moderate, 2 high, 3 very high. Returns null when the module refuses the rate.
void* webrtc_ns_create(int sample_rate, int level) {
  webrtc::Config config;
  webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create(config);
  if (!apm) return nullptr;
  webrtc::ProcessingConfig streams = {{webrtc::StreamConfig(sample_rate, 1),
                                       webrtc::StreamConfig(sample_rate, 1),
                                       webrtc::StreamConfig(sample_rate, 1),
                                       webrtc::StreamConfig(sample_rate, 1)}};
  // Everything but the suppressor is off so that it alone is scored.
  if (apm->Initialize(streams) != 0 || apm->high_pass_filter()->Enable(false) != 0 ||
      apm->echo_cancellation()->Enable(false) != 0 ||
      apm->echo_control_mobile()->Enable(false) != 0 || apm->gain_control()->Enable(false) != 0 ||
      apm->voice_detection()->Enable(false) != 0 || apm->level_estimator()->Enable(false) != 0 ||
      apm->noise_suppression()->set_level(static_cast<webrtc::NoiseSuppression::Level>(level)) != 0 ||
      apm->noise_suppression()->Enable(true) != 0) {
    delete apm;
    return nullptr;
  }
  return apm;
}

// Suppresses one 10 ms mono frame in place; returns the module's error code (0 on success).
int webrtc_ns_process(void* handle, int sample_rate, float* frame) {
  auto* apm = static_cast<webrtc::AudioProcessing*>(handle);
  webrtc::StreamConfig config(sample_rate, 1);
  float* channels[1] = {frame};
  return apm->ProcessStream(channels, config, config, channels);
}

void webrtc_ns_free(void* handle) { delete static_cast<webrtc::AudioProcessing*>(handle); }
}
