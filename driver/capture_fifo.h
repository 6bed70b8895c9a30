#pragma once
// The capture FIFO: one per loaded driver image, written by the control requests and drained
// by the capture stream. Frames are 8 bytes (left, right: 32-bit signed), oldest first,
// always starting at offset 0.

#include "kernel/status.h"

constexpr ULONG kMicFifoBytes = 48000;
constexpr ULONG kMicFrameBytes = 8;

// Called once at the end of driver initialisation, on its failure path too.
void MicFifoInitialize();

struct MicFifoWriteResult {
  ULONG samples_taken;
  ULONG fill_level;  // read after the lock is let go: a pacing hint
};
// Appends one frame per 16-bit sample (sample << 16 in both channels) while there is room.
MicFifoWriteResult MicFifoWrite(const int16_t* samples, ULONG count);
void MicFifoReset();
// Fills `count` bytes of `destination` from the front of the FIFO, zeros past what it holds.
// Callers pass whole frames; runs under the FIFO lock, taken after any stream lock.
void MicFifoDrain(uint8_t* destination, ULONG count);
ULONG MicFifoFillLevel();
