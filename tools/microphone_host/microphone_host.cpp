/*
 * Hosts one to four virtual microphones in this process. For each slot it loads a private copy of
 * the driver image, starts a root device on the kernel layer and, if asked, runs a capture stream
 * whose thread feeds a WAV file and a sound server node. Then it publishes the wave and topology
 * filters, whose requests go straight to the device. Start builds the slots in order and calls
 * Stop when one fails; Stop unwinds in reverse dependency order: requests, thread, stream, device,
 * driver, image. The capture thread and the caller share the running flag and the per-slot
 * counters.
 */
#include "tools/microphone_host/microphone_host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "kernel/pool.h"
#include "kernel/timer.h"
#ifdef ZELVO_HAVE_PIPEWIRE
#include "tools/pipewire_microphone/pipewire_microphone.h"
#endif

// Holds all that one slot acquires. The raw pointers are released by hand in Stop, where null
// means never acquired, so a half-started slot can be torn down too. The publish handlers and the
// capture thread keep addresses inside this object, so it must stay put until both have ended.
struct MicrophoneHost::Microphone {
  int slot = 0;
  void* image = nullptr;
  DRIVER_OBJECT* driver = nullptr;
  DEVICE_OBJECT* pdo = nullptr;
  // The name picks the subdevice: Publish matches it against the registered ones and builds the
  // published name from it.
  FILE_OBJECT wave_file{u"ZelvoWave"};
  FILE_OBJECT topology_file{u"ZelvoTopology"};
  std::unique_ptr<platform::PublishedDevice> device;           // the wave filter
  std::unique_ptr<platform::PublishedDevice> topology_device;
  std::unique_ptr<kernel::WaveRTPin> pin;
  // Initialized in StartCapture only, so it is not usable when capture is off.
  KEVENT event;
  WavWriter wav;
  bool wav_open = false;
  std::string hardware_id;
  CaptureStats stats;
#ifdef ZELVO_HAVE_PIPEWIRE
  std::unique_ptr<PipeWireMicrophone> sound_server;
#endif
  std::vector<int16_t> mono;  // one period for the sound server, allocated once
  std::thread capture;
};

namespace {

// The capture format the audio engine asks for: 48 kHz, 2 channels, 32-bit PCM, extensible.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE CaptureFormat() {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat = {sizeof(f), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                  KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  // The numbers depend on each other: 2 channels of 32 bits make 8-byte frames, and 48000 frames
  // of 8 bytes make 384000 bytes a second. The final 22 is the size of the extensible part that
  // follows the basic header.
  f.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 384000, 8, 32, 22};
  f.WaveFormatExt.wValidBitsPerSample = 32;
  // Front left and front right.
  f.WaveFormatExt.dwChannelMask = 3;
  f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return f;
}

// Both follow from CaptureFormat and must change with it: 384000 bytes a second is 384 a
// millisecond.
constexpr ULONG kBytesPerMs = 384;
constexpr ULONG kBytesPerFrame = 8;

// 48 kHz stereo 32-bit frames to mono 16-bit samples: the mean of the two channels.
void ToMono(const uint8_t* frames, ULONG frame_count, int16_t* out) {
  for (ULONG i = 0; i < frame_count; ++i) {
    int32_t left, right;
    std::memcpy(&left, frames + i * kBytesPerFrame, 4);
    std::memcpy(&right, frames + i * kBytesPerFrame + 4, 4);
    // The sum is taken in 64 bits because two full-scale samples overflow 32. Shifting by 17
    // halves it for the mean and drops the low 16 bits: two samples of 2147483647 give 4294967294
    // >> 17 = 32767, and two of the lowest value give -32768, so the result fits without clamping.
    out[i] = static_cast<int16_t>((int64_t{left} + right) >> 17);
  }
}

// Each microphone needs its own copy of the image (its own FIFO and adapter flag): the image is
// copied to a private file, loaded from there, and the file removed again.
void* LoadImageCopy(const std::string& path, int slot, std::string* error) {
  // mkdtemp writes the unique name into this array, so it cannot be a string constant.
  char dir[] = "/tmp/zelvoa-image-XXXXXX";
  if (!mkdtemp(dir)) return *error = "cannot make a folder for the driver image", nullptr;
  const std::string copy = std::string(dir) + "/zelvoa" + std::to_string(slot) + ".so";
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int out = in >= 0 ? open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700) : -1;
  bool copied = false;
  struct stat st {};
  if (in >= 0 && out >= 0 && fstat(in, &st) == 0) {
    off_t offset = 0;
    copied = true;
    // sendfile may move less than asked and advances offset itself, so it repeats until the whole
    // size is copied. A result of 0, as when the file shrank meanwhile, counts as failure rather
    // than looping forever.
    while (offset < st.st_size) {
      ssize_t n = sendfile(out, in, &offset, size_t(st.st_size - offset));
      if (n <= 0) {
        copied = false;
        break;
      }
    }
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  // The loader recognizes a file it has already loaded and would hand back the same image, with
  // shared globals; a distinct file avoids that. RTLD_LOCAL keeps one copy's symbols from
  // resolving another's.
  void* image = copied ? dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!copied) *error = "cannot copy the driver image " + path;
  else if (!image) *error = std::string("cannot load the driver image: ") + dlerror();
  // Removing the file right after loading is fine, since the mapping keeps its contents alive
  // until dlclose.
  unlink(copy.c_str());
  rmdir(dir);
  return image;
}

// Input too short to hold a KSPROPERTY is not judged here and goes on to the device. The header is
// copied out because the byte buffer may not be aligned for it.
bool IsPropertySet(uint32_t code, const uint8_t* input, size_t input_length) {
  if (code != IOCTL_KS_PROPERTY || input_length < sizeof(KSPROPERTY)) return false;
  KSPROPERTY property;
  std::memcpy(&property, input, sizeof(property));
  return (property.Flags & KSPROPERTY_TYPE_SET) != 0;
}

std::string GuidText(const GUID& g) {
  // A braced GUID takes 38 characters, plus the terminator.
  char text[39];
  kernel::FormatGuid(g, text);
  return text;
}

}  // namespace

// Joins tag and allocation count with spaces, in the form "TAG:3 TAG:1". An empty result means the
// pool reports nothing, which main turns into exit code 0.
std::string PoolTagsLeft() {
  std::string out;
  for (const auto& [tag, usage] : kernel::PoolUsageByTag()) {
    if (!out.empty()) out += " ";
    out += kernel::PoolTagText(tag) + ":" + std::to_string(usage.allocations);
  }
  return out;
}

MicrophoneHost::MicrophoneHost(MicrophoneHostOptions options) : options_(std::move(options)) {}

MicrophoneHost::~MicrophoneHost() { Stop(); }

bool MicrophoneHost::Start(std::string* error) {
  if (options_.count < 1 || options_.count > 4) return *error = "count must be 1 to 4", false;
  // CaptureLoop computes periods - 2 unsigned, so a single period would wrap to a huge number.
  if (options_.periods < 2 || options_.period_ms == 0) return *error = "bad buffer shape", false;
  running_ = true;
  for (int slot = 0; slot < options_.count; ++slot) {
    auto m = std::make_unique<Microphone>();
    m->slot = slot;
    Microphone* raw = m.get();
    // The slot joins the list before it is started, so that Stop also finds one that fails
    // halfway.
    microphones_.push_back(std::move(m));
    if (!StartMicrophone(raw, error)) {
      Stop();
      return false;
    }
  }
  return true;
}

// Returns at the first failure without cleaning up; what was acquired stays in m for Stop, which
// Start calls.
bool MicrophoneHost::StartMicrophone(Microphone* m, std::string* error) {
  m->image = LoadImageCopy(options_.driver_path, m->slot, error);
  if (!m->image) return false;
  auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(m->image, "DriverEntry"));
  if (!entry) return *error = "the driver image has no DriverEntry", false;
  kernel::DriverLoadOptions load;
  load.service_name = u"zelvoa" + std::u16string(1, char16_t(u'0' + m->slot));
  NTSTATUS status;
  m->driver = kernel::LoadDriver(entry, load, &status);
  if (!m->driver) return *error = "driver entry failed: " + std::to_string(status), false;
  m->hardware_id = "ROOT\\ZelvoA" + std::to_string(m->slot);
  status = kernel::AddRootDevice(m->driver, m->hardware_id, &m->pdo);
  if (NT_SUCCESS(status)) status = kernel::SendPnp(m->pdo, IRP_MN_START_DEVICE);
  if (!NT_SUCCESS(status)) return *error = "device start failed: " + std::to_string(status), false;

  // Capture runs before the filters are published, so a failed stream leaves nothing for clients
  // to find.
  if (options_.capture && !StartCapture(m, error)) return false;

  // Both filters go out with the categories the port class registered for them; the wave
  // filter (capture) is the one the engine looks for, the topology filter answers the jack,
  // volume and mute requests.
  m->device = Publish(m, &m->wave_file, error);
  if (!m->device) return false;
  m->topology_device = Publish(m, &m->topology_file, error);
  return m->topology_device != nullptr;
}

// The handler holds the plain pointers fdo and file, so the published device must be gone before
// the root device is removed or the Microphone is freed. Stop keeps that order.
std::unique_ptr<platform::PublishedDevice> MicrophoneHost::Publish(Microphone* m, FILE_OBJECT* file,
                                                                   std::string* error) {
  const std::u16string& subdevice = file->FileName;
  platform::PublishedDevice::Options publish;
  publish.name = "ZelvoA" + std::to_string(m->slot) + "-" +
                 std::string(subdevice.begin(), subdevice.end());
  publish.folder = options_.device_folder;
  publish.hardware_ids = {m->hardware_id};
  publish.max_input = 1u << 20;
  // A name that matches no subdevice is not an error; the filter is then published without
  // categories.
  for (const auto& s : kernel::Subdevices(m->pdo->attached)) {
    if (s.name != subdevice) continue;
    for (const GUID& c : s.categories) publish.categories.push_back(GuidText(c));
  }
  DEVICE_OBJECT* fdo = m->pdo->attached;
  int err = 0;
  auto device = platform::PublishedDevice::Publish(
      publish,
      [fdo, file](uint32_t code, const uint8_t* input, size_t input_length, uint8_t* output,
                  size_t output_capacity, uint32_t* information) {
        *information = 0;
        // Only the input reaches the device over the socket, and where a set's instance ends
        // and its value begins is not said there: a set would apply the zero-filled output
        // buffer as its value. It is refused instead.
        if (IsPropertySet(code, input, input_length)) return STATUS_NOT_SUPPORTED;
        ULONG info = 0;
        NTSTATUS s = kernel::SendDeviceControl(fdo, file, code, input, ULONG(input_length), output,
                                               ULONG(output_capacity), &info);
        *information = info;
        return s;
      },
      &err);
  if (!device) *error = "cannot publish " + publish.name + ": " + std::strerror(err);
  return device;
}

// The audio engine's side: a capture stream on pin 1 with a notification buffer.
bool MicrophoneHost::StartCapture(Microphone* m, std::string* error) {
  const auto format = CaptureFormat();
  NTSTATUS status = kernel::WaveRTPin::Open(m->pdo->attached, u"ZelvoWave", 1, &format.DataFormat,
                                   sizeof(format), &m->pin);
  // For example, 4 periods of 10 ms take 4 * 10 * 384 = 15360 bytes.
  const ULONG buffer = options_.periods * options_.period_ms * kBytesPerMs;
  if (NT_SUCCESS(status)) status = m->pin->AllocateBuffer(options_.periods, buffer);
  // A synchronization event resets when a wait succeeds, and several signals before a wait merge
  // into one. CaptureLoop therefore relies on packet numbers, not on wakeups, to know how much
  // arrived.
  KeInitializeEvent(&m->event, SynchronizationEvent, FALSE);
  if (NT_SUCCESS(status)) status = m->pin->RegisterNotificationEvent(&m->event);
  if (NT_SUCCESS(status)) status = m->pin->SetState(KSSTATE_RUN);
  if (!NT_SUCCESS(status)) return *error = "capture stream failed: " + std::to_string(status), false;
  if (!options_.output_prefix.empty()) {
    const std::string path = options_.output_prefix + std::to_string(m->slot) + ".wav";
    if (!m->wav.Open(path, 48000, 2, 32)) return *error = "cannot write " + path, false;
    m->wav_open = true;
  }
#ifdef ZELVO_HAVE_PIPEWIRE
  if (options_.sound_server) {
    PipeWireMicrophone::Options node;
    // Slot 0 keeps the default node name; slot 1 gets the suffix "_2" and slot 2 "_3", so the
    // names stay distinct.
    if (m->slot > 0) {
      node.node_name += "_" + std::to_string(m->slot + 1);
      node.description += " " + std::to_string(m->slot + 1);
    }
    const int slot = m->slot;
    node.log = [slot](const std::string& line) {
      std::fprintf(stderr, "microphone_host: slot %d: %s\n", slot, line.c_str());
    };
    m->sound_server = std::make_unique<PipeWireMicrophone>(std::move(node));
  }
#endif
  // Sized from the buffer the pin really has, and before the thread starts, because ToMono writes
  // a whole period into it unchecked.
  m->mono.resize(m->pin->buffer_size() / options_.periods / kBytesPerFrame);
  m->capture = std::thread(&MicrophoneHost::CaptureLoop, this, m);
  return true;
}

// Runs on the slot's own thread until Stop clears the flag, handing each period on in packet
// order. It touches the pin, the WAV file and the node without a lock, so they may be released
// only after the join.
void MicrophoneHost::CaptureLoop(Microphone* m) {
  const ULONG periods = options_.periods;
  const ULONG packet_bytes = m->pin->buffer_size() / periods;
  bool have_last = false;
  ULONG last = 0;
  while (running_) {
    // Negative means relative to now, in units of 100 ns.
    LONGLONG timeout = -1'000'000;  // 100 ms, to see the running flag
    if (KeWaitForSingleObject(&m->event, &timeout) != STATUS_SUCCESS) continue;
    ULONG packet, flags;
    ULONG64 qpc;
    BOOLEAN more;
    if (m->pin->input()->GetReadPacket(&packet, &flags, &qpc, &more) != STATUS_SUCCESS) continue;
    // Packets since the last one read are still in the buffer if fewer than all but the one
    // being filled were passed over; older ones are lost.
    ULONG first = have_last ? last + 1 : packet;
    // With 4 periods, last = 10 and packet = 15, first is 11 and the distance 4 exceeds 2. So 2
    // packets count as missed and reading resumes at 13; 13, 14 and 15 are intact while 16 is
    // being filled. The first read starts at its own packet and counts nothing as missed.
    if (packet - first > periods - 2) {
      m->stats.packets_missed += packet - first - (periods - 2);
      first = packet - (periods - 2);
    }
    // Compared with != because packet numbers are unsigned and may wrap, where <= would end the
    // loop early.
    for (ULONG p = first; p != packet + 1; ++p) {
      const uint8_t* period = m->pin->buffer() + (p % periods) * packet_bytes;
      if (m->wav_open) m->wav.Write(period, packet_bytes);
#ifdef ZELVO_HAVE_PIPEWIRE
      if (m->sound_server) {
        const ULONG frames = packet_bytes / kBytesPerFrame;
        ToMono(period, frames, m->mono.data());
        m->sound_server->Write(m->mono.data(), frames);  // queues or drops, never waits
      }
#endif
      ++m->stats.packets;
    }
    last = packet;
    have_last = true;
    // The position query takes the stream's lock after our reads of the buffer, so the stream
    // writes those bytes again only after we are done with them.
    KSAUDIO_POSITION position{};
    m->pin->stream()->GetPosition(&position);
  }
}

// May be called again, as the destructor does: the list is then empty and nothing happens. All
// slots are told to stop before the first join, so their threads wind down together.
void MicrophoneHost::Stop() {
  running_ = false;
  for (auto& m : microphones_) {
    // No request in flight past this point.
    if (m->device) m->device->Stop();
    if (m->topology_device) m->topology_device->Stop();
  }
  for (auto& m : microphones_) {
    // Must precede every release below, since the thread uses the node, the pin and the WAV file.
    if (m->capture.joinable()) m->capture.join();
#ifdef ZELVO_HAVE_PIPEWIRE
    m->sound_server.reset();
#endif
    m->device.reset();
    m->topology_device.reset();
    m->pin.reset();
    if (m->pdo) kernel::RemoveRootDevice(m->pdo);
    m->pdo = nullptr;
    // Unloading runs while the image is still mapped, because the driver's code lives there;
    // dlclose comes last.
    if (m->driver) kernel::UnloadDriver(m->driver);
    m->driver = nullptr;
    if (m->wav_open) m->wav.Close();
    m->wav_open = false;
    if (m->image) dlclose(m->image);
    m->image = nullptr;
  }
  microphones_.clear();
}

// Lists only slots with both filters published, so it is empty before Start and after Stop.
std::vector<MicrophoneHost::Published> MicrophoneHost::published() const {
  std::vector<Published> out;
  for (const auto& m : microphones_) {
    if (m->device && m->topology_device) {
      out.push_back({m->slot, m->hardware_id, m->device->socket_path(),
                     m->topology_device->socket_path()});
    }
  }
  return out;
}

// The reference dies with the slot, and at() throws for a slot that does not exist, so the final
// counts must be read before Stop.
const CaptureStats& MicrophoneHost::stats(int slot) const { return microphones_.at(slot)->stats; }

// Gives 0 when the slot has no sound server node, whether turned off, not capturing or built
// without PipeWire.
uint64_t MicrophoneHost::sound_server_underruns(int slot) const {
#ifdef ZELVO_HAVE_PIPEWIRE
  const auto& m = microphones_.at(slot);
  if (m->sound_server) return m->sound_server->underruns();
#endif
  (void)slot;
  return 0;
}

// Follows the same rules as the underruns; main adds the two and prints a line when the sum
// changes.
uint64_t MicrophoneHost::sound_server_late_cycles(int slot) const {
#ifdef ZELVO_HAVE_PIPEWIRE
  const auto& m = microphones_.at(slot);
  if (m->sound_server) return m->sound_server->late_cycles();
#endif
  (void)slot;
  return 0;
}
