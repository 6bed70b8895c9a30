#pragma once
// The microphone as a node of the desktop's sound server (PipeWire): an "Audio/Source" that
// recorders pick like any microphone, fed with 48 kHz mono 16-bit PCM. Write never blocks on
// the server; while no server runs the node says so once and joins it when it appears.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/pipewire_microphone/pcm_ring.h"
#include "tools/pipewire_microphone/reconnect_backoff.h"
#include "tools/pipewire_microphone/surplus_trim.h"

class PipeWireMicrophone {
 public:
  struct Options {
    std::string node_name = "zelvo_microphone";
    std::string description = "Zelvo Microphone";
    // Slack kept queued beyond one server cycle: one capture period, so a reader never runs dry
    // between two writes; more than twice that is trimmed to keep the latency down.
    uint32_t slack_samples = 480;
    std::function<void(const std::string&)> log;  // one line per event; stderr when empty
  };

  explicit PipeWireMicrophone(Options options);
  ~PipeWireMicrophone();  // leaves the server, joins the connection thread
  PipeWireMicrophone(const PipeWireMicrophone&) = delete;
  PipeWireMicrophone& operator=(const PipeWireMicrophone&) = delete;

  // Capture side: queues samples for the node; drops them when the queue is full.
  void Write(const int16_t* samples, size_t count) { ring_.Write(samples, count); }

  bool connected() const { return connected_.load(); }
  uint64_t samples_played() const { return played_.load(); }
  uint64_t silence_samples() const { return silence_.load(); }
  uint64_t samples_dropped() const { return ring_.dropped(); }
  // Cycles that ran dry while playing: the writer fell behind the server (a hole for recorders).
  uint64_t underruns() const { return underruns_.load(); }
  // Cycles the node itself answered too late (its thread did not run in time): the server
  // played silence for them, a hole the node never sees as running dry.
  uint64_t late_cycles() const { return late_cycles_.load(); }
  // Surpluses cut from the queue (each one a discontinuity for recorders).
  uint64_t trims() const { return trims_.load(); }

  // Called on the server's real-time thread.
  void Process();
  void OnBroken(const char* why);
  // The node stopped running (no recorder, or not yet started): its next cycle starts afresh.
  void OnPaused() { clock_stopped_.store(true, std::memory_order_relaxed); }

 private:
  void Run();
  bool Connect();
  void Disconnect();
  void Log(const std::string& line);

  Options options_;
  PcmRing ring_;
  std::atomic<bool> running_{true};
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> played_{0};
  std::atomic<uint64_t> silence_{0};
  std::atomic<uint64_t> underruns_{0};
  std::atomic<uint64_t> late_cycles_{0};
  std::atomic<bool> clock_stopped_{true};
  uint64_t last_ticks_ = 0;  // real-time thread only: the server clock at the previous cycle
  bool priming_ = true;  // real-time thread only: wait for a period's worth before playing
  SurplusTrim trim_{options_.slack_samples};  // real-time thread only
  std::atomic<uint64_t> trims_{0};

  std::mutex mutex_;
  std::condition_variable wake_;
  bool broken_ = false;
  bool backoff_logged_ = false;  // connection thread only

  struct Server;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};
