#include "io/free_memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace io {

std::size_t returnFreeMemory([[maybe_unused]] std::size_t threshold) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    // glibc keeps freed memory inside its heaps (and raises its mmap
    // threshold after large blocks are freed, so later ones stay in the
    // heap too); only malloc_trim hands the free pages back.
    const struct mallinfo2 info = mallinfo2();
    if (info.fordblks <= threshold) return 0;
    malloc_trim(0);
    return info.fordblks;
#else
    return 0;
#endif
}

}  // namespace io
