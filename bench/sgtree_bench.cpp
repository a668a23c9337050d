// The persistent scapegoat tree beside std::set: inserting, finding and erasing 10^5 and 10^6
// u64 keys in a random order. The tree is a b-index node tree in a real memspace (a PrefixImpl
// over the null storage, so pages stay in the page cache and nothing is written out), every
// hop a mapping through the page layer; its nodes come from a record allocator as cheap as the
// std::set's malloc; searches start from the tree's own handle. Each run times the same work on
// a std::set built on its own over the same keys in the same order, and reports both times per
// key and the ratio tree / std::set as the counter "vs_std_set"; a find also the time per node
// it visits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include <core/collections/intrusive_tree/o_sgtree_node_traits.hpp>
#include <core/collections/intrusive_tree/v_sgtree.hpp>

#include "NullMemspace.hpp"
#include "RecordAllocator.hpp"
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

    // nodes allocated and freed as cheaply as the std::set's
    struct Setup : hvk::bench::NullMemspace
    {
        Setup()
            : NullMemspace(PAGE, std::uint64_t(1) << 34, [](const std::shared_ptr<hvk::Prefix> &) {
                  return std::make_shared<hvk::bench::RecordAllocator>(tree_type::node_ptr::c_fixed_size,
                                                                       std::uint64_t(1) << 40);
              })
        {
        }
    };

    using hvk::bench::Work;

    // The nodes a find visits on its way down, averaged over every 16th key of the order.
    double averageHops(const tree_type &tree, const std::vector<std::uint64_t> &order)
    {
        using traits = tree_type::node_traits;
        const auto comp = tree.getComparator();
        const tree_type::node_ptr header = tree.header();
        std::uint64_t hops = 0;
        std::uint64_t finds = 0;
        for (std::size_t i = 0; i < order.size(); i += 16, ++finds) {
            for (tree_type::node_ptr x = traits::get_parent(header); !x.isNull(); ++hops) {
                x = comp(x, order[i]) ? traits::get_right(x) : traits::get_left(x);
            }
        }
        return static_cast<double>(hops) / static_cast<double>(finds);
    }

    // One round of the work on a fresh std::set and a fresh tree; returns the two times. hops,
    // when given, receives the nodes a find visits on average.
    std::pair<double, double> runRound(Work work, const std::vector<std::uint64_t> &keys,
                                       const std::vector<std::uint64_t> &order, double *hops)
    {
        Setup setup;
        tree_type tree(setup.m_memspace);
        const auto comp = tree.getComparator();
        const auto times = hvk::bench::timeRound<std::set<std::uint64_t>>(
            work, keys, order, [&](std::uint64_t key) { tree.insert_equal(key); },
            [&](std::uint64_t key) {
                benchmark::DoNotOptimize(tree_type::algorithms::find(tree, key, comp).getAddress());
            },
            [&](std::uint64_t key) {
                // as the b-index does: unlink, drop the mapping, free
                tree_type::node_ptr found = tree_type::algorithms::find(tree, key, comp);
                tree.unlink(found);
                const hvk::Address address = found.getAddress();
                found = tree_type::node_ptr();
                setup.m_memspace.free(address);
            });
        if (hops) {
            *hops = averageHops(tree, order);
        }
        return times;
    }

    // A find also reports the time per node visited, "ns_per_hop".
    void BM_SgTreeVsStdSet(benchmark::State &state, Work work)
    {
        double hops = 0;
        hvk::bench::runVsPeer(state, work, "std_set",
                              [&](Work round_work, const std::vector<std::uint64_t> &keys,
                                  const std::vector<std::uint64_t> &order) {
                                  return runRound(round_work, keys, order, work == Work::find ? &hops : nullptr);
                              });
        if (work == Work::find) {
            state.counters["ns_per_hop"] = state.counters["tree_ns_per_key"].value / hops;
        }
    }

    const int c_registered = (hvk::bench::registerWorks("BM_SgTree", BM_SgTreeVsStdSet), 0);

}
