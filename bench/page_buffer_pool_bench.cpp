// The page buffer pool beside ::operator new / delete: allocating and freeing 4 KiB buffers,
// one at a time and in batches of 256 live buffers freed in their allocation order. Each run
// times the same work on both and reports the time per allocate + free of each and the ratio
// as "vs_operator_new". With glibc the peer's batches free more than its trim threshold at the
// top of the heap, so its batched figure includes handing that memory back and faulting it in
// again, as a page cache that drops many pages at once would see.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <new>
#include <vector>

#include <core/memory/PageBufferPool.hpp>

#include "Compare.hpp"

namespace
{

    constexpr std::size_t SIZE = 4096;
    constexpr std::uint64_t OPS = 65536;

    template <typename Allocate, typename Free> void churn(std::size_t batch, Allocate &&allocate, Free &&free)
    {
        std::vector<void *> live(batch);
        for (std::uint64_t done = 0; done < OPS; done += batch) {
            for (void *&p : live) {
                p = allocate();
                benchmark::DoNotOptimize(p);
            }
            for (void *p : live) {
                free(p);
            }
        }
    }

    void BM_PageBufferPool4K(benchmark::State &state)
    {
        const auto batch = static_cast<std::size_t>(state.range(0));
        hvk::bench::compare(
            state, "operator_new", OPS,
            [&] {
                churn(
                    batch, [] { return hvk::PageBufferPool::allocate(SIZE); },
                    [](void *p) { hvk::PageBufferPool::deallocate(p, SIZE); });
            },
            [&] {
                churn(
                    batch, [] { return ::operator new(SIZE); }, [](void *p) { ::operator delete(p, SIZE); });
            });
    }
    BENCHMARK(BM_PageBufferPool4K)->Arg(1)->Arg(256)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

}
