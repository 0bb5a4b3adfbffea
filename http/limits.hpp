#pragma once
// The bounds every HTTP head shares, whichever side reads or writes it: the
// server reading a request, the relay sending it upstream and reading the
// answer, over HTTP/1.1 and HTTP/2 alike; and how many informational answers
// may come before a final one. (The namespace is not `http`, which the code
// keeps for Beast's.)

#include <cstddef>

namespace httpcore {

// The longest field value Beast's field container holds (it keeps a name's
// and a value's lengths in 16 bits, with room for ": ").
inline constexpr std::size_t maxFieldValue = 65533;

// The most a head may hold: 1 MiB plus the reading allowance.
inline constexpr std::size_t maxHeadBytes = 1048576 + 4096;

// More informational (1xx) answers than this before a final one end the
// exchange: the upstream's to one request, and a proxy's to CONNECT. A peer
// could otherwise keep the relay busy with them for ever.
inline constexpr int maxInterimAnswers = 5;

}  // namespace httpcore
