/*
 * Simulates a capture device's clock: the stream turns elapsed performance-counter time into bytes
 * and fills the audio buffer from the capture FIFO. UpdatePosition does this, driven by the
 * timer's Tick and by position queries while the stream runs. Init comes first, then a buffer is
 * allocated, and SetState starts and stops the clock. With notifications, Tick also counts packets
 * and signals the registered events. One spin lock guards the state shared between the timer and
 * the callers, and it is held when the FIFO's own lock is taken.
 */
#include "driver/capture_stream.h"

#include <algorithm>
#include <cstring>

#include "driver/capture_fifo.h"

namespace {

constexpr ULONGLONG kHundredNsPerSecond = 10'000'000;
constexpr ULONGLONG kHundredNsPerMs = 10'000;
constexpr PHYSICAL_ADDRESS kHighestAddress = 0xFFFFFFFFLL;  // 4 GB - 1

// Holds the spin lock for a scope and restores the old IRQL at its end. The lock is not recursive,
// which is why the methods below close one scope before opening another or calling something that
// locks.
class StreamLock {
 public:
  explicit StreamLock(KSPIN_LOCK* lock) : lock_(lock) { KeAcquireSpinLock(lock_, &irql_); }
  ~StreamLock() { KeReleaseSpinLock(lock_, irql_); }

 private:
  KSPIN_LOCK* lock_;
  KIRQL irql_;
};

ULONGLONG Counter() { return static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr)); }

// value × numerator / 10^7 without overflowing 64 bits for counter-sized values.
ULONGLONG ScaleFrom100ns(ULONGLONG value, ULONGLONG numerator) {
  // Whole seconds and the rest are scaled apart: 25,000,000 at 3,000,000 per second gives 2 *
  // 3,000,000 + 1,500,000 = 7,500,000.
  return value / kHundredNsPerSecond * numerator +
         value % kHundredNsPerSecond * numerator / kHundredNsPerSecond;
}

}  // namespace

CaptureStream::CaptureStream() { KeInitializeSpinLock(&lock_); }

CaptureStream::~CaptureStream() {
  // The timer goes first, so no tick can run into a stream being taken apart.
  if (timer_) ExDeleteTimer(timer_, TRUE, TRUE, nullptr);
  // Waits for timer callbacks already queued as DPCs before the members they use go away.
  KeFlushQueuedDpcs();
  // Set only once AddStream has run, so a stream whose Init failed is not subtracted. This comes
  // before the Release, which may drop the last reference to the miniport.
  if (counted_) miniport_->RemoveStream();
  if (miniport_) static_cast<IMiniportWaveRT*>(miniport_)->Release();
  ExFreePoolWithTag(format_, kTagStream);
  while (events_) {
    EventEntry* e = events_;
    events_ = e->next;
    delete e;
  }
}

void* CaptureStream::Lookup(const GUID& iid) {
  if (iid == IID_IUnknown || iid == IID_IMiniportWaveRTStream ||
      iid == IID_IMiniportWaveRTStreamNotification) {
    return static_cast<IMiniportWaveRTStreamNotification*>(this);
  }
  // The packet-reading interface is offered only on a capture stream, so Init must have set the
  // direction before it is queried.
  if (iid == IID_IMiniportWaveRTInputStream && capture_) {
    return static_cast<IMiniportWaveRTInputStream*>(this);
  }
  if (iid == IID_IMiniportWaveRTOutputStream) return static_cast<IMiniportWaveRTOutputStream*>(this);
  if (iid == IID_IDrmAudioStream) return static_cast<IDrmAudioStream*>(this);
  return nullptr;
}

NTSTATUS CaptureStream::Init(MiniportWaveRT* miniport, IPortWaveRTStream* port_stream, ULONG pin,
                             BOOLEAN capture, const KSDATAFORMAT* format) {
  timer_ = ExAllocateTimer(TimerCallback, this, EX_TIMER_HIGH_RESOLUTION);
  if (!timer_) return STATUS_INSUFFICIENT_RESOURCES;
  WAVEFORMATEX wave;
  std::memcpy(&wave, reinterpret_cast<const uint8_t*>(format) + sizeof(KSDATAFORMAT), sizeof(wave));
  if (!miniport) return STATUS_INVALID_PARAMETER;
  miniport_ = miniport;
  static_cast<IMiniportWaveRT*>(miniport_)->AddRef();
  port_stream_ = port_stream;
  pin_ = pin;
  capture_ = capture;
  bytes_per_second_ = wave.nAvgBytesPerSec;
  // The extension is copied as far as the format holds it: a plain PCM format may carry any
  // cbSize, and only FormatSize says how many bytes there are.
  const ULONG available = format->FormatSize - sizeof(KSDATAFORMAT);
  // With 18 bytes available and a cbSize of 22, the sum of 40 is cut to 18 and the stored cbSize
  // becomes 0, so the copy never claims more than it holds.
  const ULONG size = std::min<ULONG>(sizeof(WAVEFORMATEX) + wave.cbSize, available);
  format_ = static_cast<WAVEFORMATEX*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, kTagStream));
  if (!format_) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(format_, reinterpret_cast<const uint8_t*>(format) + sizeof(KSDATAFORMAT), size);
  format_->cbSize = static_cast<uint16_t>(size - sizeof(WAVEFORMATEX));
  miniport_->AddStream();
  counted_ = true;
  return STATUS_SUCCESS;
}

// ---- buffers ----

NTSTATUS CaptureStream::AllocateBuffer(ULONG requested_size, PMDL* mdl, ULONG* actual_size) {
  // Rounds down to whole blocks: 1,000 bytes with a block of 12 become 996. The caller must have
  // ruled out a zero block align, which is the divisor here.
  const ULONG size = requested_size / format_->nBlockAlign * format_->nBlockAlign;
  PMDL pages = port_stream_->AllocatePagesForMdl(kHighestAddress, size);
  if (!pages) return STATUS_UNSUCCESSFUL;
  auto* address = static_cast<uint8_t*>(port_stream_->MapAllocatedPages(pages, MmCached));
  if (!address) {
    port_stream_->FreePagesFromMdl(pages);
    return STATUS_UNSUCCESSFUL;
  }
  // Taken only for publishing the buffer. Allocating and mapping pages comes before it, because
  // holding the lock raises the IRQL to DISPATCH_LEVEL.
  StreamLock lock(&lock_);
  buffer_ = address;
  buffer_size_ = size;
  *mdl = pages;
  *actual_size = size;
  return STATUS_SUCCESS;
}

NTSTATUS CaptureStream::AllocateAudioBuffer(ULONG requested_size, PMDL* mdl, ULONG* actual_size,
                                            ULONG* offset, MEMORY_CACHING_TYPE* cache_type) {
  // A request below one block would be rounded down to an empty buffer by AllocateBuffer.
  if (requested_size == 0 || requested_size < format_->nBlockAlign || format_->nBlockAlign == 0) {
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS status = AllocateBuffer(requested_size, mdl, actual_size);
  if (!NT_SUCCESS(status)) return status;
  {
    StreamLock lock(&lock_);
    // Zero marks a buffer without notifications; the packet calls then answer
    // STATUS_NOT_SUPPORTED.
    notification_count_ = 0;
  }
  *offset = 0;
  *cache_type = MmCached;
  return STATUS_SUCCESS;
}

NTSTATUS CaptureStream::AllocateBufferWithNotification(ULONG notification_count,
                                                       ULONG requested_size, PMDL* mdl,
                                                       ULONG* actual_size, ULONG* offset,
                                                       MEMORY_CACHING_TYPE* cache_type) {
  if (requested_size == 0 || requested_size < format_->nBlockAlign || format_->nBlockAlign == 0) {
    return STATUS_UNSUCCESSFUL;
  }
  // Packets must split the requested size evenly, since packet positions are computed as multiples
  // of size / count.
  if (notification_count == 0 || requested_size % notification_count != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = AllocateBuffer(requested_size, mdl, actual_size);
  if (!NT_SUCCESS(status)) return status;
  {
    StreamLock lock(&lock_);
    // The interval is in milliseconds: 7,680 bytes at 384,000 bytes per second last 20 ms, so 2
    // notifications give 10. A result of 0 means SetState starts no timer.
    notification_count_ = notification_count;
    // 64-bit: a buffer above 4 MB must not wrap the product.
    notification_interval_ = bytes_per_second_ ? static_cast<ULONG>(ULONGLONG{*actual_size} * 1000 /
                                                                    bytes_per_second_ /
                                                                    notification_count)
                                               : 0;
  }
  *offset = 0;
  *cache_type = MmCached;
  return STATUS_SUCCESS;
}

void CaptureStream::FreeBuffer(PMDL mdl) {
  uint8_t* address;
  {
    // The buffer is detached under the lock before it is unmapped, so a tick or a position query
    // that follows sees size 0 and writes nothing. This happens even when mdl is null.
    StreamLock lock(&lock_);
    address = buffer_;
    buffer_ = nullptr;
    buffer_size_ = 0;
    notification_count_ = 0;
  }
  if (!mdl) return;
  if (address) port_stream_->UnmapAllocatedPages(address, mdl);
  port_stream_->FreePagesFromMdl(mdl);
}

void CaptureStream::FreeAudioBuffer(PMDL mdl, ULONG) { FreeBuffer(mdl); }
void CaptureStream::FreeBufferWithNotification(PMDL mdl, ULONG) { FreeBuffer(mdl); }

void CaptureStream::GetHWLatency(KSRTAUDIO_HWLATENCY* latency) {
  latency->FifoSize = 0;
  latency->ChipsetDelay = 0;
  latency->CodecDelay = 0;
}
NTSTATUS CaptureStream::GetPositionRegister(KSRTAUDIO_HWREGISTER*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CaptureStream::GetClockRegister(KSRTAUDIO_HWREGISTER*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CaptureStream::SetFormat(const KSDATAFORMAT*) { return STATUS_NOT_SUPPORTED; }
NTSTATUS CaptureStream::SetContentId(ULONG, const DRMRIGHTS*) { return STATUS_UNSUCCESSFUL; }

// ---- time and position ----

ULONGLONG CaptureStream::TimeOf(ULONGLONG counter) const {
  // Converts counter ticks to 100 ns units by long division over two 32-bit halves, as counter *
  // 10^7 could overflow. At 3,000,000 ticks per second a counter of 2^32 gives 3 with remainder
  // 1,000,000 for the high half, and in total 14,316,557,653. The frequency is 0 until the first
  // run.
  const ULONGLONG f = frequency_;
  if (f == 0) return 0;
  const ULONGLONG high = counter >> 32;
  const ULONGLONG low = counter & 0xFFFFFFFFu;
  return (high * kHundredNsPerSecond / f << 32) +
         (((high * kHundredNsPerSecond) % f << 32) + low * kHundredNsPerSecond) / f;
}

void CaptureStream::UpdatePosition(ULONGLONG counter) {
  const ULONGLONG t = TimeOf(counter);
  const ULONGLONG elapsed = time_remainder_ + t - last_update_time_;
  const ULONGLONG ms = elapsed / kHundredNsPerMs;
  time_remainder_ = elapsed % kHundredNsPerMs;
  // 64-bit so that a long gap between queries cannot wrap the byte count.
  const ULONGLONG bytes = bytes_per_second_ * ms + byte_remainder_;
  const ULONGLONG n = bytes / 1000;
  byte_remainder_ = static_cast<ULONG>(bytes % 1000);
  last_update_time_ = t;
  total_position_ += n;
  if (buffer_size_ == 0) return;  // no buffer (freed): nothing to fill, position stays
  if (capture_) Transfer(linear_position_ % buffer_size_, n);
  buffer_position_ = static_cast<ULONG>((buffer_position_ + n) % buffer_size_);
  linear_position_ += n;
}

void CaptureStream::Transfer(ULONGLONG offset, ULONGLONG count) {
  // Splits the copy at the buffer's end: 768 bytes at offset 7,296 of 7,680 go as 384 there and
  // 384 at offset 0. A count larger than the buffer goes round again, and the later data
  // overwrites the earlier.
  while (count != 0) {
    const ULONGLONG room = buffer_size_ - offset;
    const ULONG chunk = static_cast<ULONG>(count < room ? count : room);
    MicFifoDrain(buffer_ + offset, chunk);
    count -= chunk;
    offset = (offset + chunk) % buffer_size_;
  }
}

void CaptureStream::TimerCallback(PEX_TIMER, void* context) {
  static_cast<CaptureStream*>(context)->Tick();
}

void CaptureStream::Tick() {
  StreamLock lock(&lock_);
  const ULONGLONG counter = Counter();
  const ULONGLONG t = TimeOf(counter);
  const ULONG elapsed_ms = static_cast<ULONG>(tick_carry_ + t - tick_start_) / kHundredNsPerMs;
  // The timer fires every millisecond, so most ticks end here until a full notification interval
  // has passed.
  if (elapsed_ms < notification_interval_) return;
  // A period that fired late shortens the next one, so periods do not drift.
  tick_carry_ = tick_carry_ + (t - tick_start_) - ULONGLONG{notification_interval_} * kHundredNsPerMs;
  tick_start_ = t;
  // The data is moved and the packet counted before the events are set, so a woken client finds
  // both in place.
  UpdatePosition(counter);
  ++packet_counter_;
  if (state_ == KSSTATE_RUN) {
    for (EventEntry* e = events_; e; e = e->next) KeSetEvent(e->event, 0, FALSE);
  }
}

NTSTATUS CaptureStream::SetState(KSSTATE state) {
  // Reads the old state and lets go of the lock at once, because the cases below take it
  // themselves.
  const KSSTATE previous = [this] {
    StreamLock lock(&lock_);
    return state_;
  }();
  switch (state) {
    case KSSTATE_STOP: {
      StreamLock lock(&lock_);
      buffer_position_ = 0;
      linear_position_ = 0;
      total_position_ = 0;
      packet_counter_ = 0;
      write_position_ = 0;
      // With packet_counter_ at 0, k - 1 in GetReadPacket is also 0xFFFFFFFF, so no packet is
      // reported until the first one completes.
      last_read_packet_ = 0xFFFFFFFF;
      last_written_packet_ = 0xFFFFFFFF;
      break;
    }
    case KSSTATE_ACQUIRE:
      break;
    case KSSTATE_PAUSE: {
      ULONG interval;
      {
        StreamLock lock(&lock_);
        interval = notification_interval_;
      }
      if (previous == KSSTATE_RUN && interval != 0) {
        // Done without the stream lock: Tick needs that lock, so waiting for it while holding the
        // lock could never finish.
        ExCancelTimer(timer_, nullptr);
        KeFlushQueuedDpcs();  // no tick runs past this point
      }
      StreamLock lock(&lock_);
      const ULONGLONG counter = Counter();
      if (previous == KSSTATE_RUN && interval != 0 && tick_start_ != 0) {
        // Keeps the part of the period already played: a pause 4 ms into a 10 ms interval leaves 6
        // ms after the next start.
        tick_carry_ += TimeOf(counter) - tick_start_;
      }
      if (previous == KSSTATE_RUN) UpdatePosition(counter);
      break;
    }
    case KSSTATE_RUN: {
      ULONG interval;
      {
        StreamLock lock(&lock_);
        LONGLONG frequency = 0;
        const ULONGLONG counter = static_cast<ULONGLONG>(KeQueryPerformanceCounter(&frequency));
        frequency_ = static_cast<ULONGLONG>(frequency);
        // Restarting both clocks here keeps the time spent paused out of the position and the
        // packet period.
        last_update_time_ = tick_start_ = TimeOf(counter);
        interval = notification_interval_;
      }
      // A negative due time is relative, in 100 ns units, so the first tick comes after 1 ms and
      // then one each millisecond. Without notifications the position moves only when it is
      // queried or the stream pauses.
      if (interval != 0) ExSetTimer(timer_, -10'000, 10'000, nullptr);
      break;
    }
  }
  StreamLock lock(&lock_);
  state_ = state;
  return STATUS_SUCCESS;
}

NTSTATUS CaptureStream::GetPosition(KSAUDIO_POSITION* position) {
  StreamLock lock(&lock_);
  // Outside the run state the clock stands still, so the stored position is returned as it is.
  if (state_ == KSSTATE_RUN) UpdatePosition(Counter());
  position->PlayOffset = buffer_position_;
  position->WriteOffset = buffer_position_;
  return STATUS_SUCCESS;
}

// ---- packets ----

NTSTATUS CaptureStream::GetReadPacket(ULONG* packet_number, ULONG* flags,
                                      ULONG64* performance_counter_value, BOOLEAN* more_data) {
  ULONGLONG k, l, r, u, f;
  ULONG count, size;
  {
    // Takes a consistent snapshot under the lock; the arithmetic after it works on the copies
    // alone.
    StreamLock lock(&lock_);
    count = notification_count_;
    if (count == 0) return STATUS_NOT_SUPPORTED;
    *flags = 0;
    if (count < 2) return STATUS_INVALID_DEVICE_STATE;
    k = packet_counter_;
    l = linear_position_;
    r = time_remainder_;
    u = last_update_time_;
    f = frequency_;
    size = buffer_size_;
    // Each packet is handed out once. Packet numbers are zero-based, so the last finished one is
    // the count less 1.
    if (static_cast<ULONG>(k - 1) == last_read_packet_) return STATUS_DEVICE_NOT_READY;
    last_read_packet_ = static_cast<ULONG>(k - 1);
  }
  *packet_number = static_cast<ULONG>(k - 1);
  const ULONGLONG packet_size = size / count;
  // Bytes written after the end of that packet, and the time the packet ended.
  const LONGLONG x = static_cast<LONGLONG>(l + r * bytes_per_second_ / kHundredNsPerSecond -
                                           k * packet_size);
  // Steps back from the last update to the packet's end. With 3,840-byte packets, 3 finished, a
  // position of 11,904 and no time remainder, x is 384 bytes; at 384,000 per second that is 10,000
  // units, or 1 ms earlier.
  const LONGLONG boundary =
      static_cast<LONGLONG>(u) -
      (bytes_per_second_ ? x * static_cast<LONGLONG>(kHundredNsPerSecond) / bytes_per_second_ : 0);
  *performance_counter_value = ScaleFrom100ns(static_cast<ULONGLONG>(boundary), f);
  *flags = 0;
  *more_data = FALSE;
  return STATUS_SUCCESS;
}

NTSTATUS CaptureStream::GetPacketCount(ULONG* packet_count) {
  StreamLock lock(&lock_);
  if (notification_count_ == 0) return STATUS_NOT_SUPPORTED;
  // Brings the positions up to date only; the packet count itself advances in Tick.
  if (state_ == KSSTATE_RUN) UpdatePosition(Counter());
  *packet_count = static_cast<ULONG>(packet_counter_);
  return STATUS_SUCCESS;
}

NTSTATUS CaptureStream::GetOutputStreamPresentationPosition(
    KSAUDIO_PRESENTATION_POSITION* position) {
  StreamLock lock(&lock_);
  if (notification_count_ == 0) return STATUS_NOT_SUPPORTED;
  // One counter reading serves both the position and the reported time, so the two describe the
  // same instant.
  const ULONGLONG counter = Counter();
  if (state_ == KSSTATE_RUN) UpdatePosition(counter);
  position->u64PositionInBlocks =
      format_->nAvgBytesPerSec ? total_position_ * format_->nSamplesPerSec / format_->nAvgBytesPerSec
                               : 0;
  position->u64QPCPosition = counter;
  return STATUS_SUCCESS;
}

NTSTATUS CaptureStream::SetWritePacket(ULONG packet_number, ULONG flags, ULONG) {
  StreamLock lock(&lock_);
  if (notification_count_ == 0) return STATUS_NOT_SUPPORTED;
  // A running stream is already playing the current packet, so the next one is expected. The
  // signed difference below survives wraparound: packet 0 against an expected 0xFFFFFFFF gives 1,
  // not a huge negative number.
  const ULONG expected =
      static_cast<ULONG>(packet_counter_) + (state_ == KSSTATE_RUN ? 1u : 0u);
  const LONG difference = static_cast<LONG>(packet_number - expected);
  if (difference < 0) return STATUS_DATA_LATE_ERROR;
  if (difference > 0) return STATUS_DATA_OVERRUN;
  if (flags & KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) return STATUS_INVALID_PARAMETER;
  const ULONG previous = last_written_packet_;
  last_written_packet_ = packet_number;
  // Packets take turns in the buffer: with 7,680 bytes and 2 notifications, packet 5 starts at
  // 3,840 * 1 = 3,840.
  const ULONGLONG position =
      ULONGLONG{buffer_size_ / notification_count_} * (packet_number % notification_count_);
  if (position > buffer_size_) {
    last_written_packet_ = previous;
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  write_position_ = static_cast<ULONG>(position);
  return STATUS_SUCCESS;
}

// ---- events ----

NTSTATUS CaptureStream::RegisterNotificationEvent(KEVENT* event) {
  auto* entry = new (POOL_FLAG_NON_PAGED, kTagStream) EventEntry();
  if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
  entry->event = event;
  StreamLock lock(&lock_);
  // Walks the links rather than the entries, so the same pass finds a duplicate and ends at the
  // place to append, even in an empty list.
  EventEntry** tail = &events_;
  for (; *tail; tail = &(*tail)->next) {
    if ((*tail)->event == event) {
      delete entry;
      return STATUS_UNSUCCESSFUL;
    }
  }
  *tail = entry;
  return STATUS_SUCCESS;
}

NTSTATUS CaptureStream::UnregisterNotificationEvent(KEVENT* event) {
  EventEntry* found = nullptr;
  {
    // Tick walks the list under this lock, so once the entry is unlinked no tick can reach the
    // event, and the entry can be freed outside the lock.
    StreamLock lock(&lock_);
    for (EventEntry** at = &events_; *at; at = &(*at)->next) {
      if ((*at)->event == event) {
        found = *at;
        *at = found->next;
        break;
      }
    }
  }
  if (!found) return STATUS_NOT_FOUND;
  delete found;
  return STATUS_SUCCESS;
}
