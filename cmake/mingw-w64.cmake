# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix thread model, for std::thread)
# against the libraries scripts/windows-deps.sh builds, and runs the built programs under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZELVO_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZELVO_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELVO_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELVO_MINGW_HOST}-windres)

if(DEFINED ENV{ZELVO_WINDOWS_DEPS} AND NOT "$ENV{ZELVO_WINDOWS_DEPS}" STREQUAL "")
  set(_deps "$ENV{ZELVO_WINDOWS_DEPS}")
else()
  set(_deps "$ENV{HOME}/.cache/zelvo-windows-deps")
endif()
set(ZELVO_WINDOWS_DEPS "${_deps}" CACHE PATH "libraries cross-built by scripts/windows-deps.sh")

set(CMAKE_FIND_ROOT_PATH /usr/${ZELVO_MINGW_HOST} ${ZELVO_WINDOWS_DEPS}/prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the cross-built libraries, with the flags of their static builds.
set(ENV{PKG_CONFIG_LIBDIR} "${ZELVO_WINDOWS_DEPS}/prefix/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_EXECUTABLE ${CMAKE_CURRENT_LIST_DIR}/mingw-pkg-config.sh CACHE FILEPATH "")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
