# The microphone device host as a real process, driven through the device folder the way the
# engine drives it.
if(NOT TARGET microphone_host)
  return()
endif()
find_package(GTest REQUIRED)
file(GLOB _mic_host_test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(test_microphone_host ${_mic_host_test_srcs}
  ${PROJECT_SOURCE_DIR}/tests/e2e/child_process.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/line_log.cpp)
target_include_directories(test_microphone_host PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(test_microphone_host PRIVATE engine_output zplatform test_support GTest::gtest
  GTest::gtest_main Threads::Threads)
target_compile_definitions(test_microphone_host PRIVATE
  ZELVO_MICROPHONE_HOST_PATH="$<TARGET_FILE:microphone_host>")
add_dependencies(test_microphone_host microphone_host)
add_test(NAME test_microphone_host COMMAND test_microphone_host)
set_tests_properties(test_microphone_host PROPERTIES LABELS "unit;threaded" TIMEOUT 600)
