# quelvar_port_tests(<target>): a GoogleTest program whose tests serve on or
# talk to 127.0.0.1:5099. Each test runs in a network namespace of its own
# (cmake/netns-run.sh), and holds the ctest resource lock port5099 for the
# machines where namespaces cannot be made.
function(quelvar_port_tests target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/netns-run.sh)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES RESOURCE_LOCK port5099 ${ARGN})
endfunction()
