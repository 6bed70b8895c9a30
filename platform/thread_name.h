#pragma once

namespace platform {

// Names the calling thread as tools that list threads show it (top -H, a debugger); the system
// may keep only the first 15 characters.
void NameCurrentThread(const char* name);

}  // namespace platform
