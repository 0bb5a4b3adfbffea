#pragma once
// Memory the allocator keeps after a burst, given back to the system.

#include <cstddef>

namespace io {

// When the allocator holds more than `threshold` bytes that were freed but
// not given back, gives back what it can; returns the bytes it held free
// (0 when it did nothing). Only glibc's allocator is asked: elsewhere it
// does nothing.
std::size_t returnFreeMemory(std::size_t threshold);

}  // namespace io
