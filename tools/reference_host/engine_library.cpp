/*
 * Fills the table of engine functions from a shared library and finds the folder of the running
 * program. Load opens the library and looks up each export by name through Resolve; its result
 * must be checked before any pointer in the table is called.
 */
#include "tools/reference_host/engine_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace {

// F is taken from the table's member, so each address gets the type declared in the engine's
// header.
template <typename F>
bool Resolve(void* lib, const char* name, F* out, std::string* error) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  if (*out == nullptr) *error = std::string(name) + " missing from the engine";
  return *out != nullptr;
}

}  // namespace

bool EngineLibrary::Load(const std::string& path, std::string* error) {
  // Never unloaded: engine threads may still be winding down when a host exits.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW makes a library with unresolved functions fail here and not at a later call.
  if (lib == nullptr) {
    const char* why = dlerror();
    *error = "cannot load " + path + ": " + (why ? why : "unknown error");
    return false;
  }
  // The chain stops at the first missing export: *error names that one, and the pointers after it
  // are left as they were.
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

std::string ProgramFolder() {
  char self[PATH_MAX];
  // readlink adds no terminator, so one byte is kept free for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  self[n] = '\0';
  std::string dir(self);
  // "/opt/host/app" gives "/opt/host"; "/app" gives an empty string, to which a caller can still
  // append "/name".
  const size_t slash = dir.rfind('/');
  return slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
}
