/*
 * Starts simulator processes, waits on their logs and judges a received picture by its colours. A
 * started phone keeps its log cursor just past the ready line, so later waits with that cursor see
 * events in order. The picture check and its failure text sample the same four probe points, so
 * the message shows the values that were judged.
 */
#include "tests/e2e/e2e_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tools/phone_simulator/test_picture.h"

namespace e2e {

void StartPhone(const std::vector<std::string>& args, SimulatedPhone* phone) {
  // $ZELVO_E2E_SIMULATOR runs another build of the simulator (a sanitizer build, say).
  // --quit-on-eof: if this test process dies, its phones end with it.
  const char* path = std::getenv("ZELVO_E2E_SIMULATOR");
  std::vector<std::string> argv = {path != nullptr && *path != '\0' ? path : ZELVO_SIMULATOR_PATH,
                                   "--quit-on-eof"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  phone->process = ChildProcess::Start(argv, &error);
  // A fatal assertion only returns from this function; callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to end the test as well.
  ASSERT_TRUE(phone->process) << error;
  size_t cursor = 0;
  std::string id = Expect(phone->log(), Event("phone"), &cursor, "simulator id line");
  phone->id_hex = Field(id, "id");
  phone->id_text = Field(id, "id_text");
  // Shares the cursor with the id wait, so a ready line counts only after the id line.
  Expect(phone->log(), Event("ready"), &cursor, "simulator ready");
  ASSERT_FALSE(phone->id_text.empty());
  phone->cursor = cursor;
}

std::string Expect(LineLog& log, const LinePredicate& match, size_t* cursor,
                   const std::string& what, milliseconds timeout) {
  // Once a step has failed, later steps usually fail too; do not wait the full time for each.
  if (testing::Test::HasFailure()) timeout = std::min(timeout, milliseconds(2000));
  auto line = log.Wait(match, timeout, cursor);
  if (!line) {
    ADD_FAILURE() << "no " << what << " within " << timeout.count() << " ms; log:\n" << log.Dump();
    return "";
  }
  return *line;
}

namespace {

// Allowed difference per colour channel: a wanted 100 accepts 55 to 145.
constexpr int kTolerance = 45;

bool Near(Colour c, sim::Rgb want) {
  return std::abs(c.r - want.r) <= kTolerance && std::abs(c.g - want.g) <= kTolerance &&
         std::abs(c.b - want.b) <= kTolerance;
}

}  // namespace

bool ShowsTestPicture(const ChannelPicture& p) {
  // Height can be negative, so its absolute value scales the probe positions.
  const int w = p.width, h = std::abs(p.height);
  for (int q = 0; q < 4; ++q) {
    Colour c = SampleColour(p, int(sim::ProbeX(q) * w), int(sim::ProbeY(q) * h));
    if (!Near(c, sim::kQuadrantColours[q])) return false;
  }
  return true;
}

std::string DescribePicture(const ChannelPicture& p) {
  if (p.pixels.empty()) return "no picture of the requested size";
  std::string out = "picture " + std::to_string(p.width) + "x" + std::to_string(p.height) +
                    " format " + std::to_string(p.format) + ":";
  const int w = p.width, h = std::abs(p.height);
  for (int q = 0; q < 4; ++q) {
    Colour c = SampleColour(p, int(sim::ProbeX(q) * w), int(sim::ProbeY(q) * h));
    sim::Rgb e = sim::kQuadrantColours[q];
    char b[96];
    std::snprintf(b, sizeof b, " q%d=(%d,%d,%d) want (%d,%d,%d)", q, c.r, c.g, c.b, e.r, e.g, e.b);
    out += b;
  }
  return out;
}

size_t CountLines(LineLog& log, const LinePredicate& match) {
  size_t n = 0;
  // Lines() returns a copy, so match runs without the log's lock; no cursor limits the count.
  for (const std::string& line : log.Lines()) n += match(line) ? 1 : 0;
  return n;
}

// An odd last digit is dropped and missing bytes become zero: "a1a2a" gives a1, a2 and fourteen
// zeros. Digits after the 32nd are ignored.
std::vector<uint8_t> IdBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size() && out.size() < 16; i += 2)
    out.push_back(uint8_t(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  out.resize(16);
  return out;
}

}  // namespace e2e
