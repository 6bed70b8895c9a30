// The sound server node's wait before connecting again: a stream the server breaks right
// after each connection must not spin.
#include <gtest/gtest.h>

#include "tools/pipewire_microphone/reconnect_backoff.h"

namespace {

using std::chrono::milliseconds;

TEST(ReconnectBackoffTest, OnlyConnectionsThatBreakAtOnceWaitAndTheWaitGrows) {
  struct Step {
    milliseconds lasted;
    milliseconds wait;
  } steps[] = {
      {milliseconds(60000), milliseconds(0)},  // held for a minute: again at once
      {milliseconds(20), milliseconds(250)},   // broke right after connecting
      {milliseconds(20), milliseconds(500)},
      {milliseconds(300), milliseconds(1000)},
      {milliseconds(20), milliseconds(2000)},
      {milliseconds(20), milliseconds(4000)},
      {milliseconds(20), milliseconds(8000)},
      {milliseconds(20), milliseconds(8000)},  // no further
      {milliseconds(5000), milliseconds(0)},   // one that held resets it
      {milliseconds(20), milliseconds(250)},
  };
  ReconnectBackoff backoff;
  int i = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(backoff.AfterBreak(s.lasted), s.wait) << "step " << i++;
  }
}

}  // namespace
