#pragma once
// What every end-to-end test needs: the simulated phones and waits that fail with the log.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"
#include "tests/e2e/engine_host.h"
#include "tests/e2e/line_log.h"
#include "tests/e2e/test_channel.h"

namespace e2e {

using std::chrono::milliseconds;

// Generous: the machine is shared, and discovery reads each socket with a 500 ms time-out.
constexpr milliseconds kEventTimeout{30000};

struct SimulatedPhone {
  std::string id_hex;
  std::string id_text;  // the host's key for the phone
  std::unique_ptr<ChildProcess> process;
  size_t cursor = 0;

  LineLog& log() { return process->log(); }
};

// Starts phone_simulator with the given arguments and waits for its "ready" line.
// Fails the test (fatally) when it does not come up.
void StartPhone(const std::vector<std::string>& args, SimulatedPhone* phone);

// Waits for a matching line after *cursor; on timeout records a failure with the log's tail and
// returns "". After an earlier failure in the test it waits at most 2 s.
std::string Expect(LineLog& log, const LinePredicate& match, size_t* cursor,
                   const std::string& what, milliseconds timeout = kEventTimeout);

// Count of lines that match.
size_t CountLines(LineLog& log, const LinePredicate& match);

// The simulator's four quadrant colours at their probe points, within what encoding, scaling
// and colour conversion move them (wrong quadrants, swapped channels or flipped rows move them
// a lot).
bool ShowsTestPicture(const ChannelPicture& p);
// The picture's size, format and probe colours against the wanted ones, for failure messages.
std::string DescribePicture(const ChannelPicture& p);

// 16 raw bytes from 32 hexadecimal digits.
std::vector<uint8_t> IdBytes(const std::string& hex);

// One engine host, the channel of slot 0 and one simulated phone. The test starts the phone and
// the engine; both are stopped after it, and with $ZELVO_E2E_DUMP set their lines are printed.
// `Base` is testing::Test or a testing::TestWithParam<...>.
template <typename Base = testing::Test>
class OnePhoneTest : public Base {
 protected:
  void SetUp() override {
    std::string error;
    channel_ = TestChannel::Create(0, &error);
    ASSERT_TRUE(channel_) << error;
    ASSERT_TRUE(host_.Load(&error)) << error;
  }
  void TearDown() override {
    if (std::getenv("ZELVO_E2E_DUMP") != nullptr && phone_.process)
      std::printf("engine:\n%s\nphone:\n%s", host_.log().Dump().c_str(),
                  phone_.log().Dump().c_str());
    host_.Stop();
    phone_.process.reset();
  }

  EngineHost& host_ = EngineHost::Get();
  std::unique_ptr<TestChannel> channel_;
  SimulatedPhone phone_;
};

}  // namespace e2e
