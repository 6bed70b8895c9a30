#pragma once

#include <string>

class Transport;

// The engine's one logging facility: at most one pending entry "we:<tag>:<code>" is kept in
// the per-user settings store (value "erd" under "Software\Zelvo\webcam") until the next phone
// that pings or says hello receives it. Later entries are dropped while one is pending.
void RecordDiagnostic(const std::string& tag, int code);

// Takes the pending entry out of the store and, when there was one and a transport is given,
// sends it as an ErrorReport message. The entry is deleted even without a transport.
void ForwardStoredError(Transport* transport);
