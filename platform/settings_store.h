#pragma once
// The per-user persistent key-value store: a registry key of the current user on Windows (with
// $ZELVO_OBJECT_NAMESPACE=N, under "Software\ZelvoTest\N\" so tests keep to keys of their own;
// values are strings). On Linux a key is a folder under $XDG_CONFIG_HOME (default ~/.config) and
// each value one file in it, replaced atomically. Keys and values are readable and writable by
// their owner only.

#include <cstddef>
#include <string>

namespace platform {

class SettingsKey {
 public:
  // Opens the key with the given path ("Software\Zelvo\webcam"); creates it (and its parents)
  // when `create` is set. Check is_open() afterwards.
  SettingsKey(const std::string& key_path, bool create);

  SettingsKey(const SettingsKey&) = delete;
  SettingsKey& operator=(const SettingsKey&) = delete;

  bool is_open() const { return open_; }

  // Reads at most `capacity` bytes of the value into `out`. Returns true when the value exists;
  // `*length` then receives the bytes copied.
  bool Read(const std::string& name, char* out, size_t capacity, size_t* length) const;
  // Replaces the value atomically. False on failure.
  bool Write(const std::string& name, const char* bytes, size_t length);
  // Removes the value. False when it could not be removed (also when it did not exist).
  bool Delete(const std::string& name);

 private:
  std::string ValuePath(const std::string& name) const;

  std::string folder_;
  bool open_ = false;
};

}  // namespace platform
