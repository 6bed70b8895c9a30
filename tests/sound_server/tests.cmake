# The microphone's sound server node, recorded by a real pw-record inside a private PipeWire.
if(TARGET pipewire_microphone_tone)
  add_test(NAME sound_server_record_tone
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/pipewire-session.sh
            ${CMAKE_CURRENT_LIST_DIR}/record_tone.sh $<TARGET_FILE:pipewire_microphone_tone>)
  # The node's ring is shared by the writer and PipeWire's thread: a threaded suite.
  # The sound-server cases count gaps in real-time audio, which suites running beside them
  # (ctest -j) would make: each runs alone.
  set_tests_properties(sound_server_record_tone PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60 RUN_SERIAL TRUE
    LABELS "unit;threaded")
endif()

# The whole chain from a simulated phone's Opus tone to a recorder, in a network namespace.
if(TARGET microphone_host AND TARGET pipewire_microphone AND TARGET engine AND
   TARGET phone_simulator AND TARGET reference_host AND TARGET camera_source)
  add_test(NAME sound_server_engine_to_recorder
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-run.sh
            ${PROJECT_SOURCE_DIR}/scripts/pipewire-session.sh
            ${CMAKE_CURRENT_LIST_DIR}/engine_to_recorder.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(sound_server_engine_to_recorder PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 RUN_SERIAL TRUE
    LABELS "e2e")
endif()

# The node's reconnection pacing and queue trimming.
find_package(GTest REQUIRED)
add_executable(test_sound_server ${CMAKE_CURRENT_LIST_DIR}/reconnect_backoff_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/surplus_trim_test.cpp)
target_include_directories(test_sound_server PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(test_sound_server PRIVATE GTest::gtest GTest::gtest_main)
add_test(NAME test_sound_server COMMAND test_sound_server)
set_tests_properties(test_sound_server PROPERTIES LABELS "unit")

# A steady tone through the node: no discontinuity after its first second. It counts what the
# node's timing does, which ThreadSanitizer's slowdown changes, so it is not a threaded suite
# (sound_server_record_tone runs the same ring under it). The recorder is our own, so that it
# can say which cycles it came too late for itself.
if(TARGET pipewire_microphone_tone)
  add_executable(tone_recorder ${CMAKE_CURRENT_LIST_DIR}/tone_recorder.cpp)
  target_link_libraries(tone_recorder PRIVATE pipewire_microphone)
  add_test(NAME sound_server_steady_tone
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/pipewire-session.sh
            ${CMAKE_CURRENT_LIST_DIR}/record_steady_tone.sh $<TARGET_FILE:pipewire_microphone_tone>
            $<TARGET_FILE:tone_recorder>)
  set_tests_properties(sound_server_steady_tone PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 90 RUN_SERIAL TRUE
    LABELS "unit")
endif()
