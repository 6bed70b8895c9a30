// Preview exports. They run on the host's thread; the renderer lives in the process's preview
// slot from the first export that needs it until Destroy.
#include <cstddef>
#include <memory>

#include "engine/api/engine_api.h"
#include "engine/api/guarded.h"
#include "engine/preview/preview_image.h"
#include "engine/preview/preview_renderer.h"

namespace {

// Where the surface is the software one, the host reads it through ZPreviewSurface: keep the
// two layouts the same.
static_assert(sizeof(ZPreviewSurface) == sizeof(platform::SurfacePixels));
// Equal sizes alone would not reveal two swapped fields, so each field's offset is compared too. A
// change to either struct that moves a field stops the build here.
static_assert(offsetof(ZPreviewSurface, width) == offsetof(platform::SurfacePixels, width));
static_assert(offsetof(ZPreviewSurface, height) == offsetof(platform::SurfacePixels, height));
static_assert(offsetof(ZPreviewSurface, format) == offsetof(platform::SurfacePixels, format));
static_assert(offsetof(ZPreviewSurface, pitch) == offsetof(platform::SurfacePixels, pitch));
static_assert(offsetof(ZPreviewSurface, bits) == offsetof(platform::SurfacePixels, bits));

// Never destroyed, like the instance table: a renderer the host did not Destroy must not be torn
// down while the library unloads, since its hidden window's thread cannot be joined then.
std::unique_ptr<PreviewRenderer>& PreviewSlot() {
  static auto* const slot = new std::unique_ptr<PreviewRenderer>;
  return *slot;
}

PreviewRenderer& Renderer() {
  std::unique_ptr<PreviewRenderer>& slot = PreviewSlot();
  if (!slot) slot = std::make_unique<PreviewRenderer>(ProcessPreviewImage());
  return *slot;
}

}  // namespace

extern "C" {

ZELVO_EXPORT ZHRESULT SetSize(uint32_t width, uint32_t height) {
  return Guarded(Z_E_FAIL, [&] { return Renderer().SetSize(width, height); });
}

ZELVO_EXPORT ZHRESULT SetAlpha(uint32_t use_alpha) {
  return Guarded(Z_E_FAIL, [&] { return Renderer().SetAlpha(use_alpha != 0); });
}

ZELVO_EXPORT ZHRESULT SetNumDesiredSamples(uint32_t samples) {
  return Guarded(Z_E_FAIL, [&] { return Renderer().SetNumDesiredSamples(samples); });
}

ZELVO_EXPORT ZHRESULT SetAdapter(int32_t x, int32_t y) {
  return Guarded(Z_E_FAIL, [&] { return Renderer().SetAdapter(x, y); });
}

ZELVO_EXPORT ZHRESULT GetBackBufferNoRef(void** surface) {
  if (surface != nullptr) *surface = nullptr;
  return Guarded(Z_E_FAIL, [&] {
    platform::Direct3DSurface9* target = nullptr;
    const ZHRESULT hr = Renderer().GetBackBufferNoRef(&target);
    if (surface != nullptr) *surface = target ? target->HostSurface() : nullptr;
    return hr;
  });
}

ZELVO_EXPORT ZHRESULT Render(void) {
  return Guarded(Z_E_FAIL, [] { return PreviewSlot() ? PreviewSlot()->Render() : Z_S_OK; });
}

ZELVO_EXPORT void Destroy(void) {
  Guarded([] { PreviewSlot().reset(); });
}

}  // extern "C"
