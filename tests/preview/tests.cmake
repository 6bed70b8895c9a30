# The preview renderer on the software Direct3D 9 of the platform layer (Linux).
zelvo_test(test_preview ${CMAKE_CURRENT_LIST_DIR} LIBS engine_preview)
