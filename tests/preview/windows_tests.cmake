# The preview renderer on the system's Direct3D 9 (under Wine on the X display), and the surface
# engine.dll hands a host.
zelvo_test(test_preview ${CMAKE_CURRENT_LIST_DIR}/win32 LIBS engine_preview)
if(TARGET test_preview AND TARGET engine)
  target_compile_definitions(test_preview PRIVATE ZELVO_ENGINE_DLL="$<TARGET_FILE:engine>")
  add_dependencies(test_preview engine)
endif()
