#pragma once
// Devices found by interface category and hardware id and driven with control requests: Setup
// API enumeration, CreateFileW and overlapped DeviceIoControl on Windows (where devices are
// drivers: DeviceFolder is empty and PublishedDevice::Publish fails), and elsewhere the stand-in
// below.
//
// A device interface is a Unix stream socket "<name>.sock" in the device folder with a text
// file "<name>.device" beside it: lines "category {GUID}" and "hardware-id TEXT" (first id
// first). A control request on the socket is
//   u32 code | u32 input length | u32 output capacity | input bytes
// and its reply
//   i32 status (NTSTATUS) | u32 information | `information` output bytes (<= capacity)
// all little-endian. Requests on one connection are answered one at a time, in order.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

// $ZELVO_DEVICE_DIR, else $XDG_RUNTIME_DIR/zelvo/devices, else /tmp/zelvo-<uid>/devices.
std::string DeviceFolder();

struct DeviceInterfaceInfo {
  std::string path;                       // the socket's path: what DeviceHandle::Open takes
  std::vector<std::string> hardware_ids;  // first id first
};

// Present interfaces of a category ("{65E8773D-...}", compared without regard to case): the
// .device files listing it whose socket exists. false when the folder cannot be read;
// *folder_absent (when given) then tells whether that is only because it does not exist yet.
bool EnumerateDeviceInterfaces(const std::string& category,
                               std::vector<DeviceInterfaceInfo>* interfaces,
                               bool* folder_absent = nullptr);

struct IoControlResult {
  bool ok = false;           // the request was answered and its status is not negative
  int32_t status = 0;        // the device's NTSTATUS (or a local failure status)
  uint32_t information = 0;  // bytes written to the output buffer
};

// One open connection to a device.
class DeviceHandle {
 public:
  // Connects to the device's socket; nullptr with *error (errno code) on failure.
  static std::unique_ptr<DeviceHandle> Open(const std::string& path, int* error = nullptr);
  ~DeviceHandle();

  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  // Sends one request and waits for its reply (up to the reply time-out). Never writes more
  // than output_capacity bytes; a reply announcing more is a failure and breaks the
  // connection, as does a time-out or a short read. Thread-safe (requests are serialised).
  IoControlResult DeviceIoControl(uint32_t code, const void* input, size_t input_length,
                                  void* output, size_t output_capacity);

  static constexpr int kReplyTimeoutMs = 5000;
  // A shorter (or longer) reply time-out for this handle's later requests.
  void set_reply_timeout_ms(int ms) { reply_timeout_ms_ = ms; }

  // Whether a failed exchange (time-out, short or oversized reply, closed connection) has left
  // the connection unusable: every later request fails at once. Open a new handle to go on.
  bool broken() const { return broken_.load(std::memory_order_relaxed); }

 private:
#ifdef _WIN32
  explicit DeviceHandle(void* file) : file_(file) {}
  std::mutex mutex_;
  void* file_;  // opened for overlapped requests
#else
  explicit DeviceHandle(int fd) : fd_(fd) {}
  std::mutex mutex_;
  int fd_;
#endif
  std::atomic<int> reply_timeout_ms_{kReplyTimeoutMs};
  std::atomic<bool> broken_{false};
};

// Local failure statuses reported by DeviceIoControl (NTSTATUS values).
constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001);
constexpr int32_t kStatusInvalidDeviceRequest = static_cast<int32_t>(0xC0000010);
constexpr int32_t kStatusBufferTooSmall = static_cast<int32_t>(0xC0000023);
constexpr int32_t kStatusIoTimeout = static_cast<int32_t>(0xC00000B5);

// Server side: publishes a device interface and answers its requests on its own threads.
class PublishedDevice {
 public:
  // Answers one request: writes up to `output_capacity` bytes to `output`, sets *information
  // and returns the status. Called from connection threads, one request at a time per
  // connection (possibly concurrently for different connections). The input is held only once
  // its bytes have arrived, never on the strength of the announced length alone.
  using Handler = std::function<int32_t(uint32_t code, const uint8_t* input, size_t input_length,
                                        uint8_t* output, size_t output_capacity,
                                        uint32_t* information)>;

  struct Options {
    std::string name;                     // file names "<name>.sock" / "<name>.device"
    std::vector<std::string> categories;  // "{GUID}"
    std::vector<std::string> hardware_ids;
    std::string folder;                   // empty: DeviceFolder()
    size_t max_input = 64u << 20;         // larger requests close the connection
    size_t max_output = 1u << 20;         // larger capacities are answered with this many
    // Connections served at once; one more is closed as soon as it is accepted.
    int max_connections = 16;
    // A request (or its reply) that has begun but moves no byte for this long closes the
    // connection; a connection between requests may stay idle.
    int idle_request_timeout_ms = 5000;
  };

  // Creates the folder (owner-only), binds the socket, writes the .device file and starts
  // serving. nullptr with *error on failure.
  static std::unique_ptr<PublishedDevice> Publish(Options options, Handler handler,
                                                  int* error = nullptr);
  ~PublishedDevice();  // Stop.

  PublishedDevice(const PublishedDevice&) = delete;
  PublishedDevice& operator=(const PublishedDevice&) = delete;

  // Stops serving, joins all threads, removes the socket and the .device file.
  void Stop();
  const std::string& socket_path() const { return socket_path_; }

 private:
  PublishedDevice() = default;
  void AcceptLoop();
  void Serve(int fd);

  Options options_;
  Handler handler_;
  std::string socket_path_, device_path_;
  int listen_fd_ = -1;
  std::atomic<bool> running_{false};
  std::thread accept_thread_;  // owns and joins the connection threads
};

}  // namespace platform
