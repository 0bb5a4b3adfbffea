#pragma once
// Sanitizer reports in the log of a program a test started. In the checking
// build a report ends the program, but a test whose program died may still
// pass (a refused request looks much like a dead relay), so the log is read
// as well.

#include <string>

namespace relay_test {

// The text of the first sanitizer report in `log` (a program's standard
// error), or "" when there is none.
std::string sanitizerReport(const std::string& log);

// A failure of the running test when `log` holds a sanitizer report.
void expectNoSanitizerReport(const std::string& log, const std::string& whose);

}  // namespace relay_test
