# The camera output tests drive a camera device double.
if(TARGET test_output AND TARGET camera_device_double_lib)
  target_link_libraries(test_output PRIVATE camera_device_double_lib)
endif()
# ...and run the reference camera source as a real process.
if(TARGET test_output AND TARGET camera_source)
  add_dependencies(test_output camera_source)
  target_compile_definitions(test_output PRIVATE ZELVO_CAMERA_SOURCE="$<TARGET_FILE:camera_source>")
endif()
# Test GIF files written by an independent encoder.
if(TARGET test_output)
  target_compile_definitions(test_output PRIVATE ZELVO_TEST_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
endif()
