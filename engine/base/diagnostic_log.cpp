#include "engine/base/diagnostic_log.h"

#include <cstdio>

#include "engine/base/message_protocol.h"
#include "engine/transport/transport.h"
#include "platform/settings_store.h"

namespace {

const char* const kSettingsKey = "Software\\Zelvo\\webcam";
const char* const kPendingValue = "erd";
constexpr size_t kTextField = 256;

}  // namespace

void RecordDiagnostic(const std::string& tag, int code) {
  platform::SettingsKey key(kSettingsKey, /*create=*/true);
  if (!key.is_open()) return;
  char existing[kTextField];
  size_t length = 0;
  if (key.Read(kPendingValue, existing, sizeof existing, &length)) return;
  // The stored text is cut to 255 characters so that it always fits the report's field.
  char text[kTextField];
  int n = std::snprintf(text, sizeof text, "we:%s:%d", tag.c_str(), code);
  if (n < 0) return;
  size_t stored = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  key.Write(kPendingValue, text, stored);
}

void ForwardStoredError(Transport* transport) {
  platform::SettingsKey key(kSettingsKey, /*create=*/false);
  if (!key.is_open()) return;
  char text[kTextField] = {};
  size_t length = 0;
  bool found = key.Read(kPendingValue, text, sizeof text - 1, &length);
  key.Delete(kPendingValue);
  if (found && transport != nullptr) transport->Send(msg::ErrorReport(text));
}
