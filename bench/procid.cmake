# The client process check on Linux, per request, under load.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_executable(procid_bench procid_bench.cpp)
  target_link_libraries(procid_bench PRIVATE relay_core)
endif()
