// The desktop app's state without GTK: phone list publications, selection, connection words,
// capture sizes, and the passcode flow between the engine's lookup and the user.
#include <gtest/gtest.h>

#include <string>

#include "tools/desktop_app/app_state.h"
#include "tools/desktop_app/passcode_store.h"

namespace desktop {
namespace {

const std::string kIdA(16, '\x2a');
const std::string kIdB(16, '\x07');

AppState Running(int cameras = 1) {
  AppState s(cameras);
  s.ServicesStarting();
  for (int i = 0; i < cameras; ++i) s.OnStatus(i, 0);  // opened
  return s;
}

TEST(AppStateTest, PublicationReplacesTheListAndSplitsTheLinkLabel) {
  AppState s = Running();
  s.OnPhoneEntry(0, 0, "42", "Pixel [USB]", true);
  s.OnPhoneEntry(0, 1, "-1", "Old phone", false);
  ASSERT_EQ(s.phones(0).size(), 2u);
  EXPECT_EQ(s.phones(0)[0].name, "Pixel");
  EXPECT_EQ(s.phones(0)[0].link, "USB");
  EXPECT_TRUE(s.phones(0)[0].active);
  EXPECT_EQ(s.phones(0)[0].Label(), "Pixel [USB]");
  EXPECT_EQ(s.phones(0)[1].link, "");

  // The next publication starts again at position 0; a phone that left is gone.
  s.OnPhoneEntry(0, 0, "-1", "Old phone [WiFi]", true);
  ASSERT_EQ(s.phones(0).size(), 1u);
  EXPECT_EQ(s.phones(0)[0].link, "WiFi");

  // A name that merely contains brackets keeps them; a gap in positions is ignored.
  s.OnPhoneEntry(0, 0, "5", "My [USB] phone", false);
  s.OnPhoneEntry(0, 2, "6", "Skipped", false);
  ASSERT_EQ(s.phones(0).size(), 1u);
  EXPECT_EQ(s.phones(0)[0].name, "My [USB] phone");

  // Other cameras and out-of-range ones keep their own lists.
  s.OnPhoneEntry(3, 0, "9", "Elsewhere", false);
  EXPECT_EQ(s.phones(0).size(), 1u);
}

TEST(AppStateTest, ConnectionStatesInWords) {
  AppState s(1);
  EXPECT_EQ(s.Status().headline, "Starting the camera...");
  s.ServicesStarting();
  s.OnStatus(0, 0);
  EXPECT_EQ(s.Status().headline, "Looking for phones...");
  EXPECT_NE(s.Status().advice.find("same Wi-Fi network"), std::string::npos);

  s.OnPhoneEntry(0, 0, "42", "Pixel", false);
  EXPECT_NE(s.Status().headline.find("Pick a phone"), std::string::npos);
  ASSERT_EQ(s.SelectPhone(0), std::optional<std::string>("42"));
  s.OnStatus(0, 2);
  EXPECT_EQ(s.Status().headline, "Connecting to Pixel...");
  s.OnStatus(0, 3);
  s.OnPhoneEntry(0, 0, "42", "Pixel [WiFi]", true);
  EXPECT_EQ(s.Status().headline, "Showing Pixel over Wi-Fi.");

  // Streaming stops: nothing is active any more until the engine says so again.
  s.OnStatus(0, 1);
  EXPECT_FALSE(s.phones(0)[0].active);
  EXPECT_EQ(s.phones(0)[0].link, "");
  EXPECT_NE(s.Status().advice.find("pick the phone again"), std::string::npos);

  s.OnStatus(0, 4);
  EXPECT_NE(s.Status().advice.find("passcode"), std::string::npos);
}

TEST(AppStateTest, FailedOpenIsExplainedNotNumbered) {
  AppState s(2);
  s.ServicesStarting();
  s.OnStatus(0, 0);
  s.OnStatus(1, -3);
  ASSERT_TRUE(s.Show(1));
  EXPECT_NE(s.Status().headline.find("virtual camera is missing"), std::string::npos);
  EXPECT_EQ(s.Status().headline.find("-3"), std::string::npos);
  EXPECT_FALSE(s.Show(2));  // only two cameras
  EXPECT_EQ(CameraName(1), "Zelvo Camera 2");
}

TEST(AppStateTest, NoticesForTheDesktop) {
  AppState s = Running();
  EXPECT_TRUE(s.Notice().headline.empty());
  s.PipeWireAvailable(false);
  EXPECT_NE(s.Notice().headline.find("PipeWire is not running"), std::string::npos);
  EXPECT_NE(s.Notice().headline.find("preview here still works"), std::string::npos);
  s.PipeWireAvailable(true);
  EXPECT_TRUE(s.Notice().headline.empty());
  s.EngineFailed("cannot load libengine.so");
  EXPECT_NE(s.Status().headline.find("cannot load libengine.so"), std::string::npos);
}

TEST(AppStateTest, SelectionAndSizesOnlyForWhatExists) {
  AppState s = Running();
  EXPECT_FALSE(s.SelectPhone(0));
  s.OnPhoneEntry(0, 0, "42", "Pixel", false);
  EXPECT_FALSE(s.SelectPhone(1));
  EXPECT_FALSE(s.SelectPhone(-1));

  // The heading is no choice: choice i is format index i.
  s.OnFormatList(0, "Automatic/640 x 360/640 x 480/960 x 540/1280 x 720/1280 x 960/1920 x 1080/"
                    "2560 x 1440/3840 x 2160/Portrait formats:/720 x 1280/1080 x 1920");
  ASSERT_EQ(s.sizes(0).size(), 11u);
  EXPECT_EQ(s.sizes(0)[4], "1280 x 720");
  EXPECT_EQ(s.sizes(0)[9], "720 x 1280 (portrait)");
  EXPECT_EQ(s.ChooseSize(10), std::optional<int>(10));
  EXPECT_FALSE(s.ChooseSize(11));
  // A shorter list later keeps the choice valid.
  s.OnFormatList(0, "Automatic/640 x 360");
  EXPECT_EQ(s.size_choice(0), 0);
}

TEST(AppStateTest, PasscodePromptHandsBackThePhoneId) {
  AppState s = Running();
  EXPECT_FALSE(s.SubmitPasscode("1234"));  // nobody asked
  s.OnPasscodeNeeded(0, kIdA, "Pixel", false);
  s.OnPasscodeNeeded(0, "short", "Bad", false);  // not a phone id: ignored
  ASSERT_TRUE(s.passcode_prompt());
  EXPECT_EQ(s.passcode_prompt()->phone_name, "Pixel");
  EXPECT_FALSE(s.SubmitPasscode(""));
  EXPECT_TRUE(s.passcode_prompt());
  EXPECT_EQ(s.SubmitPasscode("1234"), std::optional<std::string>(kIdA));
  EXPECT_FALSE(s.passcode_prompt());

  s.OnPasscodeNeeded(0, kIdB, "Other", true);
  EXPECT_TRUE(s.passcode_prompt()->after_wrong);
  s.CancelPasscode();
  EXPECT_FALSE(s.passcode_prompt());
}

TEST(PasscodeStoreTest, RightPasscodeIsKeptWrongOneIsAskedAgain) {
  PasscodeStore store;
  uint64_t hash = 1;
  EXPECT_EQ(store.Lookup(0, kIdA, &hash), PasscodeStore::Answer::kAskUser);
  EXPECT_EQ(hash, 0u);

  store.Remember(kIdA, 77);
  store.Remember(kIdB, 0);  // 0 is "no passcode": not stored
  EXPECT_EQ(store.Lookup(1, kIdB, &hash), PasscodeStore::Answer::kAskUser);

  EXPECT_EQ(store.Lookup(0, kIdA, &hash), PasscodeStore::Answer::kHash);
  EXPECT_EQ(hash, 77u);
  store.Streaming(0);  // it worked: later challenges get it again
  EXPECT_EQ(store.Lookup(0, kIdA, &hash), PasscodeStore::Answer::kHash);
  store.Streaming(0);

  // A second challenge before streaming: the hash was wrong; forgotten, the user asked again.
  store.Remember(kIdB, 99);
  EXPECT_EQ(store.Lookup(2, kIdB, &hash), PasscodeStore::Answer::kHash);
  EXPECT_EQ(store.Lookup(2, kIdB, &hash), PasscodeStore::Answer::kAskAgainWrong);
  EXPECT_EQ(hash, 0u);
  EXPECT_EQ(store.Lookup(2, kIdB, &hash), PasscodeStore::Answer::kAskUser);
  store.Streaming(9);  // out of range: nothing happens
}

}  // namespace
}  // namespace desktop
