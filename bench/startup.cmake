# Start-up to the first answer, beside the RSA key generation it contains
# (used by compare.sh).
add_executable(startup_bench startup_bench.cpp)
target_link_libraries(startup_bench PRIVATE OpenSSL::SSL OpenSSL::Crypto)
