/*
 * Stores text values in a registry key under HKEY_CURRENT_USER. The constructor opens or creates
 * the key once to prove that it can be reached, then keeps only its path. Read, Write and Delete
 * first pass the value name through ValuePath, then open the key again with the access they need.
 * Callers deal in UTF-8 while the registry holds UTF-16.
 */
#include "platform/settings_store.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/win32/wide_text.h"

namespace platform {
namespace {

// A namespace in the environment moves the whole path: with "t1", "Software\App" becomes
// "Software\ZelvoTest\t1\Software\App". An empty namespace, or one holding a backslash, is
// ignored.
std::wstring KeyPath(const std::string& key_path) {
  const char* ns = std::getenv("ZELVO_OBJECT_NAMESPACE");
  if (ns && *ns && !std::strchr(ns, '\\')) return win32::Widen("Software\\ZelvoTest\\" + std::string(ns) + "\\" + key_path);
  return win32::Widen(key_path);
}

// One value name: nothing empty, no separator.
bool IsSafeName(const std::string& name) {
  return !name.empty() && name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// Closes the key on every return path. A failed open shows only as a null get(), which callers
// must test.
class OpenKey {
 public:
  OpenKey(const std::wstring& path, REGSAM access) {
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, access, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~OpenKey() {
    if (key_) RegCloseKey(key_);
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

// The folder_ member holds the key's path under HKEY_CURRENT_USER; each call opens it anew
// (the store is used a few times per process).
SettingsKey::SettingsKey(const std::string& key_path, bool create) {
  if (key_path.empty() || key_path.front() == '\\' || key_path.find("\\\\") != std::string::npos) return;
  const std::wstring path = KeyPath(key_path);
  HKEY key = nullptr;
  const LONG r = create ? RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                          KEY_READ | KEY_WRITE, nullptr, &key, nullptr)
                        : RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key);
  if (r != ERROR_SUCCESS) return;
  RegCloseKey(key);
  folder_ = win32::Narrow(path);
  open_ = true;
}

// An empty result means refusal. That is unambiguous because IsSafeName rejects empty names.
std::string SettingsKey::ValuePath(const std::string& name) const {
  return open_ && IsSafeName(name) ? name : std::string();
}

// The result tells whether the value exists, not whether text was read: another type, or a failed
// second query, gives true with *length 0. Longer text is cut to capacity, and no NUL is added.
bool SettingsKey::Read(const std::string& name, char* out, size_t capacity, size_t* length) const {
  *length = 0;
  if (ValuePath(name).empty()) return false;
  OpenKey key(win32::Widen(folder_), KEY_READ);
  if (!key.get()) return false;
  const std::wstring value = win32::Widen(name);
  DWORD type = 0, size = 0;
  // Without a buffer this query yields just the type and the byte count.
  if (RegQueryValueExW(key.get(), value.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  // A value of another type exists but is not ours to read.
  if (type != REG_SZ) return true;
  // One element more than the data needs: 10 bytes give 6 elements, of which the next query may
  // fill 5.
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>((text.size() - 1) * sizeof(wchar_t));
  if (RegQueryValueExW(key.get(), value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &got) !=
      ERROR_SUCCESS)
    return true;
  std::wstring_view wide(text.data(), got / sizeof(wchar_t));
  // The stored string may or may not end in a NUL; the bytes stop before the first.
  wide = wide.substr(0, std::min(wide.size(), wide.find(L'\0')));
  const std::string bytes = win32::Narrow(wide);
  *length = std::min(capacity, bytes.size());
  std::memcpy(out, bytes.data(), *length);
  return true;
}

// RegSetValueExW replaces the value as one operation.
bool SettingsKey::Write(const std::string& name, const char* bytes, size_t length) {
  // UTF-8 never yields more UTF-16 units than it has bytes, so this limit keeps the doubled byte
  // count below within a DWORD.
  if (ValuePath(name).empty() || length > INT_MAX / 4) return false;
  OpenKey key(win32::Widen(folder_), KEY_WRITE);
  if (!key.get()) return false;
  const std::wstring text = win32::Widen(std::string_view(bytes, length));
  return RegSetValueExW(key.get(), win32::Widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// Deleting a value that does not exist returns false too.
bool SettingsKey::Delete(const std::string& name) {
  if (ValuePath(name).empty()) return false;
  OpenKey key(win32::Widen(folder_), KEY_WRITE);
  return key.get() && RegDeleteValueW(key.get(), win32::Widen(name).c_str()) == ERROR_SUCCESS;
}

}  // namespace platform
