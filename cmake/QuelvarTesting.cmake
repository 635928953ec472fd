# quelvar_port_tests(<target>): a GoogleTest program whose tests serve on or
# talk to 127.0.0.1:5099. Each test runs in a network namespace of its own
# (cmake/netns-run.sh), so such tests run side by side. Where namespaces
# cannot be made (no privileges), the tests hold the ctest resource lock
# port5099 instead and run one at a time.
execute_process(COMMAND unshare -n true RESULT_VARIABLE QUELVAR_NETNS_RESULT OUTPUT_QUIET ERROR_QUIET)
if(QUELVAR_NETNS_RESULT EQUAL 0)
  set(QUELVAR_PORT_TEST_PROPERTIES "")
else()
  set(QUELVAR_PORT_TEST_PROPERTIES RESOURCE_LOCK port5099)
endif()

# Every answer of the helpers these tests start is recorded under
# QUELVAR_REPLY_LOG_DIR (the fixture api_replies empties it first) and
# checked against docs/openapi.yaml once they are all done.
set(QUELVAR_REPLY_LOG_DIR ${CMAKE_BINARY_DIR}/api-replies)

function(quelvar_port_tests target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/netns-run.sh)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${QUELVAR_PORT_TEST_PROPERTIES}
                       FIXTURES_REQUIRED api_replies ${ARGN})
endfunction()
