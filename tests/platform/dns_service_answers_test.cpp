// The system DNS-SD service's answers in the layer's terms: names from the network, in UTF-16,
// of any length and content, and records of any type.
#include "platform/common/dns_service_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::BrowseAnswer;
using platform::DnsNameToUtf8;

// The same name in both encodings. It is plain ASCII, so each UTF-16 unit becomes exactly one
// byte.
constexpr char16_t kInstance[] = u"0123456789abcdef0123456789ABCDEF._zelvowebcam._tcp.local";
constexpr char kInstanceUtf8[] = "0123456789abcdef0123456789ABCDEF._zelvowebcam._tcp.local";

TEST(DnsNameToUtf8Test, ValidNamesConvertAndMalformedOrOverlongOnesAreDropped) {
  // Sits exactly on the limit, which counts UTF-16 units: this length still converts, and the last
  // case, one unit longer, is refused rather than cut.
  const std::u16string longest(platform::kMaxDnsNameUnits, u'a');
  struct Case {
    std::u16string in;
    bool ok;
    std::string out;
  } cases[] = {
      {kInstance, true, kInstanceUtf8},
      {u"caf\u00e9 \u732b.local", true, "caf\xc3\xa9 \xe7\x8c\xab.local"},
      {u"\U0001F431.local", true, "\xf0\x9f\x90\xb1.local"},  // a surrogate pair
      {std::u16string(u"x\xd83d", 2), false, ""},             // high surrogate at the end
      {std::u16string(u"\xd83dx", 2), false, ""},             // high surrogate before a letter
      {std::u16string(u"\xdc31x", 2), false, ""},             // low surrogate alone
      {std::u16string(u"ab\0cd", 5), false, ""},              // a NUL would cut the name short
      {u"", false, ""},
      {longest, true, std::string(platform::kMaxDnsNameUnits, 'a')},
      {longest + u"a", false, ""},
  };
  for (const Case& c : cases) {
    // Filled beforehand so that a refused name has to clear the output; a converter that merely
    // returned false would leave this text behind and fail the comparison.
    std::string out = "left over";
    EXPECT_EQ(DnsNameToUtf8(c.in, &out), c.ok) << c.out;
    EXPECT_EQ(out, c.out);
  }
}

TEST(BrowseAnswerTest, InstancesComeFromPtrTargetsAndSrvTxtOwnersOnceEach) {
  BrowseAnswer answer;
  answer.AddRecord(platform::kDnsTypePtr, u"_zelvowebcam._tcp.local", kInstance);
  answer.AddRecord(platform::kDnsTypeSrv, kInstance, u"");
  answer.AddRecord(platform::kDnsTypeTxt, kInstance, u"");
  // Address records are owned by hosts, not service instances, so these two must add nothing.
  answer.AddRecord(1 /* A */, u"phone-with-a-long-host-name-0001.local", u"");
  answer.AddRecord(28 /* AAAA */, u"phone.local", u"");
  answer.AddRecord(platform::kDnsTypePtr, u"_zelvowebcam._tcp.local", u"");                        // no target
  answer.AddRecord(platform::kDnsTypeSrv, std::u16string(u"bad\xd800._tcp.local"), u"");     // malformed
  answer.AddRecord(platform::kDnsTypeTxt, u"other._zelvowebcam._tcp.local", kInstance);           // owner counts
  // Eight records come down to two names, in order of first appearance: the first three all name
  // kInstance, the next four yield nothing, and the last adds its owner, not its target.
  ASSERT_EQ(answer.count(), 2u);
  EXPECT_STREQ(answer.names()[0], kInstanceUtf8);
  EXPECT_STREQ(answer.names()[1], "other._zelvowebcam._tcp.local");
}

TEST(BrowseAnswerTest, NamesStayValidAsTheAnswerGrows) {
  BrowseAnswer answer;
  EXPECT_EQ(answer.count(), 0u);
  // Enough names to make growing storage move. They are read back only after the last add, so an
  // entry still pointing at an old place would show up as wrong text.
  for (int i = 0; i < 200; ++i) {
    const std::string name = "instance-" + std::to_string(i) + "._zelvowebcam._tcp.local";
    // Widening char by char is a correct conversion only because these names are ASCII.
    answer.AddRecord(platform::kDnsTypeSrv, std::u16string(name.begin(), name.end()), u"");
  }
  ASSERT_EQ(answer.count(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(answer.names()[i], "instance-" + std::to_string(i) + "._zelvowebcam._tcp.local");
  }
}

TEST(ResolvedInstanceTest, AddressesArePresentOnlyWhenGivenAndAnUnusableNameIsEmpty) {
  const uint8_t ip4[4] = {10, 77, 0, 2};
  const uint8_t ip6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const platform::ResolvedInstance both(kInstance, 4699, ip4, ip6);
  EXPECT_STREQ(both.instance().instance_name, kInstanceUtf8);
  EXPECT_EQ(both.instance().port, 4699);
  ASSERT_TRUE(both.instance().has_ip4);
  // Copied into vectors because comparing the arrays themselves would compare addresses, not
  // bytes.
  EXPECT_EQ(std::vector<uint8_t>(both.instance().ip4, both.instance().ip4 + 4), std::vector<uint8_t>(ip4, ip4 + 4));
  ASSERT_TRUE(both.instance().has_ip6);
  EXPECT_EQ(both.instance().ip6[15], 9);

  // A lone low surrogate has no UTF-8 form: the name becomes empty, yet the object is still built,
  // and each null address leaves its flag false.
  const platform::ResolvedInstance none(std::u16string(u"\xdfff", 1), 1, nullptr, nullptr);
  EXPECT_STREQ(none.instance().instance_name, "");
  EXPECT_FALSE(none.instance().has_ip4);
  EXPECT_FALSE(none.instance().has_ip6);
}

}  // namespace
