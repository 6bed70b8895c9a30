# The desktop app: its state, engine host and preview pump (no GTK), and the app end to end
# under Xvfb next to a private PipeWire, with the phone simulator in a network namespace.
if(NOT TARGET desktop_app_core)
  return()
endif()
find_package(GTest REQUIRED)
set(_da_dir ${CMAKE_CURRENT_LIST_DIR})
add_executable(test_desktop_app ${_da_dir}/app_state_test.cpp ${_da_dir}/engine_host_test.cpp)
target_link_libraries(test_desktop_app PRIVATE desktop_app_core GTest::gtest GTest::gtest_main)
add_test(NAME test_desktop_app COMMAND test_desktop_app)
set_tests_properties(test_desktop_app PROPERTIES LABELS "unit;threaded" TIMEOUT 120)

if(TARGET desktop_app AND TARGET phone_simulator)
  add_test(NAME test_desktop_app_e2e
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-run.sh ${PROJECT_SOURCE_DIR}/scripts/pipewire-session.sh
            ${_da_dir}/desktop_e2e.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(test_desktop_app_e2e PROPERTIES LABELS "e2e" TIMEOUT 300 SKIP_RETURN_CODE 77)
  # The adb stand-in first on PATH and libusbmuxd pointed nowhere: no real adb server is touched.
  set_property(TEST test_desktop_app_e2e APPEND PROPERTY ENVIRONMENT
    "USBMUXD_SOCKET_ADDRESS=UNIX:/nonexistent/zelvo-usbmuxd")
  set_property(TEST test_desktop_app_e2e APPEND PROPERTY ENVIRONMENT_MODIFICATION
    "PATH=path_list_prepend:${CMAKE_BINARY_DIR}/tools/fake_adb")
  add_dependencies(test_desktop_app phone_simulator desktop_app fake_adb)
endif()
