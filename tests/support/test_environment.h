#pragma once
// Private places for a test run: a temporary folder removed with all it holds, an environment
// variable set for a scope, and an object namespace no other process uses.
//
// The few calls that differ between systems are in tests/support/posix/ and tests/support/win32/
// (the test_support library), so the suites that use these build for either unchanged.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace test_support {

// The calling process's id.
int CurrentProcessId();
// Sets an environment variable of this process, or removes it when value is nullptr.
void SetEnvironmentValue(const char* name, const char* value);
// Makes a new folder, readable and writable by its owner only, named <prefix>-<unique part> in
// the system's folder for temporary files; empty when it could not be made.
std::filesystem::path MakeTempFolder(const std::string& prefix);

// A folder made on construction and removed with everything in it on destruction.
// The path is empty when the folder could not be made.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) : path_(MakeTempFolder(prefix)) {}
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (or unsets it, for nullptr) and puts its earlier value back at
// the end of the scope.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(const char* name, const char* value) : name_(name) {
    if (const char* previous = std::getenv(name)) {
      had_previous_ = true;
      previous_ = previous;
    }
    SetEnvironmentValue(name_.c_str(), value);
  }
  ~ScopedEnvironmentVariable() {
    SetEnvironmentValue(name_.c_str(), had_previous_ ? previous_.c_str() : nullptr);
  }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::string previous_;
  bool had_previous_ = false;
};

// A fresh folder that an environment variable ($XDG_CONFIG_HOME, $ZELVO_DEVICE_DIR) names for
// the scope; the variable is put back first, then the folder removed. When the folder cannot be
// made the variable is left as it was (never unset, which would mean the real home).
class ScopedFolderVariable {
 public:
  ScopedFolderVariable(const char* variable, const std::string& prefix) : folder_(prefix) {
    if (folder_.ok()) variable_.emplace(variable, folder_.string().c_str());
  }

  bool ok() const { return folder_.ok(); }
  const std::filesystem::path& path() const { return folder_.path(); }
  std::string string() const { return folder_.string(); }

 private:
  TempFolder folder_;
  std::optional<ScopedEnvironmentVariable> variable_;
};

// <prefix><pid>_<n>: a name no other process and no earlier call uses.
inline std::string PrivateObjectNamespace(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + std::to_string(CurrentProcessId()) + "_" + std::to_string(counter++);
}

// Points $ZELVO_OBJECT_NAMESPACE at a private name, so named shared objects never meet those of
// another run. Returns the name.
inline std::string UsePrivateObjectNamespace(const std::string& prefix) {
  const std::string name = PrivateObjectNamespace(prefix);
  SetEnvironmentValue("ZELVO_OBJECT_NAMESPACE", name.c_str());
  return name;
}

// An empty settings store of the scope's own: a fresh $XDG_CONFIG_HOME folder (the Linux store)
// and a private object namespace, under whose registry key the Windows store keeps its values.
// Both variables are put back at the end of the scope.
class ScopedSettingsStore {
 public:
  explicit ScopedSettingsStore(const std::string& prefix)
      : folder_("XDG_CONFIG_HOME", prefix),
        namespace_("ZELVO_OBJECT_NAMESPACE", PrivateObjectNamespace(prefix).c_str()) {}

  bool ok() const { return folder_.ok(); }

 private:
  ScopedFolderVariable folder_;
  ScopedEnvironmentVariable namespace_;
};

}  // namespace test_support
