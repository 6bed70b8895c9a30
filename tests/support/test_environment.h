#pragma once
// Private places for a test run: a temporary folder removed with all it holds, an environment
// variable set for a scope, and an object namespace no other process uses.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace test_support {

// /tmp/<prefix>-XXXXXX, made on construction and removed with everything in it on destruction.
// The path is empty when the folder could not be made.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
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
    Set(value);
  }
  ~ScopedEnvironmentVariable() { Set(had_previous_ ? previous_.c_str() : nullptr); }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  void Set(const char* value) {
    if (value != nullptr) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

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
    if (folder_.ok()) variable_.emplace(variable, folder_.path().c_str());
  }

  bool ok() const { return folder_.ok(); }
  const std::filesystem::path& path() const { return folder_.path(); }
  std::string string() const { return folder_.string(); }

 private:
  TempFolder folder_;
  std::optional<ScopedEnvironmentVariable> variable_;
};

// Points $ZELVO_OBJECT_NAMESPACE at <prefix><pid>_<n>, a name no other process and no earlier
// call uses, so named shared objects never meet those of another run. Returns the name.
inline std::string UsePrivateObjectNamespace(const std::string& prefix) {
  static std::atomic<int> counter{0};
  const std::string name = prefix + std::to_string(getpid()) + "_" + std::to_string(counter++);
  setenv("ZELVO_OBJECT_NAMESPACE", name.c_str(), 1);
  return name;
}

}  // namespace test_support
