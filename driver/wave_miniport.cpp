/*
 * Answers the port class for a wave filter: it describes the filter, offers one fixed stream
 * format, lists processing modes and creates capture streams. The pin table handed over at
 * construction drives most answers, and the checks in wave_format decide whether a client's format
 * or attribute list is accepted. Pin property requests enter through WaveFilterPropertyHandler,
 * which finds the miniport behind the request and passes them on. The stream count, guarded by the
 * spin lock, links the miniport to its streams: NewStream compares it with the limit, AddStream
 * and RemoveStream change it.
 */
#include "driver/wave_miniport.h"

#include <cstddef>
#include <cstring>

#include "driver/capture_stream.h"
#include "driver/wave_format.h"

namespace {

// 64 bytes of KSDATAFORMAT plus 40 of WAVEFORMATEXTENSIBLE: 104.
constexpr ULONG kStreamFormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);

ULONG RoundUp8(ULONG v) { return (v + 7) & ~7u; }

ULONG ReadU32(const void* p) {
  ULONG v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

}  // namespace

// The filter descriptor is copied, but the pin table is kept by pointer and must outlive the
// miniport. For a device kind other than capture the stream limit stays 0, and NewStream then
// refuses every stream.
MiniportWaveRT::MiniportWaveRT(const ENDPOINT_MINIPAIR* endpoint)
    : filter_(*endpoint->WaveDescriptor),
      pins_(endpoint->PinDeviceFormatsAndModes),
      pin_count_(endpoint->PinDeviceFormatsAndModesCount),
      device_kind_(endpoint->DeviceKind) {
  if (device_kind_ == kDeviceKindCapture && filter_.PinCount > 1) {
    max_capture_streams_ = filter_.Pins[1].MaxFilterInstanceCount;
  }
  KeInitializeSpinLock(&lock_);
}

void* MiniportWaveRT::Lookup(const GUID& iid) {
  // Both interface bases derive from IUnknown, so one of them has to be picked, and the same one
  // each time: COM compares objects by their IUnknown pointer.
  if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportWaveRT) {
    return static_cast<IMiniportWaveRT*>(this);
  }
  if (iid == IID_IMiniportAudioSignalProcessing) {
    return static_cast<IMiniportAudioSignalProcessing*>(this);
  }
  return nullptr;
}

NTSTATUS MiniportWaveRT::GetDescription(const PCFILTER_DESCRIPTOR** description) {
  *description = &filter_;
  return STATUS_SUCCESS;
}

NTSTATUS MiniportWaveRT::DataRangeIntersection(ULONG, const KSDATARANGE* client_range,
                                               const KSDATARANGE*, ULONG output_size,
                                               void* result, ULONG* result_size) {
  if (!client_range || client_range->Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
    return STATUS_NOT_IMPLEMENTED;  // the port class intersects the other specifiers
  }
  // A zero size asks how much room is needed. Sizes 1 to 103 fail below without reporting it.
  if (output_size == 0) {
    *result_size = kStreamFormatSize;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (output_size < kStreamFormatSize || !result) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(result, &kMicStreamFormat, kStreamFormatSize);
  *result_size = kStreamFormatSize;
  return STATUS_SUCCESS;
}

NTSTATUS MiniportWaveRT::Init(IUnknown*, void*, IPortWaveRT*) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  stream_count_ = 0;
  KeReleaseSpinLock(&lock_, irql);
  return STATUS_SUCCESS;
}

NTSTATUS MiniportWaveRT::GetDeviceDescription(DEVICE_DESCRIPTION* d) {
  std::memset(d, 0, sizeof(*d));
  d->Master = TRUE;
  d->ScatterGather = TRUE;
  d->Dma32BitAddresses = TRUE;
  d->InterfaceType = PCIBus;
  d->MaximumLength = 0xFFFFFFFF;
  return STATUS_SUCCESS;
}

// Takes no lock itself, because GetModes calls it with lock_ held and a spin lock cannot be
// acquired twice by its holder.
const PIN_DEVICE_FORMATS_AND_MODES* MiniportWaveRT::Pin(ULONG pin) {
  return pin < pin_count_ ? &pins_[pin] : nullptr;
}

NTSTATUS MiniportWaveRT::GetModes(ULONG pin, GUID* modes, ULONG* count) {
  if (!count) return STATUS_INVALID_PARAMETER;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  NTSTATUS status = STATUS_SUCCESS;
  const PIN_DEVICE_FORMATS_AND_MODES* p = Pin(pin);
  if (!p) {
    status = STATUS_INVALID_PARAMETER;
  } else if (p->ModeAndDefaultFormatCount == 0 || !p->ModeAndDefaultFormat) {
    status = STATUS_NOT_SUPPORTED;
  } else {
    // With null `modes` only the number is returned. An array that is too small is left untouched,
    // but *count still receives the number needed: room for 1 of 3 modes gives
    // STATUS_BUFFER_TOO_SMALL and 3.
    if (modes && *count < p->ModeAndDefaultFormatCount) {
      status = STATUS_BUFFER_TOO_SMALL;
    } else if (modes) {
      for (ULONG i = 0; i < p->ModeAndDefaultFormatCount; ++i) {
        modes[i] = p->ModeAndDefaultFormat[i].Mode;
      }
    }
    *count = p->ModeAndDefaultFormatCount;
  }
  KeReleaseSpinLock(&lock_, irql);
  return status;
}

NTSTATUS MiniportWaveRT::NewStream(IMiniportWaveRTStream** stream, IPortWaveRTStream* port_stream,
                                   ULONG pin, BOOLEAN capture, const KSDATAFORMAT* format) {
  if (!stream) return STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  if (!format) return STATUS_INVALID_PARAMETER;
  const auto* bytes = reinterpret_cast<const uint8_t*>(format);
  // The attribute list starts at the next multiple of 8 after the format: a FormatSize of 82 puts
  // it at offset 88, 104 leaves it at 104. A malformed list refuses the stream.
  if (format->Flags & KSDATAFORMAT_ATTRIBUTES) {
    // The port class has checked that the list lies within the request.
    const uint8_t* list = bytes + RoundUp8(format->FormatSize);
    GUID mode;
    NTSTATUS status = ParseModeAttributes(list, ReadU32(list), &mode);
    if (!NT_SUCCESS(status)) return status;
  }
  const PIN_DEVICE_FORMATS_AND_MODES* p = Pin(pin);
  if (!p) return STATUS_INVALID_PARAMETER;
  if (p->Kind != (capture ? kPinCapture : kPinRender)) return STATUS_NOT_SUPPORTED;
  if (stream_count() >= max_capture_streams_) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = CheckPinFormat(pins_, pin_count_, pin, bytes, format->FormatSize);
  if (!NT_SUCCESS(status)) return status;

  auto* s = new (POOL_FLAG_NON_PAGED, kTagWave) CaptureStream();
  if (!s) return STATUS_INSUFFICIENT_RESOURCES;
  status = s->Init(this, port_stream, pin, capture, format);
  // The caller's reference is added before the construction reference is dropped; the other order
  // could destroy the stream just handed out.
  if (NT_SUCCESS(status)) {
    *stream = static_cast<IMiniportWaveRTStreamNotification*>(s);
    s->AddRef();
  }
  s->Release();  // the construction reference: a failed stream goes at once
  return status;
}

void MiniportWaveRT::AddStream() {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  ++stream_count_;
  KeReleaseSpinLock(&lock_, irql);
}

void MiniportWaveRT::RemoveStream() {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  // The count is unsigned: going below 0 would wrap to 0xFFFFFFFF and make NewStream refuse all
  // further streams.
  if (stream_count_) --stream_count_;
  KeReleaseSpinLock(&lock_, irql);
}

ULONG MiniportWaveRT::stream_count() {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  ULONG n = stream_count_;
  KeReleaseSpinLock(&lock_, irql);
  return n;
}

// Only tests a proposed format; nothing is stored. The instance data begins with the pin number
// and must hold 8 bytes. The size query is answered before the verb is looked at, and the value
// needs the full 104 bytes even for a shorter plain format.
NTSTATUS MiniportWaveRT::ProposeDataFormat(PCPROPERTY_REQUEST* request) {
  if (request->InstanceSize < 8 || !request->Instance) return STATUS_INVALID_PARAMETER;
  const ULONG pin = ReadU32(request->Instance);
  const PIN_DEVICE_FORMATS_AND_MODES* p = Pin(pin);
  if (!p || (p->Kind != kPinRender && p->Kind != kPinCapture)) {
    return p && p->Kind == kPinBridge ? STATUS_NOT_SUPPORTED : STATUS_INVALID_PARAMETER;
  }
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    return BasicSupportReply(request, request->PropertyItem->Flags, nullptr);
  }
  if (request->ValueSize == 0) {
    request->ValueSize = kStreamFormatSize;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (request->ValueSize < kStreamFormatSize || !request->Value) return STATUS_BUFFER_TOO_SMALL;
  if (!(request->Verb & KSPROPERTY_TYPE_SET)) return STATUS_INVALID_DEVICE_REQUEST;
  return CheckPinFormat(pins_, pin_count_, pin, static_cast<const uint8_t*>(request->Value),
                        request->ValueSize);
}

// Returns the default format of the mode named in the attribute list, followed by a copy of that
// list. The list comes after the first 8 bytes of the instance data. A pin without any default
// format is refused before basic support is answered.
NTSTATUS MiniportWaveRT::ProposeDataFormat2(PCPROPERTY_REQUEST* request) {
  if (request->InstanceSize < 8 || !request->Instance) return STATUS_INVALID_PARAMETER;
  const ULONG pin = ReadU32(request->Instance);
  const PIN_DEVICE_FORMATS_AND_MODES* p = Pin(pin);
  if (!p) return STATUS_INVALID_PARAMETER;
  bool any_default = false;
  for (ULONG i = 0; p->ModeAndDefaultFormat && i < p->ModeAndDefaultFormatCount; ++i) {
    any_default |= p->ModeAndDefaultFormat[i].DefaultFormat != nullptr;
  }
  if (!any_default) return STATUS_NOT_SUPPORTED;
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    return BasicSupportReply(request, request->PropertyItem->Flags, nullptr);
  }
  const uint8_t* list = static_cast<const uint8_t*>(request->Instance) + 8;
  const ULONG list_room = request->InstanceSize - 8;
  GUID mode;
  NTSTATUS status = ParseModeAttributes(list, list_room, &mode);
  if (!NT_SUCCESS(status)) return status;
  const KSDATAFORMAT* format = nullptr;
  // There is no break, so if a mode is listed twice the later entry counts.
  for (ULONG i = 0; i < p->ModeAndDefaultFormatCount; ++i) {
    if (p->ModeAndDefaultFormat[i].Mode == mode) format = p->ModeAndDefaultFormat[i].DefaultFormat;
  }
  if (!format) return STATUS_NOT_SUPPORTED;
  // The list's own size says what is copied; it must lie within the instance.
  const ULONG list_size = ReadU32(list);
  if (list_size < sizeof(KSMULTIPLE_ITEM) || list_size > list_room) return STATUS_INVALID_PARAMETER;
  // Added in 64 bits so that the sum cannot wrap. A 104-byte format and a list with one mode (8 +
  // 40 = 48) need 152 bytes.
  const uint64_t needed = uint64_t{RoundUp8(format->FormatSize)} + list_size;
  if (needed > 0xFFFFFFFFu) return STATUS_INVALID_PARAMETER;
  if (request->ValueSize == 0) {
    request->ValueSize = static_cast<ULONG>(needed);
    return STATUS_BUFFER_OVERFLOW;
  }
  if (request->ValueSize < needed || !request->Value) return STATUS_BUFFER_TOO_SMALL;
  if (!(request->Verb & KSPROPERTY_TYPE_GET)) return STATUS_INVALID_DEVICE_REQUEST;
  auto* out = static_cast<uint8_t*>(request->Value);
  // Clears the gap that rounding can leave between format and list, so no old buffer content is
  // returned.
  std::memset(out, 0, static_cast<size_t>(needed));
  std::memcpy(out, format, format->FormatSize);
  // The flag announces the list behind the format, as NewStream expects it. It is set in the
  // output, since the table's format is const and shared.
  const ULONG flags = KSDATAFORMAT_ATTRIBUTES;
  std::memcpy(out + offsetof(KSDATAFORMAT, Flags), &flags, sizeof(flags));
  std::memcpy(out + RoundUp8(format->FormatSize), list, list_size);
  request->ValueSize = static_cast<ULONG>(needed);
  return STATUS_SUCCESS;
}

NTSTATUS WaveFilterPropertyHandler(PCPROPERTY_REQUEST* request) {
  if (!request || !request->MajorTarget) return STATUS_INVALID_PARAMETER;
  kernel::ComPtr<IMiniportWaveRT> hold;  // a reference for the duration of the request
  if (!NT_SUCCESS(request->MajorTarget->QueryInterface(IID_IMiniportWaveRT, hold.out()))) {
    return STATUS_INVALID_PARAMETER;
  }
  // The downcast relies on the target that answers for IMiniportWaveRT being a MiniportWaveRT.
  auto* miniport = static_cast<MiniportWaveRT*>(hold.get());
  const PCPROPERTY_ITEM* item = request->PropertyItem;
  // A null item must stop here: the handlers read PropertyItem->Flags without a check.
  if (item && item->Set && *item->Set == KSPROPSETID_Pin) {
    if (item->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT) return miniport->ProposeDataFormat(request);
    if (item->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT2) return miniport->ProposeDataFormat2(request);
  }
  return STATUS_INVALID_DEVICE_REQUEST;
}

// The new miniport is returned without an AddRef, so the caller takes over its construction
// reference. On allocation failure *unknown stays null.
NTSTATUS CreateWaveMiniport(IUnknown** unknown, const GUID&, IUnknown*, POOL_FLAGS pool_flags,
                            IUnknown*, void*, const ENDPOINT_MINIPAIR* description) {
  if (!unknown || !description) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  auto* m = new (pool_flags, kTagWave) MiniportWaveRT(description);
  if (!m) return STATUS_INSUFFICIENT_RESOURCES;
  *unknown = static_cast<IMiniportWaveRT*>(m);
  return STATUS_SUCCESS;
}
