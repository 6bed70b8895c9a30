/*
 * Holds the camera instances in four fixed slots and carries out the exports' requests on them.
 * Initialize fills slots, Open then opens them in ascending order, and requests for one camera go
 * through At, where a bad index or an empty slot gives null and the request does nothing or
 * answers a fixed value. Button and focus requests become messages to the phone, while Refresh and
 * SetPasscode work through slot 0. Instances keep the address of status_callback_, so they must
 * not outlive the table.
 */
#include "engine/api/instance_table.h"

#include "engine/api/button_payload.h"
#include "engine/base/message_protocol.h"
#include "engine/core/passcode.h"
#include "engine/discovery/network_discovery.h"
#include "engine/output/camera_output.h"

namespace {

constexpr int kRefreshRestartBudget = 10;

}  // namespace

// Never destroyed: instances the host did not uninitialise must not be torn down during the
// process's static destruction, after the objects they use are gone.
InstanceTable& InstanceTable::Process() {
  static InstanceTable* const table = new InstanceTable;
  return *table;
}

InstanceTable::~InstanceTable() {
  // Emptied here because members are destroyed in reverse order of declaration: status_callback_
  // would otherwise go before the instances that point to it.
  for (auto& slot : slots_) slot.reset();
}

HostCameraInstance* InstanceTable::At(uint32_t index) const {
  return index < kSlots ? slots_[index].get() : nullptr;
}

// A second call fills only the slots that are empty; instances already there are kept.
void InstanceTable::Initialize(int count, ZStatusCallback status_callback) {
  status_callback_ = status_callback;
  // Each instance is given the full count, even above the slot limit: a count of 6 fills four
  // slots, each told 6. Zero or a negative count fills none.
  for (int i = 0; i < count && i < kSlots; ++i) {
    if (slots_[i]) continue;
    slots_[i] = std::make_unique<HostCameraInstance>(count, static_cast<uint32_t>(i),
                                                     &status_callback_);
  }
}

void InstanceTable::Uninitialize(uint32_t index) {
  if (index >= kSlots || !slots_[index]) return;
  // Moving the pointer out empties the slot first, so At already answers null while the instance
  // is being destroyed.
  std::unique_ptr<HostCameraInstance> instance = std::move(slots_[index]);
  instance.reset();
}

int InstanceTable::Open() {
  const int i = opened_count_;
  // An empty slot does not advance the counter. After Initialize(2, ...), two calls answer 0 and 1
  // and a third answers -1; once Initialize(3, ...) has filled slot 2, the next call answers 2.
  if (i >= kSlots || !slots_[i]) return -1;
  ++opened_count_;  // a failed open still uses up the slot
  const int result = slots_[i]->Open();
  if (ZStatusCallback cb = status_callback_) cb(i, result);
  return i;
}

int InstanceTable::AudioDisabled(uint32_t index) {
  HostCameraInstance* instance = At(index);
  if (instance == nullptr) return 1;
  CameraOutput* output = instance->output();
  // An instance that has no output yet answers 0; 1 needs an output without a microphone.
  return output != nullptr && !output->has_microphone() ? 1 : 0;
}

void InstanceTable::SetCallbacks(uint32_t index, const HostCameraInstance::Callbacks& callbacks) {
  if (HostCameraInstance* instance = At(index)) instance->SetCallbacks(callbacks);
}

void InstanceTable::SetPasscodeLookup(uint32_t index, ZPasscodeLookup lookup) {
  if (HostCameraInstance* instance = At(index)) instance->SetPasscodeLookup(lookup);
}

void InstanceTable::ButtonEvent(uint32_t index, int code, int value) {
  HostCameraInstance* instance = At(index);
  uint32_t payload = 0;
  // The message is built only when ButtonPayload accepts the code and value and has filled in the
  // payload.
  if (instance == nullptr || !ButtonPayload(code, value, &payload)) return;
  instance->SendToPhone(msg::Button(static_cast<uint32_t>(code), payload));
}

void InstanceTable::Focus(uint32_t index, float x, float y, uint32_t flag) {
  if (HostCameraInstance* instance = At(index)) instance->SendToPhone(msg::Focus(x, y, flag & 0xFF));
}

void InstanceTable::FocusDistance(uint32_t index, int mode, float distance) {
  if (HostCameraInstance* instance = At(index)) {
    instance->SendToPhone(msg::FocusDistance(static_cast<uint32_t>(mode), distance));
  }
}

void InstanceTable::SetActiveIdx(int index) {
  for (int i = 0; i < opened_count_ && slots_[i]; ++i) slots_[i]->set_preview_flag(false);
  // An index outside 0 to 3, such as -1, turns no preview on, which leaves just the clearing
  // above.
  if (index >= 0 && index < kSlots && slots_[index]) slots_[index]->set_preview_flag(true);
}

void InstanceTable::SetBlank(uint8_t blank) {
  for (auto& slot : slots_) {
    if (slot && slot->output() != nullptr) slot->output()->blank = blank != 0;
  }
}

void InstanceTable::SetVideoFormat(uint32_t index, int format_index) {
  if (HostCameraInstance* instance = At(index)) instance->SetVideoFormat(format_index);
}

void InstanceTable::SelectPhone(uint32_t index, const char* id_text) {
  HostCameraInstance* instance = At(index);
  if (instance != nullptr && id_text != nullptr) instance->SelectPhoneByIdText(id_text);
}

void InstanceTable::Refresh() {
  HostCameraInstance* instance = At(0);
  if (instance != nullptr && instance->network_discovery() != nullptr) {
    instance->network_discovery()->SetRestartBudget(kRefreshRestartBudget);
  }
}

uint64_t InstanceTable::SetPasscode(const uint8_t* phone_id16, const char* passcode) {
  HostCameraInstance* instance = At(0);
  if (instance == nullptr) return 0;
  // Null arguments from the host read as "no phone" and "empty passcode".
  const PhoneId id = phone_id16 != nullptr ? PhoneId::FromBytes(phone_id16) : PhoneId{};
  return SetPasscodeForPhone(instance, id, passcode != nullptr ? passcode : "");
}
