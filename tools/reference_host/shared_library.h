#pragma once
// A shared library opened at run time (dlopen on Linux, LoadLibraryW on Windows), and where
// the running program lives.

#include <string>

// The engine's file name beside a host: "libengine.so", or "engine.dll" on Windows.
extern const char* const kEngineFileName;

// The library at `path`, never unloaded (engine threads may still be winding down when a host
// exits); nullptr with a reason in *error when it cannot be loaded.
void* OpenSharedLibrary(const std::string& path, std::string* error);
// The address of an exported function, or nullptr.
void* FindExport(void* library, const char* name);

// The folder of the running program, without a trailing separator ("." when unknown).
std::string ProgramFolder();
