// Forwarders on Windows: this same program started again as "adb --forwarder LOCAL HOST PORT",
// without a window or any of the caller's handles (the caller's output pipe must end when the
// command does). The forwarder writes its pid file once it listens; the command waits for that.

#include "tools/fake_adb/forwarder.h"

// Winsock's header first: it must come before windows.h.
#include "tools/fake_adb/relay.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/win32/wide_text.h"

namespace fake_adb {
namespace {

using platform::win32::Widen;

constexpr char kForwarderFlag[] = "--forwarder";
constexpr DWORD kStartLimitMs = 5000;

std::wstring ThisProgram() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

std::string PidFile(const std::string& local) { return StatePath("fwd-" + local + ".pid"); }

}  // namespace

void WriteOutput(const std::string& text) {
  // Written as it stands: the C runtime's text mode would add a CR before every LF.
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

void Hang() {
  for (;;) Sleep(INFINITE);
}

void StopForwarder(const std::string& local) {
  const std::string pid_file = PidFile(local);
  std::ifstream in(pid_file);
  unsigned long pid = 0;
  if (in >> pid && pid > 0) {
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
      TerminateProcess(process, 0);
      // Its port is free once it is gone.
      WaitForSingleObject(process, 2000);
      CloseHandle(process);
    }
  }
  in.close();
  std::error_code ignored;
  std::filesystem::remove(pid_file, ignored);
}

void StartForwarder(const std::string& local, const Target& target) {
  std::wstring line = L"\"" + ThisProgram() + L"\" " + Widen(kForwarderFlag) + L" " + Widen(local) +
                      L" " + Widen(target.host) + L" " + std::to_wstring(target.port);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                      &startup, &child))
    return;
  CloseHandle(child.hThread);
  // Listening (pid file there) or given up (process gone).
  const std::string pid_file = PidFile(local);
  for (DWORD waited = 0; waited < kStartLimitMs && !Exists(pid_file); waited += 10) {
    if (WaitForSingleObject(child.hProcess, 10) == WAIT_OBJECT_0) break;
  }
  CloseHandle(child.hProcess);
}

bool RunForwarderProcess(const std::vector<std::string>& args) {
  if (args.size() != 4 || args[0] != kForwarderFlag) return false;
  const std::string& local = args[1];
  Target target{args[2], static_cast<uint16_t>(std::atoi(args[3].c_str()))};
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) std::_Exit(1);
  const Socket listener = ListenOnLoopback(static_cast<uint16_t>(std::atoi(local.c_str())));
  if (listener == kNoSocket) std::_Exit(1);
  // Whole or not at all: the command waiting for it reads the file once it exists.
  const std::string pid_file = PidFile(local);
  std::ofstream(pid_file + ".new") << GetCurrentProcessId();
  std::error_code error;
  std::filesystem::rename(pid_file + ".new", pid_file, error);
  if (error) std::_Exit(1);
  Serve(listener, target);
}

}  // namespace fake_adb
