// The allocator stack of a prefix (slot allocator, meta allocator, slab manager, slabs and their
// sub-page allocators) beside malloc/free and beside a best-fit free list kept in std::map:
// one fixed sequence of 400000 small allocations (16 to 256 bytes) and frees of random live
// ones, with a commit every 10000 steps for the stack. The prefix lies over the null storage,
// so commits run the allocator's bookkeeping and the page layer but write nothing out. Reports
// the ratios to both peers ("vs_malloc", "vs_map_best_fit"), and the bytes per 64-byte object
// (the slabs' data and admin extent and the meta pages) beside malloc's ("vs_malloc_bytes").
// Each round runs the peers first, each on a thread of its own: glibc gives a new thread an
// arena of its own, so neither peer works in the heap that the stack's pages, handles and
// trees fragment, nor in the other's; each peer's first run there is a warm-up.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <core/memory/MetaAllocator.hpp>
#include <core/memory/SlotAllocator.hpp>

#include "NullMemspace.hpp"

namespace
{

    constexpr std::uint64_t PAGE = 4096;
    constexpr std::uint64_t SLAB = 64 << 20;
    using clock_type = std::chrono::steady_clock;

    // One step: an allocation of size, or (size 0) the free of live allocation number index.
    struct Step
    {
        std::uint32_t m_size;
        std::uint32_t m_index;
    };

    std::vector<Step> makeSteps(std::size_t count)
    {
        std::mt19937 random(5);
        std::vector<Step> steps;
        std::size_t live = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (live == 0 || random() % 10 < 6) {
                steps.push_back({16 + static_cast<std::uint32_t>(random() % 241), 0});
                ++live;
            } else {
                steps.push_back({0, static_cast<std::uint32_t>(random() % live)});
                --live;
            }
        }
        return steps;
    }

    template <typename F> double timed(F &&f)
    {
        const auto start = clock_type::now();
        f();
        return std::chrono::duration<double>(clock_type::now() - start).count();
    }

    // Runs f twice on a thread of its own (and so in a glibc arena of its own) and returns the
    // second result: the first grows the fresh arena and faults its pages in, as the rounds
    // before have done for the heap the stack runs in.
    template <typename F> auto onOwnHeap(F &&f)
    {
        decltype(f()) result{};
        std::thread([&] {
            f();
            result = f();
        }).join();
        return result;
    }

    // Runs the steps over alloc(size) -> handle and free(handle), keeping live handles in a
    // vector (a free swaps the last live one into the freed place).
    template <typename Handle, typename Alloc, typename Free, typename Tick>
    void replay(const std::vector<Step> &steps, Alloc &&alloc, Free &&free, Tick &&tick)
    {
        std::vector<Handle> live;
        live.reserve(steps.size());
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step &step = steps[i];
            if (step.m_size != 0) {
                live.push_back(alloc(step.m_size));
            } else {
                free(live[step.m_index]);
                live[step.m_index] = live.back();
                live.pop_back();
            }
            tick(i);
        }
        for (const Handle &handle : live) {
            free(handle);
        }
    }

    struct MetaHolder
    {
        std::shared_ptr<hvk::MetaAllocator> m_meta;
    };

    // The allocator stack of a fixture's memspace over a freshly formatted prefix (the meta
    // allocator is held by a base built first, so that the memspace's allocator can set it).
    struct Stack : MetaHolder, hvk::bench::NullMemspace
    {
        Stack()
            : NullMemspace(PAGE, std::uint64_t(1) << 34, [this](const std::shared_ptr<hvk::Prefix> &prefix) {
                  hvk::MetaAllocator::formatPrefix(prefix, PAGE, SLAB);
                  m_meta = std::make_shared<hvk::MetaAllocator>(prefix);
                  return std::make_shared<hvk::SlotAllocator>(m_meta);
              })
        {
        }

        // The slabs' data and admin pages and the meta pages in use.
        std::uint64_t footprint() const
        {
            std::uint64_t bytes = m_meta->getMetaPageCount() * PAGE;
            m_meta->forAllSlabs([&bytes](const hvk::SlabAllocator &slab, std::uint32_t) {
                bytes += slab.getCRDT().getHighWaterMark() + slab.getAdminSpaceSize(false);
            });
            return bytes;
        }
    };

    // Best fit over free ranges by size (the lowest address among equal sizes), coalesced by
    // address; sizes of live blocks by address.
    class MapBestFit
    {
    public:
        std::uint64_t alloc(std::uint64_t size)
        {
            std::uint64_t address;
            const auto fit = m_by_size.lower_bound({size, 0});
            if (fit == m_by_size.end()) {
                address = m_end;
                m_end += size;
            } else {
                address = fit->second;
                const std::uint64_t rest = fit->first - size;
                m_by_address.erase(address);
                m_by_size.erase(fit);
                if (rest > 0) {
                    insert(address + size, rest);
                }
            }
            m_live.emplace(address, size);
            return address;
        }

        void free(std::uint64_t address)
        {
            const auto live = m_live.find(address);
            std::uint64_t start = address;
            std::uint64_t end = address + live->second;
            m_live.erase(live);
            const auto next = m_by_address.lower_bound(address);
            if (next != m_by_address.begin()) {
                const auto prev = std::prev(next);
                if (prev->first + prev->second == start) {
                    start = prev->first;
                    eraseFree(prev);
                }
            }
            const auto after = m_by_address.lower_bound(end);
            if (after != m_by_address.end() && after->first == end) {
                end += after->second;
                eraseFree(after);
            }
            insert(start, end - start);
        }

    private:
        void insert(std::uint64_t address, std::uint64_t size)
        {
            m_by_address.emplace(address, size);
            m_by_size.emplace(size, address);
        }
        void eraseFree(std::map<std::uint64_t, std::uint64_t>::iterator it)
        {
            m_by_size.erase({it->second, it->first});
            m_by_address.erase(it);
        }

        // (size, address): the lowest address among equal sizes first
        std::set<std::pair<std::uint64_t, std::uint64_t>> m_by_size;
        std::map<std::uint64_t, std::uint64_t> m_by_address;
        std::unordered_map<std::uint64_t, std::uint64_t> m_live;
        std::uint64_t m_end = 0;
    };

    void BM_AllocatorStack(benchmark::State &state)
    {
        const std::vector<Step> steps = makeSteps(400000);
        double stack_total = 0;
        double malloc_total = 0;
        double map_total = 0;
        for (auto _ : state) {
            malloc_total += onOwnHeap([&] {
                return timed([&] {
                    replay<void *>(
                        steps,
                        [](std::uint64_t size) {
                            void *p = std::malloc(size);
                            benchmark::DoNotOptimize(p);
                            return p;
                        },
                        [](void *p) { std::free(p); }, [](std::size_t) {});
                });
            });
            map_total += onOwnHeap([&] {
                MapBestFit map;
                return timed([&] {
                    replay<std::uint64_t>(
                        steps, [&](std::uint64_t size) { return map.alloc(size); },
                        [&](std::uint64_t a) { map.free(a); }, [](std::size_t) {});
                });
            });
            Stack stack;
            hvk::Memspace &memspace = stack.m_memspace;
            const double round = timed([&] {
                replay<hvk::Address>(
                    steps, [&](std::uint64_t size) { return memspace.alloc(size); },
                    [&](hvk::Address address) { memspace.free(address); },
                    [&](std::size_t i) {
                        if (i % 10000 == 9999) {
                            memspace.commit();
                        }
                    });
                memspace.commit();
            });
            stack_total += round;
            state.SetIterationTime(round);
        }
        const double n = static_cast<double>(state.iterations() * steps.size());
        state.SetItemsProcessed(static_cast<std::int64_t>(n));
        state.counters["ns_per_step"] = stack_total * 1e9 / n;
        state.counters["malloc_ns_per_step"] = malloc_total * 1e9 / n;
        state.counters["map_best_fit_ns_per_step"] = map_total * 1e9 / n;
        state.counters["vs_malloc"] = stack_total / malloc_total;
        state.counters["vs_map_best_fit"] = stack_total / map_total;
    }

    void BM_AllocatorStackBytesPerObject(benchmark::State &state)
    {
        constexpr std::uint64_t n = 200000;
        double ours = 0;
        double theirs = 0;
        for (auto _ : state) {
            Stack stack;
            const auto start = clock_type::now();
            for (std::uint64_t i = 0; i < n; ++i) {
                stack.m_memspace.alloc(64);
            }
            stack.m_memspace.commit();
            state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
            ours = double(stack.footprint()) / double(n);

            theirs = onOwnHeap([] {
                std::vector<void *> blocks(n);
                const std::size_t before = mallinfo2().uordblks;
                for (auto &block : blocks) {
                    block = std::malloc(64);
                }
                const double bytes = double(mallinfo2().uordblks - before) / double(n);
                for (void *block : blocks) {
                    std::free(block);
                }
                return bytes;
            });
        }
        state.counters["bytes_per_object"] = ours;
        state.counters["malloc_bytes_per_object"] = theirs;
        state.counters["vs_malloc_bytes"] = ours / theirs;
    }

    BENCHMARK(BM_AllocatorStack)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    BENCHMARK(BM_AllocatorStackBytesPerObject)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}
