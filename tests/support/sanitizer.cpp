/*
 * Finds the earliest sanitizer report in a program's log and turns it into a GoogleTest failure
 * that lets the test run on.
 */
#include "support/sanitizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace relay_test {

std::string sanitizerReport(const std::string& log) {
    // npos is the largest size_t, so min passes over marks that are absent.
    std::size_t first = std::string::npos;
    for (const char* mark :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "SUMMARY: UndefinedBehaviorSanitizer"})
        first = std::min(first, log.find(mark));
    if (first == std::string::npos) return {};
    // In "ok\nx.cpp:3: runtime error: y" the mark is at 12 and the newline at 2, so the report
    // starts at 3, with its source position.
    std::size_t lineStart = log.rfind('\n', first);
    return log.substr(lineStart == std::string::npos ? 0 : lineStart + 1, 16000);
}

void expectNoSanitizerReport(const std::string& log, const std::string& whose) {
    std::string report = sanitizerReport(log);
    if (!report.empty()) ADD_FAILURE() << "sanitizer report in the log of " << whose << ":\n" << report;
}

}  // namespace relay_test
