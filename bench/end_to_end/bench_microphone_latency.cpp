// The microphone path end to end, the way a recorder meets it: how long after an Opus packet
// enters the engine its samples are readable by a recorder on the "Zelvo Microphone" node.
//
// Inside a network namespace (veth0 10.77.0.1 <-> veth1 10.77.0.2) and a private PipeWire:
//   phone     (a thread here) announces itself on veth1, serves the engine's connection and
//             sends 20 ms Opus packets on an exact schedule (or `--speed R` times faster):
//             silence with a 40 ms 1 kHz burst every 240 ms, noting on CLOCK_MONOTONIC when
//             each packet is handed to the socket;
//   engine    libengine.so in the reference host, instance 0;
//   driver    the microphone host (zelvoa's capture stream) feeding the PipeWire node;
//   recorder  (a PipeWire capture stream here) reads the node and notes the graph cycle time
//             (pw_stream_get_time_n) of the buffer in which each burst's onset arrives.
// Latency of a burst = cycle time of the buffer holding its onset - (send time of the packet
// whose decoded samples hold the onset + the onset's place in that packet at 48 kHz): how much
// later than "played out as it arrived" the recorder can read it. The onset's place comes from
// decoding the same packets here, so Opus's own look-ahead (the phone's encoder) is not counted.
// CPU: the reference host's CPU time per second of audio, over the idle CPU before audio.
//
//   bench_microphone_latency [--seconds S] [--warmup W] [--speed R] [--quantum N] [--series 0|1]
//                            [--tone 0|1]
// `--tone 1` sends a steady tone instead and counts the holes a recorder hears in it (4 samples
// or more near zero), with the sender's lateness and the node's underruns beside them, to tell
// where a hole comes from.
// Runs itself under scripts/netns-run.sh and scripts/pipewire-session.sh when needed.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <opus.h>
#include <pipewire/pipewire.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/end_to_end/fake_adb_path.h"
#include "tools/phone_simulator/announcer.h"
#include "tools/phone_simulator/line_printer.h"
#include "tools/phone_simulator/local_addresses.h"
#include "tools/phone_simulator/sim_wire.h"
#include "tools/pipewire_microphone/mono_format.h"

extern char** environ;

namespace {

constexpr int kRate = 48000;
constexpr int kPacketSamples = 960;
constexpr int kCyclePackets = 12;  // 240 ms: a 40 ms burst, then 200 ms of silence
constexpr int kBurstPackets = 2;
constexpr int kCycleSamples = kCyclePackets * kPacketSamples;
constexpr int kThreshold = 2000;   // the burst's peak is 8000
constexpr int kQuietBeforeOnset = kRate / 20;  // 50 ms below the threshold arms the detector

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct Options {
  double seconds = 30;   // measured
  double warmup = 5;     // sent before the measurement starts
  double speed = 1.0;    // packets per 20 ms of wall time
  int quantum = 480;     // the recorder's node.latency, in samples at 48 kHz
  bool series = false;   // also print every burst's latency, in order
  bool tone = false;     // a steady tone instead of bursts: count the holes in it
};

// ---- the signal ----

struct Signal {
  std::vector<std::vector<uint8_t>> packets;
  // Per burst: the packet whose decoded samples hold the onset, and the onset's sample in it.
  std::vector<int> onset_packet, onset_offset;
};

bool MakeSignal(int packet_count, bool steady, Signal* out) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(kRate, 1, OPUS_APPLICATION_AUDIO, &error);
  OpusDecoder* decoder = opus_decoder_create(kRate, 1, &error);
  if (!encoder || !decoder) {
    if (encoder) opus_encoder_destroy(encoder);
    if (decoder) opus_decoder_destroy(decoder);
    return false;
  }
  std::vector<int16_t> pcm(kPacketSamples), decoded(size_t(packet_count) * kPacketSamples);
  std::vector<int16_t> scratch(5760);
  uint8_t packet[1500];
  for (int p = 0; p < packet_count; ++p) {
    const bool tone = steady || p % kCyclePackets < kBurstPackets;
    for (int i = 0; i < kPacketSamples; ++i) {
      const int n = (steady ? p : p % kCyclePackets) * kPacketSamples + i;
      pcm[size_t(i)] = tone ? int16_t(8000 * std::sin(2 * M_PI * 1000.0 * n / kRate)) : 0;
    }
    const int size = opus_encode(encoder, pcm.data(), kPacketSamples, packet, sizeof packet);
    if (size <= 0) return false;
    out->packets.emplace_back(packet, packet + size);
    // The engine's decoder sees the same packets in the same order, from a fresh state.
    const int n = opus_decode(decoder, packet, size, scratch.data(), 5760, 0);
    if (n != kPacketSamples) return false;
    std::copy(scratch.begin(), scratch.begin() + n, decoded.begin() + long(p) * kPacketSamples);
  }
  opus_encoder_destroy(encoder);
  opus_decoder_destroy(decoder);
  for (int c = 0; !steady && (c + 1) * kCycleSamples <= int(decoded.size()); ++c) {
    int onset = -1;
    for (int g = c * kCycleSamples; g < (c + 1) * kCycleSamples && onset < 0; ++g)
      if (std::abs(decoded[size_t(g)]) >= kThreshold) onset = g;
    out->onset_packet.push_back(onset < 0 ? -1 : onset / kPacketSamples);
    out->onset_offset.push_back(onset < 0 ? 0 : onset % kPacketSamples);
  }
  return true;
}

// ---- the phone ----

class Phone {
 public:
  Phone(const Signal& signal, double speed) : signal_(signal), speed_(speed) {
    sent_.resize(signal.packets.size(), 0);
  }
  ~Phone() { Stop(); }

  bool Start(std::string* error) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4699);
    inet_pton(AF_INET, "10.77.0.2", &a.sin_addr);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4))
      return *error = std::string("phone: listen: ") + std::strerror(errno), false;
    sim::LocalAddresses local;
    if (!sim::ResolveLocalAddresses("veth1", "10.77.0.2", "", &local, error)) return false;
    sim::PhoneIdBytes id{};
    for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(0xA0 + i);
    announcer_ = std::make_unique<sim::Announcer>(local, sim::Announcement(id, 2, "Latency phone"),
                                                  300, &quiet_);
    if (!announcer_->Start(error)) return false;
    thread_ = std::thread(&Phone::Run, this);
    return true;
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    announcer_.reset();
    if (connection_ >= 0) close(connection_);
    if (listener_ >= 0) close(listener_);
    connection_ = listener_ = -1;
  }

  // Set once the engine asked for a format: the stream has started.
  bool streaming() const { return streaming_.load(); }
  void StartAudio() { audio_ = true; }
  // Packets handed to the socket so far, and their send times.
  size_t sent_count() const { return sent_count_.load(std::memory_order_acquire); }
  double sent(size_t packet) const { return sent_[packet]; }
  double audio_start() const { return audio_start_; }
  double worst_lateness_ms() const { return worst_lateness_ * 1000; }
  // Packets sent 2 ms or more after they were due.
  size_t late_packets() const { return late_packets_; }

 private:
  void Run() {
    double next = 0, last_ping = Now();
    size_t packet = 0;
    while (!stop_) {
      if (connection_ < 0) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) Accept();
        continue;
      }
      Drain();
      if (!audio_ || packet >= signal_.packets.size()) {
        if (Now() - last_ping > 1.0) {  // the engine ends a silent connection
          const auto ping = sim::Empty(sim::kPing);
          Send(ping.data(), ping.size(), nullptr, 0);
          last_ping = Now();
        }
        usleep(10000);
        continue;
      }
      if (packet == 0) next = audio_start_ = Now() + 0.05;
      const double due = next;
      timespec ts{time_t(due), long((due - std::floor(due)) * 1e9)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      const auto& payload = signal_.packets[packet];
      uint8_t header[8];
      sim::PutHeader(header, uint32_t(8 + payload.size()), sim::kAudioData);
      std::memset(header + 4, 0, 4);
      sent_[packet] = Now();
      worst_lateness_ = std::max(worst_lateness_, sent_[packet] - due);
      if (sent_[packet] - due >= 0.002) ++late_packets_;
      if (!Send(header, 8, payload.data(), payload.size())) break;
      sent_count_.store(++packet, std::memory_order_release);
      next += 0.020 / speed_;
      last_ping = Now();
    }
  }

  void Accept() {
    const int s = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) return;
    connection_ = s;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto hello = sim::Hello(false, {sim::Format{640, 480, 30.0f}});
    Send(hello.data(), hello.size(), nullptr, 0);
  }

  void Drain() {
    for (;;) {
      const ssize_t n = recv(connection_, buffer_ + held_, sizeof buffer_ - held_, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Hang();
      if (n < 0) return;
      held_ += size_t(n);
      size_t at = 0;
      while (held_ - at >= 4) {
        const uint32_t length = sim::HeaderLength(buffer_ + at);
        if (length < 4 || length > sizeof buffer_) return Hang();
        if (held_ - at < length) break;
        if (sim::HeaderType(buffer_ + at) == sim::kFormatRequest) streaming_ = true;
        at += length;
      }
      std::memmove(buffer_, buffer_ + at, held_ - at);
      held_ -= at;
    }
  }

  void Hang() {
    if (connection_ >= 0) close(connection_);
    connection_ = -1;
    held_ = 0;
  }

  bool Send(const void* head, size_t head_size, const void* body, size_t body_size) {
    if (connection_ < 0) return false;
    iovec v[2] = {{const_cast<void*>(head), head_size}, {const_cast<void*>(body), body_size}};
    size_t total = head_size + body_size, done = 0;
    while (done < total) {
      // Small messages: a short send is rare; resend the rest from a flat copy.
      ssize_t n = writev(connection_, v, body_size ? 2 : 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Hang(), false;
      done += size_t(n);
      if (done < total) {
        std::vector<uint8_t> flat(static_cast<const uint8_t*>(head),
                                  static_cast<const uint8_t*>(head) + head_size);
        if (body_size) flat.insert(flat.end(), static_cast<const uint8_t*>(body),
                                   static_cast<const uint8_t*>(body) + body_size);
        return send(connection_, flat.data() + done, total - done, MSG_NOSIGNAL) ==
               ssize_t(total - done);
      }
    }
    return true;
  }

  const Signal& signal_;
  const double speed_;
  std::vector<double> sent_;
  std::atomic<size_t> sent_count_{0};
  double audio_start_ = 0, worst_lateness_ = 0;
  size_t late_packets_ = 0;
  std::atomic<bool> stop_{false}, streaming_{false}, audio_{false};
  sim::LinePrinter quiet_;
  std::unique_ptr<sim::Announcer> announcer_;
  std::thread thread_;
  int listener_ = -1, connection_ = -1;
  uint8_t buffer_[1 << 16];
  size_t held_ = 0;
};

// ---- the recorder ----

// A PipeWire capture stream on the node, as a meeting app would open it. Its real-time callback
// only scans the samples and notes onsets in a preallocated array.
class Recorder {
 public:
  static constexpr size_t kMaxOnsets = 1 << 14;
  // A hole: 4 samples (83 us) or more near zero, which the tone (peak 8000) never gives.
  static constexpr int kHoleSamples = 4;
  static constexpr int kHoleLevel = 500;

  explicit Recorder(int quantum) : quantum_(quantum) {
    onsets_.resize(kMaxOnsets);
    holes_.resize(kMaxOnsets);
  }
  ~Recorder() {
    if (loop_) pw_thread_loop_stop(loop_);
    if (stream_) pw_stream_destroy(stream_);
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
  }

  bool Start() {
    loop_ = pw_thread_loop_new("latency-recorder", nullptr);
    if (!loop_ || pw_thread_loop_start(loop_) != 0) return false;
    pw_thread_loop_lock(loop_);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    core_ = context_ ? pw_context_connect(context_, nullptr, 0) : nullptr;
    bool ok = core_ != nullptr;
    if (ok) {
      const std::string latency = std::to_string(quantum_) + "/48000";
      pw_properties* props = pw_properties_new(
          PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
          "Communication", PW_KEY_NODE_NAME, "latency_recorder", PW_KEY_TARGET_OBJECT,
          "zelvo_microphone", PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
      stream_ = pw_stream_new(core_, "latency recorder", props);
      static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = [](void* data) { static_cast<Recorder*>(data)->Process(); };
        return e;
      }();
      ok = stream_ != nullptr;
      if (ok) {
        pw_stream_add_listener(stream_, &listener_, &events, this);
        uint8_t pod[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod, sizeof(pod));
        const spa_pod* params[1] = {MonoS16Format(&builder, kRate)};
        ok = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                               pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT |
                                               PW_STREAM_FLAG_MAP_BUFFERS |
                                               PW_STREAM_FLAG_RT_PROCESS),
                               params, 1) == 0;
      }
    }
    pw_thread_loop_unlock(loop_);
    return ok;
  }

  struct Onset {
    double readable;  // the graph cycle's time, CLOCK_MONOTONIC seconds
    double delay_ms;  // what PipeWire reports as the path's delay for that buffer
    uint32_t quantum;
  };
  size_t onset_count() const { return count_.load(std::memory_order_acquire); }
  struct Hole {
    double readable;  // cycle time of the buffer where the sound came back
    double ms;
  };
  size_t hole_count() const { return hole_count_.load(std::memory_order_acquire); }
  const Hole& hole(size_t i) const { return holes_[i]; }
  const Onset& onset(size_t i) const { return onsets_[i]; }
  uint64_t samples() const { return samples_.load(); }

 private:
  void Process() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (!b) return;
    pw_time t{};
    pw_stream_get_time_n(stream_, &t, sizeof t);
    const spa_data& d = b->buffer->datas[0];
    if (d.data && d.chunk) {
      const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
      const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
      const auto* x = reinterpret_cast<const int16_t*>(static_cast<const uint8_t*>(d.data) + offset);
      const uint32_t n = size / 2;
      for (uint32_t i = 0; i < n; ++i) {
        const int level = std::abs(int(x[i]));
        if (level < kHoleLevel) {
          ++near_zero_;
        } else {
          const size_t h = hole_count_.load(std::memory_order_relaxed);
          if (count_.load(std::memory_order_relaxed) > 0 && near_zero_ >= kHoleSamples &&
              h < holes_.size()) {
            holes_[h] = {t.now * 1e-9, near_zero_ * 1000.0 / kRate};
            hole_count_.store(h + 1, std::memory_order_release);
          }
          near_zero_ = 0;
        }
        if (level < kThreshold) {
          ++quiet_;
          continue;
        }
        if (quiet_ >= kQuietBeforeOnset) {
          const size_t k = count_.load(std::memory_order_relaxed);
          if (k < onsets_.size()) {
            const double rate = t.rate.denom ? double(t.rate.denom) / std::max(1u, t.rate.num) : kRate;
            onsets_[k] = {t.now * 1e-9, t.delay * 1000.0 / rate, n};
            count_.store(k + 1, std::memory_order_release);
          }
        }
        quiet_ = 0;
      }
      samples_ += n;
    }
    pw_stream_queue_buffer(stream_, b);
  }

  const int quantum_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::vector<Onset> onsets_;
  std::atomic<size_t> count_{0};
  std::vector<Hole> holes_;
  std::atomic<size_t> hole_count_{0};
  std::atomic<uint64_t> samples_{0};
  int quiet_ = 0;
  int near_zero_ = 0;
};

// ---- the other processes ----

struct Child {
  pid_t pid = -1;
  std::string log;
  int input = -1;  // write end of its standard input, when kept
};

bool Spawn(const std::vector<std::string>& argv, const std::string& log, bool keep_input,
           Child* out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in[2] = {-1, -1};
  if (keep_input) {
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawn(&out->pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (keep_input) {
    close(in[0]);
    out->input = in[1];
  }
  out->log = log;
  return rc == 0;
}

bool LogHas(const Child& c, const std::string& prefix) {
  std::ifstream f(c.log);
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

template <typename Ready>
bool WaitFor(Ready ready, double seconds) {
  const double deadline = Now() + seconds;
  while (Now() < deadline) {
    if (ready()) return true;
    usleep(20000);  // polling a log file; no measurement depends on it
  }
  return false;
}

void Finish(Child* c, bool terminate) {
  if (c->pid <= 0) return;
  if (terminate) kill(c->pid, SIGTERM);
  if (c->input >= 0) {
    (void)!write(c->input, "quit\n", 5);
    close(c->input);
    c->input = -1;
  }
  if (!WaitFor([&] { return waitpid(c->pid, nullptr, WNOHANG) == c->pid; }, 5)) {
    kill(c->pid, SIGTERM);
    waitpid(c->pid, nullptr, 0);
  }
  c->pid = -1;
}

// CPU nanoseconds of a process, from the scheduler's own account of each of its threads.
uint64_t ProcessCpuNs(pid_t pid) {
  uint64_t total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(dir + "/" + e->d_name + "/schedstat");
      unsigned long long ns = 0;
      if (f >> ns) total += ns;
    }
    closedir(d);
  }
  return total;
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const double v = std::atof(argv[i + 1]);
    if (a == "--seconds" && v >= 1 && v <= 600) o->seconds = v;
    else if (a == "--warmup" && v >= 0 && v <= 600) o->warmup = v;
    else if (a == "--speed" && v >= 0.9 && v <= 1.1) o->speed = v;
    else if (a == "--quantum" && v >= 32 && v <= 8192) o->quantum = int(v);
    else if (a == "--series") o->series = v != 0;
    else if (a == "--tone") o->tone = v != 0;
    else return false;
  }
  return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  bench::UseFakeAdb();
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "usage: bench_microphone_latency [--seconds S] [--warmup W] [--speed R] "
                         "[--quantum N] [--series 0|1] [--tone 0|1]\n");
    return 2;
  }
  if (if_nametoindex("veth1") == 0) {
    std::vector<char*> args = {const_cast<char*>(ZELVO_NETNS_RUN),
                               const_cast<char*>(ZELVO_PIPEWIRE_SESSION), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(ZELVO_NETNS_RUN, args.data());
    std::perror("bench_microphone_latency: netns-run");
    return 1;
  }
  if (!std::getenv("ZELVO_PW_PID")) {
    std::fprintf(stderr, "bench_microphone_latency: no private PipeWire here\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  char work_template[] = "/tmp/zelvo-mic-latency-XXXXXX";
  const char* made = mkdtemp(work_template);
  if (!made) return 1;
  const std::string work = made;
  mkdir((work + "/config").c_str(), 0700);
  mkdir((work + "/devices").c_str(), 0700);
  setenv("XDG_CONFIG_HOME", (work + "/config").c_str(), 1);
  setenv("ZELVO_DEVICE_DIR", (work + "/devices").c_str(), 1);
  setenv("ZELVO_OBJECT_NAMESPACE", ("miclat" + std::to_string(getpid())).c_str(), 1);

  const int packet_count = int((options.warmup + options.seconds) * 50 * options.speed) + 50;
  Signal signal;
  if (!MakeSignal(packet_count, options.tone, &signal)) {
    std::fprintf(stderr, "bench_microphone_latency: Opus failed\n");
    return 1;
  }

  pw_init(nullptr, nullptr);
  int status = 1;
  Child mic_host, source, host;
  {
    Phone phone(signal, options.speed);
    Recorder recorder(options.quantum);
    std::string error;
    auto fail = [&](const std::string& why) {
      std::fprintf(stderr, "bench_microphone_latency: %s\n", why.c_str());
      for (const Child* c : {&mic_host, &source, &host}) {
        std::ifstream f(c->log);
        std::string line;
        while (std::getline(f, line)) std::fprintf(stderr, "  %s\n", line.c_str());
      }
    };
    if (!Spawn({ZELVO_MICROPHONE_HOST, "--count", "1"}, work + "/mic_host.log", false, &mic_host) ||
        !WaitFor([&] { return LogHas(mic_host, "ready"); }, 20)) {
      fail("the microphone host did not start");
    } else if (!Spawn({ZELVO_CAMERA_SOURCE, "--slot", "0", "--size", "640x480", "--format",
                       "rgb24", "--fps", "30", "--seconds", "0"},
                      work + "/camera_source.log", false, &source) ||
               !WaitFor([&] { return LogHas(source, "channel "); }, 10)) {
      fail("no camera channel");
    } else if (!phone.Start(&error)) {
      fail(error);
    } else if (!Spawn({ZELVO_REFERENCE_HOST, "--engine", ZELVO_ENGINE_PATH, "--instances", "1"},
                      work + "/host.log", true, &host) ||
               !WaitFor([&] { return phone.streaming(); }, 40)) {
      fail("the engine did not start the stream");
    } else if (!recorder.Start()) {
      fail("cannot open a capture stream on the node");
    } else {
      // The engine's CPU without audio, then with it.
      usleep(500000);
      const double idle0 = Now();
      const uint64_t idle_cpu0 = ProcessCpuNs(host.pid);
      usleep(2000000);
      const double idle_rate = double(ProcessCpuNs(host.pid) - idle_cpu0) / (Now() - idle0);

      phone.StartAudio();
      WaitFor([&] { return phone.audio_start() > 0 && Now() > phone.audio_start() + options.warmup; },
              options.warmup + 5);
      const double measure0 = Now();
      const uint64_t cpu0 = ProcessCpuNs(host.pid);
      const size_t packets0 = phone.sent_count();
      WaitFor([] { return false; }, options.seconds);
      const double measure1 = Now();
      const uint64_t cpu1 = ProcessCpuNs(host.pid);
      const size_t packets1 = phone.sent_count();
      usleep(300000);  // the last bursts reach the recorder
      phone.Stop();

      // Each onset belongs to the latest burst that was due before it.
      std::vector<double> latency, delay;
      std::map<int, bool> matched;
      size_t bursts = 0;
      for (size_t c = 0; c < signal.onset_packet.size(); ++c) {
        const int p = signal.onset_packet[c];
        if (p >= 0 && size_t(p) < packets1 && phone.sent(size_t(p)) >= measure0) ++bursts;
      }
      for (size_t i = 0; i < recorder.onset_count(); ++i) {
        const auto& o = recorder.onset(i);
        int best = -1;
        double best_due = 0;
        for (size_t c = 0; c < signal.onset_packet.size(); ++c) {
          const int p = signal.onset_packet[c];
          if (p < 0 || size_t(p) >= packets1) continue;
          const double due = phone.sent(size_t(p)) + signal.onset_offset[c] / double(kRate);
          if (due <= o.readable && due > best_due) best = int(c), best_due = due;
        }
        if (best < 0 || matched[best]) continue;
        matched[best] = true;
        if (phone.sent(size_t(signal.onset_packet[size_t(best)])) < measure0) continue;
        latency.push_back((o.readable - best_due) * 1000);
        delay.push_back(o.delay_ms);
      }
      const double audio_seconds = double(packets1 - packets0) * 0.02;
      const double cpu_rate = double(cpu1 - cpu0) / (measure1 - measure0);
      if (options.tone) {
        std::vector<double> holes;
        std::printf("microphone steady tone, sender speed %.3f, recorder quantum %d:\n",
                    options.speed, options.quantum);
        std::printf("  holes (s after the measurement began: ms):");
        for (size_t i = 0; i < recorder.hole_count(); ++i) {
          const auto& h = recorder.hole(i);
          if (h.readable < measure0 || h.readable > measure1) continue;
          holes.push_back(h.ms);
          if (holes.size() <= 40) std::printf(" %.2f:%.2f", h.readable - measure0, h.ms);
        }
        if (holes.size() > 40) std::printf(" ...");
        std::printf("\n  %zu holes in %.1f s, longest %.2f ms; %.1f s of audio recorded\n",
                    holes.size(), measure1 - measure0, Percentile(holes, 1),
                    double(recorder.samples()) / kRate);
        status = 0;
      } else {
        std::printf("microphone latency, packet into the engine -> readable by a recorder "
                    "(sender speed %.3f, recorder quantum %d):\n",
                    options.speed, options.quantum);
        std::printf("  bursts %zu of %zu heard; median %.1f ms, p95 %.1f ms, min %.1f ms, "
                    "max %.1f ms\n",
                    latency.size(), bursts, Percentile(latency, 0.5), Percentile(latency, 0.95),
                    Percentile(latency, 0), Percentile(latency, 1));
        std::printf("  PipeWire's reported capture delay: median %.1f ms\n",
                    Percentile(delay, 0.5));
        status = latency.size() * 10 >= bursts * 9 && !latency.empty() ? 0 : 1;
      }
      std::printf("  sender: %zu of %zu packets 2 ms or more late, the worst by %.2f ms\n",
                  phone.late_packets(), packets1, phone.worst_lateness_ms());
      std::printf("  engine process CPU: %.2f ms per second of audio (%.2f ms/s with audio, "
                  "%.2f ms/s idle before)\n",
                  (cpu_rate - idle_rate) / 1e6 * (measure1 - measure0) / audio_seconds,
                  cpu_rate / 1e6, idle_rate / 1e6);
      std::printf("  load %s\n", LoadAverage().c_str());
      if (options.series) {
        std::printf("  series (ms):");
        for (double l : latency) std::printf(" %.1f", l);
        std::printf("\n");
      }
      if (status != 0) fail("too few bursts reached the recorder");
    }
    Finish(&host, false);
  }
  Finish(&source, true);
  Finish(&mic_host, true);
  {
    std::ifstream f(mic_host.log);
    std::string line;
    while (std::getline(f, line)) {
      const size_t at = line.find("sound-server-underruns=");
      if (line.rfind("stopped", 0) == 0 && at != std::string::npos)
        std::printf("  node ran dry while playing (whole run): %s times\n", line.c_str() + at + 23);
    }
  }
  std::filesystem::remove_all(work);
  return status;
}
