/*
 * Buffers microphone frames between the writer and the capture stream in one static array guarded
 * by a spin lock. MicFifoInitialize must run before the other functions, which all take that lock.
 */
#include "driver/capture_fifo.h"

#include <cstring>

#include "kernel/sync.h"

namespace {

// Statically allocated, as non-paged data of the image.
struct CaptureFifo {
  uint8_t data[kMicFifoBytes];
  ULONG fill_level;
  KSPIN_LOCK lock;
};
CaptureFifo fifo;

}  // namespace

void MicFifoInitialize() { KeInitializeSpinLock(&fifo.lock); }

MicFifoWriteResult MicFifoWrite(const int16_t* samples, ULONG count) {
  KIRQL irql;
  KeAcquireSpinLock(&fifo.lock, &irql);
  // Counts whole frames: at 47,992 bytes filled one frame fits, so a write of 3 samples takes 1
  // and reports that.
  ULONG room = (kMicFifoBytes - fifo.fill_level) / kMicFrameBytes;
  ULONG n = count < room ? count : room;
  uint8_t* out = fifo.data + fifo.fill_level;
  for (ULONG i = 0; i < n; ++i) {
    int16_t s;
    std::memcpy(&s, samples + i, sizeof(s));  // the request buffer need not be aligned
    // Sample in the upper 16 bits; the multiplication keeps it defined for negative samples.
    int32_t v = static_cast<int32_t>(s) * 65536;
    std::memcpy(out + 8 * i, &v, 4);
    std::memcpy(out + 8 * i + 4, &v, 4);
  }
  fifo.fill_level += n * kMicFrameBytes;
  KeReleaseSpinLock(&fifo.lock, irql);
  // MicFifoFillLevel takes the same lock, and a spin lock cannot be taken twice, so it is called
  // after the release.
  return {n, MicFifoFillLevel()};
}

void MicFifoReset() {
  KIRQL irql;
  KeAcquireSpinLock(&fifo.lock, &irql);
  fifo.fill_level = 0;
  KeReleaseSpinLock(&fifo.lock, irql);
}

void MicFifoDrain(uint8_t* destination, ULONG count) {
  KIRQL irql;
  KeAcquireSpinLock(&fifo.lock, &irql);
  ULONG len = count < fifo.fill_level ? count : fifo.fill_level;
  std::memcpy(destination, fifo.data, len);
  if (len < count) std::memset(destination + len, 0, count - len);
  fifo.fill_level -= len;
  // The ranges may overlap, hence memmove; it brings the oldest remaining frame back to offset 0.
  std::memmove(fifo.data, fifo.data + len, fifo.fill_level);
  KeReleaseSpinLock(&fifo.lock, irql);
}

ULONG MicFifoFillLevel() {
  KIRQL irql;
  KeAcquireSpinLock(&fifo.lock, &irql);
  ULONG level = fifo.fill_level;
  KeReleaseSpinLock(&fifo.lock, irql);
  return level;
}
