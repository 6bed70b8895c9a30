#pragma once
// A capture stream of the wave filter: its position advances with the performance counter at
// the byte rate of the stream format, and each advance fills the newly covered bytes of the
// cyclic buffer from the capture FIFO. A 1 ms timer drives notifications and packet counting.
//
// Every field below the lock is guarded by it; the tick runs at dispatch level and takes it,
// and the FIFO lock is only ever taken inside it.

#include "driver/wave_miniport.h"
#include "kernel/timer.h"

class CaptureStream : public kernel::PoolObject,
                      public IMiniportWaveRTStreamNotification,
                      public IMiniportWaveRTInputStream,
                      public IMiniportWaveRTOutputStream,
                      public IDrmAudioStream {
 public:
  CaptureStream();
  virtual ~CaptureStream();
  KERNEL_IMPLEMENT_UNKNOWN(CaptureStream)
  void* Lookup(const GUID& iid);

  NTSTATUS Init(MiniportWaveRT* miniport, IPortWaveRTStream* port_stream, ULONG pin,
                BOOLEAN capture, const KSDATAFORMAT* format);

  // IMiniportWaveRTStream
  NTSTATUS SetFormat(const KSDATAFORMAT* format) override;
  NTSTATUS SetState(KSSTATE state) override;
  NTSTATUS GetPosition(KSAUDIO_POSITION* position) override;
  NTSTATUS AllocateAudioBuffer(ULONG requested_size, PMDL* mdl, ULONG* actual_size,
                               ULONG* offset_from_first_page,
                               MEMORY_CACHING_TYPE* cache_type) override;
  void FreeAudioBuffer(PMDL mdl, ULONG size) override;
  void GetHWLatency(KSRTAUDIO_HWLATENCY* latency) override;
  NTSTATUS GetPositionRegister(KSRTAUDIO_HWREGISTER* reg) override;
  NTSTATUS GetClockRegister(KSRTAUDIO_HWREGISTER* reg) override;
  // IMiniportWaveRTStreamNotification
  NTSTATUS AllocateBufferWithNotification(ULONG notification_count, ULONG requested_size,
                                          PMDL* mdl, ULONG* actual_size,
                                          ULONG* offset_from_first_page,
                                          MEMORY_CACHING_TYPE* cache_type) override;
  void FreeBufferWithNotification(PMDL mdl, ULONG size) override;
  NTSTATUS RegisterNotificationEvent(KEVENT* event) override;
  NTSTATUS UnregisterNotificationEvent(KEVENT* event) override;
  // IMiniportWaveRTInputStream
  NTSTATUS GetReadPacket(ULONG* packet_number, ULONG* flags, ULONG64* performance_counter_value,
                         BOOLEAN* more_data) override;
  // IMiniportWaveRTOutputStream
  NTSTATUS SetWritePacket(ULONG packet_number, ULONG flags, ULONG eos_packet_length) override;
  NTSTATUS GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position) override;
  NTSTATUS GetPacketCount(ULONG* packet_count) override;
  // IDrmAudioStream
  NTSTATUS SetContentId(ULONG content_id, const DRMRIGHTS* rights) override;

  ULONG notification_interval_ms() const { return notification_interval_; }

 private:
  struct EventEntry : kernel::PoolObject {
    EventEntry* next;
    KEVENT* event;
  };

  static void TimerCallback(PEX_TIMER timer, void* context);
  void Tick();
  NTSTATUS AllocateBuffer(ULONG requested_size, PMDL* mdl, ULONG* actual_size);
  void FreeBuffer(PMDL mdl);
  // Counter value to 100-ns units with the frequency recorded at run.
  ULONGLONG TimeOf(ULONGLONG counter) const;
  // Under the lock.
  void UpdatePosition(ULONGLONG counter);
  void Transfer(ULONGLONG offset, ULONGLONG count);

  IPortWaveRTStream* port_stream_ = nullptr;
  MiniportWaveRT* miniport_ = nullptr;
  ULONG pin_ = 0;
  BOOLEAN capture_ = FALSE;
  bool counted_ = false;
  WAVEFORMATEX* format_ = nullptr;
  ULONG bytes_per_second_ = 0;
  PEX_TIMER timer_ = nullptr;

  KSPIN_LOCK lock_;
  KSSTATE state_ = KSSTATE_STOP;
  uint8_t* buffer_ = nullptr;
  ULONG buffer_size_ = 0;
  ULONG notification_count_ = 0;
  ULONG notification_interval_ = 0;
  EventEntry* events_ = nullptr;
  ULONG buffer_position_ = 0;
  ULONGLONG linear_position_ = 0;
  ULONGLONG total_position_ = 0;
  ULONGLONG packet_counter_ = 0;
  ULONG last_read_packet_ = 0xFFFFFFFF;
  ULONG last_written_packet_ = 0xFFFFFFFF;
  ULONG write_position_ = 0;
  ULONGLONG frequency_ = 0;
  ULONGLONG last_update_time_ = 0;
  ULONGLONG time_remainder_ = 0;
  ULONG byte_remainder_ = 0;
  ULONGLONG tick_start_ = 0;
  ULONGLONG tick_carry_ = 0;
};
