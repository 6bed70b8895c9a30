#pragma once
// Helpers of the Windows platform tests: an object namespace (names and registry keys) of the
// test's own, and a second process that runs one role of this same test program.

#include <windows.h>

#include <cstdlib>
#include <string>

namespace win_test {

// Sets $ZELVO_OBJECT_NAMESPACE to a name no other process uses for the scope.
class ScopedObjectNamespace {
 public:
  ScopedObjectNamespace() {
    static int counter = 0;
    name_ = "wt" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++counter);
    _putenv_s("ZELVO_OBJECT_NAMESPACE", name_.c_str());
  }
  ~ScopedObjectNamespace() { _putenv_s("ZELVO_OBJECT_NAMESPACE", ""); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

inline std::wstring ThisProgram() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// The role a child started by StartRole runs, or empty in the test process itself.
inline std::string ChildRole() {
  const char* role = std::getenv("ZELVO_TEST_ROLE");
  return role ? role : "";
}

// Starts this program again with $ZELVO_TEST_ROLE=role (and the current object namespace);
// the child's static initialisation sees the role and runs it instead of the tests.
class ChildProcess {
 public:
  explicit ChildProcess(const std::string& role) {
    _putenv_s("ZELVO_TEST_ROLE", role.c_str());
    std::wstring line = L"\"" + ThisProgram() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      CloseHandle(info.hThread);
      process_ = info.hProcess;
    }
    _putenv_s("ZELVO_TEST_ROLE", "");
  }
  ~ChildProcess() {
    if (!process_) return;
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 99);
    WaitForSingleObject(process_, INFINITE);
    CloseHandle(process_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return process_ != nullptr; }
  // The exit code, or -1 when it did not exit within the limit.
  int Wait(DWORD limit_ms = 20000) {
    if (!process_ || WaitForSingleObject(process_, limit_ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }

 private:
  HANDLE process_ = nullptr;
};

}  // namespace win_test
