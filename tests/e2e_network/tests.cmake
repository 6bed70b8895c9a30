# Network discovery end to end: compiled into test_e2e (tests/e2e), and run a second time inside
# the avahi fixture (two network namespaces with their own D-Bus and avahi-daemon) for the
# DNS-SD and address-watch cases. Exit status 125 of the fixture script: it cannot be made here.
if(NOT TARGET test_e2e)
  return()
endif()
target_sources(test_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/network_e2e_test.cpp)
target_compile_definitions(test_e2e PRIVATE
  ZELVO_AVAHI_FIXTURE="${PROJECT_SOURCE_DIR}/scripts/avahi-netns.sh")
add_test(NAME test_e2e_network
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/avahi-netns.sh $<TARGET_FILE:test_e2e>)
set_tests_properties(test_e2e_network PROPERTIES LABELS "e2e" TIMEOUT 600
  SKIP_RETURN_CODE 125
  ENVIRONMENT "ZELVO_E2E_ONLY=DnssdE2eTest.,AddressWatchE2eTest.")
