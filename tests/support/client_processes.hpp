#pragma once
// Client processes for the relay's client check, which judges a connection
// by the file name of the program at its client end: copies of programs
// under chosen names, and processes that hold the client end of a loopback
// connection.

#include "support/basics.hpp"
#include "support/processes.hpp"
#include "support/sockets.hpp"

#include <cstdint>
#include <string>

namespace relay_test {

// Copies the executable `from` to `to`, creating its folders; returns `to`.
fs::path copyProgram(const fs::path& from, const fs::path& to);

// A copy of the system's `program` in `dir` under a name the client check
// accepts.
fs::path clientCopy(const std::string& program, const fs::path& dir);

// Starts `exe`, a copy of sleep, for ten minutes: a process whose executable
// path is known, holding every inheritable socket open when it starts.
Child startHolder(const fs::path& exe);

// Connects to 127.0.0.1:port and hands the client end to a new holder
// started from `exe` (see startHolder); this process keeps none of it.
Child holdingConnection(const fs::path& exe, std::uint16_t port, bool mapped = false);

}  // namespace relay_test
