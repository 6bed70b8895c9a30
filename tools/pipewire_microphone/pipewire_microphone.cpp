#include "tools/pipewire_microphone/pipewire_microphone.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/pipewire_microphone/mono_format.h"

namespace {
constexpr uint32_t kRate = 48000;
// Must stay a power of two, since PcmRing makes its index mask from it.
constexpr size_t kRingSamples = 1 << 15;  // 0.68 s: far more than the latency we keep
constexpr auto kRetryPeriod = std::chrono::seconds(1);
}  // namespace

// The pointers are null while there is no connection, and Disconnect relies on that. The hooks are
// linked into PipeWire's listener lists, so they must stay at one address while registered.
struct PipeWireMicrophone::Server {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook core_listener{};
  spa_hook stream_listener{};
};

namespace {

void OnProcess(void* data) { static_cast<PipeWireMicrophone*>(data)->Process(); }

// Leaving the streaming state also stops the cycles, so OnPaused makes Process forget the last
// clock reading; otherwise the pause would count as a late cycle. An error or a lost stream wakes
// Run as well.
void OnStreamState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  if (state != PW_STREAM_STATE_STREAMING) static_cast<PipeWireMicrophone*>(data)->OnPaused();
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    static_cast<PipeWireMicrophone*>(data)->OnBroken(error != nullptr ? error : "stream ended");
  }
}

// Errors on other objects are ignored here; a failing stream reaches OnBroken through
// OnStreamState.
void OnCoreError(void* data, uint32_t id, int, int res, const char* message) {
  // The server going away shows as EPIPE on the core itself.
  if (id == PW_ID_CORE && res == -EPIPE) {
    static_cast<PipeWireMicrophone*>(data)->OnBroken(message != nullptr ? message : "server gone");
  }
}

pw_stream_events StreamEvents() {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = OnStreamState;
  events.process = OnProcess;
  return events;
}

pw_core_events CoreEvents() {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = OnCoreError;
  return events;
}

// PipeWire keeps pointers to these tables while the listeners are registered, so they live as long
// as the program.
const pw_stream_events kStreamEvents = StreamEvents();
const pw_core_events kCoreEvents = CoreEvents();

}  // namespace

PipeWireMicrophone::PipeWireMicrophone(Options options)
    : options_(std::move(options)), ring_(kRingSamples), server_(std::make_unique<Server>()) {
  pw_init(nullptr, nullptr);
  server_->loop = pw_thread_loop_new("zelvo-microphone", nullptr);
  // On failure the connection thread is never started, so thread_ is not joinable and the
  // destructor skips the join.
  if (server_->loop == nullptr || pw_thread_loop_start(server_->loop) != 0) {
    Log("sound server: cannot start its event thread");
    return;
  }
  thread_ = std::thread(&PipeWireMicrophone::Run, this);
}

// The flag changes under the mutex, so Run cannot miss the wake-up between testing it and going to
// sleep. The join comes before the loop is stopped because Run still needs the loop to disconnect
// on its way out.
PipeWireMicrophone::~PipeWireMicrophone() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (server_->loop != nullptr) {
    pw_thread_loop_stop(server_->loop);
    pw_thread_loop_destroy(server_->loop);
  }
}

void PipeWireMicrophone::Log(const std::string& line) {
  if (options_.log) {
    options_.log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void PipeWireMicrophone::Run() {
  bool said_absent = false;
  ReconnectBackoff backoff;
  while (running_) {
    if (!Connect()) {
      if (!said_absent) Log("sound server: none running; the microphone joins it when it appears");
      said_absent = true;
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate lets the destructor end this wait at once instead of after the full period.
      wake_.wait_for(lock, kRetryPeriod, [&] { return !running_; });
      continue;
    }
    said_absent = false;
    const auto connected_at = std::chrono::steady_clock::now();
    ReconnectBackoff::Duration wait{0};
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A stream that breaks again right after each connection says so once per streak.
      if (!backoff_logged_) {
        Log("sound server: \"" + options_.description + "\" published as " + options_.node_name);
      }
      wake_.wait(lock, [&] { return !running_ || broken_; });
      if (broken_ && running_) {
        // Connections that each break after 1 s give waits of 250, 500, 1000 ms and so on up to
        // 8000; one that lasted 5 s or more gives 0.
        wait = backoff.AfterBreak(std::chrono::duration_cast<ReconnectBackoff::Duration>(
            std::chrono::steady_clock::now() - connected_at));
        if (wait == ReconnectBackoff::Duration{0}) {
          Log("sound server: connection lost; reconnecting");
          backoff_logged_ = false;
        } else if (!backoff_logged_) {
          Log("sound server: the stream broke right after connecting; trying again less often");
          backoff_logged_ = true;
        }
      }
      broken_ = false;
    }
    // mutex_ is free by now, and has to be: Disconnect takes the loop lock, while OnBroken takes
    // mutex_ on the loop thread with the loop lock held. Nesting them the other way round here
    // could deadlock.
    Disconnect();
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, wait, [&] { return !running_; });
  }
}

bool PipeWireMicrophone::Connect() {
  Server& s = *server_;
  pw_thread_loop_lock(s.loop);
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (s.context != nullptr) s.core = pw_context_connect(s.context, nullptr, 0);
  if (s.core == nullptr) {
    pw_thread_loop_unlock(s.loop);
    Disconnect();
    return false;
  }
  pw_core_add_listener(s.core, &s.core_listener, &kCoreEvents, this);

  const std::string latency = std::to_string(options_.slack_samples) + "/" + std::to_string(kRate);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
      "Communication", PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_NODE_NAME,
      options_.node_name.c_str(), PW_KEY_NODE_DESCRIPTION, options_.description.c_str(),
      PW_KEY_NODE_NICK, options_.description.c_str(), PW_KEY_NODE_LATENCY, latency.c_str(),
      nullptr);
  s.stream = pw_stream_new(s.core, options_.description.c_str(), props);
  bool ok = s.stream != nullptr;
  if (ok) {
    pw_stream_add_listener(s.stream, &s.stream_listener, &kStreamEvents, this);
    uint8_t pod[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod, sizeof(pod));
    const spa_pod* params[1] = {MonoS16Format(&builder, kRate)};
    priming_ = true;
    ok = pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                           static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS |
                                                        PW_STREAM_FLAG_RT_PROCESS),
                           params, 1) == 0;
  }
  pw_thread_loop_unlock(s.loop);
  if (!ok) {
    Disconnect();
    return false;
  }
  connected_ = true;
  return true;
}

// Also cleans up after a half-finished Connect, since each object is tested first. The order is
// the reverse of creation, and each hook is removed before its object goes, so the teardown cannot
// call back into OnBroken.
void PipeWireMicrophone::Disconnect() {
  Server& s = *server_;
  connected_ = false;
  pw_thread_loop_lock(s.loop);
  if (s.stream != nullptr) {
    spa_hook_remove(&s.stream_listener);
    pw_stream_destroy(s.stream);
    s.stream = nullptr;
  }
  if (s.core != nullptr) {
    spa_hook_remove(&s.core_listener);
    pw_core_disconnect(s.core);
    s.core = nullptr;
  }
  if (s.context != nullptr) {
    pw_context_destroy(s.context);
    s.context = nullptr;
  }
  pw_thread_loop_unlock(s.loop);
}

void PipeWireMicrophone::OnBroken(const char* /*why*/) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    broken_ = true;
  }
  wake_.notify_all();
}

void PipeWireMicrophone::Process() {
  // No free buffer means nothing can be played in this cycle, and the samples stay queued.
  pw_buffer* b = pw_stream_dequeue_buffer(server_->stream);
  if (b == nullptr) return;
  spa_data& d = b->buffer->datas[0];
  auto* out = static_cast<int16_t*>(d.data);
  if (out == nullptr) {
    // A dequeued buffer has to go back even when it cannot be filled, or the stream would run out
    // of them.
    pw_stream_queue_buffer(server_->stream, b);
    return;
  }
  const uint32_t capacity = d.maxsize / sizeof(int16_t);
  // A request of 0 means the server named no amount, so the whole buffer is filled.
  const uint32_t want =
      b->requested != 0 ? static_cast<uint32_t>(std::min<uint64_t>(b->requested, capacity)) : capacity;
  const size_t slack = options_.slack_samples;
  // The server's clock moving on by more than one and a half cycles since our last one means
  // cycles passed without us.
  if (clock_stopped_.load(std::memory_order_relaxed)) {
    clock_stopped_.store(false, std::memory_order_relaxed);
    // Zero stands for no previous cycle, so the next check has nothing to compare with and counts
    // nothing.
    last_ticks_ = 0;
  }
  pw_time time{};
  if (pw_stream_get_time_n(server_->stream, &time, sizeof time) == 0 && time.rate.num != 0 &&
      time.rate.denom != 0) {
    // The cycle's length in ticks of the server's clock. For 480 samples and a clock of 1/48000 s
    // it is 480, so a step of more than 720 ticks counts as late; at 1/44100 s it is 441.
    const uint64_t cycle_ticks =
        uint64_t{want} * time.rate.denom / (uint64_t{kRate} * time.rate.num);
    if (last_ticks_ != 0 && time.ticks > last_ticks_ + cycle_ticks + cycle_ticks / 2) {
      late_cycles_.fetch_add(1, std::memory_order_relaxed);
    }
    last_ticks_ = time.ticks;
  }
  // Start (and restart after running dry) with one period queued beyond this cycle, so the
  // writer's steps never leave a hole.
  if (priming_ && ring_.Queued() >= want + slack) {
    // What piled up while nobody recorded is dropped once, before the first cycle plays.
    ring_.TrimTo(want + 2 * slack);
    // With want and slack both 480, playing starts once 960 samples are queued, and a longer queue
    // is first cut to 1440.
    priming_ = false;
    trim_.Restart();
  }
  size_t got = 0;
  if (!priming_) {
    got = ring_.Read(out, want);
    if (got < want) {
      // A short read still plays what it got, then the node stays silent until the queue has built
      // up again, which makes one hole instead of many small ones.
      priming_ = true;
      underruns_.fetch_add(1, std::memory_order_relaxed);
    } else if (const size_t cut = trim_.AfterRead(ring_.Queued())) {
      // The cut is never more than the level just measured, and the writer can only raise that
      // level in between, so the subtraction cannot wrap.
      ring_.TrimTo(ring_.Queued() - cut);
      trims_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // The chunk is always declared full, so the part that was not read must be zeroed or old buffer
  // contents would be heard.
  std::fill(out + got, out + want, int16_t{0});
  played_ += got;
  silence_ += want - got;
  d.chunk->offset = 0;
  d.chunk->stride = sizeof(int16_t);
  d.chunk->size = want * sizeof(int16_t);
  pw_stream_queue_buffer(server_->stream, b);
}
