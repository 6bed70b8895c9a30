// The wave filter: format check, propose-data-format properties, modes, intersection and
// stream creation.

#include "tests/driver/driver_fixture.h"

namespace driver_test {
namespace {

class WaveFilterTest : public DriverTest {
 protected:
  // The proposed format travels as the value of a set. size is separate from the format so that a
  // test can cut it short, and a null format with size 0 turns the call into a size query.
  Reply Propose(ULONG pin, const void* format, ULONG size) {
    return Property(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET,
                    PinInstance(pin), size, format);
  }
};

// Returns a fresh copy, so a change made for one case does not carry over to the next.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE StreamFormat() { return kMicStreamFormat; }

// Each case starts from the accepted format and changes one aspect of it. With the plain PCM tag
// the extension is not consulted, so a channel mask of 99 passes there, while a mask of 4 fails
// under the extensible tag. An extension size of 21 is one byte less than the 22 that
// WAVEFORMATEXTENSIBLE adds to WAVEFORMATEX.
TEST_F(WaveFilterTest, FormatCheckAcceptsOnlyTheStreamFormat) {
  struct Case {
    const char* what;
    void (*change)(KSDATAFORMAT_WAVEFORMATEXTENSIBLE*);
    NTSTATUS status;
  } cases[] = {
      {"stream format", [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE*) {}, STATUS_SUCCESS},
      {"any average rate", [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE* f) { f->WaveFormatExt.Format.nAvgBytesPerSec = 7; }, STATUS_SUCCESS},
      {"plain PCM tag", [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE* f) { f->WaveFormatExt.Format.wFormatTag = 1; f->WaveFormatExt.Format.cbSize = 0; f->WaveFormatExt.dwChannelMask = 99; }, STATUS_SUCCESS},
      {"44,100 Hz", [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE* f) { f->WaveFormatExt.Format.nSamplesPerSec = 44100; }, STATUS_NO_MATCH},
      {"16 bits", [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE* f) { f->WaveFormatExt.Format.wBitsPerSample = 16; }, STATUS_NO_MATCH},
      {"one channel", [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE* f) { f->WaveFormatExt.Format.nChannels = 1; }, STATUS_NO_MATCH},
      {"channel mask 4", [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE* f) { f->WaveFormatExt.dwChannelMask = 4; }, STATUS_NO_MATCH},
      {"short extension", [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE* f) { f->WaveFormatExt.Format.cbSize = 21; }, STATUS_NO_MATCH},
      {"float tag", [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE* f) { f->WaveFormatExt.Format.wFormatTag = 3; }, STATUS_NO_MATCH},
      {"other specifier", [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE* f) { f->DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_NONE; }, STATUS_NO_MATCH},
  };
  for (const Case& c : cases) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f = StreamFormat();
    c.change(&f);
    EXPECT_EQ(Propose(1, &f, sizeof(f)).status, c.status) << c.what;
  }
}

TEST_F(WaveFilterTest, ProposeDataFormatChecksPinAndSizes) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f = StreamFormat();
  EXPECT_EQ(Propose(0, &f, sizeof(f)).status, STATUS_NOT_SUPPORTED);  // bridge pin
  // The filter has pins 0 and 1. A pin number past the end is an invalid parameter, unlike the
  // bridge pin, which exists but takes no proposal.
  EXPECT_EQ(Propose(2, &f, sizeof(f)).status, STATUS_INVALID_PARAMETER);
  Reply ask = Propose(1, nullptr, 0);
  EXPECT_EQ(ask.status, STATUS_BUFFER_OVERFLOW);
  // 64 bytes of KSDATAFORMAT and 40 of WAVEFORMATEXTENSIBLE.
  EXPECT_EQ(ask.information, 104u);
  EXPECT_EQ(Propose(1, &f, 103).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Property(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET,
                     std::vector<uint8_t>(4), sizeof(f), &f)
                .status,
            STATUS_INVALID_PARAMETER);  // instance shorter than a pin id and reserved word
  Reply support = Property(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
                           KSPROPERTY_TYPE_BASICSUPPORT, PinInstance(1), 40);
  ASSERT_EQ(support.status, STATUS_SUCCESS);
  KSPROPERTY_DESCRIPTION d;
  std::memcpy(&d, support.output.data(), sizeof(d));
  // The property can be set but not read, so the get bit must be missing.
  EXPECT_EQ(d.AccessFlags, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
  // No member list follows, so the description's 40 bytes are the whole answer.
  EXPECT_EQ(d.DescriptionSize, 40u);
  EXPECT_EQ(d.PropTypeSet.Set, GUID_NULL);
  Reply flags_only = Property(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
                              KSPROPERTY_TYPE_BASICSUPPORT, PinInstance(1), 8);
  // Eight bytes do not hold a description, so only the 4 bytes of flags are written.
  EXPECT_EQ(flags_only.information, 4u);
}

TEST_F(WaveFilterTest, ProposeDataFormat2AnswersTheRawModesFormatWithTheCallersList) {
  // The mode list is part of the instance, right behind the 8 bytes of pin data. An empty list
  // leaves a bare pin instance.
  auto request = [&](const std::vector<uint8_t>& list, ULONG value_size) {
    std::vector<uint8_t> instance = PinInstance(1);
    instance.insert(instance.end(), list.begin(), list.end());
    return Property(KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET,
                    instance, value_size);
  };
  const auto raw = ModeList(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, AUDIO_SIGNALPROCESSINGMODE_RAW);
  Reply ask = request(raw, 0);
  EXPECT_EQ(ask.status, STATUS_BUFFER_OVERFLOW);
  // The 104-byte format followed by the caller's 48-byte list.
  EXPECT_EQ(ask.information, 152u);
  Reply r = request(raw, 152);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.information, 152u);
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE expected = kMicStreamFormat;
  // This flag announces that an attribute list follows the format. It is the one difference from
  // the stream format that the comparison allows.
  expected.DataFormat.Flags = KSDATAFORMAT_ATTRIBUTES;
  EXPECT_EQ(std::memcmp(r.output.data(), &expected, 104), 0);
  EXPECT_EQ(std::memcmp(r.output.data() + 104, raw.data(), raw.size()), 0);

  EXPECT_EQ(request(raw, 151).status, STATUS_BUFFER_TOO_SMALL);
  // A missing or malformed list is an invalid parameter; a well-formed one that names another mode
  // or another attribute is not supported.
  EXPECT_EQ(request({}, 152).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(request(ModeList(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE,
                             AUDIO_SIGNALPROCESSINGMODE_DEFAULT), 152).status,
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(request(ModeList(KSDATAFORMAT_SUBTYPE_PCM, AUDIO_SIGNALPROCESSINGMODE_RAW), 152).status,
            STATUS_NOT_SUPPORTED);
  // An attribute of 24 bytes ends before its 16-byte mode GUID, so the list is malformed although
  // its mode is right.
  EXPECT_EQ(request(ModeList(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE,
                             AUDIO_SIGNALPROCESSINGMODE_RAW, 24), 152).status,
            STATUS_INVALID_PARAMETER);
  // A list claiming more bytes than the request holds is refused, not read past.
  auto lying = raw;
  const ULONG huge = 4096;
  // Overwrites the size at the front of the list, while the request still carries only 48 bytes of
  // it. An answer of the claimed size would need 104 + 4096 = 4200 bytes, more than the buffer
  // offers, so the expected status also shows that the list is checked before the room.
  std::memcpy(lying.data(), &huge, 4);
  EXPECT_EQ(request(lying, 4096).status, STATUS_INVALID_PARAMETER);
}

// Calls the wave miniport's interfaces directly instead of sending device requests. The pointers
// are locals, so they are gone before TearDown removes the device.
TEST_F(WaveFilterTest, ModesIntersectionAndDeviceDescription) {
  kernel::ComPtr<IUnknown> unknown;
  IMicAdapter* a = adapter();
  ASSERT_EQ(a->InstallEndpoint(nullptr, &kMicrophoneEndpoint, nullptr, nullptr, nullptr, nullptr,
                               reinterpret_cast<IUnknown**>(unknown.out())),
            STATUS_SUCCESS);  // found in the cache: hands out the wave miniport
  kernel::ComPtr<IMiniportAudioSignalProcessing> modes;
  ASSERT_EQ(unknown->QueryInterface(IID_IMiniportAudioSignalProcessing, modes.out()), STATUS_SUCCESS);
  GUID list[2];
  ULONG count = 0;
  EXPECT_EQ(modes->GetModes(1, list, &count), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  // The count goes both ways: the room in the list on the way in, the number of modes on the way
  // out. With 0 on entry the call above failed but still told the number needed.
  count = 2;
  EXPECT_EQ(modes->GetModes(1, list, &count), STATUS_SUCCESS);
  EXPECT_EQ(list[0], AUDIO_SIGNALPROCESSINGMODE_RAW);
  // The bridge pin exists but has no modes; pin 2 does not exist, hence the different status.
  EXPECT_EQ(modes->GetModes(0, list, &count), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(modes->GetModes(2, list, &count), STATUS_INVALID_PARAMETER);

  kernel::ComPtr<IMiniportWaveRT> wave;
  ASSERT_EQ(unknown->QueryInterface(IID_IMiniportWaveRT, wave.out()), STATUS_SUCCESS);
  kernel::ComPtr<IMiniport> other;
  // The wave miniport must not pass itself off as a topology miniport.
  EXPECT_EQ(unknown->QueryInterface(IID_IMiniportTopology, other.out()), STATUS_INVALID_PARAMETER);
  KSDATARANGE_AUDIO client{};
  client.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  client.MinimumSampleFrequency = 8000;
  client.MaximumSampleFrequency = 8000;  // ignored: the answer is the one format
  uint8_t result[104];
  ULONG size = 0;
  // The same size rules as for the properties: length 0 asks for the size, 103 is one byte short,
  // and 104 gets the format.
  EXPECT_EQ(wave->DataRangeIntersection(1, &client.DataRange, nullptr, 0, result, &size),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 104u);
  EXPECT_EQ(wave->DataRangeIntersection(1, &client.DataRange, nullptr, 103, result, &size),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(wave->DataRangeIntersection(1, &client.DataRange, nullptr, 104, result, &size),
            STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(result, &kMicStreamFormat, 104), 0);
  client.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  EXPECT_EQ(wave->DataRangeIntersection(1, &client.DataRange, nullptr, 104, result, &size),
            STATUS_NOT_IMPLEMENTED);

  DEVICE_DESCRIPTION d;
  // Filled with a pattern first, so a field that must be 0, such as DmaChannel, passes only if the
  // miniport really writes it.
  std::memset(&d, 0xCC, sizeof(d));
  EXPECT_EQ(wave->GetDeviceDescription(&d), STATUS_SUCCESS);
  EXPECT_EQ(d.Master, TRUE);
  EXPECT_EQ(d.ScatterGather, TRUE);
  EXPECT_EQ(d.Dma32BitAddresses, TRUE);
  EXPECT_EQ(d.InterfaceType, PCIBus);
  EXPECT_EQ(d.MaximumLength, 0xFFFFFFFFu);
  EXPECT_EQ(d.DmaChannel, 0u);
}

// The layout of a format with attributes: the list starts right at byte 104 with no padding
// between, 152 bytes in all.
struct FormatWithList {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
  uint8_t list[48];
};

TEST_F(WaveFilterTest, NewStreamAdmitsOneStreamWithAValidModeList) {
  // The list must not exceed the 48 bytes of the field; ModeList gives exactly 48 whatever
  // attribute size it is told to claim.
  auto with_list = [](const std::vector<uint8_t>& list) {
    FormatWithList f{kMicStreamFormat, {}};
    f.format.DataFormat.Flags = KSDATAFORMAT_ATTRIBUTES;
    std::memcpy(f.list, list.data(), list.size());
    return f;
  };
  // The opens that fail come first on purpose. If one of them kept the only stream slot or any
  // memory, the good open or the allocation counts after it would fail.
  FormatWithList other = with_list(ModeList(KSDATAFORMAT_SUBTYPE_PCM, AUDIO_SIGNALPROCESSINGMODE_RAW));
  EXPECT_EQ(OpenCapturePin(&other, sizeof(other)), STATUS_NOT_SUPPORTED);
  FormatWithList bad_size = with_list(
      ModeList(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, AUDIO_SIGNALPROCESSINGMODE_RAW, 48));
  EXPECT_EQ(OpenCapturePin(&bad_size, sizeof(bad_size)), STATUS_INVALID_PARAMETER);
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE wrong = kMicStreamFormat;
  wrong.WaveFormatExt.Format.nSamplesPerSec = 44100;
  EXPECT_EQ(OpenCapturePin(&wrong, sizeof(wrong)), STATUS_NO_MATCH);

  FormatWithList raw = with_list(
      ModeList(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, AUDIO_SIGNALPROCESSINGMODE_RAW));
  ASSERT_EQ(OpenCapturePin(&raw, sizeof(raw)), STATUS_SUCCESS);
  EXPECT_EQ(kernel::PoolTagUsage(kTagWave).allocations, 2);  // miniport + stream
  EXPECT_EQ(kernel::PoolTagUsage(kTagStream).allocations, 1);  // format copy

  // A separate pointer, so that the first stream stays open in pin_ while these opens are refused.
  std::unique_ptr<kernel::WaveRTPin> second;
  EXPECT_EQ(kernel::WaveRTPin::Open(fdo(), u"ZelvoWave", 1, &kMicStreamFormat.DataFormat, 104,
                                    &second),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(kernel::WaveRTPin::Open(fdo(), u"ZelvoWave", 0, &kMicStreamFormat.DataFormat, 104,
                                    &second),
            STATUS_NOT_SUPPORTED);  // the bridge pin takes no stream
  pin_.reset();
  EXPECT_EQ(OpenCapturePin(), STATUS_SUCCESS);  // free again once the first is gone
}

TEST_F(WaveFilterTest, APlainFormatsExtensionSizeIsBoundedByTheFormat) {
  // 82 bytes: KSDATAFORMAT and a plain WAVEFORMATEX whose cbSize claims far more.
  std::vector<uint8_t> f(kWaveFormatExDataFormatSize);
  KSDATAFORMAT header = kMicStreamFormat.DataFormat;
  header.FormatSize = kWaveFormatExDataFormatSize;
  // The format itself is the accepted one: 48000 frames of 2 * 4 bytes are 384000 bytes a second.
  // Only the extension size of 60000 is false, as no bytes follow the structure.
  WAVEFORMATEX wave = {WAVE_FORMAT_PCM, 2, 48000, 384000, 8, 32, 60000};
  std::memcpy(f.data(), &header, sizeof(header));
  std::memcpy(f.data() + sizeof(header), &wave, sizeof(wave));
  ASSERT_EQ(OpenCapturePin(f.data(), ULONG(f.size())), STATUS_SUCCESS);
  // 82 - 64 = 18 bytes, the bare WAVEFORMATEX. Trusting the claimed size would have copied 60000
  // bytes from beyond the caller's buffer.
  EXPECT_EQ(kernel::PoolTagUsage(kTagStream).bytes, 18);
  // The stream must also be usable afterwards: 7680 bytes are 960 frames of 8 bytes, or 20 ms.
  EXPECT_EQ(pin_->AllocateBuffer(2, 7680), STATUS_SUCCESS);
}

}  // namespace
}  // namespace driver_test
