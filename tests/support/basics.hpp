#pragma once
// What every fixture of the test support library shares: the filesystem
// alias, the chrono literals for time limits, and the failure check that
// throws, so that a fixture which cannot be set up ends its test at once.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace relay_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline void require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + " failed");
}

}  // namespace relay_test
