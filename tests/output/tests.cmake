# The camera output tests drive a camera device double.
if(TARGET test_output AND TARGET camera_device_double_lib)
  target_link_libraries(test_output PRIVATE camera_device_double_lib)
endif()
