// GDI text on the drawing surface, and the windows that receive system notifications (these
// need a display: under Wine, an X server such as Xvfb).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/device_change.h"
#include "platform/drawing_surface.h"
#include "platform/hidden_window.h"

namespace {

// Blue, white and black keep the three parts of the picture apart, so the pixel scan can tell
// where text landed. Pixels store blue first: the fill {0, 0, 255} is read back as p[0] = 255 with
// p[1] and p[2] at 0.
TEST(DrawingSurfaceTest, TextIsDrawnCentredInTheDefaultGuiFontWithinTheRectangle) {
  platform::DrawingSurface surface;
  ASSERT_TRUE(surface.CreateBitmap(301, -60));  // odd width: rows are packed, not padded
  surface.FillRectangle(0, 0, 301, 60, {0, 0, 255});
  surface.SetTextColor({255, 255, 255});
  surface.SetBkColor({0, 0, 0});
  ASSERT_TRUE(surface.DrawCenteredText(u"Looking for the phone", 0, 20, 301, 60));
  // The start values lie outside the picture, so the first white pixel replaces left, right and
  // top.
  int left = 301, right = -1, top = 60, white = 0;
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 301; ++x) {
      const uint8_t* p = surface.pixels() + (static_cast<size_t>(y) * 301 + x) * 3;
      // All three channels must be bright, because the blue fill already has p[0] = 255. Dim
      // pixels at glyph edges are not counted.
      if (p[0] > 200 && p[1] > 200 && p[2] > 200) {
        ++white;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
      }
      // A white pixel would pass this check too, as its blue is also 255; the check on top catches
      // that case.
      if (y < 20) {
        ASSERT_EQ(p[0], 255) << "above the rectangle, at " << x << "," << y;
      }
    }
  }
  EXPECT_GT(white, 50);
  EXPECT_GE(top, 20);
  EXPECT_LE(std::abs((left + right) / 2 - 150), 3);  // centred
}

std::atomic<int> g_display_changes{0};

TEST(HiddenWindowTest, WindowReceivesDisplayChangesAndItsClassIsOneOwners) {
  auto window = platform::HiddenWindow::Create("ZelvoTestWindow", [] { ++g_display_changes; });
  if (!window && GetSystemMetrics(SM_CXSCREEN) == 0) GTEST_SKIP() << "no display";
  ASSERT_NE(window, nullptr);
  HWND hwnd = static_cast<HWND>(const_cast<void*>(window->handle()));
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_FALSE(IsWindowVisible(hwnd));
  // The class name is still taken while the first window lives, so a second owner gets null.
  EXPECT_EQ(platform::HiddenWindow::Create("ZelvoTestWindow", nullptr), nullptr);
  // SendMessageW returns only after the window has handled the message, so the count can be read
  // without waiting.
  SendMessageW(hwnd, WM_DISPLAYCHANGE, 32, MAKELPARAM(1920, 1080));
  EXPECT_EQ(g_display_changes.load(), 1);
  window.reset();
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_NE(platform::HiddenWindow::Create("ZelvoTestWindow", nullptr), nullptr);  // class released
}

TEST(DeviceChangeWatchTest, DeviceAndPowerMessagesBecomeTheLatestChange) {
  auto watch = platform::DeviceChangeWatch::Open();
  if (!watch && GetSystemMetrics(SM_CXSCREEN) == 0) GTEST_SKIP() << "no display";
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(watch->Poll(), platform::DeviceChange::kNone);
  // The window is the only top-level window of its class in this process.
  HWND hwnd = nullptr;
  wchar_t class_name[64] = {};
  // Only top-level windows are walked. The class name is compared as a prefix, so a suffix after
  // it is accepted.
  for (HWND w = GetTopWindow(nullptr); w; w = GetWindow(w, GW_HWNDNEXT)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == GetCurrentProcessId() && GetClassNameW(w, class_name, 64) &&
        std::wstring(class_name).rfind(L"ZelvoDeviceChangeWatch", 0) == 0)
      hwnd = w;
  }
  ASSERT_NE(hwnd, nullptr);
  SendMessageW(hwnd, WM_DEVICECHANGE, 0x8000 /* DBT_DEVICEARRIVAL */, 0);
  EXPECT_EQ(watch->Poll(), platform::DeviceChange::kArrived);
  EXPECT_EQ(watch->Poll(), platform::DeviceChange::kNone);
  // Two messages arrive before one Poll: the later resume replaces the removal.
  SendMessageW(hwnd, WM_DEVICECHANGE, 0x8004 /* DBT_DEVICEREMOVECOMPLETE */, 0);
  SendMessageW(hwnd, WM_POWERBROADCAST, 0x12 /* PBT_APMRESUMEAUTOMATIC */, 0);
  EXPECT_EQ(watch->Poll(), platform::DeviceChange::kResumed);
  EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
}

}  // namespace
