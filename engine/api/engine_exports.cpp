// The C exports of libengine.so: each forwards to the process's instance table.
#include "engine/api/engine_api.h"
#include "engine/api/guarded.h"
#include "engine/api/instance_table.h"

namespace {

// The first call builds the table. The exports call this only inside Guarded, so a failed
// allocation makes the export answer its fallback value instead of throwing into the host.
InstanceTable& Table() { return InstanceTable::Process(); }

}  // namespace

extern "C" {

ZELVO_EXPORT void EInitialize(int count, ZStatusCallback status_callback) {
  Guarded([&] { Table().Initialize(count, status_callback); });
}

ZELVO_EXPORT void EUninitialize(uint32_t index) {
  Guarded([&] { Table().Uninitialize(index); });
}

// Answers the slot number taken, even when opening the camera there failed: that result goes to
// the status callback. -1 means that no slot was ready or that an exception was caught.
ZELVO_EXPORT int EOpen(void) {
  return Guarded(-1, [] { return Table().Open(); });
}

// The fallback 1 matches what the table answers for an empty slot, so the host reads both cases as
// "audio disabled".
ZELVO_EXPORT int EAudioDisabled(uint32_t index) {
  return Guarded(1, [&] { return Table().AudioDisabled(index); });
}

// The lookup is stored apart from SetCallback's ten callbacks, so a later SetCallback leaves it in
// place.
ZELVO_EXPORT void SetIdleCallback(uint32_t index, ZPasscodeLookup lookup) {
  Guarded([&] { Table().SetPasscodeLookup(index, lookup); });
}

ZELVO_EXPORT void SetCallback(uint32_t index, ZButtonCallback button, ZVideoSizeCallback video_size,
                              ZPhoneListCallback phone_list, ZValuesU32Callback values19,
                              ZValues20Callback values20, ZValues21Callback values21,
                              ZValuesU32Callback values22, ZFocusDistanceCallback focus_distance,
                              ZNameListCallback name_list, ZFormatListCallback format_list) {
  // All ten callbacks are replaced together: a null argument clears that callback, it does not
  // keep the earlier one.
  Guarded([&] {
    HostCameraInstance::Callbacks callbacks;
    callbacks.button = button;
    callbacks.video_size = video_size;
    callbacks.phone_list = phone_list;
    callbacks.values19 = values19;
    callbacks.values20 = values20;
    callbacks.values21 = values21;
    callbacks.values22 = values22;
    callbacks.focus_distance = focus_distance;
    callbacks.name_list = name_list;
    callbacks.format_list = format_list;
    Table().SetCallbacks(index, callbacks);
  });
}

ZELVO_EXPORT void ButtonEvent(uint32_t index, int code, int value) {
  Guarded([&] { Table().ButtonEvent(index, code, value); });
}

ZELVO_EXPORT void EFocus(uint32_t index, float x, float y, uint32_t flag) {
  Guarded([&] { Table().Focus(index, x, y, flag); });
}

ZELVO_EXPORT void EFocusDistance(uint32_t index, int mode, float distance) {
  Guarded([&] { Table().FocusDistance(index, mode, distance); });
}

ZELVO_EXPORT void ESetActiveIdx(int index) {
  Guarded([&] { Table().SetActiveIdx(index); });
}

ZELVO_EXPORT void ESetBlank(uint8_t blank) {
  Guarded([&] { Table().SetBlank(blank); });
}

ZELVO_EXPORT void ESetVideoFormat(uint32_t index, int format_index) {
  Guarded([&] { Table().SetVideoFormat(index, format_index); });
}

ZELVO_EXPORT void ESelectPhone(uint32_t index, const char* id_text) {
  Guarded([&] { Table().SelectPhone(index, id_text); });
}

ZELVO_EXPORT void ERefresh(void) {
  Guarded([] { Table().Refresh(); });
}

// Guarded takes its return type from the fallback value, so uint64_t{0} is needed: a plain 0 would
// make it int and cut the 64-bit result. 0 also comes back when slot 0 is empty.
ZELVO_EXPORT uint64_t ESetPasscode(const uint8_t* phone_id16, const char* passcode) {
  return Guarded(uint64_t{0}, [&] { return Table().SetPasscode(phone_id16, passcode); });
}

}  // extern "C"
