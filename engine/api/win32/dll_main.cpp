// The entry point of engine.dll. The engine starts its threads in EInitialize/EOpen, never while
// the loader lock is held, so loading and unloading need no work here; per-thread attach and
// detach calls are turned off since nothing uses them.
extern "C" int __stdcall DisableThreadLibraryCalls(void* module);

extern "C" int __stdcall DllMain(void* module, unsigned long reason, void* /*reserved*/) {
  constexpr unsigned long kProcessAttach = 1;
  if (reason == kProcessAttach) DisableThreadLibraryCalls(module);
  return 1;
}
