/*
 * Holds the constant tables that describe the microphone to the port class. Sound enters topology
 * pin 0, passes volume and mute, leaves by topology pin 1 into wave pin 0, and reaches the capture
 * pin through the converter node. The tables refer to each other by pointer, index and count, so a
 * change to one array usually needs a matching change elsewhere.
 */
#include "driver/endpoint.h"

namespace {

constexpr KSDATARANGE kAnalogRange = {
    sizeof(KSDATARANGE), 0, 0, 0,
    KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE};

// The capture range and its attribute list, laid out as one block: the range (88 bytes) is
// followed by a KSMULTIPLE_ITEM and one processing-mode attribute.
struct CaptureRangeWithAttributes {
  KSDATARANGE_AUDIO range;
  KSMULTIPLE_ITEM list;
  KSATTRIBUTE mode;
};
// KSDATARANGE_ATTRIBUTES announces that an attribute list follows the range directly in memory, so
// the member order matters. The list size covers its 8-byte header and one 24-byte attribute, 32
// in all. Equal minimum and maximum values pin the range to 32 bits and 48,000 Hz.
constexpr CaptureRangeWithAttributes kCaptureRange = {
    {{sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
      KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
     2, 32, 32, 48000, 48000},
    {sizeof(KSMULTIPLE_ITEM) + sizeof(KSATTRIBUTE), 1},
    {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE}};

const KSDATARANGE* const kAnalogRanges[] = {&kAnalogRange};
// Points into the block rather than at a copy of the range, so the attribute list still follows
// it.
const KSDATARANGE* const kCaptureRanges[] = {&kCaptureRange.range.DataRange};

constexpr PCPROPERTY_ITEM kWaveFilterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
     KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, WaveFilterPropertyHandler},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
     KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT, WaveFilterPropertyHandler},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2,
     KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, WaveFilterPropertyHandler},
};
// The count must equal the number of entries in kWaveFilterProperties.
constexpr PCAUTOMATION_TABLE kWaveFilterAutomation = {
    sizeof(PCPROPERTY_ITEM), 3, kWaveFilterProperties};

// The bridge pin allows no instances, while the capture pin allows one stream at a time.
const PCPIN_DESCRIPTOR kWavePins[] = {
    {0, 0, 0, nullptr,
     {1, kAnalogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr}},
    {1, 1, 0, nullptr,
     {1, kCaptureRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,
      &kCapturePinName}},
};
constexpr PCNODE_DESCRIPTOR kWaveNodes[] = {{0, nullptr, &KSNODETYPE_ADC, nullptr}};
// Each row reads from node, from pin, to node, to pin. On a node, pin 1 is the input and pin 0 the
// output.
constexpr PCCONNECTION_DESCRIPTOR kWaveConnections[] = {
    {PCFILTER_NODE, 0, 0, 1},
    {0, 0, PCFILTER_NODE, 1},
};

const PCPIN_DESCRIPTOR kTopologyPins[] = {
    {0, 0, 0, nullptr,
     {1, kAnalogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_MICROPHONE,
      &kMicrophonePinName}},
    {0, 0, 0, nullptr,
     {1, kAnalogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr}},
};
// The positions are the node numbers that the property handler compares with: volume is 0, mute is
// 1.
constexpr PCNODE_DESCRIPTOR kTopologyNodes[] = {
    {0, nullptr, &KSNODETYPE_VOLUME, &kVolumeNodeName},
    {0, nullptr, &KSNODETYPE_MUTE, &kMuteNodeName},
};
constexpr PCCONNECTION_DESCRIPTOR kTopologyConnections[] = {
    {PCFILTER_NODE, 0, 0, 1},
    {0, 0, 1, 1},
    {1, 0, PCFILTER_NODE, 1},
};

constexpr MODE_AND_DEFAULT_FORMAT kCaptureModes[] = {
    {AUDIO_SIGNALPROCESSINGMODE_RAW, &kMicStreamFormat.DataFormat},
};

// Topology pin 1 feeds wave pin 0; kind 0 makes the topology side the source.
constexpr PHYSICALCONNECTIONTABLE kMicConnections[] = {{1, 0, 0}};

}  // namespace

// The derived fields must agree: 2 channels of 32 bits make 8 bytes a frame, and 48,000 frames
// make 384,000 bytes a second. The 22 is the size of the extensible part, and mask 3 means front
// left and front right.
constinit const KSDATAFORMAT_WAVEFORMATEXTENSIBLE kMicStreamFormat = {
    {sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
     KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
    {{WAVE_FORMAT_EXTENSIBLE, 2, 48000, 384000, 8, 32, 22}, 32, 3, KSDATAFORMAT_SUBTYPE_PCM}};

const PCFILTER_DESCRIPTOR kMicWaveFilterDescriptor = {
    0, &kWaveFilterAutomation,
    sizeof(PCPIN_DESCRIPTOR), 2, kWavePins,
    sizeof(PCNODE_DESCRIPTOR), 1, kWaveNodes,
    2, kWaveConnections,
    0, nullptr};

// Volume, mute and jack properties are answered by the topology miniport's handlers.
const PCFILTER_DESCRIPTOR kMicTopologyFilterDescriptor = {
    0, nullptr,
    sizeof(PCPIN_DESCRIPTOR), 2, kTopologyPins,
    sizeof(PCNODE_DESCRIPTOR), 2, kTopologyNodes,
    3, kTopologyConnections,
    0, nullptr};

// The entries stand in the same order as kWavePins.
const PIN_DEVICE_FORMATS_AND_MODES kMicPinFormatsAndModes[2] = {
    {kPinBridge, nullptr, 0, nullptr, 0},
    {kPinCapture, &kMicStreamFormat, 1, kCaptureModes, 1},
};

// The lone 2 is the channel limit, which the topology miniport uses to check channel numbers and
// to size its replies.
const ENDPOINT_MINIPAIR kMicrophoneEndpoint = {
    kDeviceKindCapture,
    u"ZelvoTopology", CreateTopologyMiniport, &kMicTopologyFilterDescriptor,
    u"ZelvoWave", CreateWaveMiniport, &kMicWaveFilterDescriptor,
    2,
    kMicPinFormatsAndModes, 2,
    kMicConnections, 1,
    0};
