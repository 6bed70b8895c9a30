# End-to-end suite: the real libengine.so loaded like a host, real phone_simulator processes,
# inside a network namespace of its own (scripts/netns-run.sh). Each test runs in a process of
# its own (see e2e_main.cpp).
if(NOT TARGET engine OR NOT TARGET phone_simulator OR NOT TARGET camera_source)
  return()
endif()
find_package(GTest REQUIRED)
set(_e2e_dir ${CMAKE_CURRENT_LIST_DIR})
file(GLOB _e2e_srcs CONFIGURE_DEPENDS ${_e2e_dir}/*.cpp)
add_executable(test_e2e ${_e2e_srcs} ${PROJECT_SOURCE_DIR}/engine/output/channel_layout.cpp)
target_include_directories(test_e2e PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(test_e2e PRIVATE zplatform test_support GTest::gtest ${CMAKE_DL_LIBS} Threads::Threads)
target_compile_definitions(test_e2e PRIVATE
  ZELVO_ENGINE_PATH="$<TARGET_FILE:engine>"
  ZELVO_SIMULATOR_PATH="$<TARGET_FILE:phone_simulator>"
  ZELVO_CAMERA_SOURCE_PATH="$<TARGET_FILE:camera_source>"
  ZELVO_FAKE_USBMUXD="${PROJECT_SOURCE_DIR}/tools/fake_usbmuxd/fake_usbmuxd")
add_dependencies(test_e2e engine phone_simulator camera_source)
add_test(NAME test_e2e
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-run.sh $<TARGET_FILE:test_e2e>)
set_tests_properties(test_e2e PROPERTIES LABELS "e2e" TIMEOUT 900 COST 150)
zelvo_isolate_usb(test_e2e)
