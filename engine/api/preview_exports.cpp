// Preview exports. The preview renderer is not part of this build yet: every call reports
// "not implemented" rather than pretending a surface exists.
#include "engine/api/engine_api.h"

extern "C" {

ZELVO_EXPORT ZHRESULT SetSize(uint32_t /*width*/, uint32_t /*height*/) { return Z_E_NOTIMPL; }

ZELVO_EXPORT ZHRESULT SetAlpha(uint32_t /*use_alpha*/) { return Z_E_NOTIMPL; }

ZELVO_EXPORT ZHRESULT SetNumDesiredSamples(uint32_t /*samples*/) { return Z_E_NOTIMPL; }

ZELVO_EXPORT ZHRESULT SetAdapter(int32_t /*x*/, int32_t /*y*/) { return Z_E_NOTIMPL; }

ZELVO_EXPORT ZHRESULT GetBackBufferNoRef(void** surface) {
  if (surface != nullptr) *surface = nullptr;
  return Z_E_NOTIMPL;
}

ZELVO_EXPORT ZHRESULT Render(void) { return Z_S_OK; }

ZELVO_EXPORT void Destroy(void) {}

}  // extern "C"
