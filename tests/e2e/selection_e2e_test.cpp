// Two simulated phones and two engine instances: each instance binds a phone of its own, and
// ESelectPhone moves a phone to another instance, releasing it from the first.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/engine_host.h"
#include "tests/e2e/test_channel.h"

namespace e2e {
namespace {

class SelectionTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    for (int slot = 0; slot < 2; ++slot) {
      channels_[slot] = TestChannel::Create(slot, &error);
      ASSERT_TRUE(channels_[slot]) << error;
    }
    ASSERT_TRUE(host_.Load(&error)) << error;
  }
  void TearDown() override {
    if (std::getenv("ZELVO_E2E_DUMP") != nullptr) {
      std::printf("engine:\n%s", host_.log().Dump().c_str());
      for (auto& p : phones_)
        if (p.process) std::printf("phone %s:\n%s", p.id_text.c_str(), p.log().Dump().c_str());
    }
    host_.Stop();
    for (auto& p : phones_) p.process.reset();
  }

  EngineHost& host_ = EngineHost::Get();
  std::unique_ptr<TestChannel> channels_[2];
  SimulatedPhone phones_[2];
};

TEST_F(SelectionTest, EachInstanceBindsItsOwnPhoneAndSelectMovesOne) {
  // The phones sit at the two ends of the veth pair, each with its own address.
  SimulatedPhone& a = phones_[0];
  SimulatedPhone& b = phones_[1];
  ASSERT_NO_FATAL_FAILURE(StartPhone({"--iface", "veth1", "--name", "PhoneA", "--id",
                                      "0a000000000000000000000000000001", "--no-video"},
                                     &a));
  ASSERT_NO_FATAL_FAILURE(StartPhone({"--iface", "veth0", "--name", "PhoneB", "--id",
                                      "0b000000000000000000000000000002", "--no-video"},
                                     &b));
  std::string error;
  ASSERT_TRUE(host_.Start(2, &error)) << error;

  std::string info_a = Expect(a.log(), Event("InstanceInfo", {{"conn", "1"}, {"count", "2"}}),
                              &a.cursor, "PhoneA bound");
  std::string info_b = Expect(b.log(), Event("InstanceInfo", {{"conn", "1"}, {"count", "2"}}),
                              &b.cursor, "PhoneB bound");
  ASSERT_FALSE(info_a.empty());
  ASSERT_FALSE(info_b.empty());
  const std::string ia = Field(info_a, "index"), ib = Field(info_b, "index");
  ASSERT_NE(ia, ib) << "both phones went to one instance";

  // Move PhoneA to the instance that holds PhoneB: the old instance lets PhoneA go, the target
  // lets PhoneB go, then PhoneA connects to the target.
  host_.api().ESelectPhone(uint32_t(std::stoi(ib)), a.id_text.c_str());
  size_t a_closed = a.cursor, b_closed = b.cursor;
  Expect(a.log(), Event("closed", {{"conn", "1"}}), &a_closed, "PhoneA released by instance " + ia);
  Expect(b.log(), Event("closed", {{"conn", "1"}}), &b_closed, "PhoneB released by instance " + ib);
  Expect(a.log(), Event("InstanceInfo", {{"conn", "2"}, {"index", ib}}), &a.cursor,
         "PhoneA on instance " + ib);
  EXPECT_EQ(CountLines(a.log(), Event("connected")), 2u) << a.log().Dump();

  // The instance left without a phone picks the free one by itself.
  Expect(b.log(), Event("InstanceInfo", {{"conn", "2"}, {"index", ia}}), &b.cursor,
         "PhoneB on instance " + ia);
  EXPECT_EQ(CountLines(a.log(), Event("malformed")) + CountLines(b.log(), Event("malformed")), 0u);
}

}  // namespace
}  // namespace e2e
