#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/diagnostic_log.h"
#include "engine/base/message_protocol.h"
#include "engine/core/phone_registry.h"
#include "engine/core/phone_session.h"
#include "engine/transport/transport.h"
#include "tests/support/fake_transport.h"
#include "tests/support/phone_ids.h"
#include "tests/support/test_environment.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A session without camera parts: each hook appends one line to `log`.
class HookRecorder : public PhoneSession {
 public:
  HookRecorder() : PhoneSession(1) {}

  // Drops the phone id and logs the state as a bare number. The tests pair 0 with an idle record
  // and 4 with one that requires a passcode, and expect 3 when streaming starts.
  void ReportStatus(const PhoneId&, int32_t state) override {
    Log("status " + std::to_string(state));
  }
  void StreamStopped() override { Log("stopped"); }
  void PhoneListChanged() override { Log("list"); }
  void OnHello(Transport*, const uint8_t*, size_t length) override {
    Log("hello " + std::to_string(length));
  }
  void OnNameList(const char* text, uint32_t value) override {
    Log("names [" + std::string(text) + "] " + std::to_string(value));
  }
  void OnButton(uint32_t a, uint32_t b) override { Log("button " + Join({a, b})); }
  void OnValues19(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override {
    Log("v19 " + Join({a, b, c, d}));
  }
  // The last value is an integer, unlike in OnValues21, so only the first three go through F.
  void OnValues20(float a, float b, float c, uint32_t d) override {
    Log("v20 " + Join({F(a), F(b), F(c), d}));
  }
  void OnValues21(float a, float b, float c, float d) override {
    Log("v21 " + Join({F(a), F(b), F(c), F(d)}));
  }
  void OnValues22(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override {
    Log("v22 " + Join({a, b, c, d}));
  }
  void OnFocusDistance(uint32_t n, float x) override { Log("focus " + Join({n, F(x)})); }
  void OnVideoData(const uint8_t* payload, uint32_t length, FrameTag tag) override {
    Log("video " + std::to_string(length) + " " + std::to_string(tag.value()));
    // An empty payload leaves the bytes of the previous one in place, which the streaming test
    // relies on after its last, empty message.
    if (length > 0) last_payload.assign(payload, payload + length);
  }
  void PushPcm(const int16_t*, uint32_t byte_count) override {
    Log("audio " + std::to_string(byte_count));
  }
  // Returns what the test set. The default 0 stands for a phone without a stored hash.
  uint64_t LookupPasscodeHash(const PhoneId&) override { return passcode_hash; }

  // The log without the list refreshes the registry code may add.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const std::string& line : log) {
      if (line != "list") calls.push_back(line);
    }
    return calls;
  }

  std::vector<std::string> log;
  Bytes last_payload;
  uint64_t passcode_hash = 0;

 private:
  // Cuts the fraction so that floats fit Join's integer list: 3.9 would be logged as 3. Test
  // values therefore have to be whole and not negative.
  static uint32_t F(float f) { return static_cast<uint32_t>(f); }
  // The separator goes in front of each value except the first, when s is still empty: {1, 2, 3}
  // gives "1 2 3".
  static std::string Join(std::initializer_list<uint32_t> values) {
    std::string s;
    for (uint32_t v : values) s += (s.empty() ? "" : " ") + std::to_string(v);
    return s;
  }
  void Log(const std::string& line) {
    // Covers the append only. Tests read log directly, so they must do so after the hooks have
    // returned.
    std::lock_guard<std::mutex> hold(lock_);
    log.push_back(line);
  }
  std::mutex lock_;
};

// The length is the size of the whole message including its four header bytes, so it must be at
// least 4. The rest is zero, and tests count on that for fields they leave alone, such as a nonce
// or a record count of 0.
Bytes Message(uint8_t type, size_t length) {
  Bytes m(length);
  msg::WriteHeader(m.data(), static_cast<uint32_t>(length), type);
  return m;
}

// Lays out the count at byte 4, the value at 8 and one 256-byte field per name from 12 on, so two
// names take 524 bytes. The count is passed separately from the names so that a test can make the
// two disagree.
Bytes NameList(const std::vector<std::string>& names, uint32_t count, uint32_t value) {
  Bytes m = Message(msg::kNameList, 12 + 256 * names.size());
  msg::WriteU32(&m[4], count);
  msg::WriteU32(&m[8], value);
  for (size_t i = 0; i < names.size(); ++i) {
    // A shorter name is ended by the zeros already in its field; one of 256 characters fills the
    // field and leaves no NUL.
    std::memcpy(&m[12 + 256 * i], names[i].data(), std::min<size_t>(names[i].size(), 256));
  }
  return m;
}

// Turns a built message into the vector type that the transport's sent messages are compared with.
template <size_t N>
Bytes Of(const msg::Message<N>& m) {
  return Bytes(m.begin(), m.end());
}

PhoneId Id(uint8_t first) { return test_support::PhoneIdOf(first); }

class MessageDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(settings_store_.ok());
    PhoneRegistry::Get().Clear();
  }
  void TearDown() override { PhoneRegistry::Get().Clear(); }

  // Adds a routed record (so state changes do not prune it).
  static void AddPhone(const PhoneId& id, int32_t state = kPhoneIdle) {
    PhoneRegistry& registry = PhoneRegistry::Get();
    // Held until the function ends, because r points at the registry's own record and the writes
    // below go through it.
    std::lock_guard<std::mutex> hold(registry.lock());
    PhoneRecord* r = registry.AppendLocked(id);
    r->ipv4_route.sin_family = AF_INET;
    r->state = state;
  }
  // Returns a copy made under the lock, so callers can inspect it freely. An id without a record
  // yields a default PhoneRecord, recognisable by its empty id.
  static PhoneRecord Record(const PhoneId& id) {
    PhoneRegistry& registry = PhoneRegistry::Get();
    std::lock_guard<std::mutex> hold(registry.lock());
    PhoneRecord* r = registry.FindLocked(id);
    return r != nullptr ? *r : PhoneRecord{};
  }

  void Deliver(const Bytes& m) { session.OnMessage(&transport, m.data(), m.size()); }

  test_support::ScopedSettingsStore settings_store_{"zelvo-dispatch"};
  // Messages arrive as if from phone 1. A test that needs this phone to have a record adds it with
  // AddPhone.
  test_support::RecordingTransport transport{Id(1)};
  HookRecorder session;
};

TEST_F(MessageDispatcherTest, PingGetsOneReplyAfterAPendingDiagnostic) {
  Deliver(Message(msg::kPing, 4));
  ASSERT_EQ(transport.sent().size(), 1u);
  EXPECT_EQ(transport.sent()[0], (Bytes{0x04, 0x00, 0x00, 0x04}));

  transport.clear_sent();
  RecordDiagnostic("so", 104);
  Deliver(Message(msg::kPing, 4));
  // The diagnostic leaves ahead of the reply, with both arguments in its text: "so" and 104 give
  // "we:so:104".
  ASSERT_EQ(transport.sent().size(), 2u);
  char text[256] = "we:so:104";
  EXPECT_EQ(transport.sent()[0], Of(msg::ErrorReport(text)));
  EXPECT_EQ(transport.sent()[1], Of(msg::PingReply()));

  // The entry went out once.
  transport.clear_sent();
  Deliver(Message(msg::kPing, 4));
  // A count of one means the ping reply alone.
  EXPECT_EQ(transport.sent().size(), 1u);
  EXPECT_TRUE(session.log.empty());
}

TEST_F(MessageDispatcherTest, HelloIsAnsweredWithVersionThenTheDiagnosticThenNegotiated) {
  RecordDiagnostic("qc", 75);
  Bytes hello = Message(msg::kHello, 12);  // count 0
  Deliver(hello);
  ASSERT_EQ(transport.sent().size(), 2u);
  EXPECT_EQ(transport.sent()[0], Of(msg::Version()));
  EXPECT_EQ(msg::HeaderType(transport.sent()[1].data()), msg::kErrorReport);
  EXPECT_EQ(session.log, (std::vector<std::string>{"hello 12"}));
}

TEST_F(MessageDispatcherTest, NameListJoinsNamesWithSlashes) {
  struct Case {
    std::vector<std::string> names;
    uint32_t count;
    std::string text;
  };
  // Each name is cut at 255 characters, which is why the field of 256 x's comes back one shorter.
  const Case cases[] = {
      {{"a", "b", "c"}, 3, "a/b/c"},
      {{"single"}, 1, "single"},
      {{}, 0, ""},
      {{"a", "b"}, 1000, "a/b"},       // count cut to the names present
      {{"a", "b", "c"}, 2, "a/b"},     // names past the count are not read
      {{std::string(256, 'x')}, 1, std::string(255, 'x')},  // no NUL in the field
  };
  for (const Case& c : cases) {
    session.log.clear();
    Deliver(NameList(c.names, c.count, 42));
    EXPECT_EQ(session.log, (std::vector<std::string>{"names [" + c.text + "] 42"}))
        << c.names.size() << " names, count " << c.count;
  }
  EXPECT_TRUE(transport.sent().empty());
}

TEST_F(MessageDispatcherTest, NameListTooLongForTheTextDropsWholeNames) {
  std::vector<std::string> names(200, std::string(255, 'n'));
  Deliver(NameList(names, 200, 1));
  ASSERT_EQ(session.log.size(), 1u);
  // Strips the 7 characters of "names [" in front and the 3 of "] 1" behind, so the value sent has
  // to stay a single digit.
  const std::string text = session.log[0].substr(7, session.log[0].size() - 7 - 3);
  ASSERT_FALSE(text.empty());
  // With k names of 255 characters and k - 1 slashes the text has 256k - 1 characters: three names
  // give 767, and 768 is 3 x 256. A name cut in the middle would break the multiple.
  EXPECT_EQ((text.size() + 1) % 256, 0u);  // whole names, each with its separator
  EXPECT_NE(text.back(), '/');
}

TEST_F(MessageDispatcherTest, ChallengeIsAnsweredWithHashXorNonce) {
  AddPhone(transport.phone_id());
  struct Case {
    uint64_t hash;
    uint64_t nonce;
  };
  const Case cases[] = {
      {0x1122334455667788ULL, 0},  // nonce 0: the stored hash itself
      {0x1122334455667788ULL, 0xF0F0F0F00F0F0F0FULL},
  };
  for (const Case& c : cases) {
    transport.clear_sent();
    session.log.clear();
    session.passcode_hash = c.hash;
    Bytes m = Message(msg::kChallenge, 16);
    // The nonce travels as two 32-bit halves, low half first: here 0x0F0F0F0F at byte 8 and
    // 0xF0F0F0F0 at byte 12.
    msg::WriteU32(&m[8], static_cast<uint32_t>(c.nonce));
    msg::WriteU32(&m[12], static_cast<uint32_t>(c.nonce >> 32));
    Deliver(m);
    ASSERT_EQ(transport.sent().size(), 1u);
    // The second case has to answer 0xE1D2C3B45A697887. Swapped halves would give a different
    // result, which the zero nonce could not show.
    EXPECT_EQ(transport.sent()[0], Of(msg::ChallengeResponse(c.hash ^ c.nonce)));
    // On the second pass the record is already in this state, and the status is still expected
    // again.
    EXPECT_EQ(session.Calls(), (std::vector<std::string>{"status 4"}));
    EXPECT_EQ(Record(transport.phone_id()).state, kPhonePasscodeRequired);
  }
}

TEST_F(MessageDispatcherTest, ChallengeWithoutStoredHashIsNotAnswered) {
  AddPhone(transport.phone_id());
  session.passcode_hash = 0;
  Deliver(Message(msg::kChallenge, 16));
  EXPECT_TRUE(transport.sent().empty());
  // The state moves even though no answer goes out.
  EXPECT_EQ(Record(transport.phone_id()).state, kPhonePasscodeRequired);
}

// Streaming is reported once per connection, also for a phone whose record went meanwhile.
TEST_F(MessageDispatcherTest, VideoSetsStreamingOnceAndHandsOnThePayload) {
  // Both passes share one session and transport, so the registry and the log are reset here, and
  // "status 3" is expected once in each pass.
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded phone" : "phone without a record");
    PhoneRegistry::Get().Clear();
    session.log.clear();
    if (recorded) AddPhone(transport.phone_id(), kPhoneConnecting);
    // Eight bytes of header and tag plus five of payload, which is the 5 in the expected "video 5"
    // lines.
    Bytes video = Message(msg::kVideoData, 13);
    msg::WriteF32(&video[4], 2.0f);
    for (int i = 8; i < 13; ++i) video[i] = static_cast<uint8_t>(i);
    Deliver(video);
    Deliver(video);
    Deliver(Message(msg::kStreamActive, 4));
    Deliver(Message(msg::kVideoData, 8));  // an empty access unit still passes

    // Five lines' worth of events shrink to four: the second video message and the stream-active
    // message add no further status.
    EXPECT_EQ(session.Calls(), (std::vector<std::string>{"status 3", "video 5 2.000000",
                                                        "video 5 2.000000", "video 0 0.000000"}));
    EXPECT_EQ(session.last_payload, (Bytes{8, 9, 10, 11, 12}));
  }
}

TEST_F(MessageDispatcherTest, StreamActiveAndStreamStopMoveThePhoneState) {
  AddPhone(transport.phone_id(), kPhoneConnecting);
  // Stream-active alone is enough to leave the connecting state; no video has to arrive first.
  Deliver(Message(msg::kStreamActive, 4));
  EXPECT_EQ(Record(transport.phone_id()).state, kPhoneStreaming);
  session.log.clear();
  Deliver(Message(msg::kStreamStop, 4));
  EXPECT_EQ(Record(transport.phone_id()).state, kPhoneIdle);
  // The status change is reported before the stop hook runs.
  EXPECT_EQ(session.Calls(), (std::vector<std::string>{"status 0", "stopped"}));
}

TEST_F(MessageDispatcherTest, ReportMessagesReachTheirHooks) {
  struct Case {
    uint8_t type;
    size_t length;
    std::string line;
  };
  const Case cases[] = {
      {msg::kButton, 12, "button 1 2"},
      {msg::kValues19, 20, "v19 1 2 3 4"},
      {msg::kValues20, 20, "v20 1 2 3 4"},
      {msg::kValues21, 20, "v21 1 2 3 4"},
      {msg::kValues22, 20, "v22 1 2 3 4"},
      {msg::kFocusDistance, 12, "focus 1 2"},
  };
  for (const Case& c : cases) {
    session.log.clear();
    Bytes m = Message(c.type, c.length);
    const bool floats = c.type == msg::kValues20 || c.type == msg::kValues21;
    // The field at byte 4i holds the value i, so a field read from the wrong place or passed in
    // the wrong order changes the logged line.
    for (size_t i = 1; 4 * i < c.length; ++i) {
      // Values20 ends in an integer and the focus message starts with one; the other fields of
      // these float messages are floats. Writing the wrong kind would show: the bits of 2.0f read
      // as an integer are 1073741824.
      const bool is_float = (floats && !(c.type == msg::kValues20 && i == 4)) ||
                            (c.type == msg::kFocusDistance && i == 2);
      if (is_float) {
        msg::WriteF32(&m[4 * i], static_cast<float>(i));
      } else {
        msg::WriteU32(&m[4 * i], static_cast<uint32_t>(i));
      }
    }
    Deliver(m);
    // The cast prints the type as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(session.log, (std::vector<std::string>{c.line})) << int(c.type);
  }
  EXPECT_TRUE(transport.sent().empty());
}

TEST_F(MessageDispatcherTest, MessagesTooShortForTheirFieldsAreIgnored) {
  AddPhone(transport.phone_id());
  // With a hash of 0 a challenge goes unanswered anyway, so a short one that was wrongly accepted
  // would go unnoticed.
  session.passcode_hash = 7;
  // Each message is delivered in a buffer of exactly its size, so a read past it is caught by
  // the address sanitizer.
  struct Case {
    uint8_t type;
    size_t fields;
  };
  // The second number is the smallest whole message, header included. An announcement needs 4
  // bytes of header, 16 of id, 4 of kind and 256 of name, which makes 280.
  const Case cases[] = {
      {msg::kAnnouncement, 280}, {msg::kAudioData, 8}, {msg::kVideoData, 8},
      {msg::kHello, 12},         {msg::kButton, 12},   {msg::kValues19, 20},
      {msg::kValues20, 20},      {msg::kValues21, 20}, {msg::kValues22, 20},
      {msg::kChallenge, 16},     {msg::kNameList, 12}, {msg::kFocusDistance, 12},
  };
  for (const Case& c : cases) {
    // Short in its header, and short in the bytes delivered although the header claims enough.
    Bytes short_header = Message(c.type, c.fields - 1);
    Deliver(short_header);
    Bytes cut = Message(c.type, c.fields);
    cut.pop_back();
    Deliver(cut);
    // A header shorter than the bytes delivered bounds the message too.
    Bytes padded = Message(c.type, c.fields + 16);
    msg::WriteHeader(padded.data(), static_cast<uint32_t>(c.fields - 1), c.type);
    Deliver(padded);
  }
  // Lengths below a header.
  Bytes tiny = Message(msg::kPing, 4);
  // A ping is used because an accepted one would be answered, so the empty sent list below shows
  // that it was dropped.
  msg::WriteHeader(tiny.data(), 2, msg::kPing);
  Deliver(tiny);
  session.OnMessage(&transport, tiny.data(), 3);

  EXPECT_TRUE(transport.sent().empty());
  EXPECT_TRUE(session.log.empty());
  // Neither the short challenges nor the short video messages moved the state.
  EXPECT_EQ(Record(transport.phone_id()).state, kPhoneIdle);
}

TEST_F(MessageDispatcherTest, NameListCountBeyondTheMessageIsCut) {
  // A count of four billion names in a message holding one.
  Deliver(NameList({"only"}, 0xFFFFFFFFu, 3));
  // The message has 12 + 256 = 268 bytes, room for one name whatever the count says.
  EXPECT_EQ(session.log, (std::vector<std::string>{"names [only] 3"}));
}

TEST_F(MessageDispatcherTest, AudioIsDecodedToPcm) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
  ASSERT_EQ(error, OPUS_OK);
  int16_t tone[960];
  for (int i = 0; i < 960; ++i) tone[i] = static_cast<int16_t>(8000 * std::sin(i * 0.05));
  uint8_t packet[1000];
  const int packet_length = opus_encode(encoder, tone, 960, packet, sizeof packet);
  // Freed before the assertion on the length, which would leave the test early and leak the
  // encoder.
  opus_encoder_destroy(encoder);
  ASSERT_GT(packet_length, 0);

  Bytes audio = Message(msg::kAudioData, 8 + packet_length);
  std::memcpy(&audio[8], packet, packet_length);
  Deliver(audio);
  EXPECT_EQ(session.log, (std::vector<std::string>{"audio 1920"}));  // 960 samples of 2 bytes

  // Neither garbage nor an empty packet is handed on.
  session.log.clear();
  Bytes garbage = Message(msg::kAudioData, 8 + 3);
  garbage[8] = 0xFF;
  garbage[9] = 0xFF;
  garbage[10] = 0xFF;
  Deliver(garbage);
  Deliver(Message(msg::kAudioData, 8));
  EXPECT_TRUE(session.log.empty());
}

TEST_F(MessageDispatcherTest, AnnouncementUpdatesTheAnnouncedAndTheTransportsRecord) {
  const PhoneId announced = Id(2);
  AddPhone(transport.phone_id());
  AddPhone(announced);
  const PhoneId stranger = Id(3);
  AddPhone(stranger);

  Bytes m = Message(msg::kAnnouncement, 280);
  std::memcpy(&m[4], announced.bytes, 16);
  m[20] = 0x07;
  m[21] = 0x01;  // kind 0x107, zero-extended
  // The NUL after the five letters comes from the zeroed message.
  std::memcpy(&m[24], "Pixel", 5);
  Deliver(m);

  for (const PhoneId& id : {transport.phone_id(), announced}) {
    PhoneRecord r = Record(id);
    EXPECT_STREQ(r.name, "Pixel");
    EXPECT_EQ(r.kind, 0x107u);
  }
  EXPECT_STREQ(Record(stranger).name, "");
  EXPECT_EQ(Record(stranger).kind, 0u);
  // Two records changed, but the list is refreshed once. The raw log is compared here because
  // Calls would hide that line.
  EXPECT_EQ(session.log, (std::vector<std::string>{"list"}));

  // An announced id without a record creates none; a name without NUL is cut.
  PhoneRegistry::Get().Clear();
  AddPhone(transport.phone_id());
  // Names a phone that the cleared registry no longer holds, while the transport's own phone still
  // has a record to update.
  std::memcpy(&m[4], stranger.bytes, 16);
  std::memset(&m[24], 'z', 256);
  Deliver(m);
  EXPECT_EQ(std::string(Record(transport.phone_id()).name), std::string(255, 'z'));
  // An empty id is what Record returns for a phone it cannot find.
  EXPECT_EQ(Record(stranger).id, PhoneId{});
}

TEST_F(MessageDispatcherTest, UnknownAndIgnoredTypesDoNothing) {
  AddPhone(transport.phone_id());
  for (uint8_t type : {uint8_t{0}, uint8_t{4}, uint8_t{9}, uint8_t{13}, uint8_t{14},
                       uint8_t{17}, uint8_t{26}, uint8_t{255}}) {
    // Sixty-four bytes are enough for most message types in the length test above, so being too
    // short is not what keeps these quiet.
    Deliver(Message(type, 64));
  }
  EXPECT_TRUE(transport.sent().empty());
  EXPECT_TRUE(session.log.empty());
}

}  // namespace
