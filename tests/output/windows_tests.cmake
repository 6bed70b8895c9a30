# The GIF decoder's test files, read through Wine's Z: drive.
if(TARGET test_output)
  target_compile_definitions(test_output PRIVATE ZELVO_TEST_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
endif()
