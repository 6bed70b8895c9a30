# The microphone's sound server node, recorded by a real pw-record inside a private PipeWire.
if(TARGET pipewire_microphone_tone)
  add_test(NAME sound_server_record_tone
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/pipewire-session.sh
            ${CMAKE_CURRENT_LIST_DIR}/record_tone.sh $<TARGET_FILE:pipewire_microphone_tone>)
  set_tests_properties(sound_server_record_tone PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60
    LABELS "unit")
endif()
