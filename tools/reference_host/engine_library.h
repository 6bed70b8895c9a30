#pragma once
// The engine's exports, resolved at run time from libengine.so (engine.dll). Hosts call the engine only
// through this table, so the same code drives the library built here or the one installed.

#include <string>

#include "engine/api/engine_api.h"

struct EngineLibrary {
  decltype(&::EInitialize) EInitialize = nullptr;
  decltype(&::EUninitialize) EUninitialize = nullptr;
  decltype(&::EOpen) EOpen = nullptr;
  decltype(&::EAudioDisabled) EAudioDisabled = nullptr;
  decltype(&::SetIdleCallback) SetIdleCallback = nullptr;
  decltype(&::SetCallback) SetCallback = nullptr;
  decltype(&::ButtonEvent) ButtonEvent = nullptr;
  decltype(&::EFocus) EFocus = nullptr;
  decltype(&::EFocusDistance) EFocusDistance = nullptr;
  decltype(&::ESetActiveIdx) ESetActiveIdx = nullptr;
  decltype(&::ESetBlank) ESetBlank = nullptr;
  decltype(&::ESetVideoFormat) ESetVideoFormat = nullptr;
  decltype(&::ESelectPhone) ESelectPhone = nullptr;
  decltype(&::ERefresh) ERefresh = nullptr;
  decltype(&::ESetPasscode) ESetPasscode = nullptr;
  decltype(&::SetSize) SetSize = nullptr;
  decltype(&::GetBackBufferNoRef) GetBackBufferNoRef = nullptr;
  decltype(&::Render) Render = nullptr;
  decltype(&::Destroy) Destroy = nullptr;

  // Loads the library and resolves every export; false with a reason in *error when the
  // library cannot be loaded or an export is missing.
  bool Load(const std::string& path, std::string* error);
};
