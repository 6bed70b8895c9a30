#pragma once
// The static description of the driver's one endpoint, the microphone: its two subdevices,
// their filter descriptions, pin formats and modes, and the physical connection between them.

#include "kernel/pool.h"
#include "kernel/portcls.h"

// The adapter's own interface; the miniports query the adapter's IUnknown for it.
constexpr GUID IID_IMicAdapter = kernel::MakeGuid("7EDA2950-BF9F-11D0-871F-00A0C911B544");
// Registered (never enabled) on the physical device by add-device.
constexpr GUID kMicDeviceInterfaceClass = kernel::MakeGuid("5B722BF8-F0AB-47EE-B9C8-8D61D31375A1");
constexpr GUID kMicrophonePinName = kernel::MakeGuid("6AE81FF4-203E-4FE1-88AA-F2D57775CD4A");
constexpr GUID kCapturePinName = kernel::MakeGuid("185FEDFA-9905-11D1-95A9-00C04FB925D3");
constexpr GUID kVolumeNodeName = kernel::MakeGuid("185FEDED-9905-11D1-95A9-00C04FB925D3");
constexpr GUID kMuteNodeName = kernel::MakeGuid("185FEDEE-9905-11D1-95A9-00C04FB925D3");

constexpr uint32_t kTagAdapter = PoolTag("SyAu");
constexpr uint32_t kTagNodeValues = PoolTag("MSAS");
constexpr uint32_t kTagTopology = PoolTag("MNTR");
constexpr uint32_t kTagWave = PoolTag("MNWR");
constexpr uint32_t kTagStream = PoolTag("MWRS");

constexpr ULONG kDeviceKindCapture = 1;
enum PinKind : ULONG { kPinBridge = 1, kPinRender = 2, kPinCapture = 3 };

struct ENDPOINT_MINIPAIR;
using PFNCREATEMINIPORT = NTSTATUS (*)(IUnknown** unknown, const GUID& class_id,
                                       IUnknown* outer, POOL_FLAGS pool_flags,
                                       IUnknown* adapter, void* device_context,
                                       const ENDPOINT_MINIPAIR* description);

struct MODE_AND_DEFAULT_FORMAT {
  GUID Mode;
  const KSDATAFORMAT* DefaultFormat;
};

struct PIN_DEVICE_FORMATS_AND_MODES {
  PinKind Kind;
  const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* WaveFormats;
  ULONG WaveFormatsCount;
  const MODE_AND_DEFAULT_FORMAT* ModeAndDefaultFormat;
  ULONG ModeAndDefaultFormatCount;
};

// kind 0: topology pin is the source, wave pin the sink; kind 1 the other way; others skipped.
struct PHYSICALCONNECTIONTABLE {
  ULONG TopologyPin;
  ULONG WavePin;
  ULONG Kind;
};

struct ENDPOINT_MINIPAIR {
  ULONG DeviceKind;
  const char16_t* TopoName;
  PFNCREATEMINIPORT TopoCreateCallback;
  const PCFILTER_DESCRIPTOR* TopoDescriptor;
  const char16_t* WaveName;
  PFNCREATEMINIPORT WaveCreateCallback;
  const PCFILTER_DESCRIPTOR* WaveDescriptor;
  USHORT DeviceMaxChannels;
  const PIN_DEVICE_FORMATS_AND_MODES* PinDeviceFormatsAndModes;
  ULONG PinDeviceFormatsAndModesCount;
  const PHYSICALCONNECTIONTABLE* PhysicalConnections;
  ULONG PhysicalConnectionCount;
  ULONG DeviceFlags;
};

// The one stream format: 48,000 Hz, 2 channels, 32-bit PCM, extensible (104 bytes).
extern const KSDATAFORMAT_WAVEFORMATEXTENSIBLE kMicStreamFormat;
extern const PCFILTER_DESCRIPTOR kMicWaveFilterDescriptor;
extern const PCFILTER_DESCRIPTOR kMicTopologyFilterDescriptor;
extern const PIN_DEVICE_FORMATS_AND_MODES kMicPinFormatsAndModes[2];
extern const ENDPOINT_MINIPAIR kMicrophoneEndpoint;

// The wave filter's property handler (component id, propose data format 1 and 2).
NTSTATUS WaveFilterPropertyHandler(PCPROPERTY_REQUEST* request);
NTSTATUS CreateWaveMiniport(IUnknown** unknown, const GUID& class_id, IUnknown* outer,
                            POOL_FLAGS pool_flags, IUnknown* adapter, void* device_context,
                            const ENDPOINT_MINIPAIR* description);
NTSTATUS CreateTopologyMiniport(IUnknown** unknown, const GUID& class_id, IUnknown* outer,
                                POOL_FLAGS pool_flags, IUnknown* adapter, void* device_context,
                                const ENDPOINT_MINIPAIR* description);
