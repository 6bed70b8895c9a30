# End to end under Wine (scripts/demo-windows.sh --test): engine.dll in reference_host.exe, the
# channel read by camera_source.exe, a Linux phone simulator found by multicast and another one
# reached through adb.exe's forwards, all in a network namespace and Wine prefix of the test's
# own. The phone simulator comes from the Linux build, which must be built first.
set(ZELVO_LINUX_BUILD_DIR "${PROJECT_SOURCE_DIR}/build" CACHE PATH
  "the Linux build whose phone simulator the Windows end-to-end test runs")
if(TARGET engine AND TARGET reference_host AND TARGET camera_source AND TARGET fake_adb)
  add_test(NAME test_e2e_windows COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/demo-windows.sh --test 2)
  set_tests_properties(test_e2e_windows PROPERTIES LABELS "windows;e2e" TIMEOUT 300
    FIXTURES_REQUIRED wine
    ENVIRONMENT "BUILD_DIR=${ZELVO_LINUX_BUILD_DIR};WINDOWS_BUILD_DIR=${CMAKE_BINARY_DIR};ZELVO_DEMO_OUT=${CMAKE_BINARY_DIR}/e2e_windows")
endif()
