// The microphone host as the engine meets it: published devices found by device discovery,
// the private requests and kernel-streaming requests over the socket, the engine's drop rule
// against the driver's fill level, malformed clients, and a tone written through the device
// coming out in the recording.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "engine/output/device_table.h"
#include "engine/output/microphone.h"
#include "kernel/ks.h"
#include "platform/device_registry.h"
#include "tests/e2e/child_process.h"
#include "tests/support/test_environment.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kOpen = 0x222000, kClose = 0x222004, kQuery = 0x222008, kWrite = 0x222010;
constexpr int32_t kSuccess = 0;
constexpr int32_t kBufferTooSmall = static_cast<int32_t>(0xC0000023);
constexpr int32_t kInvalidDeviceRequest = static_cast<int32_t>(0xC0000010);
constexpr int32_t kNotSupported = static_cast<int32_t>(0xC00000BB);
constexpr int32_t kInvalidBufferSize = static_cast<int32_t>(0xC0000206);

uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Asks the FIFO's level (a write of nothing) until the capture stream has drained it.
::testing::AssertionResult Drained(platform::DeviceHandle& mic) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    uint8_t reply[8];
    if (!mic.DeviceIoControl(kWrite, nullptr, 0, reply, 8).ok) {
      return ::testing::AssertionFailure() << "the level could not be asked";
    }
    if (U32(reply + 4) == 0) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "the FIFO is not drained";
    }
    std::this_thread::sleep_for(10ms);
  }
}

int ConnectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof(address.sun_path) - 1));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the other end has closed the connection (nothing to read is left).
bool ClosedByPeer(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// The resident memory of a process, in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class MicrophoneHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    setenv("ZELVO_DEVICE_DIR", (folder_.string() + "/devices").c_str(), 1);
  }
  void TearDown() override {
    host_.reset();
    unsetenv("ZELVO_DEVICE_DIR");
  }

  void StartHost(int count, bool capture = true) {
    std::string error;
    std::vector<std::string> argv = {ZELVO_MICROPHONE_HOST_PATH, "--count", std::to_string(count),
                                     "--out", folder_.string() + "/mic", "--no-sound-server"};
    if (!capture) argv.push_back("--no-capture");
    host_ = e2e::ChildProcess::Start(argv, &error);
    ASSERT_TRUE(host_) << error;
    auto ready = host_->log().Wait(e2e::Event("ready"), 20s, &cursor_);
    ASSERT_TRUE(ready) << host_->log().Dump();
    pid_ = std::stoi(e2e::Field(*ready, "pid"));
  }

  // SIGTERM, then the host's closing report.
  void StopHost() {
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    auto left = host_->log().Wait(e2e::Event("pool-tags-left"), 20s, &cursor_);
    ASSERT_TRUE(left) << host_->log().Dump();
    EXPECT_EQ(*left, "pool-tags-left none");
    EXPECT_EQ(host_->WaitExit(20s), 0);
  }

  std::unique_ptr<platform::DeviceHandle> OpenMicrophone(uint32_t slot) {
    device_table::DiscoverDevices();
    std::string path = device_table::MicrophonePath(slot);
    return path.empty() ? nullptr : platform::DeviceHandle::Open(path);
  }

  test_support::TempFolder folder_{"zelvo-mic-host"};
  std::unique_ptr<e2e::ChildProcess> host_;
  size_t cursor_ = 0;
  pid_t pid_ = 0;
};

TEST_F(MicrophoneHostTest, TheEngineFindsEachMicrophoneAndGetsItsReplies) {
  StartHost(2);
  auto mic0 = OpenMicrophone(0);
  auto mic1 = OpenMicrophone(1);
  ASSERT_TRUE(mic0 && mic1);
  EXPECT_TRUE(device_table::MicrophonePath(2).empty());

  // What the engine sends at open: {1, slot}, then the query with a 4-byte input of 0.
  const uint32_t open_input[2] = {1, 0};
  EXPECT_EQ(mic0->DeviceIoControl(kOpen, open_input, 8, nullptr, 0).status, kSuccess);
  uint32_t zero = 0, value = 0;
  auto query = mic0->DeviceIoControl(kQuery, &zero, 4, &value, 4);
  EXPECT_TRUE(query.ok);
  EXPECT_EQ(query.information, 4u);
  EXPECT_EQ(value, 1u);

  std::vector<int16_t> samples(960, 1000);
  uint8_t out[8];
  auto write = mic0->DeviceIoControl(kWrite, samples.data(), samples.size() * 2, out, 8);
  ASSERT_TRUE(write.ok);
  EXPECT_EQ(write.information, 8u);
  EXPECT_EQ(U32(out), 1920u);
  EXPECT_LE(U32(out + 4), 7680u);
  // Each microphone has its own image and FIFO: nothing arrived at the second.
  auto other = mic1->DeviceIoControl(kWrite, nullptr, 0, out, 8);
  ASSERT_TRUE(other.ok);
  EXPECT_EQ(U32(out), 0u);
  EXPECT_EQ(U32(out + 4), 0u);
  EXPECT_EQ(mic0->DeviceIoControl(kClose, nullptr, 0, nullptr, 0).status, kSuccess);

  // Kernel-streaming requests on the same handle reach the wave filter through the port class.
  auto property = [&](uint32_t id, uint32_t verb, uint32_t pin, const std::vector<uint8_t>& list,
                      void* value, size_t value_size) {
    std::vector<uint8_t> input(32 + list.size(), 0);
    KSPROPERTY p{KSPROPSETID_Pin, id, verb};
    std::memcpy(input.data(), &p, sizeof(p));
    std::memcpy(input.data() + 24, &pin, 4);
    if (!list.empty()) std::memcpy(input.data() + 32, list.data(), list.size());
    return mic0->DeviceIoControl(IOCTL_KS_PROPERTY, input.data(), input.size(), value, value_size);
  };
  uint8_t value_out[160];
  EXPECT_EQ(property(KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET, 0, {}, value_out, 104)
                .status,
            kNotSupported);  // the bridge pin
  auto support = property(KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_BASICSUPPORT, 1, {},
                          value_out, 40);
  EXPECT_EQ(support.status, kSuccess);
  EXPECT_EQ(support.information, 40u);
  std::vector<uint8_t> raw(48, 0);
  const uint32_t list_header[2] = {48, 1};
  std::memcpy(raw.data(), list_header, 8);
  KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE mode{{40, 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE},
                                              AUDIO_SIGNALPROCESSINGMODE_RAW};
  std::memcpy(raw.data() + 8, &mode, sizeof(mode));
  auto proposed = property(KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET, 1, raw,
                           value_out, 152);
  EXPECT_EQ(proposed.status, kSuccess);
  ASSERT_EQ(proposed.information, 152u);
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
  std::memcpy(&format, value_out, sizeof(format));
  EXPECT_EQ(format.DataFormat.Flags, KSDATAFORMAT_ATTRIBUTES);
  EXPECT_EQ(format.WaveFormatExt.Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(format.WaveFormatExt.Format.nChannels, 2);
  EXPECT_EQ(format.WaveFormatExt.Format.wBitsPerSample, 32);

  // The topology filter is published beside it (not as a capture device) and answers the
  // jack and volume requests a client sends.
  size_t from = 0;
  auto published = host_->log().Wait(e2e::Event("published"), 1s, &from);
  ASSERT_TRUE(published);
  auto topology = platform::DeviceHandle::Open(e2e::Field(*published, "topology-path"));
  ASSERT_TRUE(topology);
  std::vector<uint8_t> jack_input(32, 0);
  KSPROPERTY jack{KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET};
  std::memcpy(jack_input.data(), &jack, sizeof(jack));
  auto described = topology->DeviceIoControl(IOCTL_KS_PROPERTY, jack_input.data(), 32,
                                             value_out, 36);
  EXPECT_EQ(described.status, kSuccess);
  ASSERT_EQ(described.information, 36u);
  EXPECT_EQ(U32(value_out + 4), 1u);   // one jack
  EXPECT_EQ(U32(value_out + 32), 1u);  // connected
  KSNODEPROPERTY volume{{KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                         KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY}, 0, 0};
  uint8_t volume_input[40] = {};
  std::memcpy(volume_input, &volume, sizeof(volume));
  auto level = topology->DeviceIoControl(IOCTL_KS_PROPERTY, volume_input, 40, value_out, 4);
  EXPECT_EQ(level.status, kSuccess);
  EXPECT_EQ(static_cast<int32_t>(U32(value_out)), -1);
  StopHost();
  EXPECT_TRUE(std::filesystem::is_empty(folder_.path() / "devices"));
}

// With no stream draining it, the FIFO's fill level is exact, so the write rules can be
// checked through the socket as the engine sees them.
TEST_F(MicrophoneHostTest, WritesOverTheSocketTakeWhatFitsInTheFifo) {
  StartHost(1, /*capture=*/false);
  auto mic = OpenMicrophone(0);
  ASSERT_TRUE(mic);
  uint8_t out[8];
  auto write = [&](const void* samples, size_t bytes) {
    auto r = mic->DeviceIoControl(kWrite, samples, bytes, out, 8);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.information, 8u);
    return std::pair<uint32_t, uint32_t>(U32(out), U32(out + 4));
  };
  const int16_t three[3] = {1, 2, 3};
  EXPECT_EQ(write(three, 5), (std::pair<uint32_t, uint32_t>(4, 16)));  // odd byte ignored
  EXPECT_EQ(write(nullptr, 0), (std::pair<uint32_t, uint32_t>(0, 16)));
  std::vector<int16_t> fill(5997, 1);  // up to 47,992 bytes
  EXPECT_EQ(write(fill.data(), fill.size() * 2), (std::pair<uint32_t, uint32_t>(11994, 47992)));
  std::vector<int16_t> ten(10, 1);
  EXPECT_EQ(write(ten.data(), 20), (std::pair<uint32_t, uint32_t>(2, 48000)));
  EXPECT_EQ(write(ten.data(), 20), (std::pair<uint32_t, uint32_t>(0, 48000)));
  EXPECT_EQ(mic->DeviceIoControl(0x22200C, nullptr, 0, nullptr, 0).status, kSuccess);  // reset
  EXPECT_EQ(write(ten.data(), 20), (std::pair<uint32_t, uint32_t>(20, 80)));
  uint32_t value = 0;
  EXPECT_EQ(mic->DeviceIoControl(kQuery, nullptr, 0, &value, 3).status, kBufferTooSmall);
  auto query = mic->DeviceIoControl(kQuery, nullptr, 0, &value, 4);
  EXPECT_EQ(query.information, 4u);
  EXPECT_EQ(value, 1u);
  StopHost();
}

// The engine's drop rule against the real driver's fill level: a stream that keeps pace (the
// FIFO drained between packets, here by a reset) has no backlog, so no sample is dropped, also
// once the rule has its hundred writes.
TEST_F(MicrophoneHostTest, TheEngineKeepsEverySampleOfAStreamThatKeepsPace) {
  StartHost(1, /*capture=*/false);
  auto fifo = OpenMicrophone(0);
  ASSERT_TRUE(fifo);
  Microphone engine;
  engine.Open(0);
  ASSERT_TRUE(engine.present());
  const std::vector<int16_t> packet(960, 100);
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(fifo->DeviceIoControl(0x22200C, nullptr, 0, nullptr, 0).status, kSuccess);
    engine.PushPcm(packet.data(), 2 * 960);
    // The engine's writer sends the packet in one request: the level goes from 0 to all of it.
    uint8_t reply[8] = {};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      ASSERT_TRUE(fifo->DeviceIoControl(kWrite, nullptr, 0, reply, 8).ok);
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "packet " << i << " not written";
    } while (U32(reply + 4) == 0);
    ASSERT_EQ(U32(reply + 4), 960u * 8) << "packet " << i;
  }
  engine.Close();
  StopHost();
}

TEST_F(MicrophoneHostTest, MalformedRequestsGetAStatusAndCaptureGoesOn) {
  StartHost(1);
  auto mic = OpenMicrophone(0);
  ASSERT_TRUE(mic);
  uint8_t out[8];
  EXPECT_EQ(mic->DeviceIoControl(kWrite, "abcd", 4, out, 7).status, kBufferTooSmall);
  EXPECT_EQ(mic->DeviceIoControl(kQuery, nullptr, 0, out, 3).status, kBufferTooSmall);
  EXPECT_EQ(mic->DeviceIoControl(0x222014, nullptr, 0, nullptr, 0).status, kInvalidDeviceRequest);
  EXPECT_EQ(mic->DeviceIoControl(IOCTL_KS_PROPERTY, "short", 5, out, 8).status, kInvalidBufferSize);

  // A request larger than the host takes closes that connection only.
  std::vector<uint8_t> huge((1u << 20) + 2);
  EXPECT_FALSE(mic->DeviceIoControl(kWrite, huge.data(), huge.size(), out, 8).ok);

  // A client that goes away in the middle of its request.
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = device_table::MicrophonePath(0);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const uint32_t header[3] = {kWrite, 100, 8};
    ASSERT_EQ(send(fd, header, sizeof(header), 0), ssize_t(sizeof(header)));
    ASSERT_EQ(send(fd, "0123456789", 10, 0), 10);
    close(fd);
  }

  // A hundred clients at once: those beyond the host's cap see their connection closed at once,
  // and none waits for long.
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 100; ++i) {
    clients.emplace_back([&] {
      auto handle = platform::DeviceHandle::Open(device_table::MicrophonePath(0));
      if (!handle) return;
      std::vector<int16_t> samples(48, 5);
      uint8_t reply[8];
      uint32_t value = 0;
      if (handle->DeviceIoControl(kWrite, samples.data(), 96, reply, 8).ok &&
          handle->DeviceIoControl(kQuery, nullptr, 0, &value, 4).ok && value == 1) {
        ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_GT(answered.load(), 0);

  auto again = OpenMicrophone(0);
  ASSERT_TRUE(again);
  uint32_t value = 0;
  EXPECT_TRUE(again->DeviceIoControl(kQuery, nullptr, 0, &value, 4).ok);
  // Capture goes on: the stream drains what the clients wrote (100 ms of samples).
  ASSERT_TRUE(Drained(*again));
  StopHost();
  auto stopped = host_->log().Wait(e2e::Event("stopped", {{"slot", "0"}}), 1s, &(cursor_ = 0));
  ASSERT_TRUE(stopped);
  EXPECT_GT(std::stoull(e2e::Field(*stopped, "packets")), 0u) << host_->log().Dump();
}

// Clients that announce a 1 MiB request and stall: the host serves a bounded number of them,
// closes the rest at once, holds no announced length before its bytes arrive, and ends the
// stalled requests after its idle time-out, so that the engine gets in again.
TEST_F(MicrophoneHostTest, StalledClientsAreCappedAndTimedOut) {
  StartHost(1, /*capture=*/false);
  ASSERT_TRUE(OpenMicrophone(0));
  const std::string path = device_table::MicrophonePath(0);
  const long resident_before = ResidentKiB(pid_);
  ASSERT_GT(resident_before, 0);
  constexpr int kClients = 40;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ConnectTo(path);
    ASSERT_GE(fd, 0) << "client " << i;
    const uint32_t header[3] = {kWrite, 1u << 20, 8};
    ASSERT_EQ(send(fd, header, sizeof(header), MSG_NOSIGNAL), ssize_t(sizeof(header)));
    fds.push_back(fd);
  }
  auto closed = [&] {
    return std::count_if(fds.begin(), fds.end(), [](int fd) { return ClosedByPeer(fd); });
  };
  // Those beyond the cap are closed as soon as they are accepted; the others wait for bytes.
  ASSERT_TRUE(test_support::WaitUntil([&] { return closed() >= kClients - 16; }))
      << closed() << " of " << kClients << " closed";
  EXPECT_LT(closed(), kClients) << "the served ones wait for their bytes";
  // Announced, not sent: none of the 1 MiB inputs is held. (ThreadSanitizer's own memory for
  // each serving thread is larger than the bound, so the figure means nothing under it.)
#if !defined(__SANITIZE_THREAD__)
  EXPECT_LT(ResidentKiB(pid_) - resident_before, 8 * 1024);
#else
  (void)resident_before;
#endif

  // The stalled requests end after the host's idle time-out (5 s), and the engine gets in.
  ASSERT_TRUE(test_support::WaitUntil([&] { return closed() == kClients; }, 20s))
      << closed() << " of " << kClients << " closed";
  for (int fd : fds) close(fd);
  auto mic = OpenMicrophone(0);
  ASSERT_TRUE(mic);
  uint32_t zero = 0, value = 0;
  EXPECT_TRUE(mic->DeviceIoControl(kQuery, &zero, 4, &value, 4).ok);
  EXPECT_EQ(value, 1u);
  StopHost();
}

// Over the socket only the input reaches the device, and a set's value would be the zero-filled
// output buffer: a kernel-streaming set is refused there, whatever it carries, and the control
// keeps its value.
TEST_F(MicrophoneHostTest, ATopologySetOverTheSocketIsRefusedNotAppliedAsZero) {
  StartHost(1, /*capture=*/false);
  size_t from = 0;
  auto published = host_->log().Wait(e2e::Event("published"), 1s, &from);
  ASSERT_TRUE(published);
  auto topology = platform::DeviceHandle::Open(e2e::Field(*published, "topology-path"));
  ASSERT_TRUE(topology);
  // The volume control (node 0), channel 0: KSNODEPROPERTY_AUDIO_CHANNEL.
  auto volume_request = [](uint32_t verb) {
    std::vector<uint8_t> input(40, 0);
    KSNODEPROPERTY p{{KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, verb | KSPROPERTY_TYPE_TOPOLOGY},
                     0, 0};
    std::memcpy(input.data(), &p, sizeof(p));
    return input;
  };
  auto volume = [&] {
    const std::vector<uint8_t> get = volume_request(KSPROPERTY_TYPE_GET);
    int32_t value = 12345;
    EXPECT_TRUE(topology->DeviceIoControl(IOCTL_KS_PROPERTY, get.data(), get.size(), &value, 4).ok);
    return value;
  };
  const int32_t before = volume();
  ASSERT_NE(before, 0);  // the driver starts below full level, so a set of 0 would show

  std::vector<uint8_t> bare = volume_request(KSPROPERTY_TYPE_SET);
  std::vector<uint8_t> with_value = bare;
  with_value.insert(with_value.end(), 4, 0xF0);
  for (const auto& set : {bare, with_value}) {
    uint8_t out[4];
    auto r = topology->DeviceIoControl(IOCTL_KS_PROPERTY, set.data(), set.size(), out, 4);
    EXPECT_EQ(r.status, kNotSupported);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(volume(), before);
  }
  StopHost();
}

// The left channel of a 48 kHz stereo 32-bit WAV written by the host. While the host runs the
// header's sizes are not yet set, so `closed` says whether to check them.
std::vector<int32_t> ReadLeftChannel(const std::string& path, bool closed = true) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int32_t> left;
  if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return left;
  EXPECT_EQ(U32(bytes.data() + 24), 48000u);
  if (closed) {
    EXPECT_EQ(U32(bytes.data() + 40), bytes.size() - 44);
  }
  for (size_t at = 44; at + 8 <= bytes.size(); at += 8) left.push_back(int32_t(U32(&bytes[at])));
  return left;
}

size_t FirstSound(const std::vector<int32_t>& left) {
  size_t first = 0;
  while (first < left.size() && left[first] == 0) ++first;
  return first;
}

TEST_F(MicrophoneHostTest, AToneWrittenThroughTheDeviceIsRecordedWhole) {
  StartHost(1);
  auto mic = OpenMicrophone(0);
  ASSERT_TRUE(mic);
  constexpr size_t kSamples = 72000;  // 1.5 s
  std::vector<int16_t> tone(kSamples);
  for (size_t i = 0; i < kSamples; ++i) {
    tone[i] = int16_t(std::lround(12000 * std::sin(2 * M_PI * 1000.0 * double(i) / 48000.0)));
  }
  // Keep the FIFO well filled (it holds 125 ms): send what fits whenever it falls below 80 ms.
  size_t sent = 0;
  uint32_t level = 0;
  while (sent < kSamples) {
    uint8_t reply[8];
    size_t room = level < 38400 ? (46000 - level) / 8 : 0;
    size_t n = std::min(room, kSamples - sent);
    auto r = mic->DeviceIoControl(kWrite, tone.data() + sent, n * 2, reply, 8);
    ASSERT_TRUE(r.ok);
    sent += U32(reply) / 2;
    level = U32(reply + 4);
    std::this_thread::sleep_for(2ms);
  }
  // Let the last frames be captured.
  ASSERT_TRUE(Drained(*mic));
  // Then until the recording on disk runs 20 ms past the tone (the writer buffers a few KiB).
  const std::string wav = folder_.string() + "/mic0.wav";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const std::vector<int32_t> so_far = ReadLeftChannel(wav, false);
    const size_t start = FirstSound(so_far);
    if (start < so_far.size() && so_far.size() - start >= kSamples + 960) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the tone's end is not recorded";
    std::this_thread::sleep_for(20ms);
  }
  StopHost();

  std::vector<int32_t> left = ReadLeftChannel(wav);
  const size_t first = FirstSound(left);
  ASSERT_LT(first, left.size()) << "no audio recorded";
  // The tone starts with a zero sample; every sample after it follows in order, none lost,
  // none repeated, no silence in between.
  ASSERT_GE(left.size() - first, kSamples - 1);
  size_t mismatches = 0;
  for (size_t i = 1; i < kSamples; ++i) {
    if (left[first + i - 1] != int32_t(tone[i]) * 65536) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u);
  // A 1 kHz tone: two zero crossings per millisecond.
  size_t crossings = 0;
  for (size_t i = first + 1; i < first + kSamples - 1; ++i) {
    if ((left[i - 1] < 0) != (left[i] < 0)) ++crossings;
  }
  EXPECT_NEAR(double(crossings) / 1.5, 2000.0, 20.0);
}

}  // namespace
