// The system's DNS-SD service through the DnsService* functions of "dnsapi.dll" (Windows 10 and
// later), looked up at run time. Where one of them is missing (older systems, Wine) there is no
// connection and network discovery falls back to the library and multicast.
//
// The system calls back on threads of its own, and may still do so for a request that was just
// cancelled. So the context it holds is never a pointer but a request number, looked up in a
// process-wide table: a callback whose number is gone (cancelled, finished, or its connection
// closed) only frees what it was given.

#include "platform/dns_service.h"

#include <winsock2.h>
#include <windows.h>
#include <windns.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/common/dns_service_answers.h"
#include "platform/win32/wide_text.h"

namespace platform {
namespace {

// The six functions; all or none.
struct DnsApi {
  decltype(&::DnsFree) free = nullptr;
  decltype(&::DnsServiceBrowse) browse = nullptr;
  decltype(&::DnsServiceBrowseCancel) browse_cancel = nullptr;
  decltype(&::DnsServiceResolve) resolve = nullptr;
  decltype(&::DnsServiceResolveCancel) resolve_cancel = nullptr;
  decltype(&::DnsServiceFreeInstance) free_instance = nullptr;
};

template <typename Function>
bool Bind(HMODULE module, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return *function != nullptr;
}

// Looked up once per process. The library stays loaded: a late callback may still come from it.
const DnsApi* LoadDnsApi() {
  static const DnsApi* const api = []() -> const DnsApi* {
    const HMODULE module = LoadLibraryW(L"dnsapi.dll");
    if (!module) return nullptr;
    static DnsApi loaded;
    const bool all = Bind(module, "DnsFree", &loaded.free) && Bind(module, "DnsServiceBrowse", &loaded.browse) &&
                     Bind(module, "DnsServiceBrowseCancel", &loaded.browse_cancel) &&
                     Bind(module, "DnsServiceResolve", &loaded.resolve) &&
                     Bind(module, "DnsServiceResolveCancel", &loaded.resolve_cancel) &&
                     Bind(module, "DnsServiceFreeInstance", &loaded.free_instance);
    if (!all) {
      FreeLibrary(module);
      return nullptr;
    }
    return &loaded;
  }();
  return api;
}

class Win32DnsService;

struct Request {
  Win32DnsService* service = nullptr;
  bool browse = false;
  DnsServiceBrowseCallback browse_callback = nullptr;
  DnsServiceResolveCallback resolve_callback = nullptr;
  void* context = nullptr;
  DNS_SERVICE_CANCEL native_cancel{};  // filled by the system when the request starts
  int running = 0;                     // callbacks of this request running now
};

// Process-wide and never destroyed: a system callback may arrive while the process ends.
struct RequestTable {
  std::mutex lock;
  std::condition_variable callback_done;
  std::map<uintptr_t, std::shared_ptr<Request>> live;
  uintptr_t next = 1;
};

RequestTable& Table() {
  static RequestTable* const table = new RequestTable;
  return *table;
}

// Set while a callback of ours runs on this thread: a cancel from there cannot wait for callbacks
// to end, since it runs inside one.
thread_local bool t_in_callback = false;

struct CallbackScope {
  CallbackScope() : was(t_in_callback) { t_in_callback = true; }
  ~CallbackScope() { t_in_callback = was; }
  bool was;
};

// A name as the system gives it: NUL-terminated UTF-16. At most one unit more than a name may
// have is read, so an overlong one is seen as such and dropped.
std::u16string BoundedName(const wchar_t* name) {
  std::u16string out;
  for (size_t i = 0; name != nullptr && name[i] != 0 && i <= kMaxDnsNameUnits; ++i) {
    out.push_back(static_cast<char16_t>(name[i]));
  }
  return out;
}

class Win32DnsService final : public DnsService {
 public:
  explicit Win32DnsService(const DnsApi* api) : api_(api) {}

  ~Win32DnsService() override {
    RequestTable& table = Table();
    std::vector<std::shared_ptr<Request>> mine;
    {
      std::lock_guard<std::mutex> hold(table.lock);
      closing_ = true;
      for (uintptr_t id : ids_) {
        auto it = table.live.find(id);
        if (it == table.live.end()) continue;
        mine.push_back(std::move(it->second));
        table.live.erase(it);
      }
      ids_.clear();
    }
    for (const auto& request : mine) NativeCancel(*request);
    std::unique_lock<std::mutex> hold(table.lock);
    if (!t_in_callback) table.callback_done.wait(hold, [this] { return running_ == 0; });
  }

  uint32_t Browse(const char* query_name, DnsServiceBrowseCallback callback, void* context,
                  DnsCancelHandle* cancel) override {
    if (query_name == nullptr || callback == nullptr || cancel == nullptr) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<Request> request = NewRequest();
    if (!request) return kDnsStatusFailure;
    request->browse = true;
    request->browse_callback = callback;
    request->context = context;
    return Start(query_name, std::move(request), cancel);
  }

  uint32_t BrowseCancel(DnsCancelHandle* cancel) override { return Cancel(cancel, true); }

  uint32_t Resolve(const char* query_name, DnsServiceResolveCallback callback, void* context,
                   DnsCancelHandle* cancel) override {
    if (query_name == nullptr || callback == nullptr || cancel == nullptr) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<Request> request = NewRequest();
    if (!request) return kDnsStatusFailure;
    request->resolve_callback = callback;
    request->context = context;
    return Start(query_name, std::move(request), cancel);
  }

  uint32_t ResolveCancel(DnsCancelHandle* cancel) override { return Cancel(cancel, false); }

  static VOID WINAPI OnBrowse(DWORD status, PVOID context, PDNS_RECORD records) {
    if (std::shared_ptr<Request> request = Enter(context, false)) {
      CallbackScope scope;
      try {
        // The service always answers in wide text, whatever this program's character set.
        BrowseAnswer answer;
        size_t seen = 0;
        for (auto* record = reinterpret_cast<const DNS_RECORDW*>(records);
             record != nullptr && seen < kMaxDnsAnswerRecords; record = record->pNext, ++seen) {
          const bool ptr = record->wType == DNS_TYPE_PTR;
          answer.AddRecord(record->wType, BoundedName(record->pName),
                           ptr ? BoundedName(record->Data.PTR.pNameHost) : std::u16string());
        }
        request->browse_callback(status, request->context, answer.names(), answer.count());
      } catch (...) {
      }
      Leave(*request);
    }
    if (records != nullptr) LoadDnsApi()->free(records, DnsFreeRecordList);
  }

  static VOID WINAPI OnResolve(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
    if (std::shared_ptr<Request> request = Enter(context, true)) {
      CallbackScope scope;
      try {
        if (status == ERROR_SUCCESS && instance != nullptr) {
          const ResolvedInstance resolved(BoundedName(instance->pszInstanceName), instance->wPort,
                                          reinterpret_cast<const uint8_t*>(instance->ip4Address),
                                          reinterpret_cast<const uint8_t*>(instance->ip6Address));
          request->resolve_callback(status, request->context, &resolved.instance());
        } else {
          request->resolve_callback(status, request->context, nullptr);
        }
      } catch (...) {
      }
      Leave(*request);
    }
    if (instance != nullptr) LoadDnsApi()->free_instance(instance);
  }

 private:
  static std::shared_ptr<Request> NewRequest() {
    try {
      return std::make_shared<Request>();
    } catch (...) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }

  // The live request of `context`, counted as running a callback; null when there is none. A
  // resolve calls back once, so it leaves the table here.
  static std::shared_ptr<Request> Enter(void* context, bool last) {
    RequestTable& table = Table();
    const uintptr_t id = reinterpret_cast<uintptr_t>(context);
    std::lock_guard<std::mutex> hold(table.lock);
    auto it = table.live.find(id);
    if (it == table.live.end()) return nullptr;
    std::shared_ptr<Request> request = it->second;
    if (last) {
      table.live.erase(it);
      request->service->ids_.erase(id);
    }
    ++request->running;
    ++request->service->running_;
    return request;
  }

  static void Leave(Request& request) {
    RequestTable& table = Table();
    std::lock_guard<std::mutex> hold(table.lock);
    --request.running;
    --request.service->running_;
    table.callback_done.notify_all();
  }

  uint32_t Start(const char* query_name, std::shared_ptr<Request> request, DnsCancelHandle* cancel) {
    RequestTable& table = Table();
    request->service = this;
    uintptr_t id = 0;
    std::wstring name;
    try {
      name = win32::Widen(query_name);
      std::lock_guard<std::mutex> hold(table.lock);
      if (closing_) {
        SetLastError(ERROR_CANCELLED);
        return kDnsStatusCancelled;  // from a callback that runs while this connection closes
      }
      id = table.next++;
      ids_.insert(id);
      try {
        table.live.emplace(id, request);
      } catch (...) {
        ids_.erase(id);
        throw;
      }
    } catch (...) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return kDnsStatusFailure;
    }
    // Filled before the call: a resolve may complete, and its caller forget the handle, before
    // the call returns.
    cancel->request = reinterpret_cast<void*>(id);
    DNS_STATUS status;
    if (request->browse) {
      DNS_SERVICE_BROWSE_REQUEST native{};
      native.Version = DNS_QUERY_REQUEST_VERSION1;
      native.InterfaceIndex = 0;
      native.QueryName = name.c_str();
      native.pBrowseCallback = &OnBrowse;
      native.pQueryContext = reinterpret_cast<void*>(id);
      status = api_->browse(&native, &request->native_cancel);
    } else {
      DNS_SERVICE_RESOLVE_REQUEST native{};
      native.Version = DNS_QUERY_REQUEST_VERSION1;
      native.InterfaceIndex = 0;
      native.QueryName = name.data();
      native.pResolveCompletionCallback = &OnResolve;
      native.pQueryContext = reinterpret_cast<void*>(id);
      status = api_->resolve(&native, &request->native_cancel);
    }
    if (status != kDnsRequestPending) {
      const DWORD error = GetLastError();
      Forget(id);
      cancel->request = nullptr;
      SetLastError(error);
    }
    return status;
  }

  uint32_t Cancel(DnsCancelHandle* cancel, bool browse) {
    if (cancel == nullptr || cancel->empty()) return kDnsStatusFailure;
    const uintptr_t id = reinterpret_cast<uintptr_t>(cancel->request);
    cancel->request = nullptr;
    RequestTable& table = Table();
    std::shared_ptr<Request> request;
    {
      std::lock_guard<std::mutex> hold(table.lock);
      auto it = table.live.find(id);
      if (it == table.live.end() || it->second->service != this || it->second->browse != browse) {
        return kDnsStatusFailure;
      }
      request = std::move(it->second);
      table.live.erase(it);
      ids_.erase(id);
    }
    // Outside the lock: the system may wait for a callback of this request, which needs it.
    const DNS_STATUS status = NativeCancel(*request);
    std::unique_lock<std::mutex> hold(table.lock);
    if (!t_in_callback) table.callback_done.wait(hold, [&request] { return request->running == 0; });
    return status;
  }

  DNS_STATUS NativeCancel(Request& request) {
    return request.browse ? api_->browse_cancel(&request.native_cancel)
                          : api_->resolve_cancel(&request.native_cancel);
  }

  void Forget(uintptr_t id) {
    RequestTable& table = Table();
    std::lock_guard<std::mutex> hold(table.lock);
    table.live.erase(id);
    ids_.erase(id);
  }

  const DnsApi* api_;
  // Guarded by the table's lock: this connection's live requests, its running callbacks, and
  // whether it is closing (then it starts nothing more).
  std::set<uintptr_t> ids_;
  int running_ = 0;
  bool closing_ = false;
};

}  // namespace

std::unique_ptr<DnsService> DnsService::Connect() {
  const DnsApi* api = LoadDnsApi();
  if (api == nullptr) return nullptr;
  return std::make_unique<Win32DnsService>(api);
}

int DnsService::LastError() { return static_cast<int>(GetLastError()); }

}  // namespace platform
