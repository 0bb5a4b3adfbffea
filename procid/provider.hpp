#pragma once
// What each platform supplies to the client check. One source file per
// platform implements these.

#include "procid/lookups.hpp"

namespace procid {

// The platform's owner lookups. Each call gives a fresh set, meant for one
// check: on Linux the second lookup reads the path only while the process
// found by the first still holds the connection's socket.
Lookups platformLookups();

// A check that admits at once when a cheap, verified lookup shows an
// admitted client (a few system calls, fit for the event-loop thread).
// false means only "not shown this way": run fullCheck.
bool quickAdmit(const Connection& connection);

// The full check. It may take milliseconds (on Linux it may walk all of
// /proc): run it off the event-loop thread.
bool fullCheck(const Connection& connection);

}  // namespace procid
