/*
 * Reports address changes from two sources: an overlapped NotifyAddrChange request whose event is
 * polled, and a comparison of address lists at intervals. Arm creates the state and takes the
 * first list; until then TakeChange returns false. TakeChange does not wait for the event.
 */
#include "platform/address_watch.h"

#include <winsock2.h>
#include <iphlpapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/adapters.h"
#include "platform/clock.h"

namespace platform {
namespace {

// Where the system never signals (Wine), a changed address list is noticed within this time.
constexpr double kListCheckSeconds = 2.0;

// The unicast addresses of every adapter, as bytes, in system order.
std::string AddressList() {
  std::vector<Adapter> adapters;
  if (!ListAdapters(adapters)) return {};
  std::string bytes;
  for (const Adapter& a : adapters) {
    for (const sockaddr_storage& s : a.unicast) bytes.append(reinterpret_cast<const char*>(&s), sizeof s);
  }
  return bytes;
}

}  // namespace

// The system holds a pointer to overlapped while a request is pending, so this object must keep
// its address until the request completes or is cancelled.
struct AddressChangeNotifier::Win32State {
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  bool pending = false;
  std::string last_list;
  double last_check = 0;

  bool Request() {
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = event;
    HANDLE unused = nullptr;
    const DWORD r = NotifyAddrChange(&unused, &overlapped);
    // An overlapped request that was accepted returns ERROR_IO_PENDING, not NO_ERROR.
    pending = r == ERROR_IO_PENDING;
    return pending;
  }
};

AddressChangeNotifier::~AddressChangeNotifier() {
  if (!state_) return;
  if (state_->pending && CancelIPChangeNotify(&state_->overlapped)) WaitForSingleObject(state_->event, 1000);
  CloseHandle(state_->event);
  delete state_;
}

bool AddressChangeNotifier::Arm() {
  if (state_) return true;
  auto state = std::make_unique<Win32State>();
  state->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!state->event) return false;
  state->last_list = AddressList();
  state->last_check = MonotonicSeconds();
  const bool requested = state->Request();
  // The state is kept even when the request failed, so TakeChange can still compare lists.
  state_ = state.release();
  return requested;
}

bool AddressChangeNotifier::TakeChange() {
  if (!state_) return false;
  Win32State& s = *state_;
  bool changed = false;
  if (s.pending && WaitForSingleObject(s.event, 0) == WAIT_OBJECT_0) {
    changed = true;
    // The event is manual-reset: without this, the next poll would see the old signal again.
    ResetEvent(s.event);
    s.Request();
  }
  const double now = MonotonicSeconds();
  if (changed || now - s.last_check >= kListCheckSeconds) {
    std::string list = AddressList();
    changed = changed || list != s.last_list;
    s.last_list = std::move(list);
    s.last_check = now;
  }
  return changed;
}

}  // namespace platform
