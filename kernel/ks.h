/*
 * Lays out the kernel-streaming structures that cross the boundary between the port class, audio
 * drivers and their callers as raw bytes, so sizes and offsets are the contract and the
 * static_asserts pin them. A data format is a 64-byte header, then a wave format, then optionally
 * an attribute list on the next 8-byte boundary. A property request starts with a KSPROPERTY whose
 * flags tell what follows it. The GUIDs are compared by value to pick formats, property sets,
 * device interface categories and node types.
 */
#pragma once
// Kernel-streaming and audio structures, in their Windows byte layouts, and the identifiers
// the port class and audio drivers share.

#include <cstdint>

#include "kernel/guid.h"
#include "kernel/status.h"

#pragma pack(push, 1)
// Byte packing keeps this at 18 bytes; natural alignment would pad it to 20 and shift what
// follows. For 16-bit stereo at 48000 Hz, nBlockAlign is 2 * 16 / 8 = 4 and nAvgBytesPerSec is
// 192000.
struct WAVEFORMATEX {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  // Bytes that follow this structure: 22 for a WAVEFORMATEXTENSIBLE, since 40 - 18 = 22.
  uint16_t cbSize;
};
// Packing puts SubFormat at offset 18 + 2 + 4 = 24. With wFormatTag set to WAVE_FORMAT_EXTENSIBLE,
// SubFormat carries the real encoding.
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  uint16_t wValidBitsPerSample;
  uint32_t dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// The 8-byte alignment of the Windows union makes a KSDATARANGE_AUDIO 88 bytes.
struct alignas(8) KSDATAFORMAT {
  // Counts this header and the wave format behind it, but not an attribute list: 82 with a
  // WAVEFORMATEX, 104 with a WAVEFORMATEXTENSIBLE.
  uint32_t FormatSize;
  // KSDATAFORMAT_ATTRIBUTES here announces a KSMULTIPLE_ITEM list after FormatSize bytes, rounded
  // up to a multiple of 8.
  uint32_t Flags;
  uint32_t SampleSize;
  uint32_t Reserved;
  GUID MajorFormat;
  GUID SubFormat;
  GUID Specifier;
};
static_assert(sizeof(KSDATAFORMAT) == 64);
using KSDATARANGE = KSDATAFORMAT;

struct KSDATAFORMAT_WAVEFORMATEXTENSIBLE {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEXTENSIBLE WaveFormatExt;
};
// A KSDATAFORMAT followed by a plain WAVEFORMATEX: 82 bytes.
constexpr uint32_t kWaveFormatExDataFormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104);

// The members end at 64 + 20 = 84; the 4 bytes of tail padding leave a following attribute list
// aligned to 8.
struct KSDATARANGE_AUDIO {
  KSDATARANGE DataRange;
  uint32_t MaximumChannels;
  uint32_t MinimumBitsPerSample;
  uint32_t MaximumBitsPerSample;
  uint32_t MinimumSampleFrequency;
  uint32_t MaximumSampleFrequency;
};
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);

constexpr uint32_t KSDATAFORMAT_ATTRIBUTES = 2;
constexpr uint32_t KSDATARANGE_ATTRIBUTES = 2;

// Size covers this header and the items after it, so a list with one 40-byte mode attribute has
// Size 48 and Count 1.
struct KSMULTIPLE_ITEM {
  uint32_t Size;
  uint32_t Count;
};
// Size includes the payload after this header, 40 for a signal-processing mode, which lets a
// reader step over attributes it does not know.
struct KSATTRIBUTE {
  uint32_t Size;
  uint32_t Flags;
  GUID Attribute;
};
static_assert(sizeof(KSATTRIBUTE) == 24);
struct KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE {
  KSATTRIBUTE AttributeHeader;
  GUID SignalProcessingMode;
};
static_assert(sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) == 40);

// Flags combines one verb (get, set or basic support) with modifiers such as
// KSPROPERTY_TYPE_TOPOLOGY.
struct KSPROPERTY {
  GUID Set;
  uint32_t Id;
  uint32_t Flags;
};
static_assert(sizeof(KSPROPERTY) == 24);
struct KSP_PIN {
  KSPROPERTY Property;
  uint32_t PinId;
  uint32_t Reserved;
};
// Has the same 32-byte shape as KSP_PIN, so the bytes alone cannot tell a node from a pin.
// KSPROPERTY_TYPE_TOPOLOGY in Property.Flags marks the node form.
struct KSNODEPROPERTY {
  KSPROPERTY Property;
  uint32_t NodeId;
  uint32_t Reserved;
};
using KSIDENTIFIER = KSPROPERTY;

struct KSPROPERTY_DESCRIPTION {
  uint32_t AccessFlags;
  uint32_t DescriptionSize;
  KSIDENTIFIER PropTypeSet;
  uint32_t MembersListCount;
  uint32_t Reserved;
};
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

constexpr uint32_t KSPROPERTY_TYPE_GET = 0x00000001;
constexpr uint32_t KSPROPERTY_TYPE_SET = 0x00000002;
constexpr uint32_t KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
constexpr uint32_t KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;

constexpr uint32_t KSPROPERTY_PIN_PROPOSEDATAFORMAT = 14;
constexpr uint32_t KSPROPERTY_PIN_PROPOSEDATAFORMAT2 = 15;
constexpr uint32_t KSPROPERTY_GENERAL_COMPONENTID = 0;

// Offsets here are in bytes, while KSAUDIO_PRESENTATION_POSITION counts blocks, so the two need
// nBlockAlign to be compared.
struct KSAUDIO_POSITION {
  uint64_t PlayOffset;
  uint64_t WriteOffset;
};
struct KSAUDIO_PRESENTATION_POSITION {
  uint64_t u64PositionInBlocks;
  uint64_t u64QPCPosition;
};
struct KSRTAUDIO_HWLATENCY {
  uint32_t FifoSize;
  uint32_t ChipsetDelay;
  uint32_t CodecDelay;
};
struct KSRTAUDIO_HWREGISTER {
  void* Register;
  uint32_t Width;
  uint64_t Numerator;
  uint64_t Denominator;
  uint32_t Accuracy;
};

// The numeric order matters: WaveRTPin::SetState moves between states by adding or subtracting 1.
enum KSSTATE : uint32_t { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 };
// The direction is seen from the filter: a render filter's client pin is IN, a capture filter's
// client pin is OUT.
enum KSPIN_DATAFLOW : uint32_t { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };
enum KSPIN_COMMUNICATION : uint32_t {
  KSPIN_COMMUNICATION_NONE = 0,
  KSPIN_COMMUNICATION_SINK = 1,
  KSPIN_COMMUNICATION_SOURCE = 2,
  KSPIN_COMMUNICATION_BOTH = 3,
  KSPIN_COMMUNICATION_BRIDGE = 4,
};

constexpr uint32_t KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM = 0x200;

// IOCTL_KS_PROPERTY: CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS).
constexpr uint32_t IOCTL_KS_PROPERTY = 0x002F0003;

// The DMA adapter description a WaveRT miniport reports; 64 bytes in its 32-bit layout.
struct DEVICE_DESCRIPTION {
  uint32_t Version;
  BOOLEAN Master;
  BOOLEAN ScatterGather;
  BOOLEAN DemandMode;
  BOOLEAN AutoInitialize;
  BOOLEAN Dma32BitAddresses;
  BOOLEAN IgnoreCount;
  BOOLEAN Reserved1;
  BOOLEAN Dma64BitAddresses;
  uint32_t BusNumber;
  uint32_t DmaChannel;
  uint32_t InterfaceType;
  uint32_t DmaWidth;
  uint32_t DmaSpeed;
  uint32_t MaximumLength;
  uint32_t DmaPort;
  uint32_t DmaAddressWidth;
  uint32_t DmaControllerInstance;
  uint32_t DmaRequestLine;
  // The members before this end at 4 + 8 + 40 = 52, so 8-byte alignment places it at offset 56 and
  // the structure ends at 64.
  uint64_t DeviceAddress;
};
static_assert(sizeof(DEVICE_DESCRIPTION) == 64);
constexpr uint32_t PCIBus = 5;

// ---- identifiers ----
constexpr GUID IID_IUnknown = kernel::MakeGuid("00000000-0000-0000-C000-000000000046");

constexpr GUID KSDATAFORMAT_TYPE_AUDIO = kernel::MakeGuid("73647561-0000-0010-8000-00AA00389B71");
// The first field of this GUID family is the wave format tag, here 1 for WAVE_FORMAT_PCM.
constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = kernel::MakeGuid("00000001-0000-0010-8000-00AA00389B71");
constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG = kernel::MakeGuid("6DBA3190-67BD-11CF-A0F7-0020AFD156E4");
constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = kernel::MakeGuid("05589F81-C356-11CE-BF01-00AA0055595A");
constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = kernel::MakeGuid("0F6417D6-C318-11D0-A43F-00A0C9223196");

constexpr GUID KSCATEGORY_AUDIO = kernel::MakeGuid("6994AD04-93EF-11D0-A3CC-00A0C9223196");
constexpr GUID KSCATEGORY_CAPTURE = kernel::MakeGuid("65E8773D-8F56-11D0-A3B9-00A0C9223196");
constexpr GUID KSCATEGORY_RENDER = kernel::MakeGuid("65E8773E-8F56-11D0-A3B9-00A0C9223196");
constexpr GUID KSCATEGORY_REALTIME = kernel::MakeGuid("EB115FFC-10C8-4964-831D-6DCB02E6F23F");
constexpr GUID KSCATEGORY_TOPOLOGY = kernel::MakeGuid("DDA54A40-1E4C-11D1-A050-405705C10000");

constexpr GUID KSPROPSETID_General = kernel::MakeGuid("1464EDA5-6A8F-11D1-9AA7-00A0C9223196");
constexpr GUID KSPROPSETID_Pin = kernel::MakeGuid("8C134960-51AD-11CF-878A-94F801C10000");
constexpr GUID KSPROPSETID_Audio = kernel::MakeGuid("45FFAAA0-6E1B-11D0-BCF2-444553540000");
constexpr GUID KSPROPSETID_Jack = kernel::MakeGuid("4509F757-2D46-4637-8E62-CE7DB944F57B");
constexpr GUID KSPROPTYPESETID_General = kernel::MakeGuid("97E99BA0-BDEA-11CF-A5D6-28DB04C10000");

constexpr GUID KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE = kernel::MakeGuid("E1F89EB5-5F46-419B-967B-FF6770B98401");
constexpr GUID AUDIO_SIGNALPROCESSINGMODE_DEFAULT = kernel::MakeGuid("C18E2F7E-933D-4965-B7D1-1EEF228D2AF3");
constexpr GUID AUDIO_SIGNALPROCESSINGMODE_RAW = kernel::MakeGuid("9E90EA20-B493-4FD1-A1A8-7E1361A956CF");

constexpr GUID KSNODETYPE_ADC = kernel::MakeGuid("4D837FE0-C555-11D0-8A2B-00A0C9255AC1");
constexpr GUID KSNODETYPE_MICROPHONE = kernel::MakeGuid("DFF21BE1-F70F-11D0-B917-00A0C9223196");
constexpr GUID KSNODETYPE_VOLUME = kernel::MakeGuid("3A5ACC00-C557-11D0-8A2B-00A0C9255AC1");
constexpr GUID KSNODETYPE_MUTE = kernel::MakeGuid("02B223C0-C557-11D0-8A2B-00A0C9255AC1");
