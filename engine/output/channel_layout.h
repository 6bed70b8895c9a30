#pragma once
// Byte layout of the virtual camera channel (named shared memory created by the camera source)
// and of a FrameBuffer, which is used both inside the channel and for staging buffers.
// All values little-endian.

#include <cstddef>
#include <cstdint>

namespace channel {

// FrameBuffer
constexpr size_t kPixelBytes = 24883232;  // 3840 x 2160 x 3 + 32
constexpr size_t kSizeOffset = 24883232;  // u32 meaningful pixel bytes
constexpr size_t kTimeOffset = 24883236;  // f32 frame tag or MonotonicSeconds
constexpr size_t kReadyOffset = 24883240; // u32 1 = written, not consumed
constexpr size_t kFrameBufferBytes = 24883264;

// Channel
constexpr size_t kChannelBytes = 49865088;
constexpr uint32_t kChannelVersion = 6;
constexpr size_t kVersionOffset = 0;
constexpr size_t kActiveFlagOffset = 4;     // u32, revision < 2
constexpr size_t kStateByteOffset = 8;      // u8, 2 = streaming, revision >= 2
constexpr size_t kFrameBuffer0Offset = 32;
constexpr size_t kFrameBuffer1Offset = 24883296;
constexpr size_t kAttachedByteOffset = 49862564;
constexpr size_t kRequestedWidthOffset = 49864172;   // u32, 0 = no request
constexpr size_t kRequestedHeightOffset = 49864176;  // i32
constexpr size_t kRequestedRateOffset = 49864180;    // f32
constexpr size_t kRequestedFormatOffset = 49864184;  // u32 OutputFormat
constexpr size_t kReaderActiveOffset = 49864572;
constexpr size_t kReaderValueOffset = 49864576;
constexpr size_t kRevisionOffset = 49864580;
constexpr size_t kAdvertisedCountOffset = 49864584;
constexpr size_t kAdvertisedEntriesOffset = 49864588;  // 16 bytes each: w, h, rate x 1000, 0
constexpr size_t kMaxAdvertisedEntries = 2;

// Named objects per slot (Windows names; the platform layer maps them).
extern const char* const kChannelNames[4];
extern const char* const kFrameEventNames[4];
extern const char* const kFormatLockNames[4];

}  // namespace channel
