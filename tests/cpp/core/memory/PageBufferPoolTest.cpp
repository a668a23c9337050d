/*
 * Exercises the page buffer pool through its static calls: first the layout and reuse of buffers,
 * then the mapping and return of chunks, then the pool as the allocator of a vector and under
 * several threads. The pool's state outlives a single test, so chunk counts of pooled sizes are
 * compared with the count read at the start of the test. Buffers are given back with the size they
 * were requested with. The poisoning test is compiled only when the address sanitizer is on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include <core/memory/PageBufferPool.hpp>
#include <core/memory/ResourceLock.hpp>
#include <testing/RunThreads.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define HVK_TEST_ASAN 1
#endif

using namespace hvk;

namespace
{

    constexpr std::size_t POOLED[] = {4096, 8192, 16384, 32768, 65536};

    // One slot of each chunk is not counted as a usable buffer: a chunk that divides into 16 slots
    // gives 15.
    std::size_t capacityOf(std::size_t size) { return PageBufferPool::CHUNK_SIZE / size - 1; }

    std::uintptr_t addressOf(const void *p) { return reinterpret_cast<std::uintptr_t>(p); }

    // Gives values from 1 to 251, so a zeroed buffer cannot pass for a filled one. Buffers 251
    // apart share a value: 0 and 251 both give 1.
    std::uint8_t fillOf(std::size_t i) { return static_cast<std::uint8_t>(i % 251 + 1); }

    TEST(PageBufferPoolTest, BuffersAreAlignedWritableDisjointAndReused)
    {
        const std::size_t sizes[] = {4096, 8192, 16384, 32768, 65536, 1, 100, 4095, 4097, 12288, 131072};
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(size);
            const bool pooled = PageBufferPool::isPooled(size);
            // A pooled buffer is aligned to its own size, any other only as far as plain operator
            // new promises.
            const std::size_t alignment = pooled ? size : __STDCPP_DEFAULT_NEW_ALIGNMENT__;
            // more than a chunk's worth of pooled buffers
            const std::size_t count = pooled ? 2 * capacityOf(size) + 1 : 64;
            std::vector<std::uint8_t *> buffers;
            for (std::size_t i = 0; i < count; ++i) {
                auto *p = static_cast<std::uint8_t *>(PageBufferPool::allocate(size));
                ASSERT_EQ(addressOf(p) % alignment, 0u);
                std::memset(p, fillOf(i), size);
                buffers.push_back(p);
            }
            // Checked only after every buffer has been filled, so a later fill that ran into an
            // earlier buffer shows up here.
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint8_t *p = buffers[i];
                ASSERT_TRUE(std::all_of(p, p + size, [&](std::uint8_t b) { return b == fillOf(i); })) << i;
            }
            std::vector<std::uint8_t *> sorted = buffers;
            std::sort(sorted.begin(), sorted.end());
            for (std::size_t i = 1; i < count; ++i) {
                // In address order, neighbours at least one size apart cannot overlap. This also
                // covers pairs of buffers that share a fill value.
                ASSERT_GE(sorted[i] - sorted[i - 1], static_cast<std::ptrdiff_t>(size));
            }
            if (pooled) {
                // the last freed buffer is the next handed out
                PageBufferPool::deallocate(buffers[count / 2], size);
                // Getting the same pointer back also keeps the list valid: each entry is live
                // again and the loop below frees it once.
                EXPECT_EQ(PageBufferPool::allocate(size), buffers[count / 2]);
            }
            for (std::uint8_t *p : buffers) {
                PageBufferPool::deallocate(p, size);
            }
        }
    }

    TEST(PageBufferPoolTest, ChunksAreGivenBackWhenAllTheirBuffersAreFree)
    {
        for (const std::size_t size : POOLED) {
            SCOPED_TRACE(size);
            // Earlier tests may have left chunks behind, so the bounds below are relative to this
            // count.
            const std::size_t before = PageBufferPool::chunkCount(size);
            // more than the free buffers of the chunks held: at least 3 chunks are mapped
            const std::size_t count = (before + 3) * capacityOf(size);
            std::vector<void *> buffers;
            for (std::size_t i = 0; i < count; ++i) {
                buffers.push_back(PageBufferPool::allocate(size));
            }
            const std::size_t during = PageBufferPool::chunkCount(size);
            // With one chunk held before, four chunks' worth of buffers is requested. The held
            // chunk supplies at most one of these, so at least three more are mapped, giving 4 or
            // more. If it had no free buffer, four would be mapped, giving at most 5.
            EXPECT_GE(during, before + 3);
            // densely packed: no more chunks than the buffers fill
            EXPECT_LE(during, 2 * before + 3);
            for (void *p : buffers) {
                PageBufferPool::deallocate(p, size);
            }
            const std::size_t after = PageBufferPool::chunkCount(size);
            // Once all buffers are free, at most one chunk more than at the start may remain,
            // however many were mapped in between.
            EXPECT_LE(after, before + 1);
            // a spare is kept: the next buffer maps nothing
            void *p = PageBufferPool::allocate(size);
            EXPECT_EQ(PageBufferPool::chunkCount(size), after);
            PageBufferPool::deallocate(p, size);
        }
        // 12288 is a multiple of the smallest pooled size but is not pooled itself, so no chunks
        // are counted for it.
        EXPECT_EQ(PageBufferPool::chunkCount(12288), 0u);
    }

    TEST(PageBufferPoolTest, LockBytesComeFromThePool)
    {
        using Bytes = std::vector<std::uint8_t, lock_bytes_allocator<std::uint8_t>>;
        Bytes data(4096);
        // Copying the vector allocates a second buffer through the same allocator, which has to be
        // aligned like the first.
        const Bytes copy = data;
        Bytes wide(65536);
        EXPECT_EQ(addressOf(data.data()) % 4096, 0u);
        EXPECT_EQ(addressOf(copy.data()) % 4096, 0u);
        // Alignment to the full buffer size is the visible sign of the pool, as an ordinary heap
        // block need not have it.
        EXPECT_EQ(addressOf(wide.data()) % 65536, 0u);
    }

#if defined(HVK_TEST_ASAN)
    TEST(PageBufferPoolTest, FreeBuffersArePoisoned)
    {
        for (const std::size_t size : POOLED) {
            SCOPED_TRACE(size);
            auto *p = static_cast<std::uint8_t *>(PageBufferPool::allocate(size));
            // The sanitizer call returns the first poisoned address in the region, so null means
            // that the whole live buffer is accessible.
            EXPECT_EQ(__asan_region_is_poisoned(p, size), nullptr);
            PageBufferPool::deallocate(p, size);
            // These calls only ask about the address and do not read the freed memory, which would
            // itself be reported.
            EXPECT_TRUE(__asan_address_is_poisoned(p));
            EXPECT_TRUE(__asan_address_is_poisoned(p + size / 2));
            EXPECT_TRUE(__asan_address_is_poisoned(p + size - 1));
        }
    }
#endif

    // A live buffer and the token written at its start, middle and end.
    struct Live
    {
        std::uint8_t *m_buffer;
        // Kept with the pointer because whichever thread frees the buffer has to pass its size to
        // deallocate.
        std::size_t m_size;
        std::uint64_t m_token;
    };

    void stamp(const Live &live)
    {
        // The size has to be at least 8. For 4096 bytes the offsets are 0, 2048 and 4088, so the
        // last token ends exactly at the buffer's end.
        for (const std::size_t at : {std::size_t(0), live.m_size / 2, live.m_size - 8}) {
            std::memcpy(live.m_buffer + at, &live.m_token, 8);
        }
    }

    bool stamped(const Live &live)
    {
        for (const std::size_t at : {std::size_t(0), live.m_size / 2, live.m_size - 8}) {
            std::uint64_t token;
            std::memcpy(&token, live.m_buffer + at, 8);
            if (token != live.m_token) {
                return false;
            }
        }
        return true;
    }

    // Threads grow and shrink sets of buffers of every pooled size (and one not pooled), and
    // hand some to another thread to free, so chunks are mapped, emptied, kept and unmapped
    // concurrently.
    TEST(PageBufferPoolStressTest, ThreadsAllocateAndFreeConcurrently)
    {
        constexpr unsigned THREADS = 4;
        constexpr int ROUNDS = 8;
        const std::size_t sizes[] = {4096, 8192, 16384, 32768, 65536, 12288};
        std::vector<std::size_t> before;
        for (const std::size_t size : POOLED) {
            before.push_back(PageBufferPool::chunkCount(size));
        }
        std::mutex handoff_mutex;
        std::vector<Live> handoff;
        // Each thread changes only its own element, so the counts need no lock.
        std::vector<int> broken(THREADS, 0);
        hvk::testing::runThreads(THREADS, [&](unsigned t) {
            std::mt19937_64 random(t + 1);
            std::vector<Live> live;
            // The thread number fills the upper half, so tokens differ between threads: thread 1
            // starts with 4294967297, thread 2 with 8589934593.
            std::uint64_t next_token = std::uint64_t(t) << 32;
            const auto release = [&](const Live &item) {
                // The tokens have to be checked before the buffer is freed, since another thread
                // may get and overwrite it at once.
                broken[t] += stamped(item) ? 0 : 1;
                PageBufferPool::deallocate(item.m_buffer, item.m_size);
            };
            for (int round = 0; round < ROUNDS; ++round) {
                // Between 64 and 255 buffers. The set is empty at the start of each round, because
                // the loop below drains it completely.
                const std::size_t target = 64 + random() % 192;
                while (live.size() < target) {
                    const std::size_t size = sizes[random() % std::size(sizes)];
                    live.push_back({static_cast<std::uint8_t *>(PageBufferPool::allocate(size)), size, ++next_token});
                    stamp(live.back());
                }
                while (!live.empty()) {
                    // Moves a random buffer to the end, so that buffers are freed in an order
                    // unrelated to their allocation while removal stays cheap.
                    std::swap(live[random() % live.size()], live.back());
                    // With 64 live buffers, the ones at counts 64, 56 and so on down to 8 are
                    // handed over. Ownership passes with the entry, so this thread must not free
                    // them here.
                    if (live.size() % 8 == 0) {
                        std::lock_guard<std::mutex> guard(handoff_mutex);
                        handoff.push_back(live.back());
                    } else {
                        release(live.back());
                    }
                    live.pop_back();
                    // A null buffer means that nothing was taken. The entry is released after the
                    // mutex is dropped, so that threads meet inside the pool instead of queuing
                    // here.
                    Live taken{};
                    {
                        std::lock_guard<std::mutex> guard(handoff_mutex);
                        if (!handoff.empty() && random() % 2 == 0) {
                            taken = handoff.back();
                            handoff.pop_back();
                        }
                    }
                    if (taken.m_buffer) {
                        release(taken);
                    }
                }
            }
        });
        // Whatever no thread picked up is freed here. Reading the list without the mutex relies on
        // runThreads returning only after its threads have finished.
        for (const Live &item : handoff) {
            broken[0] += stamped(item) ? 0 : 1;
            PageBufferPool::deallocate(item.m_buffer, item.m_size);
        }
        for (unsigned t = 0; t < THREADS; ++t) {
            EXPECT_EQ(broken[t], 0) << "thread " << t;
        }
        for (std::size_t i = 0; i < std::size(POOLED); ++i) {
            // All buffers are free again, so each size may have gained at most one chunk.
            EXPECT_LE(PageBufferPool::chunkCount(POOLED[i]), before[i] + 1) << POOLED[i];
        }
    }

}
