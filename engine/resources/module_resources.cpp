#include "engine/resources/engine_resources.h"

#include "platform/module_resource.h"

namespace {

// Any object of this library: it names the module whose resources are searched.
const char kModuleAnchor = 0;

}  // namespace

EngineResource FindEngineResource(int id) {
  const platform::ModuleResource found = platform::FindModuleResource(&kModuleAnchor, id);
  return {found.data, found.size};
}
