// The persistent scapegoat tree beside std::set: inserting, finding and erasing 10^5 and 10^6
// u64 keys in a random order. The tree is a b-index node tree in a real memspace (a PrefixImpl
// over the null storage, so pages stay in the page cache and nothing is written out), every
// hop a mapping through the page layer. Each run times the same work on a std::set and
// reports the ratio tree / std::set as the counter "vs_std_set".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include <core/collections/intrusive_tree/o_sgtree_node_traits.hpp>
#include <core/collections/intrusive_tree/v_sgtree.hpp>

#include "NullMemspace.hpp"
#include "TreeVsPeer.hpp"

namespace
{

    constexpr std::uint64_t PAGE = 4096;

#pragma pack(push, 1)
    // A b-index node payload: the key, then a data-block address (0).
    struct Payload
    {
        std::uint64_t m_key;
        std::uint64_t m_block = 0;

        explicit Payload(std::uint64_t key) : m_key(key) {}
        std::uint64_t get_key() const { return m_key; }
    };
#pragma pack(pop)

    using tree_type = hvk::v_sgtree<hvk::o_sgtree_node_traits<Payload, std::less<>>::node>;

    struct Setup : hvk::bench::NullMemspace
    {
        Setup() : NullMemspace(PAGE, std::uint64_t(1) << 34, std::uint64_t(1) << 40) {}
    };

    using hvk::bench::Work;

    // One round of the work on a fresh tree and a fresh std::set; returns the two times.
    std::pair<double, double> runRound(Work work, const std::vector<std::uint64_t> &keys,
                                       const std::vector<std::uint64_t> &order)
    {
        Setup setup;
        tree_type tree(setup.m_memspace);
        const auto comp = tree.getComparator();
        return hvk::bench::timeRound<std::set<std::uint64_t>>(
            work, keys, order, [&](std::uint64_t key) { tree.insert_equal(key); },
            [&](std::uint64_t key) {
                benchmark::DoNotOptimize(tree_type::algorithms::find(tree.header(), key, comp).getAddress());
            },
            [&](std::uint64_t key) {
                // as the b-index does: unlink, drop the mapping, free
                tree_type::node_ptr found = tree_type::algorithms::find(tree.header(), key, comp);
                tree.unlink(found);
                const hvk::Address address = found.getAddress();
                found = tree_type::node_ptr();
                setup.m_memspace.free(address);
            });
    }

    void BM_SgTreeVsStdSet(benchmark::State &state, Work work) { hvk::bench::runVsPeer(state, work, "std_set", runRound); }

    const int c_registered = (hvk::bench::registerWorks("BM_SgTree", BM_SgTreeVsStdSet), 0);

}
