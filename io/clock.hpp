#pragma once
// Calendar time from the system clock, in local time or UTC, on either
// platform's thread-safe call.

#include <ctime>

namespace io {

inline std::tm calendarTime(std::time_t when, bool utc) {
    std::tm parts{};
#ifdef _WIN32
    if (utc)
        gmtime_s(&parts, &when);
    else
        localtime_s(&parts, &when);
#else
    if (utc)
        gmtime_r(&when, &parts);
    else
        localtime_r(&when, &parts);
#endif
    return parts;
}

}  // namespace io
