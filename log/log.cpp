#include "log/log.hpp"

#include "io/clock.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace logging {

std::string formatLogLine(const std::tm& t, std::string_view message) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                  t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string line = stamp;
    line.append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    return line;
}

namespace {

std::tm localNow() { return io::calendarTime(std::time(nullptr), /*utc=*/false); }

#ifdef _WIN32
// The C runtime opens standard error in text mode, which writes every line
// feed as CR LF; the log's lines end in a line feed alone, as on Linux.
bool binaryStandardError() {
    return _setmode(_fileno(stderr), _O_BINARY) != -1;
}
#endif

}  // namespace

void logLine(std::string_view message) {
#ifdef _WIN32
    [[maybe_unused]] static const bool binary = binaryStandardError();
#endif
    // One write per line, serialised, so lines from different threads never interleave.
    static std::mutex mutex;
    std::string line = formatLogLine(localNow(), message);
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void logFatal(std::string_view message) {
    logLine(message);
    std::exit(1);
}

}  // namespace logging
