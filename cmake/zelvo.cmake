# Each subsystem folder is one static library made of the .cpp files in it, so a subsystem
# and its tests build without the rest of the engine.
function(zelvo_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
  else()
    add_library(${name} INTERFACE)
  endif()
  if(_srcs)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# True in ${out} when `file` and the test headers it includes (tests/..., at any depth, with the
# .cpp beside each such header) include no POSIX header: such a test builds and runs unchanged
# on Windows.
set(_zelvo_posix_include_regex
  "#include <(unistd|dlfcn|poll|fcntl|signal|spawn|pthread|ifaddrs|netdb|termios|sys/|netinet/|arpa/|net/|linux/)")
# Each file's answer is kept, so a file is read once and include cycles end.
function(zelvo_portable_source out file)
  get_property(_known GLOBAL PROPERTY "zelvo_portable:${file}" SET)
  if(_known)
    get_property(_answer GLOBAL PROPERTY "zelvo_portable:${file}")
    set(${out} ${_answer} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY "zelvo_portable:${file}" TRUE)
  set(${out} TRUE PARENT_SCOPE)
  file(STRINGS ${file} _lines REGEX "^#include ")
  foreach(line ${_lines})
    if(line MATCHES "${_zelvo_posix_include_regex}")
      set_property(GLOBAL PROPERTY "zelvo_portable:${file}" FALSE)
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
    if(line MATCHES "^#include \"(tests/[^\"]+)\"" AND EXISTS ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1})
      set(_header ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1})
      string(REGEX REPLACE "\\.h$" ".cpp" _body ${_header})
      foreach(_part ${_header} ${_body})
        if(NOT _part STREQUAL file AND EXISTS ${_part})
          zelvo_portable_source(_ok ${_part})
          if(NOT _ok)
            set_property(GLOBAL PROPERTY "zelvo_portable:${file}" FALSE)
            set(${out} FALSE PARENT_SCOPE)
            return()
          endif()
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()

# One GoogleTest executable per test folder; LABEL threaded marks suites that also run under TSan.
# In the Windows build a suite is made of those of its files that need no POSIX test helper
# (labelled windows, run under Wine).
function(zelvo_test name dir)
  cmake_parse_arguments(T "THREADED" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(WIN32)
    set(_portable)
    foreach(f ${_srcs})
      zelvo_portable_source(_ok ${f})
      if(_ok)
        list(APPEND _portable ${f})
      endif()
    endforeach()
    set(_srcs ${_portable})
  endif()
  if(NOT _srcs)
    return()
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name})
  set(_labels unit)
  if(T_THREADED)
    set(_labels unit threaded)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${_labels}" TIMEOUT 600)
  if(WIN32)
    zelvo_windows_test(${name})
  else()
    zelvo_isolate_usb(${name})
  endif()
endfunction()

# A Windows test runs under Wine (the toolchain's emulator) after the prefix's wineserver has
# started (tests/CMakeLists.txt's wine fixture). Windows PATH comes from the prefix, so no adb or
# multiplexer service of the machine is reachable from there.
function(zelvo_windows_test name)
  set_property(TEST ${name} APPEND PROPERTY LABELS windows)
  set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED wine)
endfunction()

# Keeps a test away from the machine's adb server and USB multiplexer service: the adb found on
# PATH is the stand-in (no devices unless a test configures it) and libusbmuxd is pointed at a
# socket that does not exist unless a test starts the fake service there.
# The stand-in is built with the test, so the real adb can never be the one found.
function(zelvo_isolate_usb name)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
    "USBMUXD_SOCKET_ADDRESS=UNIX:/nonexistent/zelvo-usbmuxd")
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION
    "PATH=path_list_prepend:${CMAKE_BINARY_DIR}/tools/fake_adb")
  add_dependencies(${name} fake_adb)
endfunction()
