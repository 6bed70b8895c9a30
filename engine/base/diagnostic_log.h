#pragma once

#include <cstddef>
#include <string>

#include "platform/format_check.h"

// The engine's one logging facility: at most one pending entry "we:<tag>:<code>" is kept in
// the per-user settings store (value "erd" under "Software\Zelvo\webcam") until the next phone
// that pings or says hello receives it. Later entries are dropped while one is pending, and an
// entry equal to the one written last is not written again: a fault that persists is reported
// once, not after every ping.
//
// Whether an entry is pending is remembered in memory, so once one is (or the store cannot be
// used), recording costs no formatting and no file-system access until the entry is forwarded:
// error paths that run once per packet stay cheap.
void RecordDiagnostic(const char* tag, int code);
inline void RecordDiagnostic(const std::string& tag, int code) { RecordDiagnostic(tag.c_str(), code); }
// The same with a printf-style tag, formatted only when the entry can be stored.
void RecordFormattedDiagnostic(int code, const char* tag_format, ...)
    ZELVO_PRINTF_FORMAT(2, 3);

// Room for an entry's text with its terminating zero (the ErrorReport field's size).
constexpr size_t kDiagnosticTextLength = 256;

// Takes the pending entry out of the store into `text` (at most `capacity` - 1 characters and a
// terminating zero); false when there was none. Recording starts again either way.
// ForwardStoredError (engine/transport/stored_error.h) sends it to a phone.
bool TakeStoredError(char* text, size_t capacity);
