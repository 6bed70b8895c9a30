#include "engine/base/message_protocol.h"

#include <gtest/gtest.h>

namespace {

// Reference values of standard 64-bit FNV-1a (bytes zero-extended).
TEST(PasscodeHash, TextsBelow0x80MatchStandardFnv1a) {
  struct Case {
    const char* text;
    uint64_t standard;
  };
  const Case cases[] = {
      {"", 0xCBF29CE484222325ULL},  // the offset basis
      {"a", 0xAF63DC4C8601EC8CULL},
      {"foobar", 0x85944171F73967E8ULL},
      {"123456", 0xF6E3ED7E0E67290AULL},
      {"0000", 0xC2ACD5F9EBC47F35ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(PasscodeHash(c.text), c.standard) << c.text;
}

TEST(PasscodeHash, BytesFrom0x80EnterSignExtended) {
  // Standard FNV-1a gives 0xAF64724C8602EB6E for "\xff" and 0x43237B6E5EAB2ABA for the
  // UTF-8 text; the sign-extended form must differ from both.
  EXPECT_EQ(PasscodeHash("\xff"), 0x509C41B379FE466EULL);
  EXPECT_EQ(PasscodeHash("p\xc3\xa4sswort"), 0x1E45277C411ED8BAULL);
}

TEST(PasscodeHash, StopsAtTheFirstNul) {
  const char text[] = {'1', '2', '3', '4', '5', '6', '\0', 'x'};
  EXPECT_EQ(PasscodeHash(text), 0xF6E3ED7E0E67290AULL);
}

}  // namespace
