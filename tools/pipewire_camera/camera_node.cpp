/*
 * Publishes a channel's pictures as a PipeWire video source. Connect offers the formats,
 * OnParamChanged records the one a consumer fixes and asks the channel for it, and SetBuffers then
 * describes matching buffers. From there the pump thread waits for frames and triggers the stream,
 * and OnProcess copies a picture into a buffer on the loop thread. The loop lock guards stream_
 * and advertised_, which both threads use; the streaming and running flags are atomics, so the
 * pump can read them without it.
 */
#include "tools/pipewire_camera/camera_node.h"

#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "engine/output/output_format.h"
#include "platform/clock.h"

namespace {

constexpr int kIdleWaitMs = 100;           // the engine's idle rate; never poll faster
constexpr double kAdvertisedCheckSeconds = 1.0;
// A buffer sent this long ago and still not handed back is taken to be lost with a consumer that
// died holding it (PipeWire does not return those): it is used again when no other is free.
constexpr double kLostBufferSeconds = 1.0;

uint32_t SpaFormat(uint32_t format) {
  switch (format) {
    case kOutputRgb24: return SPA_VIDEO_FORMAT_BGR;  // bytes B, G, R
    case kOutputYuy2: return SPA_VIDEO_FORMAT_YUY2;
    case kOutputI420: return SPA_VIDEO_FORMAT_I420;
    case kOutputArgb32: return SPA_VIDEO_FORMAT_ARGB;  // bytes A, R, G, B
  }
  return SPA_VIDEO_FORMAT_UNKNOWN;
}

// Searches through SpaFormat instead of keeping a second table, so the two directions cannot
// disagree. A format outside kOfferedFormats is refused and *format stays untouched.
bool OutputFormatOf(uint32_t spa_format, uint32_t* format) {
  for (uint32_t f : kOfferedFormats) {
    if (SpaFormat(f) == spa_format) {
      *format = f;
      return true;
    }
  }
  return false;
}

// These free functions adapt PipeWire's C callbacks to the methods; data is the node that Connect
// passed to pw_stream_add_listener.
void OnStreamState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  static_cast<CameraNode*>(data)->OnStateChanged(state, error);
}
void OnStreamParam(void* data, uint32_t id, const spa_pod* param) {
  static_cast<CameraNode*>(data)->OnParamChanged(id, param);
}
void OnStreamProcess(void* data) { static_cast<CameraNode*>(data)->OnProcess(); }
void OnStreamAddBuffer(void* data, pw_buffer* buffer) {
  static_cast<CameraNode*>(data)->OnAddBuffer(buffer);
}
void OnStreamRemoveBuffer(void* data, pw_buffer* buffer) {
  static_cast<CameraNode*>(data)->OnRemoveBuffer(buffer);
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = OnStreamState;
  e.param_changed = OnStreamParam;
  e.process = OnStreamProcess;
  e.add_buffer = OnStreamAddBuffer;
  e.remove_buffer = OnStreamRemoveBuffer;
  return e;
}();

}  // namespace

std::string CameraNode::NodeName(uint32_t slot) {
  return slot == 0 ? "Zelvo Camera" : "Zelvo Camera " + std::to_string(slot + 1);
}

CameraNode::CameraNode(std::unique_ptr<SourceChannel> channel, pw_thread_loop* loop,
                       CameraNodeObserver* observer)
    : channel_(std::move(channel)), loop_(loop), observer_(observer) {
  // Runs before the pump thread exists, so advertised_ needs no lock here. The pump may then start
  // before Connect, which is why it checks stream_ for null.
  channel_->ReadAdvertised(&advertised_, 1000);
  pump_ = std::thread([this] { PumpLoop(); });
}

CameraNode::~CameraNode() {
  running_ = false;
  // The pump may be waiting for the loop lock, so destroying the node with that lock held would
  // deadlock. The join comes before the members the pump uses are destroyed.
  if (pump_.joinable()) pump_.join();
  channel_->SetStreaming(false);
}

// Writes one pod per pixel format, each with the sizes that format can carry: 641x480 appears
// under RGB24 and ARGB32 but not under YUY2 or I420. The pointers in params lead into buffer, so
// it must outlive their use.
uint32_t CameraNode::BuildFormats(uint8_t* buffer, size_t size, const spa_pod** params,
                                  uint32_t max) {
  const CameraOffer offer = OfferFor(advertised_);
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, static_cast<uint32_t>(size));
  uint32_t n = 0;
  for (uint32_t format : kOfferedFormats) {
    if (n == max) break;
    std::vector<Size> sizes;
    for (const Size& s : offer.sizes)
      if (CanCarry(format, s.width, s.height)) sizes.push_back(s);
    if (sizes.empty()) continue;
    spa_pod_frame object, choice;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                        SPA_FORMAT_VIDEO_format, SPA_POD_Id(SpaFormat(format)), 0);
    // An enum choice lists its default first, then every value.
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
    spa_pod_builder_rectangle(&b, sizes[0].width, sizes[0].height);
    for (const Size& s : sizes) spa_pod_builder_rectangle(&b, s.width, s.height);
    spa_pod_builder_pop(&b, &choice);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
    // OfferFor never returns an empty rate list, so the first element exists.
    spa_pod_builder_fraction(&b, offer.rates[0].num, offer.rates[0].denom);
    for (const Rate& r : offer.rates) spa_pod_builder_fraction(&b, r.num, r.denom);
    spa_pod_builder_pop(&b, &choice);
    auto* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
    if (pod == nullptr) break;  // out of room: offer what fitted
    params[n++] = pod;
  }
  return n;
}

bool CameraNode::Connect(pw_core* core, std::string* error) {
  const std::string name = NodeName(slot());
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
      PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, name.c_str(),
      PW_KEY_NODE_DESCRIPTION, name.c_str(), PW_KEY_NODE_NICK, name.c_str(), nullptr);
  // The stream takes ownership of props, so they are not freed here even on failure.
  stream_ = pw_stream_new(core, name.c_str(), props);
  if (stream_ == nullptr) {
    *error = "pw_stream_new failed for " + name;
    return false;
  }
  listener_ = std::make_unique<spa_hook>();
  std::memset(listener_.get(), 0, sizeof(spa_hook));
  // Listening starts before connecting so that no early state or format event is missed.
  pw_stream_add_listener(stream_, listener_.get(), &kStreamEvents, this);

  uint8_t buffer[4096];
  const spa_pod* params[4];
  // Four entries suffice, one for each of kOfferedFormats.
  const uint32_t n = BuildFormats(buffer, sizeof buffer, params, 4);
  // The node drives the graph: a cycle runs when a picture is there, not on an audio clock.
  const int res = pw_stream_connect(
      stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, n);
  if (res < 0) {
    *error = "pw_stream_connect failed for " + name + ": " + std::strerror(-res);
    Disconnect();
    return false;
  }
  return true;
}

void CameraNode::Disconnect() {
  if (stream_ != nullptr) {
    // With the hook gone, destroying the stream calls none of our callbacks. That is why the
    // buffer table, the negotiated flag and the streaming state are reset by hand below. A second
    // call finds stream_ null and does no harm.
    spa_hook_remove(listener_.get());
    pw_stream_destroy(stream_);
    stream_ = nullptr;
  }
  listener_.reset();
  sent_.fill({});
  negotiated_ = false;
  if (streaming_.exchange(false) && observer_) observer_->OnStreaming(slot(), false);
  channel_->SetStreaming(false);
}

void CameraNode::OnStateChanged(int state, const char* /*error*/) {
  const bool streaming = state == PW_STREAM_STATE_STREAMING;
  // Acts only on a change into or out of streaming; moving from connecting to paused, for example,
  // tells nobody.
  if (streaming_.exchange(streaming) == streaming) return;
  channel_->SetStreaming(streaming);
  if (observer_) observer_->OnStreaming(slot(), streaming);
}

void CameraNode::OnParamChanged(uint32_t id, const spa_pod* param) {
  if (id != SPA_PARAM_Format) return;
  if (param == nullptr) {
    // The last consumer went; the next one fixes a format of its own.
    negotiated_ = false;
    if (observer_) observer_->OnFormatCleared(slot());
    return;
  }
  uint32_t media_type = 0, media_subtype = 0;
  spa_video_info_raw info{};
  uint32_t format = 0;
  ChannelRequest request;
  // The order matters: info is filled by the raw parse before its format, size and rate are read,
  // and the chain stops at the first failure.
  if (spa_format_parse(param, &media_type, &media_subtype) < 0 ||
      media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw ||
      spa_format_video_raw_parse(param, &info) < 0 || !OutputFormatOf(info.format, &format) ||
      !RequestFor(format, info.size.width, info.size.height,
                  Rate{info.framerate.num, info.framerate.denom}, &request)) {
    // Only formats we offered can be fixed; anything else sends no pictures but keeps the node
    // usable for the next consumer (an error state would end it).
    negotiated_ = false;
    std::fprintf(stderr, "pipewire_camera: slot %u: ignoring a format it cannot serve\n", slot());
    return;
  }
  // Stored before SetBuffers, which computes size and stride from it.
  format_ = request;
  negotiated_ = true;
  channel_->Request(request.picture, request.fps);
  if (observer_) observer_->OnFormat(slot(), request);
  SetBuffers();
}

void CameraNode::SetBuffers() {
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const int size = static_cast<int>(format_.picture.Bytes());
  const int stride = static_cast<int>(RowStride(format_.picture.format, format_.picture.width));
  const spa_pod* params[1];
  // The range means 4 buffers by default, at least 2 and at most 8, well within the 64 entries of
  // sent_. One block holds the whole picture, I420 planes included. Both memory types can be
  // mapped for the CPU, as the memcpy in OnProcess requires.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
      SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(size),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
      SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  pw_stream_update_params(stream_, params, 1);
}

// Runs on the loop thread because the stream is connected without the realtime process flag, so it
// can use negotiated_ and format_ without locking.
void CameraNode::OnProcess() {
  if (stream_ == nullptr || !negotiated_) return;
  std::array<SourceChannel::Picture, 2> ready;
  const int n = channel_->ReadyPictures(&ready);
  // The newest picture of the fixed format goes out; older and stale ones are dropped, so a
  // slow consumer sees the latest picture, never a backlog.
  int pick = -1;
  // Walks from the last entry down. If both pictures match, entry 1 is picked and entry 0
  // released; if entry 1 still has the size of an earlier request, it is released and entry 0 gets
  // its chance.
  for (int k = n - 1; k >= 0; --k) {
    if (pick < 0 && PictureMatches(ready[k].size, format_.picture)) pick = k;
    else channel_->Release(ready[k].index);
  }
  if (pick < 0) return;
  const double now = MonotonicSeconds();
  pw_buffer* b = pw_stream_dequeue_buffer(stream_);
  if (b == nullptr) b = ReclaimLostBuffer(now);
  if (b == nullptr) return;  // consumers hold every buffer; the picture waits for the next cycle
  spa_data& d = b->buffer->datas[0];
  const size_t bytes = format_.picture.Bytes();
  if (d.data != nullptr && bytes <= d.maxsize) {
    std::memcpy(d.data, ready[pick].pixels, bytes);
    d.chunk->offset = 0;
    d.chunk->size = static_cast<uint32_t>(bytes);
    d.chunk->stride = static_cast<int32_t>(RowStride(format_.picture.format, format_.picture.width));
    d.chunk->flags = 0;
  } else {
    // The buffer is missing its mapping or is too small. It is still queued, marked empty, so that
    // it stays in circulation, and the observer is not told of a picture.
    d.chunk->size = 0;
  }
  MarkQueued(b, now);
  pw_stream_queue_buffer(stream_, b);
  // Released only after the copy, since the channel may reuse the picture's memory from here on.
  channel_->Release(ready[pick].index);
  if (observer_ && d.chunk->size != 0) observer_->OnQueued(slot(), ready[pick].time, bytes);
}

// Takes the first free entry. A buffer that found none would still work but could not be
// reclaimed.
void CameraNode::OnAddBuffer(pw_buffer* buffer) {
  for (SentBuffer& s : sent_) {
    if (s.buffer == nullptr) {
      s = {buffer, 0.0};
      return;
    }
  }
}

void CameraNode::OnRemoveBuffer(pw_buffer* buffer) {
  for (SentBuffer& s : sent_) {
    if (s.buffer == buffer) s = {};
  }
}

void CameraNode::MarkQueued(pw_buffer* buffer, double now) {
  for (SentBuffer& s : sent_) {
    if (s.buffer == buffer) s.queued_at = now;
  }
}

// With now at 10.0 and buffers sent at 8.2, 8.9 and 9.5, the first two are old enough and the one
// from 8.2 is returned. Buffers never sent have time 0 and are skipped. OnProcess then marks the
// buffer as queued again, which restarts its age.
pw_buffer* CameraNode::ReclaimLostBuffer(double now) {
  SentBuffer* oldest = nullptr;
  for (SentBuffer& s : sent_) {
    if (s.buffer != nullptr && s.queued_at > 0 && now - s.queued_at >= kLostBufferSeconds &&
        (oldest == nullptr || s.queued_at < oldest->queued_at)) {
      oldest = &s;
    }
  }
  return oldest ? oldest->buffer : nullptr;
}

void CameraNode::PumpLoop() {
  double next_check = MonotonicSeconds() + kAdvertisedCheckSeconds;
  while (running_) {
    channel_->WaitFrame(kIdleWaitMs);
    // The destructor may have cleared the flag during the wait.
    if (!running_) break;
    // Checked even when nobody is streaming, so that the next consumer sees the current formats.
    if (MonotonicSeconds() >= next_check) {
      next_check = MonotonicSeconds() + kAdvertisedCheckSeconds;
      AdvertisedFormats now;
      if (channel_->ReadAdvertised(&now, kIdleWaitMs)) {
        // The channel is read before locking, so a slow read does not hold up the loop thread; the
        // comparison and update are locked because Connect reads advertised_ too.
        pw_thread_loop_lock(loop_);
        if (!(now == advertised_)) {
          advertised_ = now;
          if (stream_ != nullptr) {
            uint8_t buffer[4096];
            const spa_pod* params[4];
            const uint32_t n = BuildFormats(buffer, sizeof buffer, params, 4);
            pw_stream_update_params(stream_, params, n);
          }
        }
        pw_thread_loop_unlock(loop_);
      }
    }
    if (!streaming_) continue;
    std::array<SourceChannel::Picture, 2> ready;
    // Only asks whether there is something to send; OnProcess fetches the pictures again and does
    // the choosing and releasing.
    if (channel_->ReadyPictures(&ready) == 0) continue;
    pw_thread_loop_lock(loop_);
    // Checked under the lock because Disconnect may have destroyed the stream since the wait. As
    // the stream is the driver, the trigger starts a cycle that leads to OnProcess.
    if (stream_ != nullptr) pw_stream_trigger_process(stream_);
    pw_thread_loop_unlock(loop_);
  }
}
