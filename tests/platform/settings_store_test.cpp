/*
 * Checks how the settings store maps keys and values onto folders and files below the
 * configuration directory. The fixture points XDG_CONFIG_HOME at a folder of its own; a key opened
 * for creation makes the nested folders, and each value written through it becomes one file there.
 * Tests then look at the disk directly as well as through the store, so layout and permissions are
 * checked apart from the store's own reading code.
 */
#include "platform/settings_store.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/test_environment.h"

namespace {

const char* const kKey = "Software\\Zelvo\\webcam";

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(home_.ok()); }

  // Each backslash-separated part of kKey becomes one folder level under zelvo.
  std::string KeyFolder() const { return home_.string() + "/zelvo/Software/Zelvo/webcam"; }

  static std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static mode_t Mode(const std::string& path) {
    // lstat looks at the entry itself, so a symbolic link would not pass with the mode of its
    // target.
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  test_support::ScopedFolderVariable home_{"XDG_CONFIG_HOME", "zelvo-settings"};
};

TEST_F(SettingsStoreTest, MissingKeyIsOpenedOnlyWhenCreating) {
  EXPECT_FALSE(platform::SettingsKey(kKey, false).is_open());
  platform::SettingsKey created(kKey, true);
  EXPECT_TRUE(created.is_open());
  EXPECT_TRUE(platform::SettingsKey(kKey, false).is_open());
}

TEST_F(SettingsStoreTest, ValueIsAFileInTheKeyFolderReadableByTheOwnerOnly) {
  platform::SettingsKey key(kKey, true);
  ASSERT_TRUE(key.Write("erd", "we:so:104", 9));

  EXPECT_EQ(FileText(KeyFolder() + "/erd"), "we:so:104");
  EXPECT_EQ(Mode(KeyFolder() + "/erd"), 0600u);
  EXPECT_EQ(Mode(KeyFolder()), 0700u);
  EXPECT_EQ(Mode(home_.string() + "/zelvo"), 0700u);

  char out[32] = {};
  size_t length = 0;
  ASSERT_TRUE(key.Read("erd", out, sizeof out, &length));
  EXPECT_EQ(std::string(out, length), "we:so:104");
}

TEST_F(SettingsStoreTest, WriteReplacesTheWholeValueAndLeavesNoTemporaryFile) {
  platform::SettingsKey key(kKey, true);
  ASSERT_TRUE(key.Write("erd", "a much longer first value", 25));
  // Overwriting in place without truncating would leave "shorth longer first value", the tail of
  // the first write.
  ASSERT_TRUE(key.Write("erd", "short", 5));
  EXPECT_EQ(FileText(KeyFolder() + "/erd"), "short");

  DIR* dir = opendir(KeyFolder().c_str());
  ASSERT_NE(dir, nullptr);
  int entries = 0;
  while (dirent* e = readdir(dir)) {
    // The folder's own two entries are skipped, so a leftover temporary file would make the count
    // 2.
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++entries;
  }
  closedir(dir);
  EXPECT_EQ(entries, 1);
}

TEST_F(SettingsStoreTest, ReadIsCappedButStillReportsTheValue) {
  platform::SettingsKey key(kKey, true);
  ASSERT_TRUE(key.Write("erd", "0123456789", 10));
  char out[4];
  // A value Read could not produce with a 4-byte buffer, so the check below proves that length was
  // set. The result is cut to "0123" with no terminator added.
  size_t length = 99;
  ASSERT_TRUE(key.Read("erd", out, sizeof out, &length));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(std::string(out, 4), "0123");
}

TEST_F(SettingsStoreTest, DeleteRemovesTheValueAndReportsAMissingOne) {
  platform::SettingsKey key(kKey, true);
  ASSERT_TRUE(key.Write("erd", "x", 1));
  EXPECT_TRUE(key.Delete("erd"));
  char out[4];
  size_t length = 0;
  EXPECT_FALSE(key.Read("erd", out, sizeof out, &length));
  EXPECT_FALSE(key.Delete("erd"));
}

TEST_F(SettingsStoreTest, AFolderUnderTheValueNameCountsAsExisting) {
  platform::SettingsKey key(kKey, true);
  // With a folder where the value file would be, Read still succeeds but gives zero bytes, so
  // callers cannot take success to mean there is data.
  ASSERT_EQ(mkdir((KeyFolder() + "/erd").c_str(), 0700), 0);
  char out[4];
  size_t length = 0;
  EXPECT_TRUE(key.Read("erd", out, sizeof out, &length));
  EXPECT_EQ(length, 0u);
}

TEST_F(SettingsStoreTest, NamesCannotLeaveTheStoreFolder) {
  // In turn: parent steps, a slash inside a part, an empty key, and an empty part between two
  // backslashes.
  for (const char* bad_key : {"Software\\..\\..\\escape", "Software\\a/b", "", "Software\\\\x"}) {
    EXPECT_FALSE(platform::SettingsKey(bad_key, true).is_open()) << bad_key;
  }
  platform::SettingsKey key(kKey, true);
  for (const char* bad_value : {"../escape", "a/b", "..", ""}) {
    EXPECT_FALSE(key.Write(bad_value, "x", 1)) << bad_value;
  }
  struct stat st {};
  // From zelvo/Software, the two parent steps in the first bad key would end here, beside the
  // zelvo folder.
  EXPECT_NE(stat((home_.string() + "/escape").c_str(), &st), 0);
  EXPECT_NE(stat((home_.string() + "/zelvo/escape").c_str(), &st), 0);
}

TEST_F(SettingsStoreTest, RelativeConfigHomeIsIgnoredInFavourOfHome) {
  const std::string fake_home = home_.string() + "/home";
  ASSERT_EQ(mkdir(fake_home.c_str(), 0700), 0);
  {
    // The inner block limits both overrides to the write; the check after it uses a full path and
    // needs neither.
    test_support::ScopedEnvironmentVariable home("HOME", fake_home.c_str());
    test_support::ScopedEnvironmentVariable config_home("XDG_CONFIG_HOME", "relative/dir");
    platform::SettingsKey key(kKey, true);
    EXPECT_TRUE(key.Write("erd", "x", 1));
  }
  EXPECT_EQ(FileText(fake_home + "/.config/zelvo/Software/Zelvo/webcam/erd"), "x");
}

}  // namespace
