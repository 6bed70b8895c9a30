/*
 * Runs the camera source's end of a shared memory channel, where both sides exchange state through
 * atomic fields at fixed offsets. Open fills in the settings and publishes the version last; after
 * that the source can change its request or streaming state at any time. The picture path is
 * WaitFrame, then ReadyPictures, then Release, which hands the buffer back. Pixels are not copied,
 * so they must be used before Release and while the SourceChannel exists.
 */
#include "tools/source_channel/source_channel.h"

#include <atomic>
#include <cstring>

#include "engine/output/channel_layout.h"
#include "platform/clock.h"

namespace {

// atomic_ref needs an aligned object, so base plus offset must be a multiple of 4.
std::atomic_ref<uint32_t> Word(uint8_t* base, size_t offset) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + offset));
}

// Floats travel through the channel as their exact bit pattern so they can share the 32-bit atomic
// access; 30.0f is stored as 0x41F00000.
uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

float BitsFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

constexpr uint32_t kMaxWidth = 3840, kMaxHeight = 2160;

}  // namespace

// Entries past count are ignored, so leftovers there do not make two tables differ.
bool AdvertisedFormats::operator==(const AdvertisedFormats& o) const {
  if (count != o.count) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (entries[i].width != o.entries[i].width || entries[i].height != o.entries[i].height ||
        entries[i].rate != o.entries[i].rate)
      return false;
  }
  return true;
}

SourceChannel::SourceChannel(uint32_t slot, std::unique_ptr<platform::SharedMemory> memory,
                             bool reused)
    : slot_(slot), memory_(std::move(memory)), reused_(reused) {}

std::unique_ptr<SourceChannel> SourceChannel::Open(uint32_t slot, const Settings& settings,
                                                   std::string* error) {
  if (slot >= 4) {
    *error = "slot " + std::to_string(slot) + " is not 0-3";
    return nullptr;
  }
  const std::string name = channel::kChannelNames[slot];
  bool created = false;
  int code = 0;
  auto memory = platform::SharedMemory::Create(name, channel::kChannelBytes, &created, &code);
  if (!memory) {
    *error = "cannot create the channel " + platform::SharedObjectName(name) + ": " +
             std::strerror(code);
    return nullptr;
  }
  // The constructor is private, so make_unique cannot be used. Reused means the memory already
  // existed, not that an engine is attached.
  std::unique_ptr<SourceChannel> c(new SourceChannel(slot, std::move(memory), !created));
  c->frame_event_ = platform::NamedEvent::Create(channel::kFrameEventNames[slot]);
  c->format_lock_ = platform::NamedMutex::Create(channel::kFormatLockNames[slot]);
  c->revision_ = settings.revision;

  uint8_t* view = c->view();
  // A channel an engine already uses keeps its version: the engine checked it when it
  // attached, and its pictures keep flowing while this source takes over. A new one gets
  // everything but the version first, so an engine that sees version 6 sees a whole channel.
  const bool in_use = c->EngineAttached();
  // This also covers a leftover channel with no engine attached: it is marked incomplete while its
  // fields are rewritten.
  if (!in_use) Word(view, channel::kVersionOffset).store(0);
  Word(view, channel::kRevisionOffset).store(settings.revision);
  Word(view, channel::kReaderValueOffset).store(settings.reader_value);
  Word(view, channel::kReaderActiveOffset).store(settings.reader_active);
  // With width 0 the request fields are not written, so a reused channel keeps those of its
  // previous source.
  if (settings.request.width != 0) c->Request(settings.request, settings.fps);
  c->SetStreaming(settings.streaming);
  // Release order makes the stores above visible to a reader that acquires this version.
  Word(view, channel::kVersionOffset).store(channel::kChannelVersion, std::memory_order_release);
  return c;
}

SourceChannel::~SourceChannel() {
  SetStreaming(false);
  // The attached byte lives in the shared memory, so it must be read before the mapping is
  // dropped.
  const bool keep = EngineAttached();
  memory_.reset();
  if (!keep) platform::RemoveSharedObject(channel::kChannelNames[slot_]);
}

std::string SourceChannel::object_name() const {
  return platform::SharedObjectName(channel::kChannelNames[slot_]);
}

void SourceChannel::Request(const PictureFormat& f, float fps) {
  uint8_t* v = view();
  Word(v, channel::kRequestedHeightOffset).store(static_cast<uint32_t>(f.height));
  Word(v, channel::kRequestedRateOffset).store(FloatBits(fps));
  Word(v, channel::kRequestedFormatOffset).store(f.format);
  Word(v, channel::kRequestedWidthOffset)
      .store(static_cast<uint32_t>(f.width), std::memory_order_release);
}

void SourceChannel::SetStreaming(bool streaming) {
  uint8_t* v = view();
  // Both fields: a reused channel may be read by either rule until the engine reopens.
  Word(v, channel::kActiveFlagOffset).store(streaming ? 1 : 0, std::memory_order_release);
  std::atomic_ref<uint8_t>(v[channel::kStateByteOffset])
      .store(streaming ? 2 : 0, std::memory_order_release);
}

bool SourceChannel::EngineAttached() const {
  return std::atomic_ref<uint8_t>(view()[channel::kAttachedByteOffset])
             .load(std::memory_order_acquire) != 0;
}

bool SourceChannel::WaitFrame(int timeout_ms) {
  // Without an event the full timeout is slept, which keeps a polling loop from spinning. The
  // false result then says nothing about whether pictures are ready.
  if (!frame_event_) {
    platform::SleepMilliseconds(timeout_ms);
    return false;
  }
  const bool set = frame_event_->Wait(timeout_ms);
  // Resetting before the caller looks at the buffers means a signal that arrives during that look
  // is kept for the next wait.
  if (set) frame_event_->Reset();
  return set;
}

int SourceChannel::ReadyPictures(std::array<Picture, 2>* out) const {
  uint8_t* v = view();
  uint8_t* buffers[2] = {v + channel::kFrameBuffer0Offset, v + channel::kFrameBuffer1Offset};
  int n = 0;
  for (int i = 0; i < 2; ++i) {
    // The acquire load comes first so that the size, time and pixels read afterwards are those
    // written before the buffer was marked ready.
    if (Word(buffers[i], channel::kReadyOffset).load(std::memory_order_acquire) != 1) continue;
    Picture& p = (*out)[n++];
    p.index = i;
    p.pixels = buffers[i];
    p.size = Word(buffers[i], channel::kSizeOffset).load(std::memory_order_relaxed);
    p.time = BitsFloat(Word(buffers[i], channel::kTimeOffset).load(std::memory_order_relaxed));
  }
  // Buffer order is not age order: with times 5.0 in buffer 0 and 4.0 in buffer 1, buffer 1 comes
  // first. Each picture carries its index, so Release still gets the right buffer after the swap.
  if (n == 2 && (*out)[1].time < (*out)[0].time) std::swap((*out)[0], (*out)[1]);
  return n;
}

void SourceChannel::Release(int index) {
  if (index < 0 || index > 1) return;
  uint8_t* b = view() + (index == 0 ? channel::kFrameBuffer0Offset : channel::kFrameBuffer1Offset);
  // Release order keeps the caller's pixel reads ahead of the moment the buffer is seen as free.
  Word(b, channel::kReadyOffset).store(0, std::memory_order_release);
}

// On a lock time-out *out keeps its old contents; otherwise it is replaced as a whole, possibly by
// an empty table.
bool SourceChannel::ReadAdvertised(AdvertisedFormats* out, int timeout_ms) {
  if (format_lock_ && !format_lock_->Lock(timeout_ms)) return false;
  uint8_t* v = view();
  uint32_t count = Word(v, channel::kAdvertisedCountOffset).load();
  // The count comes from shared memory, so it is capped before it drives the loop.
  if (count > channel::kMaxAdvertisedEntries) count = channel::kMaxAdvertisedEntries;
  AdvertisedFormats table;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = channel::kAdvertisedEntriesOffset + 16 * i;
    AdvertisedFormat f;
    f.width = Word(v, at).load();
    f.height = Word(v, at + 4).load();
    // Rates are stored in thousandths of a frame per second: 29970 becomes 29.97.
    f.rate = static_cast<float>(Word(v, at + 8).load()) / 1000.0f;
    // Portrait sizes are fine; anything past 3840x2160 pixels cannot be a picture.
    const bool fits = f.width > 0 && f.height > 0 && f.rate > 0 && f.width <= kMaxWidth &&
                      f.height <= kMaxWidth &&
                      uint64_t{f.width} * f.height <= uint64_t{kMaxWidth} * kMaxHeight;
    // Accepted entries are packed together, so a skipped first entry puts the second at index 0.
    if (fits) table.entries[table.count++] = f;
  }
  if (format_lock_) format_lock_->Unlock();
  *out = table;
  return true;
}
