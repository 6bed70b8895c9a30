#pragma once
// Runs zelvoa on the kernel layer: one loaded copy of the driver image per microphone, each
// device started and its wave filter published in the device folder, and the audio engine's
// part played for each: a capture stream with notifications whose periods go to a WAV file
// and to the desktop's sound server.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/io.h"
#include "kernel/portcls.h"
#include "platform/device_registry.h"
#include "tools/microphone_host/wav_writer.h"

struct MicrophoneHostOptions {
  std::string driver_path;     // the zelvoa image
  int count = 1;               // microphones "ROOT\ZelvoA0" .. (at most 4)
  std::string output_prefix;   // "<prefix><slot>.wav"; empty: audio is read and dropped
  std::string device_folder;   // empty: the default device folder
  bool capture = true;         // false: publish and serve only (the FIFO then only fills)
  bool sound_server = true;    // feed each capture to a PipeWire source node too
  ULONG periods = 8;           // notifications in the cyclic buffer
  ULONG period_ms = 10;
};

struct CaptureStats {
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> packets_missed{0};  // overwritten before they were read
};

class MicrophoneHost {
 public:
  explicit MicrophoneHost(MicrophoneHostOptions options);
  ~MicrophoneHost();  // Stop
  MicrophoneHost(const MicrophoneHost&) = delete;
  MicrophoneHost& operator=(const MicrophoneHost&) = delete;

  // Loads, starts and publishes every microphone and starts its capture; false with *error.
  bool Start(std::string* error);
  // Stops capture and serving, removes the devices and what was published, unloads the images.
  void Stop();

  struct Published {
    int slot;
    std::string hardware_id;
    std::string socket_path;           // the wave filter
    std::string topology_socket_path;  // the topology filter
  };
  std::vector<Published> published() const;
  const CaptureStats& stats(int slot) const;
  // Server cycles in which the slot's node ran dry while playing; 0 without a sound server.
  uint64_t sound_server_underruns(int slot) const;
  // Server cycles the slot's node answered too late; 0 without a sound server.
  uint64_t sound_server_late_cycles(int slot) const;

 private:
  struct Microphone;
  bool StartMicrophone(Microphone* m, std::string* error);
  bool StartCapture(Microphone* m, std::string* error);
  std::unique_ptr<platform::PublishedDevice> Publish(Microphone* m, FILE_OBJECT* file,
                                                     std::string* error);
  void CaptureLoop(Microphone* m);

  MicrophoneHostOptions options_;
  std::vector<std::unique_ptr<Microphone>> microphones_;
  std::atomic<bool> running_{false};
};

// Pool tags with allocations outstanding, as "TAG:count" words; empty when none.
std::string PoolTagsLeft();
