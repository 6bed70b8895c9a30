# scripts/pipewire-session.sh ended from outside after a PipeWire restart leaves nothing running.
add_test(NAME pipewire_session_leaves_nothing
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/session_leaves_nothing.sh
          ${PROJECT_SOURCE_DIR}/scripts/pipewire-session.sh)
set_tests_properties(pipewire_session_leaves_nothing PROPERTIES LABELS "e2e" TIMEOUT 120
  SKIP_RETURN_CODE 77)

# The PipeWire camera end to end: phone simulator -> engine (reference host) -> channel ->
# pipewire_camera -> PipeWire -> gst-launch-1.0 pipewiresrc, inside a network namespace of its
# own and next to a private PipeWire (scripts/pipewire-session.sh; exit 77 = skipped).
if(NOT TARGET pipewire_camera OR NOT TARGET reference_host OR NOT TARGET phone_simulator)
  return()
endif()
find_package(GTest REQUIRED)
set(_pw_dir ${CMAKE_CURRENT_LIST_DIR})
add_executable(test_pipewire_e2e ${_pw_dir}/pipewire_camera_e2e_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/e2e/child_process.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/line_log.cpp
  ${PROJECT_SOURCE_DIR}/engine/output/channel_layout.cpp)
target_include_directories(test_pipewire_e2e PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(test_pipewire_e2e PRIVATE zplatform test_support GTest::gtest GTest::gtest_main
  Threads::Threads)
target_compile_definitions(test_pipewire_e2e PRIVATE
  ZELVO_PIPEWIRE_CAMERA="$<TARGET_FILE:pipewire_camera>"
  ZELVO_REFERENCE_HOST="$<TARGET_FILE:reference_host>"
  ZELVO_ENGINE_PATH="$<TARGET_FILE:engine>"
  ZELVO_SIMULATOR_PATH="$<TARGET_FILE:phone_simulator>"
  ZELVO_FAKE_ADB_DIR="${CMAKE_BINARY_DIR}/tools/fake_adb")
add_dependencies(test_pipewire_e2e pipewire_camera reference_host phone_simulator engine)
add_test(NAME test_pipewire_e2e
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-run.sh
          ${PROJECT_SOURCE_DIR}/scripts/pipewire-session.sh $<TARGET_FILE:test_pipewire_e2e>)
set_tests_properties(test_pipewire_e2e PROPERTIES LABELS "e2e" TIMEOUT 600 SKIP_RETURN_CODE 77
  COST 100)
# The adb stand-in first on PATH: the engine never starts the machine's adb server.
zelvo_isolate_usb(test_pipewire_e2e)
