// The sorted-group tree beside std::multiset: inserting, finding and erasing 10^5 and 10^6
// 8-byte items in a random order. The tree lives in a real memspace (a PrefixImpl over the null
// storage, pages kept in the page cache) with page nodes handed out by a page counter, as the
// meta pages are; each search maps one node per level and scans one node. Each run times the
// same work on a std::multiset and reports the ratio tree / multiset as "vs_std_multiset".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include <core/collections/SGB_Tree/SGB_Tree.hpp>
#include <core/memory/AlgoAllocator.hpp>

#include "NullMemspace.hpp"
#include "TreeVsPeer.hpp"

namespace
{

    constexpr std::uint64_t PAGE = 4096;

#pragma pack(push, 1)
    struct Item
    {
        std::uint64_t m_key;

        Item(std::uint64_t key = 0) : m_key(key) {}

        struct CompT
        {
            bool operator()(const Item &a, const Item &b) const { return a.m_key < b.m_key; }
            bool operator()(const Item &a, std::uint64_t b) const { return a.m_key < b; }
            bool operator()(std::uint64_t a, const Item &b) const { return a < b.m_key; }
        };
        struct EqualT
        {
            bool operator()(const Item &a, std::uint64_t b) const { return a.m_key == b; }
        };
    };
#pragma pack(pop)

    using Tree = hvk::SGB_Tree<hvk::sgb_types<Item, Item::CompT, Item::EqualT>>;

    struct Setup : hvk::bench::NullMemspace
    {
        Setup()
            : NullMemspace(PAGE, std::uint64_t(1) << 34, [](const std::shared_ptr<hvk::Prefix> &) {
                  return std::make_shared<hvk::AlgoAllocator>(
                      [](std::uint32_t i) { return hvk::Address((std::uint64_t(i) + 1) * PAGE); },
                      [](hvk::Address a) { return static_cast<std::uint32_t>(a / PAGE - 1); }, PAGE);
              })
        {
        }
    };

    using hvk::bench::Work;

    std::pair<double, double> runRound(Work work, const std::vector<std::uint64_t> &keys,
                                       const std::vector<std::uint64_t> &order)
    {
        Setup setup;
        Tree tree(setup.m_memspace, PAGE);
        return hvk::bench::timeRound<std::multiset<std::uint64_t>>(
            work, keys, order, [&](std::uint64_t key) { tree.emplace(key); },
            [&](std::uint64_t key) { benchmark::DoNotOptimize(tree.find_equal(key).m_item); },
            [&](std::uint64_t key) { benchmark::DoNotOptimize(tree.erase_equal(key).first); });
    }

    void BM_SgbTreeVsStdMultiset(benchmark::State &state, Work work)
    {
        hvk::bench::runVsPeer(state, work, "std_multiset", runRound);
    }

    const int c_registered = (hvk::bench::registerWorks("BM_SgbTree", BM_SgbTreeVsStdMultiset), 0);

}
