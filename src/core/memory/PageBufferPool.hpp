// PageBufferPool: the process-wide allocator of page locks' byte buffers. A buffer whose size is
// a power of two from 4 KiB to 64 KiB comes from the pool of its size: chunks of 2 MiB aligned
// to 2 MiB and advised for huge pages, carved into buffers aligned to their size and packed
// densely, so that a page's bytes sit on one virtual page and the pages a walk touches share the
// fewest TLB entries. Every other size is plain operator new.
// Thread-safety: every call is thread-safe; each size class has a mutex of its own.
// Invariants: the first slot of a chunk holds its header, the others are buffers; a chunk is in
// its class's open list iff it holds buffers both in use and free; a chunk with no buffer in use
// is unmapped, except one spare per class kept against map/unmap churn. Under AddressSanitizer
// every free pooled buffer is poisoned. The pool is never destroyed, so buffers freed during
// static destruction stay safe.
#pragma once

#include <cstddef>

namespace hvk
{

    class PageBufferPool
    {
    public:
        static constexpr std::size_t CHUNK_SIZE = std::size_t(2) << 20;
        static constexpr std::size_t MIN_POOLED = 4096;
        static constexpr std::size_t MAX_POOLED = 65536;

        // size bytes, uninitialised, aligned to size when pooled; std::bad_alloc when the
        // system refuses the memory.
        static void *allocate(std::size_t size);
        // Requires: p came from allocate(size), with this size, and is not freed yet.
        static void deallocate(void *p, std::size_t size) noexcept;

        static constexpr bool isPooled(std::size_t size)
        {
            return size >= MIN_POOLED && size <= MAX_POOLED && (size & (size - 1)) == 0;
        }
        // The chunks the size class of size holds, the spare included; 0 for a size not pooled.
        static std::size_t chunkCount(std::size_t size);
    };

}
