// Reads of a block vector through the pages of its blocks, in place over the fast page table or
// mapping the bytes they read: they must show what a mapped block shows, whatever was written in
// the cycle and wherever the blocks meet page boundaries, across commits, atomic sections and a
// reopen; and copies of iterators must keep the bytes they stand on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <core/collections/vector/v_bvector.hpp>
#include <core/memory/CacheRecycler.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <support/FakeStorage.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "BVectorTestSupport.hpp"

namespace hvk::v_bvector_in_place_test
{

    namespace
    {
        using testing::census;
        using testing::itemsOf;
        using testing::ListItem;
        using testing::listItem;
        using List = v_bvector<ListItem>;

        constexpr std::uint64_t c_page = 4096;
        constexpr std::uint64_t c_block_bytes = 256 * sizeof(ListItem);

        // The counting prefix, whose reads in place look pages up in the wrapped prefix's table.
        class InPlacePrefix : public testing::CountingPrefix
        {
        public:
            explicit InPlacePrefix(const std::shared_ptr<PrefixImpl> &inner) : CountingPrefix(inner)
            {
                setFastPages(&inner->getCache().getFastPages());
            }
        };

        // A memspace whose recycled page locks fill the fast page table, with its allocations
        // from the given address on, so that a test chooses where blocks meet page boundaries.
        struct Space
        {
            std::atomic<std::uint64_t> dirty = 0;
            CacheRecycler recycler{std::uint64_t(1) << 26, dirty};
            std::shared_ptr<testing::FakeStorage> storage;
            std::shared_ptr<testing::CountingAllocator> allocator;
            std::shared_ptr<InPlacePrefix> prefix;
            Memspace ms;

            explicit Space(std::uint64_t start)
                : Space(std::make_shared<testing::FakeStorage>(c_page),
                        std::make_shared<testing::CountingAllocator>(std::uint64_t(1) << 24, start))
            {
            }

            // The committed pages opened again, as after a restart, with the same allocator.
            std::unique_ptr<Space> reopen() const
            {
                return std::make_unique<Space>(storage->reopen(AccessType::READ_WRITE), allocator);
            }

            Space(std::shared_ptr<testing::FakeStorage> pages, std::shared_ptr<testing::CountingAllocator> alloc)
                : storage(std::move(pages)), allocator(std::move(alloc)),
                  prefix(std::make_shared<InPlacePrefix>(
                      std::make_shared<PrefixImpl>("in-place", dirty, recycler, storage))),
                  ms(prefix, allocator)
            {
            }
        };

        // Every item by getItem, by a walk from the start and by walks from a few indexes.
        void expectItems(const List &list, const std::vector<ListItem> &model)
        {
            ASSERT_EQ(list.size(), model.size());
            for (std::uint64_t i = 0; i < model.size(); ++i) {
                ASSERT_EQ(list.getItem(i), model[i]) << "item " << i;
            }
            ASSERT_EQ(itemsOf(list), model);
            for (std::uint64_t from = 1; from < model.size(); from += 97) {
                std::uint64_t i = from;
                for (List::const_iterator it(list, from), end = list.end(); it != end; ++it, ++i) {
                    ASSERT_EQ(*it, model[i]) << "walk from " << from << ", item " << i;
                }
            }
        }

        // The indexes of the items that run over a page boundary.
        std::vector<std::uint64_t> splitItems(const List &list)
        {
            std::vector<std::uint64_t> split;
            const auto blocks = census(list);
            std::uint64_t number = 0;
            for (std::size_t i = 0; i < blocks.m_addresses.size(); ++i) {
                const std::uint64_t block = blocks.m_addresses[i];
                if (i == 0 && list.height() > 1) {
                    continue;
                }
                for (std::uint64_t slot = 0; slot < 256 && number * 256 + slot < list.size(); ++slot) {
                    const std::uint64_t at = block + slot * sizeof(ListItem);
                    if (at / c_page != (at + sizeof(ListItem) - 1) / c_page) {
                        split.push_back(number * 256 + slot);
                    }
                }
                ++number;
            }
            return split;
        }

        // Allocation starts that put the list's blocks across page boundaries at many places.
        std::vector<std::uint64_t> layouts()
        {
            std::vector<std::uint64_t> starts;
            for (std::uint64_t start = 16; start < 16 + c_page; start += 509) {
                starts.push_back(start);
            }
            return starts;
        }

        constexpr std::uint64_t c_items = 700;
    }

    TEST(BVectorInPlaceTest, ReadsSeeEveryWriteOfTheCycle)
    {
        std::size_t split_seen = 0;
        for (const std::uint64_t start : layouts()) {
            SCOPED_TRACE(::testing::Message() << "allocations from " << start);
            Space space(start);
            Memspace &ms = space.ms;
            List list(ms);
            std::vector<ListItem> model;
            for (std::uint64_t i = 0; i < c_items; ++i) {
                model.push_back(listItem(i));
                list.setItem(i, model.back());
            }
            // the write path still maps the current block and the root
            expectItems(list, model);
            const std::vector<std::uint64_t> split = splitItems(list);
            split_seen += split.size();

            // once the handles let go, reads find every page in place: no mapping, no lookup (with
            // allocations from 4088 the head lies over a page boundary, its boundary lock alive)
            list.commit();
            ASSERT_TRUE(ms.commit());
            expectItems(list, model);
            space.prefix->clearCalls();
            space.allocator->clearCalls();
            for (std::uint64_t i = 0; i < c_items; ++i) {
                ASSERT_EQ(list.getItem(i), model[i]) << i;
            }
            EXPECT_EQ(space.prefix->mapCount(), 0u);
            EXPECT_TRUE(space.allocator->sizeCalls().empty());

            // writes over the blocks and the items split by a page boundary, each read back while
            // its block is current and after the next write moved elsewhere, by getItem and walks
            std::vector<std::uint64_t> positions = split;
            for (std::uint64_t i = 0; i < c_items; i += 37) {
                positions.push_back(i);
            }
            std::uint64_t last = positions.front();
            for (const std::uint64_t at : positions) {
                model[at] = listItem(at + 1000);
                list.setItem(at, model[at]);
                ASSERT_EQ(list.getItem(at), model[at]) << at;
                ASSERT_EQ(list.getItem(last), model[last]) << last;
                ASSERT_EQ(list.getItem(c_items - 1 - at), model[c_items - 1 - at]) << at;
                ASSERT_EQ(*List::const_iterator(list, at), model[at]) << at;
                last = at;
            }
            expectItems(list, model);

            // an atomic section: its writes are read inside it, gone after a cancel, kept after an end
            list.commit();
            ASSERT_TRUE(ms.commit());
            for (const bool keep : {false, true}) {
                std::vector<ListItem> inside = model;
                ms.beginAtomic();
                for (const std::uint64_t at : positions) {
                    inside[at] = listItem(at + (keep ? 3000 : 2000));
                    list.setItem(at, inside[at]);
                }
                expectItems(list, inside);
                if (keep) {
                    ms.endAtomic();
                    model = inside;
                } else {
                    ms.cancelAtomic();
                    list.detach();
                }
                expectItems(list, model);
            }

            // committed, reopened and read through the pages of a new prefix
            const Address address = list.getAddress();
            list.commit();
            ASSERT_TRUE(ms.commit());
            const auto reopened = space.reopen();
            const List stored(mptr(reopened->ms, address));
            expectItems(stored, model);
        }
        EXPECT_GT(split_seen, 5u);
    }

    // Damaged links: a block address that names no allocation, or one shorter than the block,
    // raises instead of reading bytes beyond it, whether the read is in place or mapped.
    TEST(BVectorInPlaceTest, DamagedLinksRaise)
    {
        struct Case
        {
            const char *what;
            bool in_root;        // the link is the head's root, else slot 1 of the root
            std::uint64_t bytes; // the allocation the link names, 0: no allocation
        };
        const Case cases[] = {
            {"a data block too short", false, c_block_bytes - 1},
            {"no data block", false, 0},
            {"a pointer block too short", true, 100},
            {"no pointer block", true, 0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            Space space(16);
            List list(space.ms);
            for (std::uint64_t i = 0; i < 300; ++i) {
                list.setItem(i, listItem(i));
            }
            list.commit();
            const Address link = c.bytes == 0 ? Address(0) : space.ms.alloc(c.bytes);
            if (c.in_root) {
                v_object<o_bvector> head(mptr(space.ms, list.getAddress()));
                head.modify()->setRoot(link);
            } else {
                v_bdata_block<std::uint64_t> root(mptr(space.ms, Address(list->getRoot())));
                bvector_item<std::uint64_t>::store(root.writeBytes(c_page) + 8, link);
            }
            list.detach();
            testing::expectError<BadAddressException>([&] { static_cast<void>(list.getItem(299)); },
                                                      "Invalid address access");
            testing::expectError<BadAddressException>([&] { static_cast<void>(itemsOf(list)); },
                                                      "Invalid address access");
            if (!c.in_root) {
                EXPECT_EQ(list.getItem(255), listItem(255));
            }
        }
    }

    // An iterator's copies read the item it stands on, in a page or split over two pages, after
    // the iterator, the copies made before and the vector are gone.
    TEST(BVectorInPlaceTest, IteratorCopiesOutliveTheirSources)
    {
        for (const std::uint64_t start : layouts()) {
            SCOPED_TRACE(::testing::Message() << "allocations from " << start);
            Space space(start);
            auto list = std::make_unique<List>(space.ms);
            for (std::uint64_t i = 0; i < c_items; ++i) {
                list->setItem(i, listItem(i));
            }
            list->commit();
            std::vector<std::uint64_t> indexes = splitItems(*list);
            indexes.push_back(3);
            indexes.push_back(c_items - 1);
            std::vector<List::const_iterator> copies;
            for (const std::uint64_t index : indexes) {
                auto source = std::make_unique<List::const_iterator>(*list, index);
                copies.push_back(*source);
                List::const_iterator moved(std::move(*source));
                source.reset();
                List::const_iterator assigned(*list, 0);
                assigned = moved;
                copies.push_back(std::move(moved));
                copies.push_back(assigned);
            }
            // the vector moved away and then gone: the copies hold their pages themselves
            List other(std::move(*list));
            list.reset();
            EXPECT_EQ(other.getItem(c_items - 1), listItem(c_items - 1));
            { const List gone(std::move(other)); }
            for (std::size_t i = 0; i < copies.size(); ++i) {
                EXPECT_EQ(*copies[i], listItem(indexes[i / 3])) << indexes[i / 3];
            }
        }
    }

    // Random writes, growth and removals against a std::vector, with commits and detaches
    // between them, reading items back after every step and walking the vector now and then:
    // the blocks a vector knows follow every change of its blocks.
    TEST(BVectorInPlaceTest, RandomOperationsReadBackAPlainVector)
    {
        for (const unsigned seed : {5u, 6u, 7u}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed);
            std::mt19937_64 rng(seed);
            Space space(16 + seed * 1000);
            List list(space.ms);
            std::vector<ListItem> model;
            for (int step = 0; step < 400; ++step) {
                switch (rng() % 4) {
                case 0:
                    list.commit();
                    space.ms.commit();
                    break;
                case 1:
                    list.detach();
                    break;
                default:
                    testing::randomChange(rng, list, model, step);
                    break;
                }
                ASSERT_EQ(list.size(), model.size()) << "step " << step;
                // slots exposed by growth after a shrink may keep old bytes: only written ones
                for (int probe = 0; probe < 8 && !model.empty(); ++probe) {
                    const std::uint64_t index = probe == 0 ? model.size() - 1 : rng() % model.size();
                    if (!(model[index] == ListItem{0, 0})) {
                        ASSERT_EQ(list.getItem(index), model[index]) << "step " << step << ", item " << index;
                    }
                }
                if (step % 50 == 49) {
                    std::uint64_t index = 0;
                    for (auto it = list.begin(), end = list.end(); it != end; ++it, ++index) {
                        if (!(model[index] == ListItem{0, 0})) {
                            ASSERT_EQ(*it, model[index]) << "step " << step << ", item " << index;
                        }
                    }
                }
            }
        }
    }

}
