#pragma once
// The printf-style check for the engine's own formatting functions. MinGW's GCC reads "printf"
// as the Microsoft runtime's dialect, which knows neither %zu nor %lld; the Windows build formats
// with MinGW's C99 printf (__USE_MINGW_ANSI_STDIO), so it checks against GNU's.
#if defined(_WIN32)
#define ZELVO_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(gnu_printf, format_index, first_arg)))
#else
#define ZELVO_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))
#endif
