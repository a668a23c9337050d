// The block vector of 9-byte list items beside std::vector: appending 10^6 items one by one,
// walking them with the read iterator, and reading them at random positions; and the bytes that
// 10^5 lists of 1 to 4 items take (head and block allocations) beside std::vectors holding the
// same items (the object and its heap capacity).
// Each round times the std::vector first, built on a heap of its own (a fresh mapping advised for
// huge pages, as the page layer's buffers are) with nothing else allocated meanwhile, and drops
// it; then the same work on the block vector. The walks and the random reads go over a vector
// filled once and committed (the owner's commit, which unmaps its blocks), whose pages stay in
// the page cache. Both start alike: the block vector's items are read through untimed after the
// peer was timed, as the peer's were just written, and the core's own caches are swept before
// each, so each finds its items in the shared cache at best. A random read round probes a fresh
// sequence of 2^20 positions, the same for both, over 9 MB of items; both loops sum the values.
// Counters: "ns_per_op" (ours), "std_vector_ns_per_op" and "vs_std_vector" (ours / peer).
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <new>
#include <random>
#include <vector>

#include <core/collections/vector/v_bvector.hpp>

#include "Compare.hpp"
#include "NullMemspace.hpp"

namespace
{

#pragma pack(push, 1)
    struct ListItem
    {
        std::uint8_t m_kind;
        std::uint64_t m_value;
    };
#pragma pack(pop)

    using List = hvk::v_bvector<ListItem>;
    using Peer = std::pmr::vector<ListItem>;
    using hvk::bench::timed;

    constexpr std::uint64_t PAGE = 4096;
    constexpr std::uint64_t ITEMS = 1000000;
    constexpr std::uint64_t LISTS = 100000;
    constexpr std::size_t PROBES = std::size_t(1) << 20;
    // room for a std::vector of ITEMS growing by doubling
    constexpr std::size_t PEER_HEAP = std::size_t(64) << 20;

    struct Setup : hvk::bench::NullMemspace
    {
        Setup() : NullMemspace(PAGE, std::uint64_t(1) << 30, std::uint64_t(1) << 34) {}
    };

    // The peer's heap: a mapping of its own, advised for huge pages, handed out by a monotonic
    // resource and unmapped with it.
    class PeerHeap
    {
    public:
        PeerHeap()
            : m_bytes(mmap(nullptr, PEER_HEAP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)),
              m_resource(checked(m_bytes), PEER_HEAP, std::pmr::null_memory_resource())
        {
            madvise(m_bytes, PEER_HEAP, MADV_HUGEPAGE);
        }
        PeerHeap(const PeerHeap &) = delete;
        PeerHeap &operator=(const PeerHeap &) = delete;
        ~PeerHeap()
        {
            m_resource.release();
            munmap(m_bytes, PEER_HEAP);
        }

        std::pmr::memory_resource *resource() { return &m_resource; }
        // Touches every page, so that no timed step pays for a first touch.
        void prefault() { std::memset(m_bytes, 0, PEER_HEAP); }

    private:
        static void *checked(void *bytes)
        {
            if (bytes == MAP_FAILED) {
                throw std::bad_alloc();
            }
            return bytes;
        }

        void *m_bytes;
        std::pmr::monotonic_buffer_resource m_resource;
    };

    ListItem item(std::uint64_t i) { return ListItem{static_cast<std::uint8_t>(i & 7), i}; }

    void fill(List &list)
    {
        for (std::uint64_t i = 0; i < ITEMS; ++i) {
            list.setItem(i, item(i));
        }
    }

    void fill(Peer &peer)
    {
        for (std::uint64_t i = 0; i < ITEMS; ++i) {
            peer.push_back(item(i));
        }
    }

    // The sum of the values, read with the iterator.
    std::uint64_t walk(const List &list)
    {
        std::uint64_t sum = 0;
        for (auto it = list.begin(), end = list.end(); it != end; ++it) {
            sum += (*it).m_value;
        }
        return sum;
    }

    // Reads every item, so that the vector's bytes are as recent in the shared cache as those
    // of a peer just filled.
    void touch(const List &list) { benchmark::DoNotOptimize(walk(list)); }

    // A filled and committed vector, as the walks and the random reads find it.
    struct Stored : Setup
    {
        List m_list{m_memspace};

        Stored()
        {
            fill(m_list);
            m_list.commit();
        }
    };

    // Reads a buffer four times the core's own caches, so that a timed walk finds no item in
    // them (the peer's items were just written, the block vector's just read).
    void coolCaches()
    {
        static const std::vector<std::uint64_t> sweep(std::size_t(1) << 20, 1);
        std::uint64_t sum = 0;
        for (const std::uint64_t word : sweep) {
            sum += word;
        }
        benchmark::DoNotOptimize(sum);
    }

    // A peer on the heap, filled with the items.
    Peer filled(PeerHeap &heap)
    {
        Peer peer(heap.resource());
        peer.reserve(ITEMS);
        fill(peer);
        return peer;
    }

    // Per iteration: theirs(heap) on a fresh peer heap, which returns the seconds it timed, then
    // ready() and coolCaches() (untimed), then ours() timed; ours is reported as the iteration's
    // time.
    template <typename Theirs, typename Ready, typename Ours>
    void versusPeer(benchmark::State &state, std::uint64_t ops, Theirs &&theirs, Ready &&ready, Ours &&ours)
    {
        double ours_total = 0;
        double theirs_total = 0;
        for (auto _ : state) {
            {
                PeerHeap heap;
                theirs_total += theirs(heap);
            }
            ready();
            coolCaches();
            const double ours_time = timed(ours);
            ours_total += ours_time;
            state.SetIterationTime(ours_time);
        }
        const double total_ops = static_cast<double>(state.iterations() * ops);
        state.SetItemsProcessed(static_cast<std::int64_t>(total_ops));
        state.counters["ns_per_op"] = ours_total * 1e9 / total_ops;
        state.counters["std_vector_ns_per_op"] = theirs_total * 1e9 / total_ops;
        state.counters["vs_std_vector"] = ours_total / theirs_total;
    }

    void BM_BVectorAppend(benchmark::State &state)
    {
        Setup setup;
        versusPeer(
            state, ITEMS,
            [](PeerHeap &heap) {
                heap.prefault();
                return timed([&] {
                    Peer peer(heap.resource());
                    fill(peer);
                    benchmark::DoNotOptimize(peer.data());
                });
            },
            [] {},
            [&] {
                List list(setup.m_memspace);
                fill(list);
                benchmark::DoNotOptimize(list.size());
            });
    }
    BENCHMARK(BM_BVectorAppend)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

    void BM_BVectorIterate(benchmark::State &state)
    {
        Stored stored;
        const List &list = stored.m_list;
        versusPeer(
            state, ITEMS,
            [](PeerHeap &heap) {
                const Peer peer = filled(heap);
                coolCaches();
                return timed([&] {
                    std::uint64_t sum = 0;
                    for (const ListItem &x : peer) {
                        sum += x.m_value;
                    }
                    benchmark::DoNotOptimize(sum);
                });
            },
            [&] { touch(list); }, [&] { benchmark::DoNotOptimize(walk(list)); });
    }
    BENCHMARK(BM_BVectorIterate)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

    void BM_BVectorRandomGet(benchmark::State &state)
    {
        Stored stored;
        const List &list = stored.m_list;
        std::mt19937_64 rng(11);
        std::vector<std::uint64_t> probes(PROBES);
        versusPeer(
            state, PROBES,
            [&](PeerHeap &heap) {
                for (std::uint64_t &at : probes) {
                    at = rng() % ITEMS;
                }
                const Peer peer = filled(heap);
                coolCaches();
                return timed([&] {
                    std::uint64_t sum = 0;
                    for (const std::uint64_t at : probes) {
                        sum += peer[at].m_value;
                    }
                    benchmark::DoNotOptimize(sum);
                });
            },
            [&] { touch(list); },
            [&] {
                std::uint64_t sum = 0;
                for (const std::uint64_t at : probes) {
                    sum += list.getItem(at).m_value;
                }
                benchmark::DoNotOptimize(sum);
            });
    }
    BENCHMARK(BM_BVectorRandomGet)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

    // Counters: bytes_per_list (ours), std_vector_bytes_per_list, vs_std_vector_bytes.
    void BM_BVectorFootprintSmallLists(benchmark::State &state)
    {
        std::uint64_t ours = 0;
        std::uint64_t theirs = 0;
        for (auto _ : state) {
            Setup setup;
            const hvk::Allocator &allocator = setup.m_memspace.getAllocator();
            std::mt19937_64 rng(3);
            std::vector<std::vector<ListItem>> peers(LISTS);
            ours = 0;
            theirs = 0;
            for (auto &peer : peers) {
                List list(setup.m_memspace);
                const std::uint64_t count = rng() % 4 + 1;
                for (std::uint64_t i = 0; i < count; ++i) {
                    list.setItem(i, item(i));
                    peer.push_back(item(i));
                }
                ours += allocator.getAllocSize(list.getAddress());
                ours += allocator.getAllocSize(hvk::Address(list->getRoot()));
                theirs += sizeof(peer) + peer.capacity() * sizeof(ListItem);
            }
        }
        state.counters["bytes_per_list"] = static_cast<double>(ours) / LISTS;
        state.counters["std_vector_bytes_per_list"] = static_cast<double>(theirs) / LISTS;
        state.counters["vs_std_vector_bytes"] = static_cast<double>(ours) / static_cast<double>(theirs);
    }
    BENCHMARK(BM_BVectorFootprintSmallLists)->Iterations(1)->Unit(benchmark::kMillisecond);

}
