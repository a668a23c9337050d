// The morphing index beside std::map and the persistent scapegoat tree (a b-index node tree, one
// key per node), on the same UniqueAddress keys. Many small indexes: 10^5 indexes of 1 to 5
// items, built by single inserts and probed for a held and a missing item, each index reopened
// from its stored pair for every operation as its owners do; the bytes each index costs (its
// storage and its 9-byte pair; the map's heap nodes and object; the tree's records and a
// stored address). One large index grown to 10^4 items by single inserts and by sorted batches
// of 100, then finds that hit and miss, erases, range reads (a join and 100 steps) and a full
// walk. The structures live in a real memspace (a PrefixImpl over the null storage).
// Each run reports ns per operation of each structure and the ratios index / std::map
// ("vs_std_map") and index / tree ("vs_sgtree"), and the small indexes the same for bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <core/collections/b_index/mb_index.hpp>
#include <core/collections/b_index/v_bindex.hpp>

#include "NullMemspace.hpp"

namespace
{

    using hvk::Address;
    using hvk::UniqueAddress;

    constexpr std::uint64_t PAGE = 4096;

    using Index = hvk::MorphingBIndex<UniqueAddress>;
    using Tree = hvk::v_bindex<UniqueAddress>::tree_type;
    using clock_type = std::chrono::steady_clock;

    // Counts the bytes a map asks the heap for.
    inline std::uint64_t g_map_bytes = 0;
    // std::map rebinds its allocator to its internal node type, so sizeof(T) here covers a whole
    // node with its links, not just the key and value. All instances share the one counter,
    // whatever map they serve.
    template <typename T> struct CountingAllocator
    {
        using value_type = T;
        CountingAllocator() = default;
        // Lets the map convert the allocator of its pairs into that of its nodes. There is no
        // state to carry over.
        template <typename U> CountingAllocator(const CountingAllocator<U> &) {}
        T *allocate(std::size_t n)
        {
            g_map_bytes += n * sizeof(T);
            return std::allocator<T>().allocate(n);
        }
        // The n must be the one given to allocate(), which the standard containers guarantee;
        // otherwise the counter would drift.
        void deallocate(T *p, std::size_t n)
        {
            g_map_bytes -= n * sizeof(T);
            std::allocator<T>().deallocate(p, n);
        }
        // With no state, memory taken through one instance may be returned through another.
        friend bool operator==(const CountingAllocator &, const CountingAllocator &) { return true; }
    };
    using Map = std::map<UniqueAddress, std::uint64_t, std::less<UniqueAddress>,
                         CountingAllocator<std::pair<const UniqueAddress, std::uint64_t>>>;

    // Counts the bytes held in the memspace.
    class CountingBump : public hvk::testing::BumpAllocator
    {
    public:
        CountingBump() : BumpAllocator(std::uint64_t(1) << 40) {}
        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot, bool aligned, std::uint8_t realm,
                                        std::uint8_t locality) override
        {
            // Only a successful allocation is counted; an empty result adds 0.
            const auto address = BumpAllocator::tryAlloc(size, slot, aligned, realm, locality);
            m_bytes += address ? size : 0;
            return address;
        }
        void free(Address address) override
        {
            // The size is looked up while the block is still allocated, before the base class
            // releases it.
            m_bytes -= getAllocSize(address);
            BumpAllocator::free(address);
        }
        // A running balance of bytes, not a total. smallRound() takes the difference of two
        // readings to isolate the trees.
        std::uint64_t m_bytes = 0;
    };

    // A base class rather than a member of Setup: bases are constructed in the order they are
    // listed and before members, so a member would come too late for NullMemspace.
    struct CountedSpace
    {
        std::shared_ptr<CountingBump> m_allocator = std::make_shared<CountingBump>();
    };

    // The allocator is made first, so that the memspace is built over it.
    struct Setup : CountedSpace, hvk::bench::NullMemspace
    {
        // The lambda ignores its argument and hands over the counting allocator. It can read
        // m_allocator during the construction of NullMemspace because CountedSpace is already
        // complete.
        Setup() : NullMemspace(PAGE, std::uint64_t(1) << 33, [this](const auto &) { return m_allocator; }) {}
    };

    template <typename F> double timed(F &&f)
    {
        const auto start = clock_type::now();
        f();
        return std::chrono::duration<double>(clock_type::now() - start).count();
    }

    // Shuffled keys 2, 4, ... 2n (as unique addresses); the odd ones between them miss.
    std::vector<UniqueAddress> keysOf(std::uint64_t n, std::uint64_t seed)
    {
        std::vector<UniqueAddress> keys;
        for (std::uint64_t i = 1; i <= n; ++i) {
            keys.push_back(UniqueAddress::fromValue(2 * i));
        }
        // The seed sets only the order: the same n gives the same set of keys for any seed. That
        // lets largeRound() insert with seed 1 and probe with seed 2, with each probe held.
        std::shuffle(keys.begin(), keys.end(), std::mt19937_64(seed));
        return keys;
    }

    // Valid for keys from keysOf(), which are even and at least 2. Key 10 becomes 9, which is odd
    // and so never held, yet falls between held keys.
    UniqueAddress missOf(UniqueAddress key) { return UniqueAddress::fromValue(key.getValue() - 1); }

    bool treeHas(const Tree &tree, UniqueAddress key)
    {
        const auto header = tree.header();
        // A failed search ends at the header node, which holds no key, so the key is present
        // exactly when the found address differs from the header's.
        return Tree::algorithms::find(header, key, tree.getComparator()).getAddress() != header.getAddress();
    }

    // Seconds spent by each structure on the same work, and the number of operations that work
    // stands for.
    struct Times
    {
        double index = 0;
        double map = 0;
        double tree = 0;
        std::uint64_t ops = 0;
    };

    // The ratios divide total times, so the operation count cancels out, and below 1 the index is
    // faster: 2 s against 4 s gives 0.5. The count must not be zero, since the per-operation
    // figures divide by it.
    void report(benchmark::State &state, const Times &total)
    {
        const double ops = static_cast<double>(total.ops);
        state.SetItemsProcessed(static_cast<std::int64_t>(total.ops));
        state.counters["index_ns_per_op"] = total.index * 1e9 / ops;
        state.counters["std_map_ns_per_op"] = total.map * 1e9 / ops;
        state.counters["sgtree_ns_per_op"] = total.tree * 1e9 / ops;
        state.counters["vs_std_map"] = total.index / total.map;
        state.counters["vs_sgtree"] = total.index / total.tree;
    }

    // Times each round (the index's time as the iteration's) and reports the totals.
    template <typename Round> void runRounds(benchmark::State &state, Round &&round)
    {
        // Sums over all the rounds, so a ratio is that of the totals and not an average of the
        // ratios of single rounds.
        Times total;
        for (auto _ : state) {
            const Times t = round();
            state.SetIterationTime(t.index);
            total.index += t.index;
            total.map += t.map;
            total.tree += t.tree;
            total.ops += t.ops;
        }
        report(state, total);
    }

    // The stored pair of an index, as an owner keeps it.
    struct Pair
    {
        Address m_address;
        // A new pair starts as the empty type, so the first insert opens an empty index and no
        // separate creation step is needed.
        hvk::bindex::type m_type = hvk::bindex::type::empty;
    };

    // Both kinds build all the structures. For membership the times of the build are then
    // overwritten by those of the probes, while the byte figures still come from the build.
    enum class SmallWork
    {
        build,
        membership
    };

    constexpr std::uint64_t c_small_indexes = 100000;

    // 10^5 indexes of 1 to 5 items; returns the times and sets the bytes per index.
    Times smallRound(SmallWork work, double &index_bytes, double &map_bytes, double &tree_bytes)
    {
        // Declared before the trees, which are built on its memspace, so that it is destroyed
        // after them.
        Setup setup;
        hvk::Memspace &ms = setup.m_memspace;
        // Sizes 1 to 5 average 3, so the 10^5 indexes take 3 * 10^5 keys. Each key is therefore
        // used exactly once, and no index is given a duplicate.
        const auto keys = keysOf(c_small_indexes * 3, 1);
        std::vector<std::vector<UniqueAddress>> items(c_small_indexes);
        for (std::size_t i = 0, k = 0; i < c_small_indexes; ++i) {
            // Index i gets i % 5 + 1 items: index 0 gets one, index 4 five, and index 5 one again.
            for (std::size_t j = 0; j <= i % 5; ++j) {
                items[i].push_back(keys[k++ % keys.size()]);
            }
        }
        std::vector<Pair> pairs(c_small_indexes);
        std::vector<Map> maps(c_small_indexes);
        std::vector<Tree> trees;
        // With the full capacity reserved, emplace_back never reallocates, so the timed build
        // neither moves trees nor pays for the growth of the vector.
        trees.reserve(c_small_indexes);
        // The counter is global and outlives a round, so it is set to 0 here, with this round's
        // maps constructed and still empty.
        g_map_bytes = 0;
        Times t;
        const auto build = [&] {
            t.index = timed([&] {
                for (std::size_t i = 0; i < c_small_indexes; ++i) {
                    for (const UniqueAddress key : items[i]) {
                        Index index(ms, pairs[i].m_address, pairs[i].m_type);
                        index.insert(key);
                        // An insert can change both the address and the type, so the pair is
                        // written back after each one. Without this the next insert would open the
                        // index from an outdated pair.
                        pairs[i] = {index.getAddress(), index.getIndexType()};
                    }
                }
            });
            // Read after the indexes are built, so the difference taken below contains only what
            // the trees allocate.
            const std::uint64_t before = setup.m_allocator->m_bytes;
            t.tree = timed([&] {
                for (std::size_t i = 0; i < c_small_indexes; ++i) {
                    Tree &tree = trees.emplace_back(ms);
                    for (const UniqueAddress key : items[i]) {
                        tree.insert_equal(key);
                    }
                }
            });
            // The average allocation per tree, plus the address an owner would store to find the
            // tree again.
            tree_bytes = double(setup.m_allocator->m_bytes - before) / c_small_indexes + sizeof(Address);
            t.map = timed([&] {
                for (std::size_t i = 0; i < c_small_indexes; ++i) {
                    for (const UniqueAddress key : items[i]) {
                        maps[i].emplace(key, key.getValue());
                    }
                }
            });
        };
        build();
        // the pairs were complete before the trees were built
        std::uint64_t stored = 0;
        for (const Pair &pair : pairs) {
            // Each index is reopened from its final pair and asked for its size. This happens
            // outside the timed parts.
            stored += Index(ms, pair.m_address, pair.m_type).getStorageSize();
        }
        // The pair is counted as an address and one type byte, not as sizeof(Pair), which may
        // include padding. With 6 * 10^6 stored bytes the result is 60 + 9 = 69 per index.
        index_bytes = double(stored) / c_small_indexes + sizeof(Address) + 1;
        // The nodes come from the counter; the map object itself lives in the vector, which the
        // counter does not see, so its size is added.
        map_bytes = double(g_map_bytes) / c_small_indexes + sizeof(Map);
        t.ops = 0;
        // For the build an operation is one inserted item, 3 * 10^5 in all.
        for (const auto &list : items) {
            t.ops += list.size();
        }
        if (work == SmallWork::membership) {
            // Membership makes two probes per index, one held and one missing, so the count of
            // inserted items is replaced by 2 * 10^5.
            t.ops = 2 * c_small_indexes;
            std::uint64_t found = 0;
            t.index = timed([&] {
                for (std::size_t i = 0; i < c_small_indexes; ++i) {
                    const Index index(ms, pairs[i].m_address, pairs[i].m_type);
                    // Probes the item inserted last and the odd value just below it, which no
                    // index holds. The results are summed so that the compiler cannot drop the
                    // lookups.
                    found += index.findExisting(items[i].back()) + index.findExisting(missOf(items[i].back()));
                }
            });
            t.tree = timed([&] {
                for (std::size_t i = 0; i < c_small_indexes; ++i) {
                    found += treeHas(trees[i], items[i].back()) + treeHas(trees[i], missOf(items[i].back()));
                }
            });
            t.map = timed([&] {
                for (std::size_t i = 0; i < c_small_indexes; ++i) {
                    found += maps[i].count(items[i].back()) + maps[i].count(missOf(items[i].back()));
                }
            });
            benchmark::DoNotOptimize(found);
        }
        return t;
    }

    void BM_MorphingSmall(benchmark::State &state, SmallWork work)
    {
        double index_bytes = 0;
        double map_bytes = 0;
        double tree_bytes = 0;
        // Each round overwrites the byte figures through the references, so the counters set below
        // describe the last round. They are not averaged as the times are.
        runRounds(state, [&] { return smallRound(work, index_bytes, map_bytes, tree_bytes); });
        state.counters["index_bytes_per_index"] = index_bytes;
        state.counters["std_map_bytes_per_index"] = map_bytes;
        state.counters["sgtree_bytes_per_index"] = tree_bytes;
        state.counters["bytes_vs_std_map"] = index_bytes / map_bytes;
        state.counters["bytes_vs_sgtree"] = index_bytes / tree_bytes;
    }

    // The two insert kinds start from empty structures; the others fill them first, outside the
    // timed parts.
    enum class LargeWork
    {
        single_insert,
        batch_insert,
        find_hit,
        find_miss,
        erase,
        range,
        walk
    };

    constexpr std::uint64_t c_large = 10000;

    struct LargeRound
    {
        // Declared first because the index and the tree are built on its memspace: it is
        // constructed before them and destroyed after them.
        Setup setup;
        Index index{setup.m_memspace};
        Tree tree{setup.m_memspace};
        Map map;

        // Inserts the same keys in the same order into all three. The map stores each key's number
        // as its value, so the sums in the range and walk cases add up the same numbers for every
        // structure.
        void fill(const std::vector<UniqueAddress> &keys)
        {
            for (const UniqueAddress key : keys) {
                index.insert(key);
            }
            for (const UniqueAddress key : keys) {
                tree.insert_equal(key);
            }
            for (const UniqueAddress key : keys) {
                map.emplace(key, key.getValue());
            }
        }
    };

    // Every call starts from new structures in a new memspace, so no round sees the effects of an
    // earlier one, which matters most for the inserts and erases.
    Times largeRound(LargeWork work)
    {
        LargeRound r;
        const auto keys = keysOf(c_large, 1);
        // The same 10^4 keys as above in another order, so probing does not follow the order of
        // insertion.
        const auto probes = keysOf(c_large, 2);
        Times t;
        // One operation per key; the range case replaces this with its own count.
        t.ops = c_large;
        switch (work) {
        case LargeWork::single_insert:
            t.index = timed([&] {
                for (const UniqueAddress key : keys) {
                    r.index.insert(key);
                }
            });
            t.tree = timed([&] {
                for (const UniqueAddress key : keys) {
                    r.tree.insert_equal(key);
                }
            });
            t.map = timed([&] {
                for (const UniqueAddress key : keys) {
                    r.map.emplace(key, key.getValue());
                }
            });
            break;
        case LargeWork::batch_insert: {
            std::vector<std::vector<UniqueAddress>> batches;
            for (std::size_t b = 0; b < c_large / 100; ++b) {
                // Batch b takes keys b * 100 up to (b + 1) * 100, so batch 2 takes 200 .. 299.
                // Each is sorted, but since the keys were shuffled first, the batches overlap in
                // value and later ones insert between keys already held.
                std::vector<UniqueAddress> batch(keys.begin() + b * 100, keys.begin() + (b + 1) * 100);
                std::sort(batch.begin(), batch.end());
                batches.push_back(std::move(batch));
            }
            t.index = timed([&] {
                for (const auto &batch : batches) {
                    // The index takes a whole sorted batch in one call, while the tree and the map
                    // below take the same keys one at a time.
                    r.index.bulkInsertUnique(batch.begin(), batch.end());
                }
            });
            t.tree = timed([&] {
                for (const auto &batch : batches) {
                    for (const UniqueAddress key : batch) {
                        r.tree.insert_equal(key);
                    }
                }
            });
            t.map = timed([&] {
                for (const auto &batch : batches) {
                    for (const UniqueAddress key : batch) {
                        // The hint affects only the speed: a key smaller than the largest held
                        // still lands in its sorted place.
                        r.map.emplace_hint(r.map.end(), key, key.getValue());
                    }
                }
            });
            break;
        }
        case LargeWork::find_hit:
        case LargeWork::find_miss: {
            r.fill(keys);
            // Chosen once, so that the three loops below probe the same values, either all held or
            // all missing.
            const bool miss = work == LargeWork::find_miss;
            std::uint64_t found = 0;
            t.index = timed([&] {
                for (const UniqueAddress key : probes) {
                    found += r.index.findExisting(miss ? missOf(key) : key);
                }
            });
            t.tree = timed([&] {
                for (const UniqueAddress key : probes) {
                    found += treeHas(r.tree, miss ? missOf(key) : key);
                }
            });
            t.map = timed([&] {
                for (const UniqueAddress key : probes) {
                    found += r.map.count(miss ? missOf(key) : key);
                }
            });
            benchmark::DoNotOptimize(found);
            break;
        }
        // The probes are a permutation of the inserted keys, so each erase finds its key and all
        // three structures end up empty.
        case LargeWork::erase:
            r.fill(keys);
            t.index = timed([&] {
                for (const UniqueAddress key : probes) {
                    r.index.erase(key);
                }
            });
            t.tree = timed([&] {
                for (const UniqueAddress key : probes) {
                    // The result is not compared with the header, since every probe is still held
                    // when its turn comes.
                    Tree::node_ptr node = Tree::algorithms::find(r.tree, key, r.tree.getComparator());
                    // Unlinking only takes the node out of the tree; its storage is released
                    // separately. The address is copied first, and the node pointer is cleared
                    // before free(), so that it no longer refers to the record being released.
                    r.tree.unlink(node);
                    const Address address = node.getAddress();
                    node = Tree::node_ptr();
                    r.setup.m_memspace.free(address);
                }
            });
            t.map = timed([&] {
                for (const UniqueAddress key : probes) {
                    r.map.erase(key);
                }
            });
            break;
        case LargeWork::range: {
            r.fill(keys);
            const std::vector<UniqueAddress> starts(probes.begin(), probes.begin() + 100);
            // 100 starts of 100 steps each make 10^4 operations.
            t.ops = starts.size() * 100;
            std::uint64_t sum = 0;
            t.index = timed([&] {
                for (const UniqueAddress key : starts) {
                    // Each start is a held key, so the join and the two lower_bound calls below
                    // all begin at the key itself.
                    auto it = r.index.beginJoin(1);
                    if (it.join(key, 1)) {
                        // The end check matters for starts near the top: from 19900 only 51 keys
                        // remain up to the last one, 20000.
                        for (int i = 0; i < 100 && !it.isEnd(); ++i, ++it) {
                            sum += (*it).getValue();
                        }
                    }
                }
            });
            t.tree = timed([&] {
                for (const UniqueAddress key : starts) {
                    Tree::iterator it(Tree::algorithms::lower_bound(r.tree, key, r.tree.getComparator()));
                    for (int i = 0; i < 100 && it != r.tree.end(); ++i, ++it) {
                        sum += it->m_data.get_key().getValue();
                    }
                }
            });
            t.map = timed([&] {
                for (const UniqueAddress key : starts) {
                    auto it = r.map.lower_bound(key);
                    for (int i = 0; i < 100 && it != r.map.end(); ++i, ++it) {
                        sum += it->second;
                    }
                }
            });
            benchmark::DoNotOptimize(sum);
            break;
        }
        // Visits every key once, so each structure adds 2 + 4 + ... + 20000 = 100010000 to the sum
        // per round.
        case LargeWork::walk: {
            r.fill(keys);
            std::uint64_t sum = 0;
            t.index = timed([&] {
                for (auto it = r.index.beginJoin(1); !it.isEnd(); ++it) {
                    sum += (*it).getValue();
                }
            });
            t.tree = timed([&] {
                // The end iterator is fetched once, which is valid because the walk does not
                // change the tree.
                for (auto it = r.tree.begin(), end = r.tree.end(); it != end; ++it) {
                    sum += it->m_data.get_key().getValue();
                }
            });
            t.map = timed([&] {
                for (const auto &[key, value] : r.map) {
                    sum += value;
                }
            });
            benchmark::DoNotOptimize(sum);
            break;
        }
        }
        return t;
    }

    void BM_MorphingLarge(benchmark::State &state, LargeWork work)
    {
        runRounds(state, [&] { return largeRound(work); });
    }

    // The array length N is deduced from the argument, so adding an entry to a table is enough to
    // register it. The work is passed to bm as its second argument on each run.
    template <typename Work, std::size_t N>
    void registerWorks(const std::pair<const char *, Work> (&works)[N], void (*bm)(benchmark::State &, Work),
                       int iterations)
    {
        for (const auto &[name, work] : works) {
            // Manual time makes the index's seconds the time of the iteration; the peers appear
            // only in the counters.
            benchmark::RegisterBenchmark(name, bm, work)
                ->UseManualTime()
                ->Iterations(iterations)
                ->Unit(benchmark::kMillisecond);
        }
    }

    void registerAll()
    {
        const std::pair<const char *, SmallWork> small[] = {
            {"BM_MorphingSmallIndexesBuild", SmallWork::build},
            {"BM_MorphingSmallIndexesMembership", SmallWork::membership},
        };
        // One round is enough here, as it already covers 10^5 indexes of each structure.
        registerWorks(small, BM_MorphingSmall, 1);
        const std::pair<const char *, LargeWork> large[] = {
            {"BM_MorphingGrowBySingleInserts", LargeWork::single_insert},
            {"BM_MorphingGrowByBatchesOf100", LargeWork::batch_insert},
            {"BM_MorphingFindHit", LargeWork::find_hit},
            {"BM_MorphingFindMiss", LargeWork::find_miss},
            {"BM_MorphingErase", LargeWork::erase},
            {"BM_MorphingRange100", LargeWork::range},
            {"BM_MorphingWalk", LargeWork::walk},
        };
        // Three rounds, whose times report() sums before dividing.
        registerWorks(large, BM_MorphingLarge, 3);
    }

    // The comma expression runs registerAll() during static initialization, before main() starts
    // the benchmarks. The value 0 only gives the constant something to hold.
    const int c_registered = (registerAll(), 0);

}
