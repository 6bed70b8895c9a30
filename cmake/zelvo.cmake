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

# One GoogleTest executable per test folder; LABEL threaded marks suites that also run under TSan.
function(zelvo_test name dir)
  cmake_parse_arguments(T "THREADED" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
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
  zelvo_isolate_usb(${name})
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
