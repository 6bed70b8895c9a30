#include "engine/base/diagnostic_log.h"
#include "engine/transport/stored_error.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/message_protocol.h"
#include "platform/settings_store.h"
#include "tests/support/fake_transport.h"
#include "tests/support/test_environment.h"

namespace {

using test_support::RecordingTransport;

class DiagnosticLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.ok());
    // Forget an entry an earlier test left pending in another folder.
    ForwardStoredError(nullptr);
  }

  std::string ValuePath() const { return home_.string() + "/zelvo/Software/Zelvo/webcam/erd"; }
  bool Pending() const {
    struct stat st {};
    return stat(ValuePath().c_str(), &st) == 0;
  }
  std::string Stored() const {
    std::ifstream in(ValuePath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The text field of a forwarded ErrorReport, after checking the fixed fields.
  static std::string ReportText(const std::vector<uint8_t>& m) {
    EXPECT_EQ(m.size(), 268u);
    if (m.size() != 268) return {};
    EXPECT_EQ(msg::HeaderLength(m.data()), 268u);
    EXPECT_EQ(msg::HeaderType(m.data()), msg::kErrorReport);
    EXPECT_EQ(msg::ReadU32(&m[4]), 12u);
    EXPECT_EQ(msg::ReadU32(&m[8]), 17u);
    EXPECT_EQ(m[267], 0) << "the text must end inside its field";
    const char* text = reinterpret_cast<const char*>(&m[12]);
    const size_t length = strnlen(text, 256);
    for (size_t i = length; i < 256; ++i) EXPECT_EQ(m[12 + i], 0) << "byte " << i;
    return std::string(text, length);
  }

  test_support::ScopedFolderVariable home_{"XDG_CONFIG_HOME", "zelvo-diag"};
};

TEST_F(DiagnosticLogTest, OnlyTheFirstEntryIsKeptUntilItIsForwarded) {
  RecordDiagnostic("so", 104);
  RecordDiagnostic("qc", 75);
  EXPECT_EQ(Stored(), "we:so:104");

  RecordingTransport phone;
  ForwardStoredError(&phone);
  ASSERT_EQ(phone.sent().size(), 1u);
  EXPECT_EQ(ReportText(phone.sent()[0]), "we:so:104");
  EXPECT_FALSE(Pending());

  RecordDiagnostic("sd", 202);
  EXPECT_EQ(Stored(), "we:sd:202");
}

TEST_F(DiagnosticLogTest, EntryTextsKeepTagAndSignedCode) {
  const struct {
    const char* tag;
    int code;
    const char* stored;
  } cases[] = {
      {"qc", 75, "we:qc:75"},
      {"s", -5, "we:s:-5"},
      {"so.5000001.8", 210, "we:so.5000001.8:210"},
  };
  for (const auto& c : cases) {
    RecordDiagnostic(c.tag, c.code);
    EXPECT_EQ(Stored(), c.stored);
    ForwardStoredError(nullptr);
  }
}

TEST_F(DiagnosticLogTest, APendingEntryIsKeptInMemorySoLaterEntriesTouchNoFiles) {
  // A stale entry from an earlier run counts as pending, like one recorded now.
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale entry" : "fresh entry");
    if (stale) {
      platform::SettingsKey key("Software\\Zelvo\\webcam", /*create=*/true);
      ASSERT_TRUE(key.Write("erd", "we:old:1", 8));
    }
    RecordDiagnostic("sd", 153);
    ASSERT_TRUE(Pending());
    // Take the store away behind the log's back: an entry that looked at the store again
    // would make its folders and value anew.
    std::filesystem::remove_all(home_.path() / "zelvo");
    for (int i = 0; i < 1000; ++i) {
      RecordDiagnostic("sd", 249);
      RecordFormattedDiagnostic(153, "sd.L%d.F%d", i, 0);
    }
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "zelvo"));
    // Forwarding ends the quiet time: the next entry is stored.
    ForwardStoredError(nullptr);
    RecordFormattedDiagnostic(153, "sd.L%d.F%d", 7, stale ? 4 : 3);
    EXPECT_EQ(Stored(), stale ? "we:sd.L7.F4:153" : "we:sd.L7.F3:153");
    ForwardStoredError(nullptr);
  }
}

// A fault that persists records its entry again after every forward: it is written once, and
// only a different entry is written after it.
TEST_F(DiagnosticLogTest, AnEntryRecordedAgainAfterItsForwardIsNotWrittenAgain) {
  RecordDiagnostic("so.", 218);
  RecordingTransport phone;
  ForwardStoredError(&phone);
  ASSERT_EQ(phone.sent().size(), 1u);
  for (int ping = 0; ping < 3; ++ping) {
    RecordDiagnostic("so.", 218);
    EXPECT_FALSE(Pending()) << "ping " << ping;
    ForwardStoredError(&phone);
  }
  EXPECT_EQ(phone.sent().size(), 1u);
  RecordDiagnostic("so.", 238);
  EXPECT_EQ(Stored(), "we:so.:238");
  ForwardStoredError(nullptr);
  RecordDiagnostic("so.", 218);
  EXPECT_EQ(Stored(), "we:so.:218") << "no longer the entry written last";
}

TEST_F(DiagnosticLogTest, NothingPendingSendsNothing) {
  RecordingTransport phone;
  ForwardStoredError(&phone);
  EXPECT_TRUE(phone.sent().empty());
}

TEST_F(DiagnosticLogTest, ForwardingWithoutATransportStillDeletesTheEntry) {
  RecordDiagnostic("mc", 89);
  ForwardStoredError(nullptr);
  EXPECT_FALSE(Pending());
  RecordingTransport phone;
  ForwardStoredError(&phone);
  EXPECT_TRUE(phone.sent().empty());
}

TEST_F(DiagnosticLogTest, OverlongEntryIsCutToFitTheReport) {
  RecordDiagnostic(std::string(400, 'x').c_str(), 1);
  EXPECT_EQ(Stored().size(), 255u);
  RecordingTransport phone;
  ForwardStoredError(&phone);
  ASSERT_EQ(phone.sent().size(), 1u);
  EXPECT_EQ(ReportText(phone.sent()[0]), "we:" + std::string(252, 'x'));
}

TEST_F(DiagnosticLogTest, OverlongStoredValueIsForwardedCutAndNulTerminated) {
  // Written by someone else: the report still ends with a NUL inside its field.
  RecordDiagnostic("s", 1);
  {
    std::ofstream out(ValuePath(), std::ios::binary | std::ios::trunc);
    out << std::string(300, 'y');
  }
  RecordingTransport phone;
  ForwardStoredError(&phone);
  ASSERT_EQ(phone.sent().size(), 1u);
  EXPECT_EQ(ReportText(phone.sent()[0]), std::string(255, 'y'));
}

TEST_F(DiagnosticLogTest, AnUnusableStoreIsIgnored) {
  const std::string file = home_.string() + "/not-a-folder";
  { std::ofstream(file) << "x"; }
  setenv("XDG_CONFIG_HOME", file.c_str(), 1);
  RecordDiagnostic("so", 104);
  RecordingTransport phone;
  ForwardStoredError(&phone);
  EXPECT_TRUE(phone.sent().empty());
}

}  // namespace
