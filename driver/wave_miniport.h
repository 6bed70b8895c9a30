#pragma once
// The WaveRT miniport of the wave filter "ZelvoWave": filter description, the one stream
// format, data-range intersection, modes, and capture stream creation.

#include "driver/endpoint.h"

class MiniportWaveRT : public kernel::PoolObject,
                       public IMiniportWaveRT,
                       public IMiniportAudioSignalProcessing {
 public:
  explicit MiniportWaveRT(const ENDPOINT_MINIPAIR* endpoint);
  virtual ~MiniportWaveRT() = default;
  KERNEL_IMPLEMENT_UNKNOWN(MiniportWaveRT)
  void* Lookup(const GUID& iid);

  // IMiniport
  NTSTATUS GetDescription(const PCFILTER_DESCRIPTOR** description) override;
  NTSTATUS DataRangeIntersection(ULONG pin, const KSDATARANGE* client_range,
                                 const KSDATARANGE* my_range, ULONG output_size, void* result,
                                 ULONG* result_size) override;
  // IMiniportWaveRT
  NTSTATUS Init(IUnknown* adapter, void* resources, IPortWaveRT* port) override;
  NTSTATUS NewStream(IMiniportWaveRTStream** stream, IPortWaveRTStream* port_stream, ULONG pin,
                     BOOLEAN capture, const KSDATAFORMAT* format) override;
  NTSTATUS GetDeviceDescription(DEVICE_DESCRIPTION* description) override;
  // IMiniportAudioSignalProcessing
  NTSTATUS GetModes(ULONG pin, GUID* modes, ULONG* count) override;

  // Pin properties (request already checked to target this miniport).
  NTSTATUS ProposeDataFormat(PCPROPERTY_REQUEST* request);
  NTSTATUS ProposeDataFormat2(PCPROPERTY_REQUEST* request);

  // Called by streams: after initialisation and at destruction.
  void AddStream();
  void RemoveStream();
  ULONG stream_count();

 private:
  const PIN_DEVICE_FORMATS_AND_MODES* Pin(ULONG pin);

  PCFILTER_DESCRIPTOR filter_;
  const PIN_DEVICE_FORMATS_AND_MODES* pins_;
  ULONG pin_count_;
  ULONG device_kind_;
  ULONG max_capture_streams_ = 0;
  ULONG stream_count_ = 0;
  KSPIN_LOCK lock_;  // reads of the pin table, and the stream count
};
