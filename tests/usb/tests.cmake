# USB phones: the adb watcher against the adb stand-in and the multiplexer watcher and transport
# against real libusbmuxd talking to the fake multiplexer service. Runs in a network namespace
# of its own, since adb forwards and the phone doubles use fixed loopback ports.
if(NOT TARGET engine_core)
  return()
endif()
find_package(GTest REQUIRED)
file(GLOB _usb_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(test_usb ${_usb_srcs}
  ${PROJECT_SOURCE_DIR}/tests/e2e/child_process.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/line_log.cpp)
target_include_directories(test_usb PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(test_usb PRIVATE engine_core test_support GTest::gtest GTest::gtest_main)
target_compile_definitions(test_usb PRIVATE
  ZELVO_FAKE_ADB_DIR="${CMAKE_BINARY_DIR}/tools/fake_adb"
  ZELVO_FAKE_USBMUXD="${PROJECT_SOURCE_DIR}/tools/fake_usbmuxd/fake_usbmuxd")
add_test(NAME test_usb COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-run.sh $<TARGET_FILE:test_usb>)
set_tests_properties(test_usb PROPERTIES LABELS "unit;threaded" TIMEOUT 600 SKIP_RETURN_CODE 125)
zelvo_isolate_usb(test_usb)
