# zelvoa on the kernel layer in this process. The real-time measurement runs as a test of its
# own so that targeted runs can leave it out.
find_package(GTest REQUIRED)
file(GLOB _driver_test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(test_driver ${_driver_test_srcs})
target_link_libraries(test_driver PRIVATE zelvoa_core GTest::gtest GTest::gtest_main)
target_include_directories(test_driver PRIVATE ${PROJECT_SOURCE_DIR})
add_test(NAME test_driver COMMAND test_driver --gtest_filter=-*RealTime*)
set_tests_properties(test_driver PROPERTIES LABELS "unit;threaded" TIMEOUT 600)
add_test(NAME test_driver_realtime COMMAND test_driver --gtest_filter=*RealTime*)
set_tests_properties(test_driver_realtime PROPERTIES LABELS "full" TIMEOUT 600)
