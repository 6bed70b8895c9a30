#pragma once
// One engine connection on the stream port: sends Hello, prints every engine message, and once
// a FormatRequest arrives streams the encoded test picture at the requested format.
// Threads: a reader (engine messages), a streamer (encoding and pacing) and, with --audio, an
// audio sender; the destructor joins them all. Sends from any thread are serialised by the send
// lock.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/phone_simulator/camera_picture.h"
#include "tools/phone_simulator/line_printer.h"
#include "tools/phone_simulator/sim_config.h"
#include "tools/phone_simulator/sim_wire.h"

namespace sim {

// Totals over all connections, for the exit summary and the frame limit.
struct SimStats {
  std::atomic<int64_t> frames_sent{0};
  std::atomic<int64_t> audio_packets{0};
  std::atomic<int64_t> feedback{0};
  std::atomic<int64_t> unknown_tags{0};
  std::atomic<int64_t> latency_us_sum{0};
  std::atomic<int64_t> latency_us_max{0};
};

class PhoneConnection {
 public:
  PhoneConnection(int id, int fd, std::string peer, const SimConfig& config, LinePrinter* printer,
                  SimStats* stats);
  ~PhoneConnection();
  PhoneConnection(const PhoneConnection&) = delete;
  PhoneConnection& operator=(const PhoneConnection&) = delete;

  // Sends Hello, starts both threads and runs the configured on-connect commands.
  void Start();
  // Runs one command (see sim_commands.h) on this connection; prints what it did.
  void RunCommand(const std::string& line);
  bool IsClosed() const { return closed_.load(); }
  int id() const { return id_; }

 private:
  CameraPicture camera_picture_;  // stream thread only
  using Clock = std::chrono::steady_clock;

  bool Send(const uint8_t* a, size_t a_len, const uint8_t* b = nullptr, size_t b_len = 0);
  void ReadLoop();
  void StreamLoop();
  void AudioLoop();
  void HandleMessage(const uint8_t* data, size_t length);
  void HandleFrameFeedback(uint32_t tag_bits, float tag, float decode, float present);
  bool SendOneFrame(class VideoEncoder* encoder, int64_t index);
  void RememberTag(uint32_t bits);
  bool IsKnownTag(uint32_t bits);

  const int id_;
  const int fd_;
  const std::string peer_;
  const SimConfig& config_;
  LinePrinter* printer_;
  SimStats* stats_;

  std::mutex send_mutex_;
  std::atomic<bool> closed_{false};

  // Guarded by state_mutex_.
  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  bool stopping_ = false;
  bool request_pending_ = false;
  bool paused_ = false;  // after a StreamStop the phone is silent until the next FormatRequest
  uint32_t request_codec_ = 0;
  Format request_format_;
  bool origin_set_ = false;
  Clock::time_point origin_;

  // Recently sent tags, to check that each FrameFeedback echoes one of them.
  std::mutex tags_mutex_;
  std::array<uint32_t, 512> recent_tags_{};
  size_t next_tag_slot_ = 0;
  float last_tag_ = 0;                    // streamer thread only
  std::array<float, 64> pending_tags_{};  // tag of picture i at i % 64, until it is sent

  std::atomic<bool> challenge_sent_{false};
  std::atomic<uint64_t> challenge_nonce_{0};

  std::vector<uint8_t> receive_buffer_;
  std::thread reader_;
  std::thread streamer_;
  std::thread audio_;
};

}  // namespace sim
