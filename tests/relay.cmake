# The upstream relay: its header rules and transport on their own, and the
# whole program between real peers (the curl command line, nginx, in-test
# servers).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  relay_test(relay_parts_test relay_parts_test.cpp)
  relay_test(relay_e2e_test relay_e2e_test.cpp)
  # Hostile and unusual peers. The binary writes its requests itself, so its
  # file name carries the word the client process check looks for.
  relay_test(quorvantelix_seams_test relay_seams_test.cpp)
endif()
