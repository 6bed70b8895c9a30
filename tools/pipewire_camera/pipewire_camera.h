#pragma once
// The camera nodes of one process on one PipeWire connection. The connection may come and go
// (PipeWire restarts, the user's session starts late): Poll, called regularly from the owner's
// thread, connects when there is no connection and publishes every node again after a loss.
// The channels stay the whole time, so the engine keeps its side whatever PipeWire does.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tools/pipewire_camera/camera_node.h"

struct pw_context;
struct pw_core;
struct pw_thread_loop;
struct spa_hook;

class PipeWireCameraObserver : public CameraNodeObserver {
 public:
  virtual void OnConnected(bool /*connected*/) {}
};

class PipeWireCamera {
 public:
  // pw_init must have been called.
  explicit PipeWireCamera(PipeWireCameraObserver* observer);
  ~PipeWireCamera();  // withdraws the nodes, then releases the channels

  PipeWireCamera(const PipeWireCamera&) = delete;
  PipeWireCamera& operator=(const PipeWireCamera&) = delete;

  // Starts the PipeWire loop thread and a node per channel; no connection yet (see Poll).
  bool Start(std::vector<std::unique_ptr<SourceChannel>> channels, std::string* error);
  // Connects, or reconnects after a loss, at most every `retry_seconds`.
  void Poll(double retry_seconds = 0.5);
  bool connected() const { return core_ != nullptr && !lost_; }

  CameraNode& node(size_t i) { return *nodes_[i]; }
  size_t node_count() const { return nodes_.size(); }

  void OnCoreError(uint32_t id, int res);

 private:
  bool Connect();
  void DisconnectLocked();

  PipeWireCameraObserver* observer_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;                 // loop lock
  std::unique_ptr<spa_hook> core_listener_;
  std::atomic<bool> lost_{false};
  double next_attempt_ = 0;
  std::vector<std::unique_ptr<CameraNode>> nodes_;
};
