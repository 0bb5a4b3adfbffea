# Client process identification.
relay_test(procid_logic_test procid_logic_test.cpp)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The Linux lookups against real processes, and the whole program with
  # curl as the client.
  relay_test(procid_linux_test procid_linux_test.cpp)
  relay_test(procid_e2e_test procid_e2e_test.cpp)
endif()

# The Windows lookups, cross-built with mingw-w64 and run under Wine, in a
# network namespace of their own (wine/isolated.sh says why). It uses
# nothing built in this tree, so the checking build (RELAY_SANITIZE) leaves
# it out.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT RELAY_SANITIZE)
  add_test(NAME procid_wine
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/wine/isolated.sh
            sh ${CMAKE_CURRENT_SOURCE_DIR}/wine/procid_wine_test.sh
            ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/procid-wine)
  set_tests_properties(procid_wine PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
