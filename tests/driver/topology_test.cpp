// The topology filter over the port class's dispatch: volume and mute on its nodes, the jack
// and microphone array answers on its filter.

#include "tests/driver/driver_fixture.h"

namespace driver_test {
namespace {

constexpr ULONG kVolumeNode = 0;
constexpr ULONG kMuteNode = 1;
// As a channel number this addresses all channels of a node at once.
constexpr ULONG kAll = 0xFFFFFFFF;

class TopologyTest : public DriverTest {
 protected:
  // The instance data of a node request: the channel number, then four zero bytes. It is built at
  // full length and cut afterwards, so the copy has room even for Channel(0, 2), which leaves half
  // a channel number.
  std::vector<uint8_t> Channel(ULONG channel, size_t size = 8) {
    std::vector<uint8_t> v(8, 0);
    std::memcpy(v.data(), &channel, 4);
    v.resize(size);
    return v;
  }
  Reply Node(ULONG id, ULONG node, ULONG verb, ULONG channel, ULONG value_size = 4,
             const void* value = nullptr) {
    return TopologyProperty(KSPROPSETID_Audio, id, verb, node, Channel(channel), value_size,
                            value);
  }
  // A failed request is reported but does not end the test; the caller then compares whatever the
  // reply buffer holds.
  LONG Get(ULONG id, ULONG node, ULONG channel) {
    Reply r = Node(id, node, KSPROPERTY_TYPE_GET, channel);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    return Int32At(r.output.data());
  }
  NTSTATUS Set(ULONG id, ULONG node, ULONG channel, LONG value) {
    return Node(id, node, KSPROPERTY_TYPE_SET, channel, 4, &value).status;
  }
  // PCFILTER_NODE addresses the filter itself instead of one of its nodes, so the instance carries
  // a pin number where Node sends a channel.
  Reply Filter(const GUID& set, ULONG id, ULONG verb, ULONG pin, ULONG value_size) {
    return TopologyProperty(set, id, verb, PCFILTER_NODE, PinInstance(pin), value_size);
  }
};

// Levels count 1/65536 dB, so a half-decibel step is 32768 and the floor of -96 dB is -6291456.
// The initial -1 lies on no step, which shows that rounding happens when a level is set, not when
// it is read.
TEST_F(TopologyTest, VolumeSetsRoundToHalfDecibelStepsWithinTheRange) {
  EXPECT_EQ(Get(KSPROPERTY_AUDIO_VOLUMELEVEL, kVolumeNode, 0), -1);  // before any set
  EXPECT_EQ(Get(KSPROPERTY_AUDIO_MUTE, kMuteNode, 0), 0);
  struct Case {
    LONG given, stored;
  } cases[] = {
      {-16384, -32768},      // exactly between two steps: the lower one
      {-16000, 0},           // nearer 0 dB
      {-16385, -32768},
      {-49152, -65536},      // -1.5 dB halfway again goes down
      {-6553600, -6291456},  // -100 dB: the floor of -96 dB
      {-6291456, -6291456},
      {393216, 0},           // +6 dB
      {0, 0},
      {INT32_MIN, -6291456},
      {INT32_MAX, 0},
  };
  // The set is asserted because after a failed one the read would only return the previous case's
  // level. For example, -16000 is 0.49 steps below 0 and goes to 0, while -49152 is 1.5 steps
  // below and goes to step -2, which is -65536. INT32_MIN is there because taking half a step off
  // it before clamping would overflow 32 bits.
  for (const Case& c : cases) {
    ASSERT_EQ(Set(KSPROPERTY_AUDIO_VOLUMELEVEL, kVolumeNode, 0, c.given), STATUS_SUCCESS);
    EXPECT_EQ(Get(KSPROPERTY_AUDIO_VOLUMELEVEL, kVolumeNode, 0), c.stored) << c.given;
  }
  // Nonzero values, negative ones included, read back as exactly 1. Mute is cleared after each, so
  // a set that did nothing could not pass on the value left by the one before.
  for (LONG given : {7, 1, -1}) {
    ASSERT_EQ(Set(KSPROPERTY_AUDIO_MUTE, kMuteNode, 0, given), STATUS_SUCCESS);
    EXPECT_EQ(Get(KSPROPERTY_AUDIO_MUTE, kMuteNode, 0), 1) << given;
    ASSERT_EQ(Set(KSPROPERTY_AUDIO_MUTE, kMuteNode, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(Get(KSPROPERTY_AUDIO_MUTE, kMuteNode, 0), 0);
  }
}

// Each value is written through one channel number and read through another. The levels, -2 dB and
// -3 dB, lie on steps, so rounding cannot blur the comparison.
TEST_F(TopologyTest, ChannelsShareOneValuePerNode) {
  ASSERT_EQ(Set(KSPROPERTY_AUDIO_VOLUMELEVEL, kVolumeNode, 1, -32768 * 4), STATUS_SUCCESS);
  EXPECT_EQ(Get(KSPROPERTY_AUDIO_VOLUMELEVEL, kVolumeNode, 0), -32768 * 4);
  ASSERT_EQ(Set(KSPROPERTY_AUDIO_VOLUMELEVEL, kVolumeNode, kAll, -32768 * 6), STATUS_SUCCESS);
  EXPECT_EQ(Get(KSPROPERTY_AUDIO_VOLUMELEVEL, kVolumeNode, kAll), -32768 * 6);
  EXPECT_EQ(Get(KSPROPERTY_AUDIO_VOLUMELEVEL, kVolumeNode, 1), -32768 * 6);
  ASSERT_EQ(Set(KSPROPERTY_AUDIO_MUTE, kMuteNode, kAll, 1), STATUS_SUCCESS);
  EXPECT_EQ(Get(KSPROPERTY_AUDIO_MUTE, kMuteNode, 1), 1);
  // The values live in the adapter: node 0 holds the volume, node 1 the mute.
  EXPECT_EQ(adapter()->GetNodeVolume(0, 0), -32768 * 6);
  EXPECT_EQ(adapter()->GetNodeMute(1, 0), 1);
  // Mute is kept by node number, so setting node 1 leaves the mute value of node 0 at 0.
  EXPECT_EQ(adapter()->GetNodeMute(0, 0), 0);
}

// A value length of 0 asks for the size and gets STATUS_BUFFER_OVERFLOW with 4 in information. A
// length of 2 is a real but short buffer, so it is an error and reports 0 bytes.
TEST_F(TopologyTest, NodeRequestsCheckChannelAndSizes) {
  const LONG v = 0;
  struct Case {
    const char* what;
    ULONG verb;
    std::vector<uint8_t> instance;
    ULONG value_size;
    NTSTATUS status;
    ULONG information;
  } cases[] = {
      {"channel 2", KSPROPERTY_TYPE_GET, Channel(2), 4, STATUS_INVALID_PARAMETER, 0},
      {"channel 2 set", KSPROPERTY_TYPE_SET, Channel(2), 4, STATUS_INVALID_PARAMETER, 0},
      {"no value", KSPROPERTY_TYPE_GET, Channel(0), 0, STATUS_BUFFER_OVERFLOW, 4},
      {"short value", KSPROPERTY_TYPE_GET, Channel(0), 2, STATUS_BUFFER_TOO_SMALL, 0},
      {"short instance", KSPROPERTY_TYPE_GET, Channel(0, 2), 4, STATUS_BUFFER_TOO_SMALL, 0},
      {"no instance", KSPROPERTY_TYPE_SET, {}, 4, STATUS_BUFFER_TOO_SMALL, 0},
  };
  for (const Case& c : cases) {
    // Volume and mute must refuse a bad request alike, so each row runs against both.
    for (auto [id, node] : {std::pair{KSPROPERTY_AUDIO_VOLUMELEVEL, kVolumeNode},
                            std::pair{KSPROPERTY_AUDIO_MUTE, kMuteNode}}) {
      Reply r = TopologyProperty(KSPROPSETID_Audio, id, c.verb, node, c.instance, c.value_size,
                                 c.value_size >= 4 ? &v : nullptr);
      EXPECT_EQ(r.status, c.status) << c.what << " id " << id;
      EXPECT_EQ(r.information, c.information) << c.what << " id " << id;
    }
  }
  // The refused sets carried 0, so a level of -1 here means that none of them got through.
  EXPECT_EQ(Get(KSPROPERTY_AUDIO_VOLUMELEVEL, kVolumeNode, 0), -1);  // nothing was stored
  // Each control lives on its own node only.
  EXPECT_NE(Node(KSPROPERTY_AUDIO_MUTE, kVolumeNode, KSPROPERTY_TYPE_GET, 0).status,
            STATUS_SUCCESS);
  EXPECT_NE(Node(KSPROPERTY_AUDIO_VOLUMELEVEL, kMuteNode, KSPROPERTY_TYPE_GET, 0).status,
            STATUS_SUCCESS);
}

// The answer depends on the room offered: under 4 bytes an error, then the access flags alone,
// from 40 bytes the description, and from 88 bytes the member list too. The lengths 3, 39, 40 and
// 100 land in these four bands.
TEST_F(TopologyTest, NodeBasicSupportDescribesSteppedRangesAsRoomAllows) {
  struct Case {
    ULONG id, node, type;
    LONG step, low, high;
  } cases[] = {
      {KSPROPERTY_AUDIO_VOLUMELEVEL, kVolumeNode, VT_I4, 32768, -6291456, 0},
      {KSPROPERTY_AUDIO_MUTE, kMuteNode, VT_BOOL, 1, 0, 1},
  };
  for (const Case& c : cases) {
    Reply brief = Node(c.id, c.node, KSPROPERTY_TYPE_BASICSUPPORT, 0, 40);
    ASSERT_EQ(brief.status, STATUS_SUCCESS);
    ASSERT_EQ(brief.information, 40u);
    KSPROPERTY_DESCRIPTION d;
    std::memcpy(&d, brief.output.data(), sizeof(d));
    // 0x203 is get (1), set (2) and basic support (0x200).
    EXPECT_EQ(d.AccessFlags, 0x203u);
    // The short answer still states the full size, so a caller knows what to allocate: 40 for the
    // description, 16 for the members header and 2 * 16 for the ranges make 88.
    EXPECT_EQ(d.DescriptionSize, 88u);
    EXPECT_EQ(d.PropTypeSet.Set, KSPROPTYPESETID_General);
    EXPECT_EQ(d.PropTypeSet.Id, c.type);
    EXPECT_EQ(d.MembersListCount, 1u);

    Reply full = Node(c.id, c.node, KSPROPERTY_TYPE_BASICSUPPORT, 0, 100);
    ASSERT_EQ(full.status, STATUS_SUCCESS);
    // The buffer has 100 bytes, but only the 88 that make up the answer may be reported.
    ASSERT_EQ(full.information, 88u);
    KSPROPERTY_MEMBERSHEADER m;
    std::memcpy(&m, full.output.data() + 40, sizeof(m));
    EXPECT_EQ(m.MembersFlags, KSPROPERTY_MEMBER_STEPPEDRANGES);
    EXPECT_EQ(m.MembersSize, 16u);
    EXPECT_EQ(m.MembersCount, 2u);
    EXPECT_EQ(m.Flags, KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL);
    // One range per channel: channel 0 starts at 40 + 16 = 56 and channel 1 at 72. Both must be
    // the same, since the channels share one value.
    for (int ch = 0; ch < 2; ++ch) {
      KSPROPERTY_STEPPING_LONG s;
      std::memcpy(&s, full.output.data() + 56 + 16 * ch, sizeof(s));
      EXPECT_EQ(LONG(s.SteppingDelta), c.step);
      EXPECT_EQ(s.SignedMinimum, c.low);
      EXPECT_EQ(s.SignedMaximum, c.high);
    }

    // One byte short of a description, so the answer falls back to the 4-byte flags and still
    // succeeds.
    Reply flags = Node(c.id, c.node, KSPROPERTY_TYPE_BASICSUPPORT, 0, 39);
    EXPECT_EQ(flags.status, STATUS_SUCCESS);
    EXPECT_EQ(flags.information, 4u);
    EXPECT_EQ(Int32At(flags.output.data()), 0x203);
    EXPECT_EQ(Node(c.id, c.node, KSPROPERTY_TYPE_BASICSUPPORT, 0, 3).status,
              STATUS_BUFFER_TOO_SMALL);
  }
}

// Pin 0 is the microphone pin. Each property goes through the same steps: wrong pin, cut-off
// instance, size query, buffer one byte short, basic support, refused set and finally a full get.
TEST_F(TopologyTest, FilterPropertiesGiveTheFixedAnswersForTheMicrophonePinOnly) {
  struct Case {
    const GUID* set;
    ULONG id;
    ULONG size;
  } cases[] = {
      {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, 36},
      {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, 16},
      {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIC_ARRAY_GEOMETRY, 42},
      {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIC_SNR, 4},
      {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIC_SENSITIVITY2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Filter(*c.set, c.id, KSPROPERTY_TYPE_GET, 1, c.size).status,
              STATUS_INVALID_DEVICE_REQUEST);
    // Two bytes are too few for a pin number. They are zero, so a handler that filled up the rest
    // would take them for pin 0 and wrongly answer.
    EXPECT_EQ(TopologyProperty(*c.set, c.id, KSPROPERTY_TYPE_GET, PCFILTER_NODE, {0, 0}, c.size)
                  .status,
              STATUS_INVALID_DEVICE_REQUEST);
    Reply ask = Filter(*c.set, c.id, KSPROPERTY_TYPE_GET, 0, 0);
    EXPECT_EQ(ask.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(ask.information, c.size);
    EXPECT_EQ(Filter(*c.set, c.id, KSPROPERTY_TYPE_GET, 0, c.size - 1).status,
              STATUS_BUFFER_TOO_SMALL);
    Reply support = Filter(*c.set, c.id, KSPROPERTY_TYPE_BASICSUPPORT, 0, 40);
    EXPECT_EQ(support.status, STATUS_SUCCESS);
    // 0x201 is get and basic support without the set bit, which agrees with the refused set below.
    EXPECT_EQ(Int32At(support.output.data()), 0x201);
    EXPECT_NE(Filter(*c.set, c.id, KSPROPERTY_TYPE_SET, 0, c.size).status, STATUS_SUCCESS);
    Reply get = Filter(*c.set, c.id, KSPROPERTY_TYPE_GET, 0, c.size);
    ASSERT_EQ(get.status, STATUS_SUCCESS);
    EXPECT_EQ(get.information, c.size);
  }

  // Returns the output without looking at the status; the loop above has already asserted that the
  // same gets succeed.
  auto bytes = [&](const GUID& set, ULONG id, ULONG size) {
    return Filter(set, id, KSPROPERTY_TYPE_GET, 0, size).output;
  };
  const std::vector<uint8_t> jack = bytes(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, 36);
  // The first two words are the list header, 36 bytes in all and one item, followed by the seven
  // 32-bit fields of the jack description: 8 + 28 = 36.
  const int32_t jack_words[] = {36, 1, 0, 0, 0, 2, 0, 1, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Int32At(jack.data() + 4 * i), jack_words[i]) << i;
  const std::vector<uint8_t> jack2 = bytes(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, 16);
  // Again a list header, 16 bytes and one item, before two 32-bit fields.
  const int32_t jack2_words[] = {16, 1, 0, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Int32At(jack2.data() + 4 * i), jack2_words[i]) << i;

  const std::vector<uint8_t> g = bytes(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIC_ARRAY_GEOMETRY, 42);
  // The geometry consists of 16-bit fields, so it can be compared as words: 9 for the array and 6
  // for each of the 2 microphones make 21, or 42 bytes. Angles count 1/10000 radian, so 7854 is 45
  // degrees.
  std::vector<int16_t> words(21);
  std::memcpy(words.data(), g.data(), 42);
  const std::vector<int16_t> expected = {0x0100, 0, -7854, 7854, 0, 0, 100, 8000, 2,
                                         2, 0, 100, 0, 0, 0,   // cardioid, y +100 mm
                                         2, 0, -100, 0, 0, 0};  // cardioid, y -100 mm
  EXPECT_EQ(words, expected);

  // Both values are decibels in 1/65536 units: 4325376 / 65536 = 66 dB and -1540096 / 65536 =
  // -23.5 dB.
  EXPECT_EQ(Int32At(bytes(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIC_SNR, 4).data()), 4325376);
  EXPECT_EQ(Int32At(bytes(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MIC_SENSITIVITY2, 4).data()),
            -1540096);
}

}  // namespace
}  // namespace driver_test
