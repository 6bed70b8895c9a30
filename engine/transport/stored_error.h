#pragma once

#include "engine/base/diagnostic_log.h"
#include "engine/base/message_protocol.h"
#include "engine/transport/transport.h"

// Takes the pending diagnostic entry out of the store and, when there was one and a transport
// is given, sends it as an ErrorReport message. The entry is deleted even without a transport.
inline void ForwardStoredError(Transport* transport) {
  // The message carries the whole field: no stack bytes after the text.
  char text[kDiagnosticTextLength] = {};
  if (TakeStoredError(text, sizeof text) && transport != nullptr) {
    transport->Send(msg::ErrorReport(text));
  }
}
