# Start-up, the HTTPS server and the gate: pure functions on their own, and
# the built program from the outside.
relay_test(front_unit_test front_unit_test.cpp)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  relay_test(front_e2e_test front_e2e_test.cpp)
endif()
