/*
 * Checks the two kinds of walk over a tree of SgbItem: the sorted one from cbegin, and the
 * unsorted ones, where rbegin_unsorted goes back from the last node and upper_slice goes forward
 * from a given item, both taking a node's items by slot. Trees are filled with emplace, and drain
 * collects the keys of an unsorted walk for comparison with those put in. Later tests erase
 * through a walk and damage the links between nodes, the latter in a forked child because such a
 * walk might not return.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <core/collections/SGB_Tree/SGB_Tree.hpp>
#include <core/exception/Exceptions.hpp>
#include <support/PageSpace.hpp>

#include "SgbTestItems.hpp"

namespace hvk::sgb_tree_iterator_test
{

    namespace
    {
        using testing::SgbItem;
        using Tree = testing::SgbTestTree;
        constexpr std::uint64_t PAGE = 4096;

        std::vector<std::uint32_t> drain(Tree::unsorted_const_iterator it)
        {
            std::vector<std::uint32_t> result;
            for (; !it.is_end(); ++it) {
                result.push_back(it->key());
            }
            return result;
        }
    }

    TEST(SgbIteratorTest, OneNodeWalks)
    {
        testing::PageMemspace pm;
        Tree tree(pm.memspace(), PAGE);
        EXPECT_TRUE(tree.cbegin().is_end());
        EXPECT_TRUE(tree.rbegin_unsorted().is_end());
        EXPECT_TRUE(tree.upper_slice({}).is_end());

        for (const std::uint32_t key : {5u, 9u, 7u}) {
            tree.emplace(SgbItem(key));
        }
        std::vector<std::uint32_t> sorted;
        for (auto it = tree.cbegin(); !it.is_end(); ++it) {
            sorted.push_back(it->key());
        }
        EXPECT_EQ(sorted, (std::vector<std::uint32_t>{5, 7, 9}));
        // slot order 5, 9, 7
        EXPECT_EQ(drain(tree.rbegin_unsorted()), (std::vector<std::uint32_t>{7, 9, 5}));
        // from an item: the item, then the following slots whatever their order
        EXPECT_EQ(drain(tree.upper_slice(tree.find_equal(5u))), (std::vector<std::uint32_t>{5, 9, 7}));
        auto last = tree.upper_slice(tree.find_equal(7u));
        ASSERT_FALSE(last.is_end());
        ++last;
        EXPECT_TRUE(last.is_end());
    }

    TEST(SgbIteratorTest, ManyNodeWalksVisitEveryItemOnce)
    {
        testing::PageMemspace pm;
        Tree tree(pm.memspace(), PAGE);
        std::vector<std::uint32_t> keys;
        for (std::uint32_t i = 0; i < 2000; ++i) {
            // 7919 shares no factor with 2000, so i * 7919 modulo 2000 takes each value from 0 to
            // 1999 once: 0, 1919, 1838 and so on. The keys are unique but arrive out of order, and
            // at no more than 508 items a node they need at least four nodes.
            keys.push_back((i * 7919) % 2000);
            tree.emplace(SgbItem(keys.back()));
        }
        std::sort(keys.begin(), keys.end());
        std::vector<std::uint32_t> sorted;
        for (auto it = tree.cbegin(); !it.is_end(); ++it) {
            sorted.push_back(it->key());
        }
        EXPECT_EQ(sorted, keys);

        std::vector<std::uint32_t> reverse = drain(tree.rbegin_unsorted());
        // ordered between nodes, not within a node: the same items, mostly descending
        EXPECT_EQ(reverse.front(), Tree::nodeOf(*--tree.getTree().end()).end()[-1].key());
        std::sort(reverse.begin(), reverse.end());
        EXPECT_EQ(reverse, keys);

        // The last node holds at most 508 items, so its keys start no lower than 1492 and 1000
        // lies in an earlier node. The slice therefore has to cross into later nodes to reach
        // 1999.
        std::vector<std::uint32_t> slice = drain(tree.upper_slice(tree.find_equal(1000u)));
        EXPECT_EQ(slice.front(), 1000u);
        // everything after the node's slot of 1000 plus every later node: all keys above the
        // node's key are there
        std::sort(slice.begin(), slice.end());
        EXPECT_EQ(slice.back(), 1999u);
        // Slots after 1000 in its own node may hold smaller keys, so the slice is only checked to
        // be a part of the keys. An item visited twice would fail here too, since keys holds each
        // one once.
        EXPECT_TRUE(std::includes(keys.begin(), keys.end(), slice.begin(), slice.end()));
    }

    TEST(SgbIteratorTest, EraseThroughAnUnsortedWalk)
    {
        testing::PageMemspace pm;
        Tree tree(pm.memspace(), PAGE);
        tree.emplace(SgbItem(4));
        tree.emplace(SgbItem(6));
        auto walk = tree.rbegin_unsorted();
        ASSERT_EQ(walk->key(), 6u);
        // The erase updates the walk it is given. 6 sits in the last slot, so the range only gets
        // shorter and 4 keeps the node in the tree.
        tree.erase(walk);
        EXPECT_FALSE(walk.is_end()) << "the node stays";
        EXPECT_EQ(tree.size(), 1u);

        auto only = tree.rbegin_unsorted();
        tree.erase(only);
        EXPECT_TRUE(only.is_end()) << "the node went with its last item";
        EXPECT_TRUE(tree.empty());
    }

    // Links damaged so that a walk would come round again, or stand still, end every walk: a
    // full walk either way, a search for every key and the largest item. The walks run in a
    // child process under an alarm, so that one that never ends fails instead of hanging; the
    // child's status tells that each walk ended and that the decode error stopped one.
    TEST(SgbIteratorTest, WalksOverDamagedLinksEnd)
    {
        using traits = Tree::tree_t::node_traits;
        constexpr std::uint32_t COUNT = 5000;
        const struct
        {
            const char *name;
            std::function<void(Memspace &, const std::vector<Address> &nodes)> damage;
        } cases[] = {
            {"a node's links zeroed",
             [](Memspace &ms, const std::vector<Address> &nodes) {
                 for (const auto set : {&traits::set_parent_at, &traits::set_left_at, &traits::set_right_at}) {
                     set(ms, nodes[nodes.size() / 3], 0);
                 }
             }},
            {"the last node's right link to the first",
             [](Memspace &ms, const std::vector<Address> &nodes) {
                 traits::set_right_at(ms, nodes.back(), nodes.front());
             }},
            {"a node its own left child",
             [](Memspace &ms, const std::vector<Address> &nodes) {
                 traits::set_left_at(ms, nodes[nodes.size() / 2], nodes[nodes.size() / 2]);
             }},
            {"the first node its own parent",
             [](Memspace &ms, const std::vector<Address> &nodes) {
                 traits::set_parent_at(ms, nodes.front(), nodes.front());
             }},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const pid_t pid = fork();
            if (pid == 0) {
                // The default action of SIGALRM kills the child. The 10 seconds cover filling the
                // tree and all four walks together.
                alarm(10);
                testing::PageMemspace pm;
                Tree tree(pm.memspace(), PAGE);
                for (std::uint32_t i = 0; i < COUNT; ++i) {
                    tree.emplace(SgbItem((i * 7919) % COUNT));
                }
                std::vector<Address> nodes;
                for (auto it = tree.getTree().begin(), end = tree.getTree().end(); !(it == end); ++it) {
                    nodes.push_back((*it).getAddress());
                }
                // From 8 nodes up, size / 3 and size / 2 are at least 2 and 4 and differ from the
                // first and last index, so the cases damage different nodes.
                if (nodes.size() < 8) {
                    _exit(3);
                }
                c.damage(pm.memspace(), nodes);
                int decode_errors = 0;
                // Each walk has its own try, so one stopped by an exception does not keep the
                // others from running. Other library exceptions count as an end, but not as a
                // decode error.
                const auto attempt = [&](const std::function<void()> &walk) {
                    try {
                        walk();
                    } catch (const IOException &e) {
                        decode_errors += e.getDesc() == "Data decoding error: corrupt data detected\n";
                    } catch (const AbstractException &) {
                    }
                };
                attempt([&] {
                    for (auto it = tree.cbegin(); !it.is_end(); ++it) {
                    }
                });
                attempt([&] { drain(tree.rbegin_unsorted()); });
                attempt([&] {
                    for (std::uint32_t key = 0; key < COUNT; ++key) {
                        tree.find_equal(key);
                    }
                });
                attempt([&] { tree.find_max(); });
                // _exit leaves at once, without running destructors over the damaged tree or
                // returning the child to the test runner. Walks that merely end are not enough for
                // status 0: at least one must have reported the damage.
                _exit(decode_errors > 0 ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << (WIFEXITED(status) ? "no walk raised the decode error" : "a walk did not end") << ", status "
                << status;
        }
    }

}
