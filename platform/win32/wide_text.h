#pragma once
// UTF-8 <-> UTF-16 for the wide-character Windows calls.

#include <string>
#include <string_view>

namespace platform::win32 {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace platform::win32
