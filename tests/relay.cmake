# The upstream relay: its header rules and transport on their own, and the
# whole program between real peers (the curl command line, nginx, in-test
# servers).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  relay_test(relay_parts_test relay_parts_test.cpp)
  relay_test(relay_e2e_test relay_e2e_test.cpp)
endif()
