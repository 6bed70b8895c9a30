#pragma once
// The exported C interface of libengine.so (engine.dll on Windows). A host loads the library, calls EInitialize once,
// installs callbacks per instance, opens instances with EOpen and destroys each with
// EUninitialize. Instance indexes above 3, or of empty slots, are ignored.
//
// EInitialize is once per loaded library: the count of opened slots never goes back, so after
// EUninitialize a second EInitialize makes instances that EOpen no longer opens (it returns -1).
// A host that wants to start afresh unloads the library and loads it again.

#include <stdint.h>

#if defined(_WIN32)
#define ZELVO_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define ZELVO_EXPORT __attribute__((visibility("default")))
#else
#define ZELVO_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t ZHRESULT;
#define Z_S_OK ((ZHRESULT)0)
#define Z_E_NOTIMPL ((ZHRESULT)0x80004001)
#define Z_E_FAIL ((ZHRESULT)0x80004005)

typedef void (*ZStatusCallback)(int index, int code);
typedef void (*ZButtonCallback)(int index, uint32_t a, uint32_t b);                  /* slot 1 */
typedef void (*ZVideoSizeCallback)(int index, int width, int height);                /* slot 2 */
typedef void (*ZPhoneListCallback)(int index, int position, const char* id_text,
                                   const char* display_name, int active);            /* slot 3 */
typedef void (*ZValuesU32Callback)(int index, uint32_t a, uint32_t b, uint32_t c,
                                   uint32_t d);                                      /* slots 4, 7 */
typedef void (*ZValues20Callback)(int index, float x, float y, float z, uint32_t n); /* slot 5 */
typedef void (*ZValues21Callback)(int index, float a, float b, float c, float d);    /* slot 6 */
typedef void (*ZFocusDistanceCallback)(int index, uint32_t n, float x);              /* slot 8 */
typedef void (*ZNameListCallback)(int index, const char* text, uint32_t n);          /* slot 9 */
typedef int (*ZFormatListCallback)(int index, const char* format_list_text);         /* slot 10 */
typedef uint64_t (*ZPasscodeLookup)(int index, const uint8_t* phone_id16, const char* phone_name);

ZELVO_EXPORT void EInitialize(int count, ZStatusCallback status_callback);
ZELVO_EXPORT void EUninitialize(uint32_t index);
ZELVO_EXPORT int EOpen(void);
ZELVO_EXPORT int EAudioDisabled(uint32_t index);
ZELVO_EXPORT void SetIdleCallback(uint32_t index, ZPasscodeLookup lookup);
ZELVO_EXPORT void SetCallback(uint32_t index, ZButtonCallback button, ZVideoSizeCallback video_size,
                              ZPhoneListCallback phone_list, ZValuesU32Callback values19,
                              ZValues20Callback values20, ZValues21Callback values21,
                              ZValuesU32Callback values22, ZFocusDistanceCallback focus_distance,
                              ZNameListCallback name_list, ZFormatListCallback format_list);
ZELVO_EXPORT void ButtonEvent(uint32_t index, int code, int value);
ZELVO_EXPORT void EFocus(uint32_t index, float x, float y, uint32_t flag);
ZELVO_EXPORT void EFocusDistance(uint32_t index, int mode, float distance);
ZELVO_EXPORT void ESetActiveIdx(int index);
ZELVO_EXPORT void ESetBlank(uint8_t blank);
ZELVO_EXPORT void ESetVideoFormat(uint32_t index, int format_index);
ZELVO_EXPORT void ESelectPhone(uint32_t index, const char* id_text);
ZELVO_EXPORT void ERefresh(void);
ZELVO_EXPORT uint64_t ESetPasscode(const uint8_t* phone_id16, const char* passcode);

/* Preview. The host calls GetBackBufferNoRef for the surface, Render once per display frame,
   and the setters when its window changes. On Windows the surface is the IDirect3DSurface9* of
   a Direct3D 9 render target, for a Direct3D image control (lockable only where the system has
   no Direct3D 9Ex; otherwise read it back with GetRenderTargetData). Elsewhere a software
   render target stands in and the pointer points at a ZPreviewSurface: 4 bytes per pixel in
   memory order blue, green, red, alpha (format 21 A8R8G8B8; 22 X8R8G8B8, alpha then 255), rows
   `pitch` bytes apart, top row first. Read it on the host's thread after Render; it stays valid
   until a later GetBackBufferNoRef hands out another surface, or Destroy. No reference is
   added: the host never releases or frees it. A host calls Destroy before it unloads the
   library. */
typedef struct ZPreviewSurface {
  uint32_t width;
  uint32_t height;
  uint32_t format;
  uint32_t pitch;
  uint8_t* bits;
} ZPreviewSurface;

ZELVO_EXPORT ZHRESULT SetSize(uint32_t width, uint32_t height);
ZELVO_EXPORT ZHRESULT SetAlpha(uint32_t use_alpha);
ZELVO_EXPORT ZHRESULT SetNumDesiredSamples(uint32_t samples);
ZELVO_EXPORT ZHRESULT SetAdapter(int32_t x, int32_t y);
ZELVO_EXPORT ZHRESULT GetBackBufferNoRef(void** surface);
ZELVO_EXPORT ZHRESULT Render(void);
ZELVO_EXPORT void Destroy(void);

#ifdef __cplusplus
}
#endif
