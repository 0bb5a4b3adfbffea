# proxy.exe under Wine, from the outside (scripts/wine-test.sh builds the
# Windows programs and runs these in a network namespace of their own; they
# are skipped when PROXY_EXE is not set). Labelled "wine" so that the
# ordinary run can leave them out; the checking build has no use for them.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT RELAY_SANITIZE)
  add_executable(wine_e2e_test wine_e2e_test.cpp)
  target_link_libraries(wine_e2e_test PRIVATE GTest::gtest GTest::gtest_main OpenSSL::SSL OpenSSL::Crypto
                        Threads::Threads)
  gtest_discover_tests(wine_e2e_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS wine TIMEOUT 300)
endif()
