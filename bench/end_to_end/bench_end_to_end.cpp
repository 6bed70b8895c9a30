// The video path the way a user meets it, with the floor beside it in the same run.
//
// Three processes inside a network namespace of their own (veth0 10.77.0.1 <-> veth1 10.77.0.2):
//   phone     announces itself on veth1, serves the engine's connection, sends pre-encoded
//             camera-like H.264 access units, paced at 30 pictures a second and never before
//             the consumer saw the previous one, noting when each VideoData message is handed
//             to the socket;
//   host      loads libengine.so and opens instance 0, as a host application does (this process);
//   consumer  creates nothing, maps the channel, sleeps on the frame event and notes when each
//             picture stands ready.
// Latency = VideoData sent -> picture ready. Floor = FFmpeg decode (slice threads) + one
// sws_scale (fast bilinear) of the same packet to the same output, plus the transit of the same
// bytes over a TCP connection through the same veth pair. The consumer measures the floor of each
// packet right after the engine's picture of it reached it, and the phone sends the next packet
// only after that: engine and floor alternate picture by picture, so both meet the machine in the
// same state (on a shared virtual machine, runs minutes apart differ by 20 %). CPU = the host
// process's user + system time per picture while the pictures flow.
//
//   bench_end_to_end [pictures per row, default 60] [streams, e.g. 1080p or 720p,2160p; default all]
//   bench_end_to_end compare [pictures per row] [streams]
//     The engine against the client decoding and converting each picture as it arrives (the
//     floor above) and against the same client decoding the row's packets back to back (warm
//     caches, the machine's limit); latency and CPU per picture side by side.
// Each row also says which share of its pictures the engine converted band by band while they
// decoded, from the path counts the engine reports (a diagnostic entry, taken with a Ping).
//   bench_end_to_end sustain STREAM RATE SECONDS [FORMAT [INSTANCES [STAGGER_MS]]]
//     e.g. sustain 1080p 60 20; sustain 2160p 30 20; sustain 1080p 30 20 YUY2 4 [500]
//     The phones start together (their key pictures land at the same moment, the worst case), or
//     STAGGER_MS apart, as phones that were started independently do.
//   Environment: ZELVO_BENCH_THREADS=1 lists the host's CPU per thread and picture;
//   ZELVO_BENCH_WORST=N lists each row's N slowest pictures beside the floor of the same packet;
//   ZELVO_BENCH_ENGINE=path measures another build of the library.
// Runs itself under scripts/netns-run.sh when there is no veth pair.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <dlfcn.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "bench/end_to_end/fake_adb_path.h"
#include "bench/ffmpeg_floor.h"
#include "engine/api/engine_api.h"
#include "engine/output/channel_layout.h"
#include "engine/output/output_format.h"
#include "platform/shared_objects.h"
#include "tests/e2e/test_channel.h"
#include "tests/support/test_environment.h"
#include "tools/phone_simulator/announcer.h"
#include "tools/phone_simulator/camera_picture.h"
#include "tools/phone_simulator/line_printer.h"
#include "tools/phone_simulator/local_addresses.h"
#include "tools/phone_simulator/sim_wire.h"
#include "tools/phone_simulator/video_encoder.h"

namespace {

constexpr int kMaxTags = 1 << 16;
constexpr int kWarmUpPictures = 10;
constexpr int kTransitPort = 5001;
constexpr int kIntervalUs = 33333;  // 30 pictures a second

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Written by the phone and the consumer, read by the host; mapped before the processes fork.
struct Shared {
  std::atomic<int> stop;
  double sent[kMaxTags];
  double ready[kMaxTags];
  uint32_t size[kMaxTags];
  double transit_sent[kMaxTags];
  // What the engine's FrameFeedback says about each picture: decode and present seconds.
  float decode[kMaxTags];
  float present[kMaxTags];
  // The floor, measured by the consumer. A new floor_row (set last) starts a row; 0: none.
  std::atomic<int> floor_row;
  int floor_stage, floor_width, floor_height;
  uint32_t floor_format;
  int packet_of[kMaxTags];  // the stream's packet that a tag carries
  double floor_time[kMaxTags];
  double floor_cpu[kMaxTags];
  double floor_decode[kMaxTags];
  // The last ErrorReport text the phone received, and how many arrived.
  char report[256];
  std::atomic<int> reports;
};

double Stored(const double& value) {
  return std::atomic_ref<const double>(value).load(std::memory_order_acquire);
}

using Packet = std::vector<uint8_t>;

struct Stream {
  const char* name;
  int width, height;
  std::vector<Packet> packets;
};

std::vector<Packet> Encode(int width, int height, int pictures) {
  sim::VideoEncoder encoder;
  sim::CameraPicture camera;
  std::string error;
  std::vector<Packet> packets;
  if (!encoder.Open(sim::kCodecH264, width, height, 30.0f, 1, &error)) {
    std::fprintf(stderr, "encoder: %s\n", error.c_str());
    return packets;
  }
  // The encoder may hold a picture back; a few more in than out.
  for (int i = 0; i < pictures + 4 && int(packets.size()) < pictures; ++i) {
    AVFrame* p = encoder.Picture();
    if (!p) break;
    camera.Draw(i / 30.0, width, height, p->data[0], p->linesize[0], p->data[1], p->linesize[1],
                p->data[2], p->linesize[2]);
    const uint8_t* data = nullptr;
    size_t size = 0;
    int64_t carried = 0;
    bool key = false;
    if (!encoder.Encode(i, &data, &size, &carried, &key, &error)) break;
    if (size > 0) packets.emplace_back(data, data + size);
  }
  return packets;
}

// ---- pipes between the processes ----

struct Command {
  char op;  // 'S' stage, 'V' video, 'T' transit, 'P' ping and wait for the reply, 'Q' quit
  int stage;
  int count;
  int first_tag;
  int interval_us;
  // Also wait (up to 500 ms) for the consumer to see the previous picture, so that a busy
  // machine measures each picture's path rather than a queue behind a slow one.
  bool wait_for_picture;
};

bool WriteAll(int fd, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  uint8_t* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// Waits up to `seconds` for one reply byte.
char Reply(int fd, double seconds) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, int(seconds * 1000)) <= 0) return 0;
  char c = 0;
  return ReadAll(fd, &c, 1) ? c : 0;
}

// ---- the phone ----

class Phone {
 public:
  Phone(const std::vector<Stream>& streams, Shared* shared, int commands, int replies, int noted,
        int number)
      : streams_(streams), shared_(shared), commands_(commands), replies_(replies), noted_(noted),
        address_("10.77.0." + std::to_string(2 + number)), number_(number) {}

  int Run() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4699);
    inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4)) {
      std::perror("phone: listen");
      return 1;
    }
    sim::LocalAddresses local;
    std::string error;
    if (!sim::ResolveLocalAddresses("veth1", address_, "", &local, &error)) {
      std::fprintf(stderr, "phone: %s\n", error.c_str());
      return 1;
    }
    sim::PhoneIdBytes id{};
    for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(0xB0 + i + 16 * number_);
    sim::LinePrinter quiet;
    sim::Announcer announcer(local,
                             sim::Announcement(id, 2, "Bench phone " + std::to_string(number_)),
                             300, &quiet);
    if (!announcer.Start(&error)) {
      std::fprintf(stderr, "phone: %s\n", error.c_str());
      return 1;
    }
    double last_sent = Now();
    for (;;) {
      pollfd p[3] = {{commands_, POLLIN, 0}, {listener_, POLLIN, 0}, {connection_, POLLIN, 0}};
      poll(p, connection_ >= 0 ? 3 : 2, 200);
      if (p[1].revents & POLLIN) Accept();
      if (connection_ >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) Drain();
      if (connection_ >= 0 && Now() - last_sent > 2.0) {  // the engine ends a silent connection
        Send(sim::Empty(sim::kPing).data(), 4, nullptr, 0);
        last_sent = Now();
      }
      if (!(p[0].revents & (POLLIN | POLLHUP))) continue;
      Command c{};
      if (!ReadAll(commands_, &c, sizeof c) || c.op == 'Q') break;
      if (c.op == 'S') {
        stage_ = c.stage;
        Hang();  // the engine connects again and hears the new Hello
      } else if (c.op == 'V') {
        SendVideo(c.count, c.first_tag, c.interval_us, c.wait_for_picture);
        last_sent = Now();
        char done = 'D';
        WriteAll(replies_, &done, 1);
      } else if (c.op == 'T') {
        SendTransit(c.count);
        char done = 'D';
        WriteAll(replies_, &done, 1);
      } else if (c.op == 'P') {
        PingAndWait();
        last_sent = Now();
        char done = 'D';
        WriteAll(replies_, &done, 1);
      }
    }
    Hang();
    close(listener_);
    return 0;
  }

 private:
  void Accept() {
    int s = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) return;
    Hang();
    connection_ = s;
    held_ = 0;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (stage_ < 0) return;
    const Stream& st = streams_[size_t(stage_)];
    auto hello = sim::Hello(false, {sim::Format{uint32_t(st.width), uint32_t(st.height), 30.0f}});
    Send(hello.data(), hello.size(), nullptr, 0);
  }

  void Hang() {
    if (connection_ >= 0) close(connection_);
    connection_ = -1;
  }

  // Reads what the engine sent; tells the host when a FormatRequest arrives.
  void Drain() {
    for (;;) {
      ssize_t n = recv(connection_, buffer_ + held_, sizeof buffer_ - held_, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Hang();
      if (n < 0) return;
      held_ += size_t(n);
      size_t at = 0;
      while (held_ - at >= 4) {
        const uint32_t length = sim::HeaderLength(buffer_ + at);
        if (length < 4 || length > sizeof buffer_) return Hang();
        if (held_ - at < length) break;
        const uint8_t type = sim::HeaderType(buffer_ + at);
        if (type == sim::kFormatRequest) {
          char r = 'R';
          WriteAll(replies_, &r, 1);
        } else if (type == sim::kPingReply) {
          ++ping_replies_;
        } else if (type == sim::kErrorReport && length >= 12 + sizeof shared_->report) {
          std::memcpy(shared_->report, buffer_ + at + 12, sizeof shared_->report);
          shared_->report[sizeof shared_->report - 1] = 0;
          shared_->reports.fetch_add(1);
        } else if (type == sim::kFrameFeedback && length >= 16) {
          // It carries the times of the picture before the one it names.
          const int tag = int(sim::GetF32(buffer_ + at + 4)) - 1;
          if (tag >= 0 && tag < kMaxTags) {
            shared_->decode[tag] = sim::GetF32(buffer_ + at + 8);
            shared_->present[tag] = sim::GetF32(buffer_ + at + 12);
          }
        }
        at += length;
      }
      std::memmove(buffer_, buffer_ + at, held_ - at);
      held_ -= at;
    }
  }

  bool Send(const void* head, size_t head_size, const void* body, size_t body_size) {
    if (connection_ < 0) return false;
    iovec v[2] = {{const_cast<void*>(head), head_size}, {const_cast<void*>(body), body_size}};
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = body_size ? 2 : 1;
    size_t total = head_size + body_size;
    while (total > 0) {
      ssize_t n = sendmsg(connection_, &m, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Hang(), false;
      total -= size_t(n);
      // Step over what went out.
      size_t k = size_t(n);
      while (k > 0 && m.msg_iovlen > 0) {
        const size_t take = std::min(k, m.msg_iov[0].iov_len);
        m.msg_iov[0].iov_base = static_cast<uint8_t*>(m.msg_iov[0].iov_base) + take;
        m.msg_iov[0].iov_len -= take;
        k -= take;
        if (m.msg_iov[0].iov_len == 0) {
          ++m.msg_iov;
          --m.msg_iovlen;
        }
      }
    }
    return true;
  }

  void SendVideo(int count, int first_tag, int interval_us, bool wait_for_picture) {
    const Stream& st = streams_[size_t(stage_)];
    double next = Now();
    for (int i = 0; i < count && connection_ >= 0; ++i) {
      SleepUntil(next);
      if (wait_for_picture && i > 0) {
        const double limit = Now() + 0.5;
        const int previous = first_tag + i - 1;
        // Sleeps until the consumer or the engine says something: a phone is another device,
        // and polling here would take the CPUs the measured path runs on.
        while ((Stored(shared_->ready[previous]) <= 0 ||
                (shared_->floor_row.load() != 0 && Stored(shared_->floor_time[previous]) <= 0)) &&
               Now() < limit) {
          pollfd p[2] = {{noted_, POLLIN, 0}, {connection_, POLLIN, 0}};
          poll(p, connection_ >= 0 ? 2 : 1, int((limit - Now()) * 1000) + 1);
          char drop[64];
          if (p[0].revents & POLLIN) (void)!read(noted_, drop, sizeof drop);
          if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) Drain();
        }
        next = std::max(next, Now());
      }
      next += interval_us / 1e6;
      const Packet& p = st.packets[size_t(i) % st.packets.size()];
      uint8_t header[8];
      const int tag = first_tag + i;
      shared_->packet_of[tag] = int(size_t(i) % st.packets.size());
      sim::VideoDataHeader(header, float(tag), p.size());
      shared_->sent[tag] = Now();
      Send(header, 8, p.data(), p.size());
      Drain();
    }
  }

  // The engine answers a Ping with the pending diagnostic entry, if any, then a PingReply.
  void PingAndWait() {
    const int replies = ping_replies_;
    Send(sim::Empty(sim::kPing).data(), 4, nullptr, 0);
    const double limit = Now() + 2.0;
    while (connection_ >= 0 && ping_replies_ == replies && Now() < limit) {
      pollfd p{connection_, POLLIN, 0};
      poll(&p, 1, 100);
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) Drain();
    }
  }

  // The same bytes over a fresh connection to the host; the host notes their arrival.
  void SendTransit(int count) {
    const Stream& st = streams_[size_t(stage_)];
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kTransitPort);
    inet_pton(AF_INET, "10.77.0.1", &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return;
    }
    std::swap(s, connection_);
    double next = Now();
    double last_ping = Now();
    for (int i = 0; i < count && connection_ >= 0; ++i) {
      SleepUntil(next);
      next += kIntervalUs / 1e6;
      const Packet& p = st.packets[size_t(i) % st.packets.size()];
      uint8_t header[8];
      sim::VideoDataHeader(header, float(i), p.size());
      shared_->transit_sent[i] = Now();
      Send(header, 8, p.data(), p.size());
      // A long transit row would otherwise leave the engine's connection silent past its idle
      // time-out, and the engine would hang up before the row it is measured on.
      if (Now() - last_ping > 1.0) {
        std::swap(s, connection_);
        Send(sim::Empty(sim::kPing).data(), 4, nullptr, 0);
        std::swap(s, connection_);
        last_ping = Now();
      }
    }
    Hang();
    connection_ = s;
  }

  static void SleepUntil(double t) {
    const double left = t - Now();
    if (left > 0) usleep(useconds_t(left * 1e6));
  }

  const std::vector<Stream>& streams_;
  Shared* shared_;
  int commands_, replies_;
  int noted_;  // the consumer's pipe: a byte each time it noted a picture
  std::string address_;
  int number_;
  int listener_ = -1, connection_ = -1;
  int stage_ = -1;
  uint8_t buffer_[1 << 16];
  size_t held_ = 0;
  int ping_replies_ = 0;
};

// ---- the floor ----

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6;
}

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// ---- the consumer ----

// Tells the phone, through a non-blocking pipe, that a picture (and its floor) was noted; a full
// pipe (nobody waiting) drops the byte.
void TellPhone(int fd) { (void)!write(fd, "P", 1); }

int ConsumerMain(int slot, Shared* shared, const std::vector<Stream>& streams, int noted) {
  auto memory =
      platform::SharedMemory::OpenExisting(channel::kChannelNames[slot], channel::kChannelBytes);
  auto event = platform::NamedEvent::Create(channel::kFrameEventNames[slot]);
  if (!memory || !event) return 1;
  uint8_t* base = memory->data();
  const size_t offsets[2] = {channel::kFrameBuffer0Offset, channel::kFrameBuffer1Offset};
  bench::FfmpegFloor floor;
  int floor_row = 0;
  while (!shared->stop.load()) {
    event->Wait(100);
    event->Reset();
    int seen[2];
    int seen_count = 0;
    for (size_t offset : offsets) {
      uint8_t* b = base + offset;
      std::atomic_ref<uint32_t> ready(*reinterpret_cast<uint32_t*>(b + channel::kReadyOffset));
      if (ready.load(std::memory_order_acquire) != 1) continue;
      const double t = Now();
      float time;
      uint32_t size;
      std::memcpy(&time, b + channel::kTimeOffset, 4);
      std::memcpy(&size, b + channel::kSizeOffset, 4);
      const int tag = int(time);
      if (tag >= 0 && tag < kMaxTags && float(tag) == time) {
        shared->size[tag] = size;
        std::atomic_ref<double>(shared->ready[tag]).store(t, std::memory_order_release);
        seen[seen_count++] = tag;
      }
      ready.store(0, std::memory_order_release);
    }
    const int row = shared->floor_row.load(std::memory_order_acquire);
    if (seen_count > 0 && row == 0) TellPhone(noted);
    if (row == 0 || seen_count == 0) continue;
    if (row != floor_row) {
      floor_row = row;
      if (!floor.Open(shared->floor_width, shared->floor_height, shared->floor_format)) return 1;
    }
    // The engine's present step still has its tail to run (preview, size report, releasing the
    // picture); let it finish, so neither measure runs into the other.
    usleep(1000);
    const std::vector<Packet>& packets = streams[size_t(shared->floor_stage)].packets;
    if (seen_count == 2 && seen[1] < seen[0]) std::swap(seen[0], seen[1]);
    for (int i = 0; i < seen_count; ++i) {
      const int tag = seen[i];
      const double cpu0 = ThreadCpuSeconds();
      const double took = floor.Run(packets[size_t(shared->packet_of[tag]) % packets.size()]);
      shared->floor_cpu[tag] = ThreadCpuSeconds() - cpu0;
      shared->floor_decode[tag] = floor.decode_seconds();
      // Never 0 once measured: the phone waits for a value.
      std::atomic_ref<double>(shared->floor_time[tag])
          .store(took > 0 ? took : 1e-9, std::memory_order_release);
    }
    TellPhone(noted);
  }
  return 0;
}

// Arrival times of `count` framed messages on a fresh connection from the phone.
std::vector<double> Transit(int listener, int count, int commands, int replies, const Shared* shared) {
  Command c{'T', 0, count, 0, kIntervalUs, false};
  WriteAll(commands, &c, sizeof c);
  std::vector<double> times;
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 5000) <= 0) return times;
  int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::vector<uint8_t> buffer(8 << 20);
  for (int i = 0; i < count; ++i) {
    uint8_t header[8];
    if (!ReadAll(s, header, 8)) break;
    const uint32_t length = sim::HeaderLength(header);
    if (length < 8 || length - 8 > buffer.size() || !ReadAll(s, buffer.data(), length - 8)) break;
    times.push_back(Now() - shared->transit_sent[i]);
  }
  close(s);
  Reply(replies, 10);
  return times;
}

// ---- the host ----

// CPU nanoseconds of each thread of this process, from the scheduler's own account.
std::vector<std::pair<int, uint64_t>> ThreadCpu() {
  std::vector<std::pair<int, uint64_t>> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      const int tid = std::atoi(e->d_name);
      if (tid <= 0) continue;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
      if (FILE* f = std::fopen(path, "r")) {
        unsigned long long ns = 0;
        if (std::fscanf(f, "%llu", &ns) == 1) out.emplace_back(tid, ns);
        std::fclose(f);
      }
    }
    closedir(d);
  }
  return out;
}

void PrintThreadCpu(const std::vector<std::pair<int, uint64_t>>& before, size_t pictures) {
  for (const auto& [tid, ns] : ThreadCpu()) {
    uint64_t was = 0;
    for (const auto& b : before)
      if (b.first == tid) was = b.second;
    if (ns - was == 0 || pictures == 0) continue;
    char path[64], name[32] = "?";
    std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
    if (FILE* f = std::fopen(path, "r")) {
      if (std::fscanf(f, "%31s", name) != 1) std::strcpy(name, "?");
      std::fclose(f);
    }
    std::printf("    thread %d (%s): %.3f ms a picture\n", tid, name, (ns - was) / 1e6 / pictures);
  }
}

struct Summary {
  double median = 0, p95 = 0;
  size_t n = 0;
};

Summary Summarise(std::vector<double> v) {
  Summary s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2] * 1000;
  s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)] * 1000;
  return s;
}

uint32_t ExpectedSize(uint32_t format, int w, int h) {
  switch (format) {
    case kOutputRgb24: return uint32_t(w * h * 3);
    case kOutputYuy2: return uint32_t(w * h * 2);
    case kOutputI420: return uint32_t(w * h * 3 / 2);
    default: return uint32_t(w * h * 4);  // the fit fills the output when the aspect matches
  }
}

const char* FormatName(uint32_t f) {
  static const char* names[] = {"RGB24", "YUY2", "I420", "ARGB32"};
  return f < 4 ? names[f] : "?";
}

void NoButton(int, uint32_t, uint32_t) {}
void NoSize(int, int, int) {}
void NoPhone(int, int, const char*, const char*, int) {}
void NoValues(int, uint32_t, uint32_t, uint32_t, uint32_t) {}
void NoValues20(int, float, float, float, uint32_t) {}
void NoValues21(int, float, float, float, float) {}
void NoFocus(int, uint32_t, float) {}
void NoNames(int, const char*, uint32_t) {}
int FirstFormat(int, const char*) { return 0; }
uint64_t NoPasscode(int, const uint8_t*, const char*) { return 0; }
std::atomic<int> g_open_status{1};
void OnStatus(int, int code) {
  if (g_open_status.load() == 1) g_open_status = code;
}

// Asks the phone to ping the engine and waits for the reply.
void Ping(int commands, int replies) {
  Command c{'P', 0, 0, 0, 0, false};
  WriteAll(commands, &c, sizeof c);
  Reply(replies, 5);
}

struct BackToBack {
  double median = 0;  // ms
  double cpu = 0;     // s a picture
};

// The client on the packets a row sends (warm-up, then the row), one after another; the row's
// pictures are measured.
BackToBack RunBackToBack(const Stream& st, int width, int height, uint32_t format, int pictures) {
  BackToBack out;
  bench::FfmpegFloor client;
  if (!client.Open(width, height, format)) return out;
  for (int i = 0; i < kWarmUpPictures; ++i) client.Run(st.packets[size_t(i) % st.packets.size()]);
  std::vector<double> times;
  const double cpu0 = ThreadCpuSeconds();
  for (int i = 0; i < pictures; ++i) {
    const double took = client.Run(st.packets[size_t(i) % st.packets.size()]);
    if (took > 0) times.push_back(took);
  }
  out.cpu = (ThreadCpuSeconds() - cpu0) / std::max(1, pictures);
  out.median = Summarise(times).median;
  return out;
}

constexpr int kFlushPictures = 2;

// The share of the row's pictures that went band by band ("-" when the engine did not say):
// the engine reports a kind of pictures' path counts when pictures of another kind arrive, so
// a couple of pictures go out at another output, and a Ping takes the entry.
std::string PathShare(Shared* shared, e2e::TestChannel* channel, int commands, int replies,
                      int first_tag, const Stream& st, int width, int height, uint32_t format) {
  channel->Request(width == 320 ? 352 : 320, 180, 30.0f, kOutputYuy2);
  usleep(300000);  // the output pump applies the request
  Command flush{'V', 0, kFlushPictures, first_tag, kIntervalUs, true};
  WriteAll(commands, &flush, sizeof flush);
  Reply(replies, 30);
  // The last of them reaches the consumer before the next row gives it a floor to measure.
  for (int waited = 0; waited < 100 && Stored(shared->ready[first_tag + kFlushPictures - 1]) <= 0;
       ++waited) {
    usleep(10000);
  }
  const int before = shared->reports.load();
  Ping(commands, replies);
  if (shared->reports.load() == before) return "-";
  char kind[96];
  std::snprintf(kind, sizeof kind, "vp.%dx%d.%dx%d.%u.", st.width, st.height, width, height,
                format);
  const char* at = std::strstr(shared->report, kind);
  unsigned bands = 0, whole = 0;
  int reason = 0;
  if (!at || std::sscanf(at + std::strlen(kind), "B%uW%uR%d", &bands, &whole, &reason) != 3 ||
      bands + whole == 0) {
    return "-";
  }
  char text[32];
  if (whole == 0) {
    std::snprintf(text, sizeof text, "%u%%", 100 * bands / (bands + whole));
  } else {
    std::snprintf(text, sizeof text, "%u%%/R%d", 100 * bands / (bands + whole), reason);
  }
  return text;
}

std::string LoadAverage() {
  char load[64] = {};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(load, sizeof load, f)) load[0] = 0;
    std::fclose(f);
  }
  return load;
}

long ResidentKiB() {
  long kib = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
    std::fclose(f);
  }
  return kib;
}

// One process pair (phone, consumer) and one channel per engine instance.
struct Slot {
  Shared* shared = nullptr;
  std::unique_ptr<e2e::TestChannel> channel;
  pid_t phone = -1, consumer = -1;
  int commands = -1, replies = -1;
};

// One stream at `rate` for `seconds` into every instance at once: every picture must reach its
// consumer.
int Sustain(const Stream& st, double rate, double seconds, uint32_t format, int stagger_ms,
            std::vector<Slot>& slots) {
  for (Slot& slot : slots) {
    Command stage{'S', 0, 0, 0, 0, false};
    WriteAll(slot.commands, &stage, sizeof stage);
  }
  for (Slot& slot : slots) {
    if (Reply(slot.replies, 60) != 'R') {
      std::fprintf(stderr, "an engine instance did not ask for the stream\n");
      return 1;
    }
    slot.channel->Request(st.width, st.height, float(rate), format);
  }
  usleep(300000);
  const int interval_us = int(1e6 / rate);
  // Each phone tags its pictures in a range of its own, so a picture is matched to the phone that
  // sent it whichever instance the engine bound that phone to.
  constexpr int kPhoneTagSpan = 10000;
  const int count = std::min(int(rate * seconds), kPhoneTagSpan - 2);
  std::printf("%zu x %s at %.0f pictures a second for %.0f s, output %s, phones started %d ms "
              "apart; load %s",
              slots.size(), st.name, rate, seconds, FormatName(format), stagger_ms,
              LoadAverage().c_str());
  const double cpu0 = CpuSeconds();
  const double t0 = Now();
  for (size_t i = 0; i < slots.size(); ++i) {
    if (i > 0 && stagger_ms > 0) usleep(useconds_t(stagger_ms) * 1000);
    Command video{'V', 0, count, 1 + int(i) * kPhoneTagSpan, interval_us, false};
    WriteAll(slots[i].commands, &video, sizeof video);
  }
  for (Slot& slot : slots) {
    if (Reply(slot.replies, seconds * 3 + 30) != 'D') {
      std::fprintf(stderr, "a phone did not finish\n");
      return 1;
    }
  }
  usleep(500000);
  // Each phone streams count / rate seconds; staggered starts only stretch the wall time.
  const double wall = std::min(Now() - t0 - 0.5, count / rate);
  const double cpu = CpuSeconds() - cpu0;
  int status = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    // The consumer of instance i notes pictures in its own block; the phone that sent them
    // (its tags, send times and feedback) is the one whose range they fall in.
    const Shared* seen = slots[i].shared;
    size_t phone = 0;
    int best = -1;
    for (size_t p = 0; p < slots.size(); ++p) {
      int hits = 0;
      for (int t = 1; t <= count; ++t) hits += seen->ready[t + int(p) * kPhoneTagSpan] > 0;
      if (hits > best) best = hits, phone = p;
    }
    const Shared* sender = slots[phone].shared;
    const int first = 1 + int(phone) * kPhoneTagSpan;
    int received = 0;
    double longest_gap = 0, previous = 0;
    std::vector<double> latency;
    int told = 0;
    for (int t = first; t < first + count; ++t) {
      if (seen->ready[t] <= 0 && told++ < 5) {
        // Where it went: a decode and present time (from the next FrameFeedback) mean the
        // engine wrote it and the consumer did not read it before the buffer was reused.
        std::printf("  instance %zu lost picture %d: decode %.2f ms, present %.2f ms; previous "
                    "ready %.1f ms and next ready %.1f ms after it was sent\n",
                    i, t - first + 1, sender->decode[t] * 1e3, sender->present[t] * 1e3,
                    (seen->ready[t - 1] - sender->sent[t]) * 1e3,
                    t + 1 < first + count ? (seen->ready[t + 1] - sender->sent[t]) * 1e3 : 0.0);
      }
      if (seen->ready[t] <= 0) continue;
      ++received;
      latency.push_back(seen->ready[t] - sender->sent[t]);
      if (previous > 0) longest_gap = std::max(longest_gap, seen->ready[t] - previous);
      previous = seen->ready[t];
    }
    const Summary s = Summarise(latency);
    std::printf("  instance %zu (phone %zu): sent %d, reached the consumer %d (%d lost); latency "
                "median %.2f ms, p95 %.2f ms; longest gap %.1f ms\n",
                i, phone, count, received, count - received, s.median, s.p95, longest_gap * 1000);
    if (received != count) status = 1;
  }
  std::printf("  host CPU %.1f %% of one core, %.1f %% per instance (%.2f ms a picture); resident "
              "%.0f MiB; load %s",
              100 * cpu / wall, 100 * cpu / wall / slots.size(),
              cpu * 1000 / (double(count) * slots.size()), ResidentKiB() / 1024.0,
              LoadAverage().c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bench::UseFakeAdb();
  if (if_nametoindex("veth1") == 0) {
    std::vector<char*> args = {const_cast<char*>(ZELVO_NETNS_RUN), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(ZELVO_NETNS_RUN, args.data());
    std::perror("bench_end_to_end: netns-run");
    return 1;
  }
  // "sustain STREAM RATE SECONDS [FORMAT [INSTANCES [STAGGER_MS]]]": one stream at a rate for a
  // while into one or more instances, nothing else.
  const bool sustain = argc > 4 && std::strcmp(argv[1], "sustain") == 0;
  const bool compare = !sustain && argc > 1 && std::strcmp(argv[1], "compare") == 0;
  if (compare) {
    --argc;
    ++argv;
  }
  const int pictures = sustain ? 60 : argc > 1 ? std::clamp(std::atoi(argv[1]), 20, 2000) : 60;
  const char* wanted_streams = sustain ? argv[2] : argc > 2 ? argv[2] : nullptr;
  av_log_set_level(AV_LOG_ERROR);
  signal(SIGPIPE, SIG_IGN);
  test_support::UsePrivateObjectNamespace("e2ebench");
  test_support::TempFolder settings("zelvo-bench"), devices("zelvo-bench");
  setenv("XDG_CONFIG_HOME", settings.path().c_str(), 1);
  setenv("ZELVO_DEVICE_DIR", devices.path().c_str(), 1);

  std::vector<Stream> streams;
  for (const Stream& s : {Stream{"720p", 1280, 720, {}}, Stream{"1080p", 1920, 1080, {}},
                          Stream{"2160p", 3840, 2160, {}}}) {
    if (!wanted_streams || std::strstr(wanted_streams, s.name) != nullptr) streams.push_back(s);
  }
  for (Stream& s : streams) {
    s.packets = Encode(s.width, s.height, pictures);
    size_t bytes = 0;
    for (const Packet& p : s.packets) bytes += p.size();
    if (s.packets.empty()) return 1;
    std::printf("%s: %zu access units, %.1f Mbit/s at 30 fps\n", s.name, s.packets.size(),
                bytes * 8.0 * 30 / s.packets.size() / 1e6);
  }

  // "sustain ... INSTANCES": that many phones (10.77.0.2, .3, ...) and channels.
  const int instances = sustain && argc > 6 ? std::clamp(std::atoi(argv[6]), 1, 4) : 1;
  for (int i = 1; i < instances; ++i) {
    const std::string add = "ip addr add 10.77.0." + std::to_string(2 + i) + "/24 dev veth1";
    if (std::system(add.c_str()) != 0) return 1;
  }
  auto* shared_blocks = static_cast<Shared*>(mmap(nullptr, sizeof(Shared) * instances,
                                                  PROT_READ | PROT_WRITE,
                                                  MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared_blocks == MAP_FAILED) return 1;
  std::vector<Slot> slots(static_cast<size_t>(instances));
  std::fflush(stdout);
  for (int i = 0; i < instances; ++i) {
    Slot& slot = slots[size_t(i)];
    slot.shared = &shared_blocks[i];
    std::string error;
    slot.channel = e2e::TestChannel::Create(i, &error);
    if (!slot.channel) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    // Made before the engine's threads exist, so the children fork from a plain process.
    int to_phone[2], from_phone[2], noted[2];
    if (pipe(to_phone) || pipe(from_phone) || pipe2(noted, O_NONBLOCK)) return 1;
    slot.consumer = fork();
    if (slot.consumer == 0) _exit(ConsumerMain(i, slot.shared, streams, noted[1]));
    slot.phone = fork();
    if (slot.phone == 0) {
      close(to_phone[1]);
      close(from_phone[0]);
      _exit(Phone(streams, slot.shared, to_phone[0], from_phone[1], noted[0], i).Run());
    }
    close(to_phone[0]);
    close(from_phone[1]);
    close(noted[0]);
    close(noted[1]);
    slot.commands = to_phone[1];
    slot.replies = from_phone[0];
  }
  Shared* shared = slots[0].shared;
  e2e::TestChannel* channel = slots[0].channel.get();
  const int commands = slots[0].commands, replies = slots[0].replies;
  auto finish = [&](auto uninitialize_all) {
    for (Slot& slot : slots) {
      Command quit{'Q', 0, 0, 0, 0, false};
      WriteAll(slot.commands, &quit, sizeof quit);
    }
    uninitialize_all();
    for (Slot& slot : slots) {
      slot.shared->stop = 1;
      waitpid(slot.phone, nullptr, 0);
      waitpid(slot.consumer, nullptr, 0);
    }
  };

  int transit_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kTransitPort);
    inet_pton(AF_INET, "10.77.0.1", &a.sin_addr);
    if (bind(transit_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(transit_listener, 1)) {
      std::perror("transit listener");
      return 1;
    }
  }

  // $ZELVO_BENCH_ENGINE measures another build of the library against the same streams.
  const char* engine_path = std::getenv("ZELVO_BENCH_ENGINE");
  void* engine = dlopen(engine_path ? engine_path : ZELVO_ENGINE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!engine) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto initialize = reinterpret_cast<decltype(&EInitialize)>(dlsym(engine, "EInitialize"));
  auto uninitialize = reinterpret_cast<decltype(&EUninitialize)>(dlsym(engine, "EUninitialize"));
  auto open = reinterpret_cast<decltype(&EOpen)>(dlsym(engine, "EOpen"));
  auto set_callback = reinterpret_cast<decltype(&SetCallback)>(dlsym(engine, "SetCallback"));
  auto set_idle = reinterpret_cast<decltype(&SetIdleCallback)>(dlsym(engine, "SetIdleCallback"));
  if (!initialize || !uninitialize || !open || !set_callback || !set_idle) return 1;
  initialize(instances, &OnStatus);
  for (int i = 0; i < instances; ++i) {
    set_callback(uint32_t(i), &NoButton, &NoSize, &NoPhone, &NoValues, &NoValues20, &NoValues21,
                 &NoValues, &NoFocus, &NoNames, &FirstFormat);
    set_idle(uint32_t(i), &NoPasscode);
  }
  for (int i = 0; i < instances; ++i) {
    if (open() != i || g_open_status.load() != 0) {
      std::fprintf(stderr, "EOpen failed (status %d)\n", g_open_status.load());
      return 1;
    }
  }
  auto uninitialize_all = [&] {
    for (int i = 0; i < instances; ++i) uninitialize(uint32_t(i));
  };

  if (sustain) {
    const double rate = std::clamp(std::atof(argv[3]), 1.0, 240.0);
    const double seconds = std::clamp(std::atof(argv[4]), 1.0, 3600.0);
    uint32_t format = kOutputYuy2;
    for (uint32_t f = 0; f < 4; ++f)
      if (argc > 5 && std::strcmp(argv[5], FormatName(f)) == 0) format = f;
    const int stagger_ms = argc > 7 ? std::clamp(std::atoi(argv[7]), 0, 10000) : 0;
    const int status = Sustain(streams.front(), rate, seconds, format, stagger_ms, slots);
    finish(uninitialize_all);
    return status;
  }

  std::printf("load average at start: %s", LoadAverage().c_str());
  if (compare) {
    // client: decodes and converts each picture as it arrives; back to back: the same client on
    // the row's packets one after another. Both with the transit of the same bytes added.
    std::printf("%-30s %8s %8s %8s %6s %8s %6s %8s %6s %8s %8s %6s %8s %6s\n", "stream -> output",
                "median", "client", "b2b", "ratio", "p95", "ratio", "c. p95", "b2b rt", "cpu/pic",
                "c. cpu", "ratio", "b2b cpu", "bands");
  } else {
    std::printf("%-30s %8s %8s %9s %9s %9s %7s %9s %7s %9s %9s %8s %8s %8s %8s %6s\n",
                "stream -> output", "median", "p95", "dec+conv", "transit", "floor", "ratio",
                "floor p95", "p95 rt", "cpu/pic", "floor cpu", "pictures", "decode", "convert",
                "rest", "bands");
  }

  int status = 0;
  int tag = 1;
  int floor_row = 0;
  for (size_t stage = 0; stage < streams.size(); ++stage) {
    const Stream& st = streams[stage];
    Command c{'S', int(stage), 0, 0, 0, false};
    WriteAll(commands, &c, sizeof c);
    if (Reply(replies, 60) != 'R') {
      std::fprintf(stderr, "%s: the engine did not ask for the stream\n", st.name);
      status = 1;
      break;
    }
    const std::vector<double> transit = Transit(transit_listener, pictures, commands, replies, shared);
    const Summary transit_summary = Summarise(transit);

    struct Row {
      int width, height;
      uint32_t format;
    };
    std::vector<Row> rows;
    for (uint32_t f : {kOutputYuy2, kOutputI420, kOutputRgb24, kOutputArgb32}) {
      // ARGB32 at 3840 x 2160 does not fit a frame buffer.
      if (!(f == kOutputArgb32 && st.width * st.height > 6220808)) rows.push_back({st.width, st.height, f});
    }
    if (st.height == 1080) {
      for (uint32_t f : {kOutputYuy2, kOutputI420, kOutputRgb24, kOutputArgb32}) rows.push_back({1280, 720, f});
    }
    for (const Row& row : rows) {
      channel->Request(row.width, row.height, 30.0f, row.format);
      shared->floor_stage = int(stage);
      shared->floor_width = row.width;
      shared->floor_height = row.height;
      shared->floor_format = row.format;
      shared->floor_row.store(++floor_row, std::memory_order_release);
      usleep(300000);  // the output pump applies the request
      Command warm{'V', 0, kWarmUpPictures, tag, kIntervalUs, true};
      WriteAll(commands, &warm, sizeof warm);
      Reply(replies, 30);
      tag += kWarmUpPictures;
      Ping(commands, replies);  // takes the entry about the kind of pictures before this row
      usleep(200000);

      const double cpu0 = CpuSeconds();
      const auto threads0 = ThreadCpu();
      Command video{'V', 0, pictures, tag, kIntervalUs, true};
      WriteAll(commands, &video, sizeof video);
      if (Reply(replies, 120) != 'D') {
        std::fprintf(stderr, "phone did not finish\n");
        status = 1;
        break;
      }
      usleep(300000);
      const double cpu = CpuSeconds() - cpu0;
      std::vector<double> latency, decode, present, rest, floor_times;
      double floor_cpu = 0;
      int wrong_size = 0;
      for (int t = tag; t < tag + pictures; ++t) {
        if (shared->ready[t] <= 0 || shared->sent[t] <= 0) continue;
        if (shared->size[t] != ExpectedSize(row.format, row.width, row.height)) ++wrong_size;
        latency.push_back(shared->ready[t] - shared->sent[t]);
        if (shared->floor_time[t] > 1e-6) {
          floor_times.push_back(shared->floor_time[t]);
          floor_cpu += shared->floor_cpu[t];
        }
        if (shared->decode[t] > 0) {
          decode.push_back(shared->decode[t]);
          present.push_back(shared->present[t]);
          rest.push_back(latency.back() - shared->decode[t] - shared->present[t]);
        }
      }
      tag += pictures;
      // The client again, decoding the row's packets back to back, and the engine's path counts
      // of the row (warm-up included), reported once it sees pictures of another kind.
      const BackToBack b2b = RunBackToBack(st, row.width, row.height, row.format, pictures);
      shared->floor_row.store(0, std::memory_order_release);
      const std::string bands = PathShare(shared, channel, commands, replies, tag, st, row.width,
                                          row.height, row.format);
      tag += kFlushPictures;
      const Summary engine_summary = Summarise(latency);
      const Summary floor_summary = Summarise(floor_times);
      if (floor_summary.n) floor_cpu /= double(floor_summary.n);
      const double floor = floor_summary.median + transit_summary.median;
      const double floor_p95 = floor_summary.p95 + transit_summary.median;
      char label[64];
      std::snprintf(label, sizeof label, "%s -> %s %dx%d", st.name, FormatName(row.format),
                    row.width, row.height);
      const double engine_cpu = engine_summary.n ? cpu * 1000 / engine_summary.n : 0.0;
      auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
      if (compare) {
        const double b2b_floor = b2b.median + transit_summary.median;
        std::printf("%-30s %6.2fms %6.2fms %6.2fms %6.2f %6.2fms %6.2f %6.2fms %6.2f %6.2fms "
                    "%6.2fms %6.2f %6.2fms %6s%s\n",
                    label, engine_summary.median, floor, b2b_floor,
                    ratio(engine_summary.median, floor), engine_summary.p95,
                    ratio(engine_summary.p95, floor_p95), floor_p95,
                    ratio(engine_summary.median, b2b_floor), engine_cpu, floor_cpu * 1000,
                    ratio(engine_cpu, floor_cpu * 1000), b2b.cpu * 1000, bands.c_str(),
                    wrong_size ? " WRONG SIZE" : "");
      } else {
        std::printf("%-30s %6.2fms %6.2fms %7.2fms %7.3fms %7.2fms %7.2f %7.2fms %7.2f %7.2fms "
                    "%7.2fms %4zu/%-3d %6.2fms %6.2fms %6.2fms %6s%s\n",
                    label, engine_summary.median, engine_summary.p95, floor_summary.median,
                    transit_summary.median, floor, ratio(engine_summary.median, floor), floor_p95,
                    ratio(engine_summary.p95, floor_p95), engine_cpu, floor_cpu * 1000,
                    engine_summary.n, pictures, Summarise(decode).median,
                    Summarise(present).median, Summarise(rest).median, bands.c_str(),
                    wrong_size ? " WRONG SIZE" : "");
      }
      std::fflush(stdout);
      if (std::getenv("ZELVO_BENCH_THREADS")) PrintThreadCpu(threads0, engine_summary.n);
      if (const char* worst = std::getenv("ZELVO_BENCH_WORST")) {
        // Where the tail comes from: the slowest pictures with their parts and their floor.
        std::vector<int> tags;
        for (int t = tag - pictures; t < tag; ++t)
          if (shared->ready[t] > 0 && shared->sent[t] > 0) tags.push_back(t);
        std::sort(tags.begin(), tags.end(), [&](int a, int b) {
          return shared->ready[a] - shared->sent[a] > shared->ready[b] - shared->sent[b];
        });
        std::vector<double> engine_decode, floor_decode;
        for (int t : tags) {
          if (shared->decode[t] > 0) engine_decode.push_back(shared->decode[t]);
          if (shared->floor_time[t] > 1e-6) floor_decode.push_back(shared->floor_decode[t]);
        }
        std::printf("    decode median: engine %.2f ms, floor %.2f ms\n",
                    Summarise(engine_decode).median, Summarise(floor_decode).median);
        tags.resize(std::min(tags.size(), size_t(std::atoi(worst))));
        for (int t : tags) {
          const int packet = shared->packet_of[t];
          std::printf("    picture %d (packet %d, %zu bytes): %.2f ms = decode %.2f + present %.2f + "
                      "rest %.2f; floor %.2f ms (decode %.2f)\n",
                      t, packet, streams[stage].packets[size_t(packet)].size(),
                      (shared->ready[t] - shared->sent[t]) * 1000, shared->decode[t] * 1000.0,
                      shared->present[t] * 1000.0,
                      (shared->ready[t] - shared->sent[t] - shared->decode[t] - shared->present[t]) * 1000,
                      shared->floor_time[t] * 1000, shared->floor_decode[t] * 1000);
        }
      }
      if (wrong_size || engine_summary.n == 0) status = 1;
    }
    if (status) break;
  }
  std::printf("load average at end: %s", LoadAverage().c_str());

  finish(uninitialize_all);
  close(transit_listener);
  return status;
}
