/*
 * Implements the topology side of the microphone: it hands the filter description to the port
 * class and answers property requests. A node request goes through TopologyNodePropertyHandler,
 * which finds the miniport behind it, to NodeProperty, which reads or writes volume and mute
 * values held by the adapter. Filter requests for jack and microphone data are answered from
 * constants and need no object. Init has to succeed first, because node requests are refused while
 * there is no adapter.
 */
#include "driver/topology_miniport.h"

#include <cstring>

#include "driver/wave_format.h"

// The filter description is borrowed, not copied, so it must outlive the miniport.
MiniportTopology::MiniportTopology(const ENDPOINT_MINIPAIR* endpoint)
    : filter_(endpoint->TopoDescriptor),
      max_channels_(endpoint->DeviceMaxChannels) {}

// Either pointer is null if Init failed or never ran.
MiniportTopology::~MiniportTopology() {
  if (port_events_) port_events_->Release();
  if (adapter_) adapter_->Release();
}

// All three identifiers yield the same pointer, which keeps the object's COM identity consistent.
// No reference is added here.
void* MiniportTopology::Lookup(const GUID& iid) {
  if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportTopology) {
    return static_cast<IMiniportTopology*>(this);
  }
  return nullptr;
}

NTSTATUS MiniportTopology::GetDescription(const PCFILTER_DESCRIPTOR** description) {
  *description = filter_;
  return STATUS_SUCCESS;
}

NTSTATUS MiniportTopology::DataRangeIntersection(ULONG, const KSDATARANGE*, const KSDATARANGE*,
                                                 ULONG, void*, ULONG*) {
  return STATUS_NOT_IMPLEMENTED;  // the analog bridge pins are left to the port class
}

// Either both interfaces are held on return or neither is. The failure paths null the pointers so
// that the destructor does not release something it does not own.
NTSTATUS MiniportTopology::Init(IUnknown* adapter, void*, IPortTopology* port) {
  if (!adapter || !port) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = adapter->QueryInterface(IID_IMicAdapter, reinterpret_cast<void**>(&adapter_));
  if (!NT_SUCCESS(status)) {
    adapter_ = nullptr;
    return status;
  }
  status = port->QueryInterface(IID_IPortEvents, reinterpret_cast<void**>(&port_events_));
  if (!NT_SUCCESS(status)) {
    port_events_ = nullptr;
    adapter_->Release();
    adapter_ = nullptr;
    return status;
  }
  // Done last, so a failed Init leaves the adapter's node values alone.
  adapter_->ResetNodeValues();
  return STATUS_SUCCESS;
}

// Only builds the object. The adapter passed here is ignored, because Init receives it later.
NTSTATUS CreateTopologyMiniport(IUnknown** unknown, const GUID&, IUnknown*, POOL_FLAGS pool_flags,
                                IUnknown*, void*, const ENDPOINT_MINIPAIR* description) {
  if (!unknown || !description) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  auto* m = new (pool_flags, kTagTopology) MiniportTopology(description);
  if (!m) return STATUS_INSUFFICIENT_RESOURCES;
  *unknown = static_cast<IMiniportTopology*>(m);
  return STATUS_SUCCESS;
}

namespace {

// Node numbers are positions in the filter description's node table, so the two must change
// together.
constexpr ULONG kNodeVolume = 0;
constexpr ULONG kNodeMute = 1;
// As a channel number this addresses the whole node: a set writes every channel, a get reads
// channel 0.
constexpr ULONG kAllChannels = 0xFFFFFFFF;
constexpr ULONG kNodeAccess =
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kFilterAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
// Decibel values are scaled by 65,536, so 0.5 dB is 32,768 and -96 dB is -6,291,456.
constexpr LONG kVolumeStep = 32768;        // 0.5 dB in 16.16
constexpr LONG kVolumeMinimum = -6291456;  // -96 dB
constexpr LONG kMicSnr = 4325376;          // 66.0 dB
constexpr LONG kMicSensitivity = -1540096; // -23.5 dB

// Copies the bytes, so the pointer need not be aligned.
ULONG ReadUlong(const void* p) {
  ULONG v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Sizes of the value and instance, and the value buffer itself.
NTSTATUS CheckValue(PCPROPERTY_REQUEST* request, ULONG instance_needed) {
  // A zero size is a question about the size: the answer is 4 bytes with STATUS_BUFFER_OVERFLOW,
  // and callers must stop there. The error paths below set the size to 0, reporting that no value
  // was produced.
  if (request->ValueSize == 0) {
    request->ValueSize = sizeof(LONG);
    return STATUS_BUFFER_OVERFLOW;
  }
  if (request->ValueSize < sizeof(LONG) || request->InstanceSize < instance_needed) {
    request->ValueSize = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (!request->Value || (instance_needed && !request->Instance)) {
    request->ValueSize = 0;
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Replies with as much as the buffer holds: the full description, its fixed head, or just the
// access flags. For two channels the full size is 40 + 16 + 2 * 16 = 88 bytes.
NTSTATUS NodeBasicSupport(PCPROPERTY_REQUEST* request, bool volume, ULONG channels) {
  const ULONG full = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                     sizeof(KSPROPERTY_STEPPING_LONG) * channels;
  auto* out = static_cast<uint8_t*>(request->Value);
  if (request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION) && out) {
    KSPROPERTY_DESCRIPTION d{};
    d.AccessFlags = kNodeAccess;
    // Holds the full size even when only the head fits, so a caller with 60 bytes gets 40 back and
    // learns that it needs 88.
    d.DescriptionSize = full;
    d.PropTypeSet.Set = KSPROPTYPESETID_General;
    d.PropTypeSet.Id = volume ? VT_I4 : VT_BOOL;
    d.MembersListCount = 1;
    std::memcpy(out, &d, sizeof(d));
    if (request->ValueSize < full) {
      request->ValueSize = sizeof(d);
      return STATUS_SUCCESS;
    }
    const KSPROPERTY_MEMBERSHEADER members{KSPROPERTY_MEMBER_STEPPEDRANGES,
                                           sizeof(KSPROPERTY_STEPPING_LONG), channels,
                                           KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL};
    std::memcpy(out + sizeof(d), &members, sizeof(members));
    // The last two numbers are the lowest and highest value: -96 to 0 dB for volume, 0 to 1 for
    // mute. Every channel gets the same range.
    const KSPROPERTY_STEPPING_LONG range =
        volume ? KSPROPERTY_STEPPING_LONG{ULONG(kVolumeStep), 0, kVolumeMinimum, 0}
               : KSPROPERTY_STEPPING_LONG{1, 0, 0, 1};
    for (ULONG c = 0; c < channels; ++c) {
      std::memcpy(out + sizeof(d) + sizeof(members) + c * sizeof(range), &range, sizeof(range));
    }
    request->ValueSize = full;
    return STATUS_SUCCESS;
  }
  // Reached with 4 to 39 bytes, too few for the head of the description.
  if (request->ValueSize >= sizeof(ULONG) && out) {
    std::memcpy(out, &kNodeAccess, sizeof(ULONG));
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  request->ValueSize = 0;
  return STATUS_BUFFER_TOO_SMALL;
}

// The nearest 0.5-dB step within -96..0 dB; a value halfway between steps goes down.
LONG SteppedVolume(LONG v) {
  if (v > 0) return 0;
  if (v < kVolumeMinimum) return kVolumeMinimum;
  // Adding half a step before dividing rounds to the nearest. For -40,000 this is 56,384 / 32,768
  // = 1 step, giving -32,768; -16,384 also gives 1 step, while -16,383 gives 0.
  const int64_t steps = (int64_t{kVolumeStep / 2} - v) / kVolumeStep;  // numerator > 0: floor
  return static_cast<LONG>(-kVolumeStep * steps);
}

struct MicArrayGeometry {
  KSAUDIO_MIC_ARRAY_GEOMETRY_HEADER header;
  KSAUDIO_MICROPHONE_COORDINATES mics[2];
};
// The structure is copied out whole, so it may hold no padding: an 18-byte header and two 12-byte
// microphones.
static_assert(sizeof(MicArrayGeometry) == 42);

// The fixed answers: the microphone is a two-element front array built into the device.
void WriteJackDescription(uint8_t* out) {
  // The size counts the header too: 8 + 28 = 36, the figure TopologyFilterPropertyHandler checks
  // before calling this writer.
  const KSMULTIPLE_ITEM header{sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION), 1};
  const KSJACK_DESCRIPTION jack{0, 0, 0, 2, 0, 1, 1};
  std::memcpy(out, &header, sizeof(header));
  std::memcpy(out + sizeof(header), &jack, sizeof(jack));
}
void WriteJackDescription2(uint8_t* out) {
  // Here 8 + 8 = 16 bytes, again matching the handler's figure.
  const KSMULTIPLE_ITEM header{sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION2), 1};
  const KSJACK_DESCRIPTION2 jack{0, 0};
  std::memcpy(out, &header, sizeof(header));
  std::memcpy(out + sizeof(header), &jack, sizeof(jack));
}
void WriteMicArrayGeometry(uint8_t* out) {
  // The microphones sit at +100 and -100 mm on one axis, 200 mm apart. The 2 in the header must
  // match the length of the array.
  const MicArrayGeometry g{{0x0100, 0, -7854, 7854, 0, 0, 100, 8000, 2},
                           {{2, 0, 100, 0, 0, 0}, {2, 0, -100, 0, 0, 0}}};
  std::memcpy(out, &g, sizeof(g));
}

}  // namespace

NTSTATUS MiniportTopology::NodeProperty(PCPROPERTY_REQUEST* request) {
  const PCPROPERTY_ITEM* item = request->PropertyItem;
  if (!item || !item->Set || *item->Set != KSPROPSETID_Audio || !adapter_) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // Property and node must match as a pair, so a volume request on the mute node is refused.
  const bool volume = item->Id == KSPROPERTY_AUDIO_VOLUMELEVEL && request->Node == kNodeVolume;
  const bool mute = item->Id == KSPROPERTY_AUDIO_MUTE && request->Node == kNodeMute;
  if (!volume && !mute) return STATUS_INVALID_DEVICE_REQUEST;
  const ULONG channels = max_channels_;
  // Answered before the value and instance checks, because a support query need not name a
  // channel.
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    return NodeBasicSupport(request, volume, channels);
  }
  NTSTATUS status = CheckValue(request, sizeof(ULONG));
  if (status != STATUS_SUCCESS) return status;
  const ULONG channel = ReadUlong(request->Instance);
  // With two channels this admits 0, 1 and the all-channels number.
  if (channel >= channels && channel != kAllChannels) return STATUS_INVALID_PARAMETER;
  const ULONG node = request->Node;
  // Get is tested before set, so a verb carrying both flags is treated as a get.
  if (request->Verb & KSPROPERTY_TYPE_GET) {
    const ULONG read_channel = channel == kAllChannels ? 0 : channel;
    const LONG value = volume ? adapter_->GetNodeVolume(node, read_channel)
                              : adapter_->GetNodeMute(node, read_channel);
    std::memcpy(request->Value, &value, sizeof(value));
    request->ValueSize = sizeof(value);
    return STATUS_SUCCESS;
  }
  if (request->Verb & KSPROPERTY_TYPE_SET) {
    LONG given;
    std::memcpy(&given, request->Value, sizeof(given));
    // Values are normalised before they are stored: a volume of -40,000 is passed on as -32,768,
    // and any nonzero mute becomes 1.
    const LONG value = volume ? SteppedVolume(given) : (given != 0 ? 1 : 0);
    const ULONG first = channel == kAllChannels ? 0 : channel;
    // The end is exclusive: channel 1 gives 1 to 2, and all channels of two give 0 to 2. The
    // earlier range check keeps channel + 1 from wrapping.
    const ULONG last = channel == kAllChannels ? channels : channel + 1;
    for (ULONG c = first; c < last; ++c) {
      if (volume) {
        adapter_->SetNodeVolume(node, c, value);
      } else {
        adapter_->SetNodeMute(node, c, value);
      }
    }
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS TopologyNodePropertyHandler(PCPROPERTY_REQUEST* request) {
  if (!request || !request->MajorTarget) return STATUS_INVALID_PARAMETER;
  kernel::ComPtr<IMiniportTopology> hold;  // a reference for the duration of the request
  if (!NT_SUCCESS(request->MajorTarget->QueryInterface(IID_IMiniportTopology, hold.out()))) {
    return STATUS_INVALID_PARAMETER;
  }
  // The downcast relies on the major target being this class, since the interface query alone does
  // not prove it.
  return static_cast<MiniportTopology*>(hold.get())->NodeProperty(request);
}

// Works in two stages: the property selects either a fixed block with its writer or a single
// 32-bit value, then the pin, verb and buffer checks decide whether it is delivered.
NTSTATUS TopologyFilterPropertyHandler(PCPROPERTY_REQUEST* request) {
  if (!request) return STATUS_INVALID_PARAMETER;
  const PCPROPERTY_ITEM* item = request->PropertyItem;
  if (!item || !item->Set) return STATUS_INVALID_DEVICE_REQUEST;
  ULONG fixed_size = 0;  // 0: a 32-bit value
  void (*write_fixed)(uint8_t*) = nullptr;
  LONG value = 0;
  if (*item->Set == KSPROPSETID_Jack && item->Id == KSPROPERTY_JACK_DESCRIPTION) {
    fixed_size = 36;
    write_fixed = WriteJackDescription;
  } else if (*item->Set == KSPROPSETID_Jack && item->Id == KSPROPERTY_JACK_DESCRIPTION2) {
    fixed_size = 16;
    write_fixed = WriteJackDescription2;
  } else if (*item->Set == KSPROPSETID_Audio && item->Id == KSPROPERTY_AUDIO_MIC_ARRAY_GEOMETRY) {
    fixed_size = sizeof(MicArrayGeometry);
    write_fixed = WriteMicArrayGeometry;
  } else if (*item->Set == KSPROPSETID_Audio && item->Id == KSPROPERTY_AUDIO_MIC_SNR) {
    value = kMicSnr;
  } else if (*item->Set == KSPROPSETID_Audio && item->Id == KSPROPERTY_AUDIO_MIC_SENSITIVITY2) {
    value = kMicSensitivity;
  } else {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // Only the microphone pin has a jack.
  if (request->InstanceSize < sizeof(ULONG) || !request->Instance ||
      ReadUlong(request->Instance) != 0) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    return BasicSupportReply(request, kFilterAccess, nullptr);
  }
  if (write_fixed) {
    // The size question is answered before the verb is checked. For the jack description it
    // returns 36, and the caller asks again with a buffer that large.
    if (request->ValueSize == 0) {
      request->ValueSize = fixed_size;
      return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize < fixed_size || !request->Value) return STATUS_BUFFER_TOO_SMALL;
    if (!(request->Verb & KSPROPERTY_TYPE_GET)) return STATUS_INVALID_DEVICE_REQUEST;
    write_fixed(static_cast<uint8_t*>(request->Value));
    request->ValueSize = fixed_size;
    return STATUS_SUCCESS;
  }
  // No instance size is needed here, because the pin number was already checked above.
  NTSTATUS status = CheckValue(request, 0);
  if (status != STATUS_SUCCESS) return status;
  if (!(request->Verb & KSPROPERTY_TYPE_GET)) return STATUS_INVALID_DEVICE_REQUEST;
  std::memcpy(request->Value, &value, sizeof(value));
  request->ValueSize = sizeof(value);
  return STATUS_SUCCESS;
}
