#include "engine/base/diagnostic_log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/settings_store.h"

namespace {

const char* const kSettingsKey = "Software\\Zelvo\\webcam";
const char* const kPendingValue = "erd";
constexpr size_t kTextField = kDiagnosticTextLength;

// Serialises the store's read-then-write against forwarding.
std::mutex g_store_lock;
// Set once the store holds an entry (or could not be used); cleared when an entry is
// forwarded. While set, recording returns at once.
std::atomic<bool> g_settled{false};

// The last entry written to the store. A fault that persists records the same entry after
// every forward (once per ping cycle); it is written again only when it changes.
char g_last_written[kTextField] = {};

// Stores "we:<tag>:<code>" unless an entry is pending or it is the entry written last.
// Called with g_store_lock held.
void StoreEntry(const char* tag, int code) {
  // Whatever happens below, the store is not looked at again until the next forward.
  g_settled.store(true, std::memory_order_release);
  // The stored text is cut to 255 characters so that it always fits the report's field.
  char text[kTextField];
  int n = std::snprintf(text, sizeof text, "we:%s:%d", tag, code);
  if (n < 0) return;
  if (std::strcmp(text, g_last_written) == 0) return;
  platform::SettingsKey key(kSettingsKey, /*create=*/true);
  if (!key.is_open()) return;
  char existing[kTextField];
  size_t length = 0;
  if (key.Read(kPendingValue, existing, sizeof existing, &length)) return;
  size_t stored = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  if (key.Write(kPendingValue, text, stored)) std::memcpy(g_last_written, text, sizeof text);
}

}  // namespace

void RecordDiagnostic(const char* tag, int code) {
  if (g_settled.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_store_lock);
  if (!g_settled.load(std::memory_order_relaxed)) StoreEntry(tag, code);
}

void RecordFormattedDiagnostic(int code, const char* tag_format, ...) {
  if (g_settled.load(std::memory_order_acquire)) return;
  char tag[kTextField];
  va_list args;
  va_start(args, tag_format);
  const int n = std::vsnprintf(tag, sizeof tag, tag_format, args);
  va_end(args);
  if (n < 0) return;
  std::lock_guard<std::mutex> lock(g_store_lock);
  if (!g_settled.load(std::memory_order_relaxed)) StoreEntry(tag, code);
}

bool TakeStoredError(char* text, size_t capacity) {
  if (text == nullptr || capacity == 0) return false;
  text[0] = '\0';
  std::lock_guard<std::mutex> lock(g_store_lock);
  // The next entry is stored again, whatever this finds.
  g_settled.store(false, std::memory_order_release);
  platform::SettingsKey key(kSettingsKey, /*create=*/false);
  if (!key.is_open()) return false;
  size_t length = 0;
  const bool found = key.Read(kPendingValue, text, capacity - 1, &length);
  text[found ? std::min(length, capacity - 1) : 0] = '\0';
  key.Delete(kPendingValue);
  return found;
}
