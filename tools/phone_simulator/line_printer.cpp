/*
 * Formats each line before taking the lock, which covers only the output; text beyond 1023 bytes
 * is cut.
 */
#include "tools/phone_simulator/line_printer.h"

#include <cstdio>

namespace sim {

void LinePrinter::Print(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(mutex_);
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace sim
