// One simulated phone, one engine instance: discovery, the hello handshake, ping, phone states,
// the passcode challenge, and messages both ways, all through real sockets and the real engine.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/output/output_format.h"
#include "platform/settings_store.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/engine_host.h"
#include "tests/e2e/test_channel.h"

namespace e2e {
namespace {

constexpr char kSettingsKey[] = "Software\\Zelvo\\webcam";

bool DiagnosticPending() {
  platform::SettingsKey key(kSettingsKey, false);
  char text[256];
  size_t length = 0;
  return key.is_open() && key.Read("erd", text, sizeof text, &length);
}

using PhoneSessionTest = OnePhoneTest<>;

TEST_F(PhoneSessionTest, FoundConnectedAndTalkingBothWays) {
  // A diagnostic left by an earlier run reaches the first phone right after its Version.
  {
    platform::SettingsKey key(kSettingsKey, true);
    ASSERT_TRUE(key.Write("erd", "we:so:104", 9));
  }
  ASSERT_NO_FATAL_FAILURE(StartPhone(
      {"--iface", "veth1", "--name", "PhoneA", "--id", "a1a2a3a4b1b2b3b4c1c2c3c4d1d2d3d4",
       "--no-video", "--passcode", "2468", "--formats", "640x480@30,1280x720@30"},
      &phone_));
  std::string error;
  ASSERT_TRUE(host_.Start(1, &error)) << error;
  LineLog& sim = phone_.log();
  LineLog& events = host_.log();
  size_t& at = phone_.cursor;
  size_t ev = 0;

  // Announced over multicast, listed under its id text, picked and connected.
  Expect(events, Event("phone", {{"index", "0"}, {"id", phone_.id_text}, {"name", "PhoneA"}}), &ev,
         "PhoneA in the phone list");
  Expect(sim, Event("connected", {{"conn", "1"}}), &at, "engine connection");
  Expect(sim, Event("sent", {{"conn", "1"}}), &at, "Hello sent");
  Expect(sim, Event("Version", {{"major", "12"}, {"minor", "17"}}), &at, "Version");
  Expect(sim, Event("ErrorReport", {{"major", "12"}, {"minor", "17"}, {"text", "\"we:so:104\""}}),
         &at, "the stored diagnostic");
  Expect(sim, Event("FormatRequest", {{"one", "1"}, {"codec", "1"}}), &at, "FormatRequest");
  Expect(sim, Event("InstanceInfo", {{"count", "1"}, {"index", "0"}, {"inuse", "0"}}), &at,
         "InstanceInfo");
  EXPECT_EQ(CountLines(sim, Event("Version")), 1u);
  EXPECT_EQ(CountLines(sim, Event("malformed")), 0u) << sim.Dump();
  size_t st = 0;
  Expect(events, Event("status", {{"index", "0"}, {"code", "2"}}), &st, "Connecting");
  Expect(events, Event("formatlist", {{"index", "0"}}), &ev, "format list");

  // Each Ping gets exactly one 4-byte PingReply, with an ErrorReport first only when a
  // diagnostic is pending at that moment.
  for (int i = 1; i <= 2; ++i) {
    const size_t errors_before = CountLines(sim, Event("ErrorReport"));
    const bool pending = DiagnosticPending();
    phone_.process->Send("ping");
    Expect(sim, Event("PingReply", {{"length", "4"}}), &at, "PingReply");
    EXPECT_EQ(CountLines(sim, Event("PingReply")), size_t(i));
    EXPECT_EQ(CountLines(sim, Event("ErrorReport")), errors_before + (pending ? 1 : 0));
  }

  // StreamActive moves the phone from Connecting to Streaming.
  phone_.process->Send("stream-active");
  Expect(events, Event("status", {{"index", "0"}, {"code", "3"}}), &st,
         "Streaming after Connecting");
  size_t listed = 0;
  Expect(events,
         Event("phone", {{"id", phone_.id_text}, {"active", "1"}, {"name", "PhoneA_[WiFi]"}}),
         &listed, "the streaming phone listed as active over WiFi");

  // Phone messages reach the host callbacks.
  const struct {
    const char* command;
    LinePredicate callback;
  } to_host[] = {
      {"button 7 9", Event("button", {{"a", "7"}, {"b", "9"}})},
      {"values19 1 2 3 4", Event("values19", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}})},
      {"values20 1.5 2.5 3.5 6",
       Event("values20", {{"x", "1.5"}, {"y", "2.5"}, {"z", "3.5"}, {"n", "6"}})},
      {"values21 0.25 0.5 0.75 1",
       Event("values21", {{"a", "0.25"}, {"b", "0.5"}, {"c", "0.75"}, {"d", "1"}})},
      {"values22 5 6 7 8", Event("values22", {{"a", "5"}, {"b", "6"}, {"c", "7"}, {"d", "8"}})},
      {"namelist a,b,c 7", Event("namelist", {{"n", "7"}, {"text", "a/b/c"}})},
      {"namelist solo 1", Event("namelist", {{"n", "1"}, {"text", "solo"}})},
      {"focus-distance 3 0.5", Event("focus-distance", {{"n", "3"}, {"x", "0.5"}})},
  };
  for (const auto& c : to_host) {
    SCOPED_TRACE(c.command);
    phone_.process->Send(c.command);
    Expect(events, c.callback, &ev, std::string("callback for ") + c.command);
  }

  // Host calls reach the phone as messages.
  host_.api().ButtonEvent(0, 4, 77);
  Expect(sim, Event("Button", {{"code", "4"}, {"value", "77"}}), &at, "Button 4");
  host_.api().ButtonEvent(0, 7, 25000);  // payload: the bits of 2.5f
  Expect(sim, Event("Button", {{"code", "7"}, {"value", "1075838976"}}), &at, "Button 7");
  host_.api().EFocus(0, 0.5f, 0.25f, 0x1FF);
  Expect(sim, Event("Focus", {{"x", "0.5"}, {"y", "0.25"}, {"flag", "255"}}), &at, "Focus");
  host_.api().EFocusDistance(0, 1, 0.75f);
  Expect(sim, Event("FocusDistance", {{"n", "1"}, {"x", "0.75"}}), &at, "FocusDistance");

  // Messages too short for their fields, or with counts beyond their length, leave the session
  // working: the next Ping is answered on the same connection.
  const size_t replies = CountLines(sim, Event("PingReply"));
  for (const char* raw : {"raw 04000010",                  // Button without its two words
                          "raw 0c0000180300000001000000",  // NameList of 3 names, no name bytes
                          "raw 0800001700000000"}) {       // Challenge without its nonce
    phone_.process->Send(raw);
  }
  phone_.process->Send("ping");
  Expect(sim, Event("PingReply"), &at, "PingReply after malformed messages");
  EXPECT_EQ(CountLines(sim, Event("PingReply")), replies + 1);
  EXPECT_EQ(CountLines(sim, Event("closed")), 0u) << sim.Dump();

  // Without a stored hash a challenge goes unanswered; the phone needs a passcode. The ping
  // after it proves the challenge was handled (same connection, in order).
  phone_.process->Send("challenge 0x1122334455667788");
  phone_.process->Send("ping");
  Expect(events, Event("status", {{"index", "0"}, {"code", "4"}}), &st, "PasscodeRequired");
  Expect(events, Event("passcode", {{"id", phone_.id_text}, {"name", "PhoneA"}}), &ev,
         "passcode lookup");
  Expect(sim, Event("PingReply"), &at, "PingReply after the challenge");
  EXPECT_EQ(CountLines(sim, Event("ChallengeResponse")), 0u);

  // With the hash from ESetPasscode the response is that hash XOR the nonce, as the phone
  // computes it on its own.
  auto id = IdBytes(phone_.id_hex);
  uint64_t hash = host_.api().ESetPasscode(id.data(), "2468");
  ASSERT_NE(hash, 0u);
  host_.set_passcode_hash(hash);
  for (const char* nonce : {"0x1122334455667788", "0"}) {
    SCOPED_TRACE(nonce);
    phone_.process->Send(std::string("challenge ") + nonce);
    std::string reply = Expect(sim, Event("ChallengeResponse"), &at, "ChallengeResponse");
    EXPECT_EQ(Field(reply, "check"), "ok") << reply;
    EXPECT_EQ(Field(reply, "zero"), "0") << reply;
  }
  EXPECT_EQ(CountLines(sim, Event("malformed")), 0u) << sim.Dump();

  // StreamStop puts the phone back to Idle.
  phone_.process->Send("stream-stop");
  Expect(events, Event("status", {{"index", "0"}, {"code", "0"}}), &st, "Idle after StreamStop");
}

}  // namespace
}  // namespace e2e
