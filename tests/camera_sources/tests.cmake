# The camera sources' shared channel side and the PipeWire camera's format rules.
if(TARGET pipewire_camera_lib)
  zelvo_test(test_camera_sources ${CMAKE_CURRENT_LIST_DIR} LIBS pipewire_camera_lib)
endif()
