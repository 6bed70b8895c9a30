// The settings store as registry values of the current user, under the test's own key.
#include "platform/settings_store.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "tests/platform/win32/win_test_support.h"

namespace {

// Relative to the test's own branch: in a namespace wt812_1 the values lie under
// Software\ZelvoTest\wt812_1\Software\Zelvo\webcam.
const char* const kKey = "Software\\Zelvo\\webcam";

class SettingsStoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Runs while namespace_ still exists, because members are destroyed after TearDown. The result
    // is ignored, as a test may have created no key.
    RegDeleteTreeA(HKEY_CURRENT_USER, ("Software\\ZelvoTest\\" + namespace_.name()).c_str());
  }
  // Spells out where SettingsKey should put its values, so that tests can look at them, or plant
  // them, through the registry functions directly.
  std::wstring KeyPath() const {
    const std::string path = "Software\\ZelvoTest\\" + namespace_.name() + "\\" + kKey;
    // Widening character by character is correct only for ASCII, which all parts of this path are.
    return std::wstring(path.begin(), path.end());
  }
  win_test::ScopedObjectNamespace namespace_;
};

TEST_F(SettingsStoreTest, MissingKeyIsOpenedOnlyWhenCreating) {
  // The order matters: the first open must not create the key, the second creates it, and the
  // third finds it although the second object is already gone.
  EXPECT_FALSE(platform::SettingsKey(kKey, false).is_open());
  EXPECT_TRUE(platform::SettingsKey(kKey, true).is_open());
  EXPECT_TRUE(platform::SettingsKey(kKey, false).is_open());
  EXPECT_FALSE(platform::SettingsKey("\\absolute", true).is_open());
}

TEST_F(SettingsStoreTest, ValueIsAStringUnderTheKeyAndReplacedWhole) {
  platform::SettingsKey key(kKey, true);
  // The first value is 25 characters and the second 9, so a tail left over from the first would
  // show in the reads below.
  ASSERT_TRUE(key.Write("erd", "a much longer first value", 25));
  ASSERT_TRUE(key.Write("erd", "we:so:104", 9));

  wchar_t text[64] = {};
  DWORD size = sizeof text, type = 0;
  // RRF_RT_ANY lets a value of any type through, so that the type can be checked separately.
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, KeyPath().c_str(), L"erd", RRF_RT_ANY, &type, text, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::wstring(text), L"we:so:104");

  char out[32] = {};
  size_t length = 0;
  ASSERT_TRUE(key.Read("erd", out, sizeof out, &length));
  EXPECT_EQ(std::string(out, length), "we:so:104");
}

TEST_F(SettingsStoreTest, ReadIsCappedButStillReportsTheValue) {
  platform::SettingsKey key(kKey, true);
  ASSERT_TRUE(key.Write("erd", "0123456789", 10));
  char out[4];
  size_t length = 99;
  // Only 4 of the 10 characters fit, and they fill the buffer with no room for a terminator; the
  // text has to be built from length.
  ASSERT_TRUE(key.Read("erd", out, sizeof out, &length));
  EXPECT_EQ(std::string(out, length), "0123");
}

TEST_F(SettingsStoreTest, DeleteRemovesTheValueAndReportsAMissingOne) {
  platform::SettingsKey key(kKey, true);
  ASSERT_TRUE(key.Write("erd", "x", 1));
  EXPECT_TRUE(key.Delete("erd"));
  char out[4];
  // 99 is a marker: the 0 expected below must have been written by the failed Read.
  size_t length = 99;
  EXPECT_FALSE(key.Read("erd", out, sizeof out, &length));
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(key.Delete("erd"));
}

TEST_F(SettingsStoreTest, AValueOfAnotherTypeCountsAsExisting) {
  platform::SettingsKey key(kKey, true);
  const DWORD number = 7;
  // Planted past the store as a number: Read then reports that the value exists, but with no text.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, KeyPath().c_str(), L"erd", REG_DWORD, &number, sizeof number),
            ERROR_SUCCESS);
  char out[8];
  size_t length = 99;
  EXPECT_TRUE(key.Read("erd", out, sizeof out, &length));
  EXPECT_EQ(length, 0u);
}

TEST_F(SettingsStoreTest, ValueNamesCannotNameAnotherKey) {
  platform::SettingsKey key(kKey, true);
  // A backslash separates keys in a registry path, and an empty name would mean the key's default
  // value, so both are refused.
  EXPECT_FALSE(key.Write("..\\erd", "x", 1));
  EXPECT_FALSE(key.Write("", "x", 1));
}

}  // namespace
