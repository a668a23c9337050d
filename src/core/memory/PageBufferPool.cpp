/*
 * Serves page buffers from large aligned chunks, with one size class per power of two and plain
 * operator new for sizes that are not pooled. The size picks the class, and within it the buffer's
 * address alone leads back to its chunk, whose header sits in slot 0. Each class has its own
 * mutex, open list and spare chunk, so different sizes do not contend. A buffer must be returned
 * with the size it was requested with.
 */
#include <core/memory/PageBufferPool.hpp>

#include <sys/mman.h>

#include <array>
#include <bit>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
// Without AddressSanitizer the poisoning calls do nothing but evaluate their arguments.
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace hvk
{

    namespace
    {

        constexpr std::size_t CHUNK = PageBufferPool::CHUNK_SIZE;
        constexpr unsigned MIN_SHIFT = std::countr_zero(PageBufferPool::MIN_POOLED);
        // Both bounds are included: limits of 4096 and 32768 would give 15 - 12 + 1 = 4 classes.
        constexpr std::size_t CLASSES = std::countr_zero(PageBufferPool::MAX_POOLED) - MIN_SHIFT + 1;

        // The header in a chunk's first slot.
        struct Chunk
        {
            // Both links are null while the chunk is outside the open list.
            Chunk *m_prev = nullptr;
            Chunk *m_next = nullptr;
            // Freed buffers, each holding the next in its first word.
            void *m_free = nullptr;
            std::uint32_t m_used = 0;
            // The first slot never handed out.
            std::uint32_t m_fresh = 1;

            std::uint8_t *slot(std::size_t index, std::size_t size)
            {
                return reinterpret_cast<std::uint8_t *>(this) + index * size;
            }
        };
        // Slot 0 must hold the header even in the smallest class, or the first buffer would
        // overlap it.
        static_assert(sizeof(Chunk) <= PageBufferPool::MIN_POOLED);

        // Works for an address anywhere in a chunk because chunks are aligned to their size:
        // 0x645000 masks to 0x600000.
        Chunk *chunkOf(void *p)
        {
            return reinterpret_cast<Chunk *>(reinterpret_cast<std::uintptr_t>(p) & ~(CHUNK - 1));
        }

        // 2 MiB aligned to 2 MiB: twice that mapped, the rest around the aligned part unmapped.
        Chunk *mapChunk()
        {
            void *raw = ::mmap(nullptr, 2 * CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (raw == MAP_FAILED) {
                throw std::bad_alloc();
            }
            const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
            // Rounds up to a chunk boundary: start 0x301000 gives 0x400000, so 0xFF000 bytes are
            // unmapped in front and 0x101000 behind.
            const std::uintptr_t aligned = (start + CHUNK - 1) & ~(CHUNK - 1);
            if (aligned > start) {
                ::munmap(raw, aligned - start);
            }
            if (aligned + CHUNK < start + 2 * CHUNK) {
                ::munmap(reinterpret_cast<void *>(aligned + CHUNK), start + CHUNK - aligned);
            }
            void *chunk = reinterpret_cast<void *>(aligned);
            // best effort: a chunk without huge pages works the same
            ::madvise(chunk, CHUNK, MADV_HUGEPAGE);
            // This is the first write to the chunk, so it comes after madvise, when the fault can
            // already be served by a huge page.
            return ::new (chunk) Chunk;
        }

        void unmapChunk(Chunk *chunk)
        {
            // the addresses may go to another mapping, which must not find them poisoned
            ASAN_UNPOISON_MEMORY_REGION(chunk, CHUNK);
            ::munmap(chunk, CHUNK);
        }

        class SizeClass
        {
        public:
            void init(std::size_t size)
            {
                m_size = size;
                // One slot goes to the header: 4096-byte buffers give 512 - 1 = 511.
                m_capacity = static_cast<std::uint32_t>(CHUNK / size - 1);
            }

            void *allocate()
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                Chunk *chunk = m_open;
                if (!chunk) {
                    // The spare is used before a new chunk is mapped. If mapping throws, the class
                    // is unchanged.
                    chunk = m_spare ? std::exchange(m_spare, nullptr) : newChunk();
                    link(chunk);
                }
                std::uint8_t *p;
                if (chunk->m_free) {
                    p = static_cast<std::uint8_t *>(chunk->m_free);
                    // The link to the next free buffer lies inside this one, so it must be
                    // unpoisoned before the read below.
                    ASAN_UNPOISON_MEMORY_REGION(p, m_size);
                    chunk->m_free = *reinterpret_cast<void **>(p);
                } else {
                    p = chunk->slot(chunk->m_fresh++, m_size);
                    ASAN_UNPOISON_MEMORY_REGION(p, m_size);
                }
                // A full chunk leaves the list, so a chunk found in m_open can always supply a
                // buffer.
                if (++chunk->m_used == m_capacity) {
                    unlink(chunk);
                }
                return p;
            }

            void deallocate(void *p) noexcept
            {
                Chunk *chunk = chunkOf(p);
                Chunk *unmapped = nullptr;
                {
                    std::lock_guard<std::mutex> guard(m_mutex);
                    *reinterpret_cast<void **>(p) = chunk->m_free;
                    chunk->m_free = p;
                    // Poisoned only after the link has been written into the buffer.
                    ASAN_POISON_MEMORY_REGION(p, m_size);
                    // The chunk was full until now and hence unlisted. It is linked before the
                    // empty test, since unlink expects a listed chunk.
                    if (chunk->m_used-- == m_capacity) {
                        link(chunk);
                    }
                    if (chunk->m_used == 0) {
                        unlink(chunk);
                        // One empty chunk is kept, so that a load hovering around a chunk boundary
                        // does not map and unmap each time.
                        if (m_spare) {
                            unmapped = chunk;
                            --m_chunks;
                        } else {
                            // With no buffer in use the free list can be dropped and slots handed
                            // out from 1 again.
                            chunk->m_free = nullptr;
                            chunk->m_fresh = 1;
                            m_spare = chunk;
                        }
                    }
                }
                // Unmapped outside the lock, so other threads need not wait for the system call;
                // the chunk is already unreachable through the class.
                if (unmapped) {
                    unmapChunk(unmapped);
                }
            }

            std::size_t chunkCount()
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                return m_chunks;
            }

        private:
            Chunk *newChunk()
            {
                Chunk *chunk = mapChunk();
                // Everything but the header slot stays poisoned until it is handed out.
                ASAN_POISON_MEMORY_REGION(chunk->slot(1, m_size), CHUNK - m_size);
                ++m_chunks;
                return chunk;
            }

            void link(Chunk *chunk)
            {
                chunk->m_prev = nullptr;
                chunk->m_next = m_open;
                if (m_open) {
                    m_open->m_prev = chunk;
                }
                m_open = chunk;
            }

            // Requires a listed chunk: a null m_prev is taken to mean the head, so an unlisted one
            // would overwrite m_open.
            void unlink(Chunk *chunk)
            {
                (chunk->m_prev ? chunk->m_prev->m_next : m_open) = chunk->m_next;
                if (chunk->m_next) {
                    chunk->m_next->m_prev = chunk->m_prev;
                }
                chunk->m_prev = chunk->m_next = nullptr;
            }

            std::mutex m_mutex;
            std::size_t m_size = 0;
            std::uint32_t m_capacity = 0;
            // The chunks with buffers both in use and free.
            Chunk *m_open = nullptr;
            // An empty chunk held back for reuse, outside the open list but still counted in
            // m_chunks.
            Chunk *m_spare = nullptr;
            std::size_t m_chunks = 0;
        };

        class Pools
        {
        public:
            Pools()
            {
                for (std::size_t i = 0; i < CLASSES; ++i) {
                    m_classes[i].init(PageBufferPool::MIN_POOLED << i);
                }
            }

            SizeClass &of(std::size_t size)
            {
                // The inverse of the shift in the constructor; it holds only for powers of two
                // within the pooled range.
                return m_classes[static_cast<std::size_t>(std::countr_zero(size)) - MIN_SHIFT];
            }

        private:
            std::array<SizeClass, CLASSES> m_classes;
        };

        // Never destroyed: buffers may be freed during static destruction.
        Pools &pools()
        {
            static Pools *const instance = new Pools;
            return *instance;
        }

    }

    void *PageBufferPool::allocate(std::size_t size)
    {
        if (!isPooled(size)) {
            return ::operator new(size);
        }
        return pools().of(size).allocate();
    }

    void PageBufferPool::deallocate(void *p, std::size_t size) noexcept
    {
        if (!isPooled(size)) {
            ::operator delete(p, size);
            return;
        }
        pools().of(size).deallocate(p);
    }

    std::size_t PageBufferPool::chunkCount(std::size_t size)
    {
        return isPooled(size) ? pools().of(size).chunkCount() : 0;
    }

}
