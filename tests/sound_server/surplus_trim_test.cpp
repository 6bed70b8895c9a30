// When the sound server node cuts its queue: never for a writer that keeps pace, whose level
// after each read swings with the way its steps fall into the server's cycles; once per window
// for a surplus that lasts.
#include <gtest/gtest.h>

#include <vector>

#include "tools/pipewire_microphone/surplus_trim.h"

namespace {

constexpr size_t kSlack = 480;

// The samples cut over `windows` windows of cycles whose levels after the read repeat `levels`.
std::vector<size_t> Cuts(const std::vector<size_t>& levels, int windows) {
  SurplusTrim trim(kSlack);
  std::vector<size_t> cuts;
  for (int cycle = 0; cycle < windows * SurplusTrim::kWindowCycles; ++cycle) {
    if (size_t cut = trim.AfterRead(levels[size_t(cycle) % levels.size()])) cuts.push_back(cut);
  }
  return cuts;
}

TEST(SurplusTrimTest, CutsOnlyASurplusThatLasts) {
  struct Case {
    const char* what;
    std::vector<size_t> levels;
    std::vector<size_t> cuts;
  } cases[] = {
      // 480-sample steps into 1024-sample cycles: two or three steps a cycle.
      {"keeps pace, quantum 1024", {480, 896, 352, 768, 1184, 640}, {}},
      // 480-sample steps into 480-sample cycles, a step now and then a little late or early.
      {"keeps pace, quantum 480, jitter", {480, 480, 0, 960, 480, 1440, 480}, {}},
      {"a lasting surplus: cut to one slack once per window", {2000, 2400, 2100}, {1520, 1520}},
      {"a surplus under twice the slack stays", {900, 950}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Cuts(c.levels, 2), c.cuts);
  }
}

TEST(SurplusTrimTest, ARestartBeginsTheWindowAfresh) {
  SurplusTrim trim(kSlack);
  for (int i = 0; i < SurplusTrim::kWindowCycles - 1; ++i) EXPECT_EQ(trim.AfterRead(3000), 0u);
  trim.Restart();  // primed again after running dry
  for (int i = 0; i < SurplusTrim::kWindowCycles - 1; ++i) EXPECT_EQ(trim.AfterRead(480), 0u);
  EXPECT_EQ(trim.AfterRead(480), 0u);
}

}  // namespace
