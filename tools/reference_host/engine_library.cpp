#include "tools/reference_host/engine_library.h"

#include "tools/reference_host/shared_library.h"

namespace {

template <typename F>
bool Resolve(void* lib, const char* name, F* out, std::string* error) {
  *out = reinterpret_cast<F>(FindExport(lib, name));
  if (*out == nullptr) *error = std::string(name) + " missing from the engine";
  return *out != nullptr;
}

}  // namespace

bool EngineLibrary::Load(const std::string& path, std::string* error) {
  void* lib = OpenSharedLibrary(path, error);
  if (lib == nullptr) return false;
  return Resolve(lib, "EInitialize", &EInitialize, error) &&
         Resolve(lib, "EUninitialize", &EUninitialize, error) &&
         Resolve(lib, "EOpen", &EOpen, error) &&
         Resolve(lib, "EAudioDisabled", &EAudioDisabled, error) &&
         Resolve(lib, "SetIdleCallback", &SetIdleCallback, error) &&
         Resolve(lib, "SetCallback", &SetCallback, error) &&
         Resolve(lib, "ButtonEvent", &ButtonEvent, error) &&
         Resolve(lib, "EFocus", &EFocus, error) &&
         Resolve(lib, "EFocusDistance", &EFocusDistance, error) &&
         Resolve(lib, "ESetActiveIdx", &ESetActiveIdx, error) &&
         Resolve(lib, "ESetBlank", &ESetBlank, error) &&
         Resolve(lib, "ESetVideoFormat", &ESetVideoFormat, error) &&
         Resolve(lib, "ESelectPhone", &ESelectPhone, error) &&
         Resolve(lib, "ERefresh", &ERefresh, error) &&
         Resolve(lib, "ESetPasscode", &ESetPasscode, error) &&
         Resolve(lib, "SetSize", &SetSize, error) &&
         Resolve(lib, "GetBackBufferNoRef", &GetBackBufferNoRef, error) &&
         Resolve(lib, "Render", &Render, error) && Resolve(lib, "Destroy", &Destroy, error);
}
