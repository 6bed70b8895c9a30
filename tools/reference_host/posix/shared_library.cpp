#include "tools/reference_host/shared_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

const char* const kEngineFileName = "libengine.so";

void* OpenSharedLibrary(const std::string& path, std::string* error) {
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    *error = "cannot load " + path + ": " + (why ? why : "unknown error");
  }
  return lib;
}

void* FindExport(void* library, const char* name) { return dlsym(library, name); }

std::string ProgramFolder() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  self[n] = '\0';
  std::string dir(self);
  const size_t slash = dir.rfind('/');
  return slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
}
