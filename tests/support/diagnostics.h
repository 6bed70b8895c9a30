#pragma once
// The pending diagnostic entry as a test sees it.

#include <cstring>
#include <string>

#include "engine/transport/stored_error.h"
#include "tests/support/fake_transport.h"

namespace test_support {

// Takes the pending entry ("we:<tag>:<code>") out the way a phone receives it, which also lets
// the log store the next one; "" when none was pending. Call it once a test has pointed
// $XDG_CONFIG_HOME at its own folder, so no entry of an earlier test is still remembered.
inline std::string TakeDiagnostic() {
  RecordingTransport phone;
  ForwardStoredError(&phone);
  const auto sent = phone.sent();
  if (sent.empty() || sent[0].size() < 12 + 256) return "";
  const char* text = reinterpret_cast<const char*>(&sent[0][12]);
  return std::string(text, strnlen(text, 256));
}

}  // namespace test_support
