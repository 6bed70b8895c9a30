/*
 * Keeps a set of camera nodes published on a PipeWire connection and restores them when it breaks.
 * Start creates the loop, context and nodes but does not connect; the caller must keep calling
 * Poll, which makes the first connection and later ones. A lost daemon is merely flagged by the
 * core's error event, and the next Poll tears down and retries under the loop lock.
 */
#include "tools/pipewire_camera/pipewire_camera.h"

#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace {

void OnCoreErrorEvent(void* data, uint32_t id, int /*seq*/, int res, const char* /*message*/) {
  static_cast<PipeWireCamera*>(data)->OnCoreError(id, res);
}

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = OnCoreErrorEvent;
  return e;
}();

}  // namespace

PipeWireCamera::PipeWireCamera(PipeWireCameraObserver* observer) : observer_(observer) {}

PipeWireCamera::~PipeWireCamera() {
  if (loop_ != nullptr) {
    pw_thread_loop_lock(loop_);
    DisconnectLocked();
    pw_thread_loop_unlock(loop_);
  }
  // Pumps are joined without the loop lock: they take it themselves.
  nodes_.clear();
  // The loop thread must end before the context it serves is destroyed, and stopping must happen
  // unlocked because it joins that thread. The null checks cover a Start that failed halfway.
  if (loop_ != nullptr) pw_thread_loop_stop(loop_);
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

bool PipeWireCamera::Start(std::vector<std::unique_ptr<SourceChannel>> channels,
                           std::string* error) {
  loop_ = pw_thread_loop_new("zelvo-camera", nullptr);
  if (loop_ == nullptr) {
    *error = "cannot create the PipeWire loop";
    return false;
  }
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (context_ == nullptr) {
    *error = "cannot create the PipeWire context";
    return false;
  }
  for (auto& c : channels)
    nodes_.push_back(std::make_unique<CameraNode>(std::move(c), loop_, observer_));
  if (pw_thread_loop_start(loop_) < 0) {
    *error = "cannot start the PipeWire loop thread";
    return false;
  }
  return true;
}

// Only sets a flag, because the core must not be torn down from inside its own event. Other errors
// leave the connection up.
void PipeWireCamera::OnCoreError(uint32_t id, int res) {
  // The daemon went away (restart, logout): everything is published again on a new connection.
  if (id == PW_ID_CORE && res == -EPIPE) lost_ = true;
}

void PipeWireCamera::DisconnectLocked() {
  // Streams go before the core they were created on.
  for (auto& n : nodes_) n->Disconnect();
  if (core_ != nullptr) {
    spa_hook_remove(core_listener_.get());
    pw_core_disconnect(core_);
    core_ = nullptr;
    if (observer_) observer_->OnConnected(false);
  }
  core_listener_.reset();
  lost_ = false;
}

// Called with the loop locked. All nodes are published or none: one failure withdraws those
// already connected, and the observer sees connected followed by disconnected.
bool PipeWireCamera::Connect() {
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) return false;
  core_listener_ = std::make_unique<spa_hook>();
  std::memset(core_listener_.get(), 0, sizeof(spa_hook));
  pw_core_add_listener(core_, core_listener_.get(), &kCoreEvents, this);
  if (observer_) observer_->OnConnected(true);
  for (auto& n : nodes_) {
    std::string error;
    if (!n->Connect(core_, &error)) {
      std::fprintf(stderr, "pipewire_camera: %s\n", error.c_str());
      DisconnectLocked();
      return false;
    }
  }
  return true;
}

void PipeWireCamera::Poll(double retry_seconds) {
  if (loop_ == nullptr) return;
  pw_thread_loop_lock(loop_);
  if (lost_) DisconnectLocked();
  if (core_ == nullptr && MonotonicSeconds() >= next_attempt_) {
    // Set before the attempt, so failures are spaced too: with a retry of 2 seconds, a failure at
    // 10.0 is not repeated before 12.0. The result of Connect can be ignored because core_ stays
    // null after a failure.
    next_attempt_ = MonotonicSeconds() + retry_seconds;
    Connect();
  }
  pw_thread_loop_unlock(loop_);
}
