#pragma once
// The process-wide logger: one line per message on standard error, stamped
// with the local date and time. There are no levels. Lines are written by a
// thread of their own, so a caller never waits on standard error; what it
// cannot take in time is dropped, and the count logged later.

#include <ctime>
#include <string>
#include <string_view>

namespace logging {

// "YYYY/MM/DD HH:MM:SS message\n"; the line feed is added only when missing.
std::string formatLogLine(const std::tm& localTime, std::string_view message);

void logLine(std::string_view message);

// Writes the line (waiting for it at most a few seconds), then ends the
// process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace logging
