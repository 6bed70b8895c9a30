#pragma once
// The one format the microphone node and the programs that record it speak: mono 16-bit PCM.

#include <spa/param/audio/format-utils.h>

#include <cstdint>

// The EnumFormat parameter for a stream of that format at `rate`, built in `builder`.
inline const spa_pod* MonoS16Format(spa_pod_builder* builder, uint32_t rate) {
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_S16;
  info.rate = rate;
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  return spa_format_audio_raw_build(builder, SPA_PARAM_EnumFormat, &info);
}
