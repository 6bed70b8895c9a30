#include "engine/media/packet_ring.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <vector>

namespace {

std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Unused where the sanitizers skip the test below.
[[maybe_unused]] long MinorFaultsOfThisThread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Writes happen on the transport thread with every packet; on fresh pages each one took a fault
// per 4 KB (0.16 ms for a 40 KB picture here, 2 ms for a key picture) for the ring's whole first
// pass, the first seconds of every stream. (Untouched large pages would still fault 4 times.)
TEST(PacketRingTest, WritesTakeNoPageFaultsInAFreshRing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory faults on its own";
#else
  const auto picture = Pattern(40000, 5);
  PacketRing ring;
  ASSERT_TRUE(ring.allocated());
  const long before = MinorFaultsOfThisThread();
  for (uint32_t written = 0; written + picture.size() <= PacketRing::kCapacity;
       written += static_cast<uint32_t>(picture.size())) {
    ring.Write(picture.data(), static_cast<uint32_t>(picture.size()));
  }
  EXPECT_LT(MinorFaultsOfThisThread() - before, 3);
#endif
}

TEST(PacketRingTest, PayloadWrapsAroundTheEndAndReadsBackIntact) {
  PacketRing ring;
  ASSERT_TRUE(ring.allocated());
  const uint32_t lead = PacketRing::kCapacity - 1000;
  std::vector<uint8_t> scratch(PacketRing::kCapacity);
  ring.Write(Pattern(lead, 1).data(), lead);
  ASSERT_EQ(ring.Read(scratch.data(), lead), lead);

  // 3000 bytes: 1000 before the end, 2000 from the start.
  const auto first = Pattern(3000, 9);
  const auto second = Pattern(500, 77);
  ring.Write(first.data(), 3000);
  ring.Write(second.data(), 500);
  EXPECT_EQ(ring.write_position(), 2500u);
  EXPECT_EQ(ring.byte_count(), 3500u);
  EXPECT_EQ(ring.free_space(), PacketRing::kCapacity - 3500);

  std::vector<uint8_t> out(3000);
  ASSERT_EQ(ring.Read(out.data(), 3000), 3000u);
  EXPECT_EQ(out, first);
  EXPECT_EQ(ring.read_position(), 2000u);
  // Asking for more than is held copies only what is held.
  std::vector<uint8_t> rest(4000);
  ASSERT_EQ(ring.Read(rest.data(), 4000), 500u);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), rest.begin()));
  EXPECT_EQ(ring.byte_count(), 0u);
}

TEST(PacketRingTest, FillsExactlyToCapacityAndPositionsWrapToZero) {
  PacketRing ring;
  const auto all = Pattern(PacketRing::kCapacity, 3);
  ring.Write(all.data(), PacketRing::kCapacity);
  EXPECT_EQ(ring.free_space(), 0u);
  EXPECT_EQ(ring.write_position(), 0u);
  // A write that does not fit changes nothing.
  ring.Write(all.data(), 1);
  EXPECT_EQ(ring.byte_count(), PacketRing::kCapacity);

  EXPECT_EQ(ring.Discard(PacketRing::kCapacity - 10), PacketRing::kCapacity - 10);
  std::vector<uint8_t> tail(10);
  ASSERT_EQ(ring.Read(tail.data(), 10), 10u);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.end() - 10));
  EXPECT_EQ(ring.read_position(), 0u);

  ring.Write(all.data(), 5);
  ring.Clear();
  EXPECT_EQ(ring.byte_count(), 0u);
  EXPECT_EQ(ring.read_position(), 0u);
  EXPECT_EQ(ring.write_position(), 0u);
}

}  // namespace
