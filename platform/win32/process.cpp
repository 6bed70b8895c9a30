#include "platform/process.h"

#include <windows.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/win32/wide_text.h"

namespace platform {
namespace {

constexpr DWORD kPollSliceMs = 20;

bool StillRunning(const RunOptions& options) { return options.running == nullptr || options.running->load(); }

// One argument as the C runtime's command-line parser reads it back: quoted when it holds a
// space, tab or quote (or is empty); backslashes doubled only where they precede a quote.
void AppendQuoted(const std::wstring& argument, std::wstring* line) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line->append(argument);
    return;
  }
  line->push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line->append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line->push_back(c);
  }
  line->append(backslashes * 2, L'\\');
  line->push_back(L'"');
}

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

// Reads until the end of the output, the size cap, the time limits or a stop request.
// Anonymous pipes have no overlapped reads: peek, and wait on the process between peeks.
void ReadOutput(HANDLE pipe, HANDLE process, const RunOptions& options, std::string* out) {
  const double start = MonotonicSeconds();
  bool any = false;
  char block[2000];
  while (StillRunning(options) && out->size() < options.max_output) {
    const double elapsed_ms = (MonotonicSeconds() - start) * 1000.0;
    const int limit = any ? std::max(options.output_limit_ms, options.first_output_limit_ms)
                          : options.first_output_limit_ms;
    if (elapsed_ms >= limit) return;
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return;  // closed: done
    if (available == 0) {
      // Once the child has gone, a grandchild may still hold the pipe: wait plainly then.
      if (WaitForSingleObject(process, kPollSliceMs) == WAIT_OBJECT_0) Sleep(kPollSliceMs);
      continue;
    }
    const DWORD room = static_cast<DWORD>(std::min({sizeof block, options.max_output - out->size(),
                                                    static_cast<size_t>(available)}));
    DWORD got = 0;
    if (!ReadFile(pipe, block, room, &got, nullptr) || got == 0) return;
    out->append(block, got);
    any = true;
  }
}

// Waits for the child to exit; one that outlives the limit, or a stop request, is killed.
void WaitOrKill(HANDLE process, const RunOptions& options) {
  const double deadline = MonotonicSeconds() + options.exit_limit_ms / 1000.0;
  while (WaitForSingleObject(process, kPollSliceMs) == WAIT_TIMEOUT) {
    if (MonotonicSeconds() >= deadline || !StillRunning(options)) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, INFINITE);
      return;
    }
  }
}

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const RunOptions& options) {
  RunResult result;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end, write_end;
  if (!CreatePipe(read_end.out(), write_end.out(), &inheritable, 0) ||
      !SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) {
    result.status = RunStatus::kPipeFailed;
    result.error = static_cast<int>(GetLastError());
    return result;
  }
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));

  // The program name is the first word; CreateProcessW searches for it (adding ".exe") the
  // way the system does, without a shell.
  const std::wstring name = win32::Widen(program);
  bool valid = !name.empty() && name.find_first_of(L"\"\0", 0, 2) == std::wstring::npos;
  std::wstring line = L"\"" + name + L"\"";
  for (const std::string& a : arguments) {
    if (a.find('\0') != std::string::npos) valid = false;
    line.push_back(L' ');
    AppendQuoted(win32::Widen(a), &line);
  }
  if (!valid) {
    result.status = RunStatus::kStartFailed;
    result.error = ERROR_INVALID_PARAMETER;
    return result;
  }

  // Only the child's three ends are inherited, even while other threads start processes.
  HANDLE inherited[2] = {write_end.get(), nul.get()};
  const DWORD inherited_count = nul.get() ? 2 : 1;
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::string list_storage(list_size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  const bool have_list = InitializeProcThreadAttributeList(list, 1, 0, &list_size) &&
                         UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                   inherited_count * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = nul.get();
  startup.StartupInfo.hStdOutput = write_end.get();
  startup.StartupInfo.hStdError = write_end.get();
  if (have_list) startup.lpAttributeList = list;
  PROCESS_INFORMATION child{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                      &startup.StartupInfo, &child);
  const DWORD start_error = GetLastError();
  if (have_list) DeleteProcThreadAttributeList(list);
  // The child holds its own copies: closing ours lets the pipe end when the child's output does.
  write_end.reset();
  nul.reset();
  if (!started) {
    result.status = RunStatus::kStartFailed;
    result.error = static_cast<int>(start_error);
    return result;
  }
  Handle process(child.hProcess), thread(child.hThread);
  if (options.wait_for_output) ReadOutput(read_end.get(), process.get(), options, &result.output);
  read_end.reset();
  WaitOrKill(process.get(), options);
  return result;
}

}  // namespace platform
