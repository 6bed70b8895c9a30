#pragma once
// The camera source's side of one slot's virtual camera channel (docs/camera-channel.md):
// creates or reuses the channel, frame event and format lock, states what the consumer wants
// and whether it streams, and hands out the pictures the engine marks ready.
//
// A channel that an engine still uses (attached byte 1) is left in place when the source goes,
// and the next source of the slot takes it over: the engine picks a channel only when its output
// opens, so removing it would cut the engine off until it is reopened.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/shared_objects.h"
#include "tools/source_channel/picture_format.h"

struct AdvertisedFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  float rate = 0;  // frames per second
};

struct AdvertisedFormats {
  uint32_t count = 0;  // at most 2
  std::array<AdvertisedFormat, 2> entries{};
  bool operator==(const AdvertisedFormats& o) const;
};

class SourceChannel {
 public:
  struct Settings {
    uint32_t revision = 2;
    uint32_t reader_value = 0;
    uint32_t reader_active = 0;
    PictureFormat request{};  // width 0: no request yet
    float fps = 30.0f;
    bool streaming = false;
  };
  struct Picture {
    int index = -1;  // frame buffer 0 or 1
    const uint8_t* pixels = nullptr;
    uint32_t size = 0;  // the buffer's size field
    float time = 0;
  };

  // nullptr with *error set when the channel cannot be created. The channel is complete
  // (version 6, the settings' request and consumer state) on return.
  static std::unique_ptr<SourceChannel> Open(uint32_t slot, const Settings& settings,
                                             std::string* error);
  // Not streaming; the channel is removed unless an engine is attached.
  ~SourceChannel();

  SourceChannel(const SourceChannel&) = delete;
  SourceChannel& operator=(const SourceChannel&) = delete;

  uint32_t slot() const { return slot_; }
  bool reused() const { return reused_; }
  std::string object_name() const;
  uint8_t* view() const { return memory_->data(); }

  // Height, rate and format first, the width last: the engine reads a request by its width.
  void Request(const PictureFormat& f, float fps);
  void SetStreaming(bool streaming);
  bool EngineAttached() const;

  // Waits up to timeout_ms for the engine's frame event and resets it; false on time-out.
  bool WaitFrame(int timeout_ms);

  // The ready pictures, oldest first; returns how many (0-2). Release each one taken.
  int ReadyPictures(std::array<Picture, 2>* out) const;
  void Release(int index);

  // The engine's advertised-format table, read under the format lock. false when the lock was
  // not obtained in time; entries that cannot be pictures (zero, over 3840x2160) are skipped.
  bool ReadAdvertised(AdvertisedFormats* out, int timeout_ms);

 private:
  SourceChannel(uint32_t slot, std::unique_ptr<platform::SharedMemory> memory, bool reused);

  uint32_t slot_;
  std::unique_ptr<platform::SharedMemory> memory_;
  std::unique_ptr<platform::NamedEvent> frame_event_;
  std::unique_ptr<platform::NamedMutex> format_lock_;
  uint32_t revision_ = 2;
  bool reused_ = false;
};
