/*
 * Tests v_sorted_vector one item at a time and as a whole block: creation, growth, compaction,
 * split, erase, lookup, copy and persistence. The fixture supplies the memspace, a make helper and
 * a drop callback that records the items it hears of. Operations that may replace the block are
 * checked by saving the address beforehand, then comparing it with the new one and asking whether
 * the old block is still live. Most tests use fixed cases. The last one runs random operations on
 * several item types beside a multiset model and compares the two after each step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <core/collections/b_index/v_sorted_vector.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "SortedVectorItems.hpp"

namespace hvk
{

    namespace
    {
        using testing::itemsOf;
        using testing::passiveTag;
        using testing::range;
        using testing::rawOf;

        using U64Vector = v_sorted_vector<std::uint64_t>;
        using Block = U64Vector::Block;

        // Shared state of the fixed-case tests. Members are initialised in declaration order, so
        // tm has to precede ms, which refers into it.
        struct SortedVectorTest : public ::testing::Test
        {
            testing::TestMemspace tm;
            Memspace &ms = tm.memspace();
            // A vector and not a set, so the order in which the drop callback is called can be
            // checked too.
            std::vector<std::uint64_t> dropped;
            U64Vector::DropCallback drop = [this](const std::uint64_t &item) { dropped.push_back(item); };

            // The result carries the recording drop callback; tests that need another callback or
            // none construct the vector directly.
            U64Vector make(const std::vector<std::uint64_t> &items, std::optional<std::uint64_t> capacity = {},
                           std::uint32_t sv_state = 0)
            {
                return U64Vector(ms, items.begin(), items.end(), capacity, sv_state, drop);
            }

            // Tells a freed block from a live one. Save the address before the operation, because
            // afterwards the handle names the new block or none.
            bool isLive(Address address) const { return ms.isAddressValid(address, 0); }

            // Looks at the mappings recorded since the last clearCalls, so clear them first, or
            // the write mapping from creating the block may count as well.
            bool mappedForWriting()
            {
                // Both iterators below must come from one list, so it is kept in a local.
                const auto calls = tm.prefix().mapCalls();
                return std::any_of(calls.begin(), calls.end(),
                                   [](const auto &call) { return call.options[AccessOptions::write]; });
            }
        };

        // The capacity a new block takes: the given one (low 32 bits), doubled while below the
        // count, else the smallest power of two not below the count; one allocation of
        // 12 + capacity * 8 bytes holding the header and the items.
        TEST_F(SortedVectorTest, CreateChoosesTheCapacity)
        {
            struct Case
            {
                std::uint64_t count;
                std::optional<std::uint64_t> capacity;
                std::uint32_t expected;
            };
            // Examples: 5 items with a given 3 double once to 6; 2 items with a given 5 keep 5,
            // with no rounding to a power of two; 2^32 + 4 keeps its low 32 bits, 4. Without a
            // given capacity, 9 items take 16 and an empty block takes 1.
            const Case cases[] = {
                {0, {}, 1}, {1, {}, 1}, {5, {}, 8}, {8, {}, 8}, {9, {}, 16},
                {5, 3, 6}, {2, 5, 5}, {2, (std::uint64_t(1) << 32) + 4, 4}, {0, 3, 3},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(::testing::Message() << c.count << " items, capacity " << c.capacity.value_or(0));
                tm.allocator().clearCalls();
                const auto items = range(1, c.count);
                // sv_state 1 differs from the default, so reading it back shows that the argument
                // was stored.
                const U64Vector vector = make(items, c.capacity, 1);
                EXPECT_EQ(vector.capacity(), c.expected);
                EXPECT_EQ(vector.getSvState(), 1u);
                EXPECT_EQ(itemsOf(vector), items);
                const auto allocs = tm.allocator().allocCalls();
                ASSERT_EQ(allocs.size(), 1u);
                // A capacity of 6, for example, gives 12 + 48 = 60 bytes. The size depends on the
                // slots and not on the items in use.
                EXPECT_EQ(allocs[0].size, 12 + 8 * c.expected);
            }
            // A given zero is refused, as doubling zero could never reach a count.
            testing::expectError<InputException>([&] { make({1}, 0); }, "Invalid sorted vector capacity: 0");
        }

        TEST_F(SortedVectorTest, MemspaceAloneMakesAnEmptyBlockOfEight)
        {
            const U64Vector vector(ms);
            EXPECT_EQ(vector.capacity(), 8u);
            EXPECT_EQ(vector.size(), 0u);
            EXPECT_EQ(vector.getSvState(), 0u);
            ASSERT_EQ(tm.allocator().allocCalls().size(), 1u);
            // The 12-byte header and eight slots of 8 bytes make 76.
            EXPECT_EQ(tm.allocator().allocCalls()[0].size, 76u);
        }

        // A block of 8-byte items under the b-index's maximum for 4096-byte pages grows 8, 16,
        // ..., 256, 510: every growth a new block at a new address, the old one freed without
        // telling the drop callback; the full block then refuses the next insert.
        TEST_F(SortedVectorTest, GrowthUpToThePageMaximum)
        {
            // The header leaves 4084 of the 4096 bytes, room for 510 whole items of 8 bytes.
            const std::uint32_t max_capacity = Block::pageCapacity(testing::TestMemspace::PAGE);
            ASSERT_EQ(max_capacity, 510u);
            U64Vector vector = make({}, 8);
            std::vector<std::uint64_t> capacities = {vector.capacity()};
            std::vector<std::uint64_t> expected;
            // Makes exactly as many inserts as there may be slots, so that the block ends up full.
            for (std::uint64_t i = 0; i < max_capacity; ++i) {
                // descending, so every insert moves the whole block up
                const std::uint64_t item = 2 * (max_capacity - i);
                // The items run from 1020 down to 2 and are all even, which leaves 3 unused for
                // the refused insert below.
                const Address before = vector.getAddress();
                bool moved = false;
                // The returned pointer leads to the item in the block as it is after the insert,
                // also when growth has just replaced the block. It is read at once, before another
                // insert can move things.
                const std::uint8_t *stored = vector.insert(item, moved, max_capacity);
                EXPECT_EQ(U64Vector::itemAt(stored), item);
                EXPECT_EQ(moved, vector.getAddress() != before);
                if (moved) {
                    capacities.push_back(vector.capacity());
                    EXPECT_FALSE(isLive(before));
                }
                // Each new item is the smallest so far, so the expected list grows at its front.
                expected.insert(expected.begin(), item);
            }
            // The growths come with inserts 9, 17, 33, 65, 129 and 257. The last doubling would
            // give 512 and is capped at 510.
            EXPECT_EQ(capacities, (std::vector<std::uint64_t>{8, 16, 32, 64, 128, 256, 510}));
            EXPECT_EQ(itemsOf(vector), expected);
            // Items carried over to a larger block have not left the vector, so no drop is due.
            EXPECT_TRUE(dropped.empty());
            // 12 + 510 * 8 = 4092, just within the page.
            EXPECT_EQ(ms.getAllocator().getAllocSize(vector.getAddress()), 4092u);

            const Address address = vector.getAddress();
            // This is the insert after the last free slot. It fails before changing anything, so
            // address and items are compared with the state from before.
            testing::expectError<InternalException>([&] { vector.insert(3, max_capacity); },
                                                    "Sorted vector block is full, capacity: 510");
            EXPECT_EQ(vector.getAddress(), address);
            EXPECT_EQ(itemsOf(vector), expected);

            vector.commit();
            ASSERT_TRUE(tm.commit());
            const auto reader = tm.reopen(AccessType::READ_ONLY);
            // The new handle gets only the address; the capacity it reports comes from the stored
            // header.
            const U64Vector reopened(mptr(reader->memspace(), address));
            EXPECT_EQ(reopened.capacity(), 510u);
            EXPECT_EQ(itemsOf(reopened), expected);
        }

        // Growth doubles until the needed count fits and is capped at the maximum; a maximum at
        // or below the capacity, or a needed count that fits, leaves the block where it is.
        TEST_F(SortedVectorTest, GrowVector)
        {
            // When moves is false, expected equals the starting capacity, since growVector does
            // not shrink a block to a smaller maximum.
            struct Case
            {
                std::uint64_t capacity;
                std::uint64_t needed;
                std::optional<std::uint32_t> max_capacity;
                bool moves;
                std::uint64_t expected;
            };
            // From 4, a need of 17 goes through 8 and 16 to 32; from 3, a need of 7 goes through 6
            // to 12. With a maximum of 6 the doubling to 8 is cut to 6. With a maximum of 4 the
            // call returns false although 5 do not fit, so a caller must not take a quiet return
            // as proof of room.
            const Case cases[] = {
                {4, 5, {}, true, 8},  {4, 5, 8, true, 8},   {4, 5, 6, true, 6},   {4, 5, 4, false, 4},
                {4, 5, 3, false, 4},  {4, 4, {}, false, 4}, {4, 1, 2, false, 4},  {4, 17, {}, true, 32},
                {3, 7, {}, true, 12}, {8, 9, 510, true, 16},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(::testing::Message() << c.capacity << " -> " << c.needed);
                // At most four items, and never more than the capacity; otherwise the constructor
                // would double the capacity and the case would start from another number.
                const auto items = range(10, std::min<std::uint64_t>(c.capacity, 4));
                U64Vector vector = make(items, c.capacity, 1);
                const Address before = vector.getAddress();
                EXPECT_EQ(vector.growVector(c.needed, c.max_capacity), c.moves);
                EXPECT_EQ(vector.getAddress() != before, c.moves);
                // Exactly one block remains: the old one is freed if the items moved and kept if
                // they did not.
                EXPECT_EQ(isLive(before), !c.moves);
                EXPECT_EQ(vector.capacity(), c.expected);
                EXPECT_EQ(vector.getSvState(), 1u);
                EXPECT_EQ(itemsOf(vector), items);
            }
            EXPECT_TRUE(dropped.empty());

            U64Vector vector = make({1}, 1);
            // 2^33 cannot be held in a 32-bit capacity. The call throws before replacing the
            // block, so the handle still shows its one slot.
            testing::expectError<InternalException>([&] { vector.growVector(std::uint64_t(1) << 33); },
                                                    "Sorted vector capacity exceeds uint32 range: 8589934592");
            EXPECT_EQ(vector.capacity(), 1u);
        }

        // Compaction moves the items to the smallest power of two not below the size, when that
        // is at least 8 and below the capacity; erase by key compacts only with sv_state 1.
        TEST_F(SortedVectorTest, Compaction)
        {
            struct Case
            {
                std::uint64_t capacity;
                std::uint64_t size;
                bool moves;
                std::uint64_t expected;
            };
            // Nine items need 16 slots, below 64, so the block moves. Four would need only 4,
            // under the minimum of 8, so it stays. 33 need 64, which is no gain, and 8 in 16 move
            // to exactly 8.
            const Case cases[] = {
                {64, 9, true, 16}, {64, 4, false, 64}, {64, 0, false, 64}, {64, 5, true, 8},  {16, 16, false, 16},
                {64, 32, true, 32}, {64, 33, false, 64}, {16, 8, true, 8}, {8, 3, false, 8},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(::testing::Message() << c.capacity << "/" << c.size);
                const auto items = range(1, c.size);
                U64Vector vector = make(items, c.capacity, 1);
                const Address before = vector.getAddress();
                // compact called directly does not depend on sv_state, which decides only whether
                // an erase compacts by itself.
                EXPECT_EQ(vector.compact(), c.moves);
                EXPECT_EQ(vector.capacity(), c.expected);
                EXPECT_EQ(isLive(before), !c.moves);
                EXPECT_EQ(vector.getSvState(), 1u);
                EXPECT_EQ(itemsOf(vector), items);
            }
            EXPECT_TRUE(dropped.empty());

            for (const std::uint32_t sv_state : {0u, 1u}) {
                SCOPED_TRACE(sv_state);
                dropped.clear();
                U64Vector vector = make(range(1, 10), 64, sv_state);
                bool moved = false;
                // Ten items in 64 slots would compact to 16, yet a failed erase leaves the block
                // alone even with sv_state 1.
                EXPECT_FALSE(vector.erase(11, moved));
                EXPECT_FALSE(moved);
                // Nine items remain, so with sv_state 1 the block moves to 16 slots.
                EXPECT_TRUE(vector.erase(4, moved));
                EXPECT_EQ(moved, sv_state == 1);
                EXPECT_EQ(vector.capacity(), sv_state == 1 ? 16u : 64u);
                EXPECT_EQ(itemsOf(vector), (std::vector<std::uint64_t>{1, 2, 3, 5, 6, 7, 8, 9, 10}));
                // Only the erased item is reported; the nine that moved during compaction are not.
                EXPECT_EQ(dropped, std::vector<std::uint64_t>{4});
            }
        }

        // A split moves exactly the items from the position on into a new block of the same
        // capacity and sv_state, which carries a copy of the drop callback.
        TEST_F(SortedVectorTest, Split)
        {
            // Position 0 moves the whole content and leaves the first block empty; position 6 is
            // end() and gives an empty tail.
            for (const std::uint64_t at : {0u, 3u, 6u}) {
                SCOPED_TRACE(at);
                dropped.clear();
                const auto items = range(1, 6);
                // A capacity of 12 is not a power of two, so a tail that copied it can be told
                // from one that computed 8 for its six items.
                U64Vector vector = make(items, 12, 1);
                const Address address = vector.getAddress();
                // Positions are byte pointers, so the index is scaled by the item size of 8.
                U64Vector tail = vector.split(vector.begin() + at * 8);
                EXPECT_EQ(vector.getAddress(), address);
                EXPECT_NE(tail.getAddress(), address);
                EXPECT_EQ(itemsOf(vector), std::vector<std::uint64_t>(items.begin(), items.begin() + at));
                EXPECT_EQ(itemsOf(tail), std::vector<std::uint64_t>(items.begin() + at, items.end()));
                EXPECT_EQ(vector.capacity(), 12u);
                EXPECT_EQ(tail.capacity(), 12u);
                EXPECT_EQ(tail.getSvState(), 1u);
                // Moving items into the tail is no drop, though they leave the first block.
                EXPECT_TRUE(dropped.empty());
                // Destroying only the tail reports only its items, which shows that the callback
                // came along and that no item belongs to both blocks.
                tail.destroy();
                EXPECT_EQ(dropped, std::vector<std::uint64_t>(items.begin() + at, items.end()));
            }
        }

        // eraseItem tells the drop callback, then closes the gap; a throwing callback leaves the
        // item. Positions outside the items of the current mapping are refused.
        TEST_F(SortedVectorTest, EraseItem)
        {
            U64Vector vector = make({10, 20, 30, 40}, 8);
            // The last item lies 8 bytes before end(), and nothing has to be shifted. Erasing at
            // begin() below makes the rest move down.
            vector.eraseItem(vector.end() - 8);
            EXPECT_EQ(itemsOf(vector), (std::vector<std::uint64_t>{10, 20, 30}));
            vector.eraseItem(vector.begin());
            EXPECT_EQ(itemsOf(vector), (std::vector<std::uint64_t>{20, 30}));
            // In the order of the calls, not of the values.
            EXPECT_EQ(dropped, (std::vector<std::uint64_t>{40, 10}));
            // eraseItem does not compact, so the capacity remains.
            EXPECT_EQ(vector.capacity(), 8u);

            const std::vector<std::uint64_t> none;
            // Built empty and filled by insert, which does not call the drop callback; the first
            // call to it comes from eraseItem.
            U64Vector refusing(ms, none.begin(), none.end(), 8, 0,
                               [](const std::uint64_t &) { throw std::runtime_error("kept"); });
            refusing.insert(5);
            EXPECT_THROW(refusing.eraseItem(refusing.begin()), std::runtime_error);
            // The callback runs before the gap is closed, so its exception leaves the item in
            // place and the size unchanged.
            EXPECT_EQ(itemsOf(refusing), std::vector<std::uint64_t>{5});

            const std::string outside = "Position outside the sorted vector block";
            const std::uint8_t *begin = vector.begin();
            // Two items are left, at offsets 0 and 8. The positions tried are before the block,
            // inside an item, at end() and beyond it.
            for (const std::uint8_t *position : {begin - 8, begin + 1, begin + 16, begin + 24}) {
                testing::expectError<InternalException>([&] { vector.eraseItem(position); }, outside);
            }
            // split accepts end(), at offset 16 here, as the position of an empty tail. So only
            // positions beyond it or inside an item are refused.
            testing::expectError<InternalException>([&] { vector.split(begin + 24); }, outside);
            testing::expectError<InternalException>([&] { vector.split(begin + 4); }, outside);
            EXPECT_EQ(itemsOf(vector), (std::vector<std::uint64_t>{20, 30}));
        }

        // Lookups on an empty block find nothing and write nothing.
        TEST_F(SortedVectorTest, EmptyBlockLookups)
        {
            U64Vector vector = make({}, 8);
            // Creating the block needed write access. Committing and clearing the record leaves
            // only the mappings made by the lookups.
            vector.commit();
            tm.prefix().clearCalls();
            std::uint64_t item = 7;
            EXPECT_FALSE(vector.findOne(item));
            EXPECT_EQ(item, 7u);
            std::uint64_t old = 99;
            // A miss returns false and must not touch the variable for the old item.
            EXPECT_FALSE(vector.updateExisting(7, &old));
            EXPECT_EQ(old, 99u);
            // For a missing key find returns end() and not null, so compare with end() before
            // reading the item.
            EXPECT_EQ(vector.find(7), vector.end());
            bool moved = false;
            EXPECT_FALSE(vector.erase(7, moved));
            // Even updateExisting and erase, which write on a hit, have to search first and ask
            // for write access only once an item is found.
            EXPECT_FALSE(mappedForWriting());
        }

        // A block that grows through a handle opened on it (which had looked its size up) is
        // read whole after a commit, at its new address.
        TEST_F(SortedVectorTest, GrowthThroughAnOpenedHandleSurvivesACommit)
        {
            const auto items = range(1, 21);
            const U64Vector made = make(items);
            tm.commit();
            U64Vector opened(mptr(ms, made.getAddress()));
            // Reading the capacity makes this handle look at the block before growth, when it has
            // 12 + 32 * 8 = 268 bytes. After growth the block has 12 + 64 * 8 = 524, so a size
            // remembered from before would map too little.
            ASSERT_EQ(opened.capacity(), 32u);
            // The need of 40 doubles 32 once to 64.
            ASSERT_TRUE(opened.growVector(40));
            tm.commit();
            opened.commit();
            EXPECT_EQ(opened.capacity(), 64u);
            EXPECT_EQ(itemsOf(opened), items);
            // A handle that knows nothing of the growth must read the same items at the new
            // address.
            EXPECT_EQ(itemsOf(U64Vector(mptr(ms, opened.getAddress()))), items);
        }

        // beginJoin walks the stored items in place either way, from a reopened handle too, and
        // starts ended over an empty block.
        TEST_F(SortedVectorTest, BeginJoinWalksTheItemsBothWays)
        {
            const std::vector<std::uint64_t> items = {3, 5, 9, 12, 20};
            const U64Vector vector = make(items);
            const U64Vector opened(mptr(ms, vector.getAddress()));
            // The first handle created the block and the second only knows its address; both must
            // walk the same five items.
            for (const U64Vector *handle : {&vector, &opened}) {
                std::vector<std::uint64_t> up;
                for (auto it = handle->beginJoin(1); !it.isEnd(); ++it) {
                    up.push_back(*it);
                }
                EXPECT_EQ(up, items);
                std::vector<std::uint64_t> down;
                // A walk started with a negative direction is advanced with --.
                for (auto it = handle->beginJoin(-1); !it.isEnd(); --it) {
                    down.push_back(*it);
                }
                EXPECT_EQ(down, std::vector<std::uint64_t>(items.rbegin(), items.rend()));
            }
            auto it = vector.beginJoin(1);
            // Joining upward with 10 passes 3, 5 and 9 and stops at the first item not below the
            // key, 12, since 10 itself is not stored.
            EXPECT_TRUE(it.join(10, 1));
            EXPECT_EQ(*it, 12u);
            // The temporary vector lives until the end of the full expression, so the iterator may
            // still be asked here.
            EXPECT_TRUE(make({}, 8).beginJoin(1).isEnd());
            EXPECT_TRUE(make({}, 8).beginJoin(-1).isEnd());
        }

        // updateExisting overwrites the equivalent stored item in place and hands out the old
        // one; findOne copies the stored one out.
        TEST_F(SortedVectorTest, UpdateExistingInPlace)
        {
            const std::vector<TagAddress> items = {TagAddress(2), TagAddress(4), TagAddress(6)};
            v_sorted_vector<TagAddress> vector(ms, items.begin(), items.end());
            const Address address = vector.getAddress();
            vector.commit();
            TagAddress old(0);
            // The passive 4 is equivalent to the stored plain 4, so it takes that slot; the raw
            // value of old shows which form was there.
            EXPECT_TRUE(vector.updateExisting(passiveTag(4), &old));
            EXPECT_EQ(rawOf(old), 4u);
            EXPECT_TRUE(vector.updateExisting(TagAddress(6)));
            // There is no equivalent of 5 between 4 and 6, so nothing is inserted in its place.
            EXPECT_FALSE(vector.updateExisting(TagAddress(5), &old));
            EXPECT_EQ(vector.getAddress(), address);
            // Searching with the plain form must return the stored passive form, not the key.
            TagAddress probe(4);
            EXPECT_TRUE(vector.findOne(probe));
            EXPECT_EQ(rawOf(probe), rawOf(passiveTag(4)));
            EXPECT_EQ(rawOf(vector.itemAt(vector.find(TagAddress(4)))), rawOf(passiveTag(4)));
        }

        // destroy tells the drop callback of every item in ascending order, frees the block and
        // leaves a null handle; without a callback it only frees.
        TEST_F(SortedVectorTest, Destroy)
        {
            U64Vector vector = make({3, 5, 8});
            // destroy clears the handle's address, so the address is kept here to ask about the
            // block afterwards.
            const Address address = vector.getAddress();
            vector.destroy();
            EXPECT_EQ(dropped, (std::vector<std::uint64_t>{3, 5, 8}));
            EXPECT_FALSE(isLive(address));
            EXPECT_EQ(vector.getAddress(), Address(0));

            const auto items = range(1, 3);
            // Built directly from the memspace, without the fixture's callback.
            U64Vector silent(ms, items.begin(), items.end());
            const Address silent_address = silent.getAddress();
            silent.destroy();
            EXPECT_FALSE(isLive(silent_address));
            // Still the three from the first vector, so the silent one reported nothing.
            EXPECT_EQ(dropped.size(), 3u);
        }

        // A copy into another memspace is a byte copy of the whole block, header and every slot
        // (also those past the size), with a copy of the drop callback.
        TEST_F(SortedVectorTest, CopyToAnotherMemspace)
        {
            U64Vector source = make({1, 2, 3, 4, 5}, 8, 1);
            // Removing the last item only lowers the size to 4. The bytes of 5 stay in the fifth
            // slot, which lets the check below tell a copy of the whole block from a copy of the
            // items.
            source.eraseItem(source.end() - 8);
            testing::TestMemspace other;
            U64Vector copy(other.memspace(), source);
            // 12 + 8 * 8 = 76 bytes, the full capacity and not just the four items in use.
            const std::uint64_t bytes = Block::measure(8);
            ASSERT_EQ(other.allocator().allocCalls().size(), 1u);
            EXPECT_EQ(other.allocator().allocCalls()[0].size, bytes);
            const auto *from = reinterpret_cast<const std::uint8_t *>(source.getData());
            const auto *to = reinterpret_cast<const std::uint8_t *>(copy.getData());
            EXPECT_EQ(std::vector<std::uint8_t>(to, to + bytes), std::vector<std::uint8_t>(from, from + bytes));
            EXPECT_EQ(copy.getSvState(), 1u);
            // Skips the header and four slots to byte 44, where the erased 5 still stands.
            EXPECT_EQ(U64Vector::itemAt(to + 12 + 4 * 8), 5u);  // the freed slot came along

            copy.commit();
            ASSERT_TRUE(other.commit());
            const auto reader = other.reopen(AccessType::READ_ONLY);
            U64Vector reopened(mptr(reader->memspace(), copy.getAddress()));
            // The stored size of 4 keeps the leftover slot out of sight.
            EXPECT_EQ(itemsOf(reopened), (std::vector<std::uint64_t>{1, 2, 3, 4}));
            // The erase on the source recorded 5, so the list is emptied before the copy's own
            // callback is tried.
            dropped.clear();
            copy.eraseItem(copy.begin());
            EXPECT_EQ(dropped, std::vector<std::uint64_t>{1});
        }

        // Opening maps nothing; the items survive commit and reopen, and changes after the
        // reopen are written through a new write mapping.
        TEST_F(SortedVectorTest, SurvivesCommitAndReopen)
        {
            // Twenty items 100, 103, ..., 157 take a capacity of 32, so the insert of 101 fits
            // without moving the block.
            U64Vector vector = make(range(100, 20, 3), {}, 1);
            vector.insert(101);
            const Address address = vector.getAddress();
            vector.commit();
            ASSERT_TRUE(tm.commit());

            auto writer = tm.reopen(AccessType::READ_WRITE);
            // Forgets what reopening itself mapped, so that the count of zero below speaks of the
            // handle alone.
            writer->prefix().clearCalls();
            U64Vector reopened(mptr(writer->memspace(), address));
            EXPECT_EQ(writer->prefix().mapCount(), 0u);
            EXPECT_EQ(reopened.size(), 21u);
            EXPECT_EQ(reopened.capacity(), 32u);
            EXPECT_EQ(reopened.getSvState(), 1u);
            bool moved = false;
            // sv_state 1 lets erase compact, but 20 items still need 32 slots, which is not below
            // the present capacity.
            EXPECT_TRUE(reopened.erase(103, moved));
            EXPECT_FALSE(moved);  // 20 items keep their 32 slots
            EXPECT_EQ(reopened.getAddress(), address);
            // Reading size, capacity and state takes a mapping, and the erase needs a further one
            // with write access.
            EXPECT_GT(writer->prefix().mapCount(), 1u);
            reopened.commit();
            ASSERT_TRUE(writer->commit());

            // Reopened a second time, so the change made through an opened handle is proved
            // persistent too.
            const auto reader = writer->reopen(AccessType::READ_ONLY);
            const U64Vector again(mptr(reader->memspace(), reopened.getAddress()));
            auto expected = range(100, 20, 3);
            // The model gets the same two changes: 101 directly after 100, and 103 removed.
            expected.insert(expected.begin() + 1, 101);
            expected.erase(std::find(expected.begin(), expected.end(), 103));
            EXPECT_EQ(itemsOf(again), expected);
        }

        // A stored header that does not fit its allocation (capacity 0, size above capacity,
        // slots past the allocation) is refused where the block is mapped, before any item is read.
        TEST_F(SortedVectorTest, DamagedHeaderIsRefusedWhenMapped)
        {
            struct Case
            {
                const char *name;
                std::uint32_t capacity;
                std::uint32_t size;
            };
            // The allocation holds 12 + 8 * 8 = 76 bytes. Nine slots would need 84. The largest
            // capacity needs 2^35 + 4 bytes, which cut to 32 bits would be 4 and seem to fit, so
            // the check has to be made in 64 bits.
            const Case cases[] = {
                {"capacity 0", 0, 0},
                {"size above capacity", 8, 9},
                {"slots past the allocation", 9, 2},
                {"capacity far past the allocation", 0xFFFFFFFF, 2},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                U64Vector vector = make({1, 2}, 8);
                // Writes the two header fields straight into the mapped block, past the methods
                // that keep size and capacity consistent.
                Block &block = *vector.modify();
                block.m_capacity = c.capacity;
                block.m_size = c.size;
                const Address address = vector.getAddress();
                vector.commit();
                ASSERT_TRUE(tm.commit());
                const auto reader = tm.reopen(AccessType::READ_WRITE);
                // Opening the handle does not fail, as it maps nothing; the first access does.
                U64Vector damaged(mptr(reader->memspace(), address));
                testing::expectError<BadAddressException>([&] { damaged.size(); }, "Invalid address access");
                // refused again at every access, reading or writing
                testing::expectError<BadAddressException>([&] { damaged.find(1); }, "Invalid address access");
                bool moved = false;
                // An access for writing is refused in the same way, before the predicate is asked
                // about an item.
                testing::expectError<BadAddressException>(
                    [&] { damaged.bulkErase([](std::uint64_t) { return true; }, moved); }, "Invalid address access");
            }
        }

        // Empty on purpose: the state of a run is created anew for each seed inside the test body.
        template <typename T> struct SortedVectorModelTest : public ::testing::Test
        {
        };
        using ItemTypes = ::testing::Types<std::uint64_t, std::int64_t, std::uint32_t, UniqueAddress, Address, TagAddress>;
        TYPED_TEST_SUITE(SortedVectorModelTest, ItemTypes);

        // Random operations beside a sorted multiset of keys, for each item type (the tag
        // address with passive and plain forms of one key mixed), with commits and reopens in
        // between: the keys in slot order match the model, the drop callback hears exactly of
        // the items that leave one by one, every replacement is reported and frees the old block.
        TYPED_TEST(SortedVectorModelTest, RandomOperationsMatchAModel)
        {
            using T = TypeParam;
            using Kind = testing::ItemKind<T>;
            using Vector = v_sorted_vector<T>;
            using Keys = std::multiset<std::int64_t>;
            // Positions are byte offsets, and the item types differ in size, so offsets are
            // computed from this and not from a fixed 8.
            constexpr std::uint64_t item_size = Vector::Block::c_item_size;
            // Odd seeds run with sv_state 1, where erases compact, and even seeds with 0.
            for (const unsigned seed : {1u, 2u, 3u, 4u}) {
                SCOPED_TRACE(::testing::Message() << "seed " << seed);
                std::mt19937 rng(seed);
                // Held by pointer because a reopen step replaces the memspace in the middle of a
                // run.
                auto current = std::make_unique<testing::TestMemspace>();
                // A multiset, since the vector keeps equivalent items side by side and their
                // number matters.
                Keys model;
                // Drops and per-call reports are kept apart because some operations make only the
                // first kind. Multisets compare how often each key was reported, not the order.
                Keys dropped;
                Keys expected_drops;
                Keys called;
                Keys expected_calls;
                const typename Vector::DropCallback drop = [&dropped](const T &item) { dropped.insert(Kind::key(item)); };
                const typename Vector::ItemCallback callback = [&called](T item) { called.insert(Kind::key(item)); };
                const std::vector<T> none;
                // Begins with no items and capacity 1, so growth is exercised from the first few
                // inserts on.
                Vector vector(current->memspace(), none.begin(), none.end(), {}, seed % 2, drop);

                const auto random_items = [&rng](std::size_t n) {
                    std::vector<T> items;
                    for (std::size_t i = 0; i < n; ++i) {
                        // Only 48 keys are drawn, so repeated keys and hits are frequent. The
                        // second random number selects the form of the item.
                        items.push_back(Kind::variant(int(rng() % 48), rng()));
                    }
                    return items;
                };
                const auto by_key = [](const T &a, const T &b) { return Kind::key(a) < Kind::key(b); };
                // one stored item per key, as the erase by keys removes them
                const auto remove_one_each = [&](const std::vector<T> &keys) {
                    // Erases through the iterator, which removes a single entry; erasing by value
                    // would remove each equal key. The key is recorded first, as the iterator is
                    // invalid after the erase.
                    for (const T &key : keys) {
                        const auto it = model.find(Kind::key(key));
                        if (it != model.end()) {
                            expected_drops.insert(*it);
                            expected_calls.insert(*it);
                            model.erase(it);
                        }
                    }
                };

                for (int step = 0; step < 250; ++step) {
                    SCOPED_TRACE(step);
                    const Address before = vector.getAddress();
                    // Ties the reported flag to the address in both directions, and after a move
                    // checks that the old block was freed.
                    const auto expect_moved = [&](bool moved) {
                        EXPECT_EQ(moved, vector.getAddress() != before);
                        if (moved) {
                            EXPECT_FALSE(current->memspace().isAddressValid(before, 0));
                        }
                    };
                    bool moved = false;
                    switch (rng() % 14) {
                    case 0: {
                        const T item = random_items(1)[0];
                        EXPECT_EQ(Kind::key(Vector::itemAt(vector.insert(item, moved))), Kind::key(item));
                        model.insert(Kind::key(item));
                        expect_moved(moved);
                        break;
                    }
                    // A single erase takes no per-call callback, so only a drop is expected.
                    case 1: {
                        const T key = random_items(1)[0];
                        const auto it = model.find(Kind::key(key));
                        EXPECT_EQ(vector.erase(key, moved), it != model.end());
                        if (it != model.end()) {
                            expected_drops.insert(*it);
                            model.erase(it);
                        }
                        expect_moved(moved);
                        break;
                    }
                    case 2: {
                        const T key = random_items(1)[0];
                        const bool stored = model.count(Kind::key(key)) > 0;
                        T probe = key;
                        EXPECT_EQ(vector.findOne(probe), stored);
                        EXPECT_EQ(Kind::key(probe), Kind::key(key));
                        EXPECT_EQ(vector.find(key) != vector.end(), stored);
                        EXPECT_EQ(vector.updateExisting(key), stored);
                        if (stored) {
                            // After the update the stored item must have the exact form of the
                            // key. With several equivalents this also needs find to reach the one
                            // that updateExisting overwrote. The keys are unchanged, so the model
                            // is not, and no drop is expected.
                            EXPECT_EQ(testing::rawOf(Vector::itemAt(vector.find(key))), testing::rawOf(key));
                        }
                        break;
                    }
                    case 3:
                    case 12: {
                        const auto input = random_items(rng() % 24);
                        // bulkInsertUnique works on the mapped block and cannot replace it, so
                        // room for the whole input is made beforehand, even though some of it may
                        // turn out to be duplicates.
                        vector.growVector(vector.size() + input.size());
                        // A set, since a new key repeated in the input goes in once: with 5
                        // stored, the input 5, 7, 7 adds a single 7.
                        std::set<std::int64_t> added;
                        for (const T &item : input) {
                            if (model.count(Kind::key(item)) == 0) {
                                added.insert(Kind::key(item));
                            }
                        }
                        EXPECT_EQ(vector.modify()->bulkInsertUnique(input.begin(), input.end(), input.size(), &callback),
                                  added.size());
                        model.insert(added.begin(), added.end());
                        expected_calls.insert(added.begin(), added.end());
                        break;
                    }
                    case 4:
                    case 13: {
                        auto input = random_items(rng() % 24);
                        // Sorting through reverse iterators in ascending order leaves the vector
                        // descending, as the merge requires.
                        std::sort(input.rbegin(), input.rend(), by_key);
                        expect_moved(vector.bulkInsertReverseSorted(input.begin(), input.size()));
                        // Unlike the unique insert, this merge keeps duplicates, so the model
                        // takes each input item.
                        for (const T &item : input) {
                            model.insert(Kind::key(item));
                        }
                        break;
                    }
                    case 5: {
                        auto keys = random_items(rng() % 10);
                        std::sort(keys.begin(), keys.end(), by_key);
                        // The size must be taken before the model changes, as the difference is
                        // the number of removals expected from the vector.
                        const std::size_t size = model.size();
                        remove_one_each(keys);
                        EXPECT_EQ(vector.bulkEraseSorted(keys.begin(), keys.end(), moved, &callback), size - model.size());
                        expect_moved(moved);
                        break;
                    }
                    case 6: {
                        const auto keys = random_items(rng() % 10);
                        auto sorted = keys;
                        std::sort(sorted.begin(), sorted.end(), by_key);
                        const std::size_t size = model.size();
                        remove_one_each(sorted);
                        // The keys are passed unsorted. Removing one item per key has the same
                        // result in either order, so the sorted copy serves the model.
                        EXPECT_EQ(vector.bulkErase(keys.begin(), keys.end(), &callback), size - model.size());
                        EXPECT_EQ(vector.getAddress(), before);
                        break;
                    }
                    case 7: {
                        const std::int64_t residue = rng() % 7;
                        // In C++ the remainder of a negative number is negative or zero. Adding 7
                        // and reducing again gives 0 to 6: -3 becomes -3, then 4.
                        const auto wanted = [residue](std::int64_t key) { return (key % 7 + 7) % 7 == residue; };
                        std::uint64_t removed = 0;
                        for (auto it = model.begin(); it != model.end();) {
                            if (wanted(*it)) {
                                expected_drops.insert(*it);
                                expected_calls.insert(*it);
                                // erase returns the next iterator; the old one must not be
                                // advanced after its element is gone.
                                it = model.erase(it);
                                ++removed;
                            } else {
                                ++it;
                            }
                        }
                        EXPECT_EQ(vector.bulkErase([&](T item) { return wanted(Kind::key(item)); }, moved, &callback),
                                  removed);
                        expect_moved(moved);
                        break;
                    }
                    case 8: {
                        std::uint64_t slots = 1;
                        while (slots < vector.size()) {
                            slots <<= 1;
                        }
                        // Repeats the compaction rule: slots is a power of two, so above 4 means
                        // at least 8. Nine items in 64 slots give 16 and a move, while an empty
                        // vector gives 1 and none.
                        const bool compacts = slots > 4 && slots < vector.capacity();
                        EXPECT_EQ(vector.compact(), compacts);
                        expect_moved(compacts);
                        break;
                    }
                    case 9: {
                        // The extra 1 lets the index equal the size, which is the split at end()
                        // with an empty tail.
                        const std::uint64_t index = rng() % (vector.size() + 1);
                        Vector tail = vector.split(vector.begin() + index * item_size);
                        EXPECT_EQ(tail.capacity(), vector.capacity());
                        EXPECT_EQ(tail.getSvState(), seed % 2);
                        auto first = model.begin();
                        std::advance(first, index);
                        // The model is in key order, as the slots are, so the same index divides
                        // both.
                        EXPECT_EQ(testing::keysOf(tail), std::vector<std::int64_t>(first, model.end()));
                        expected_drops.insert(first, model.end());
                        model.erase(first, model.end());
                        // The tail is destroyed in the same step, so its items count as dropped,
                        // and without a per-call report.
                        tail.destroy();
                        break;
                    }
                    case 10: {
                        // Without items there is nothing to erase, and the modulo below would
                        // divide by zero.
                        if (model.empty()) {
                            break;
                        }
                        const std::uint64_t index = rng() % model.size();
                        auto it = model.begin();
                        std::advance(it, index);
                        vector.eraseItem(vector.begin() + index * item_size);
                        expected_drops.insert(*it);
                        model.erase(it);
                        break;
                    }
                    case 11: {
                        vector.commit();
                        current->commit();
                        auto next = current->reopen(AccessType::READ_WRITE);
                        // The handle moves over to the new memspace before the old one is
                        // released, so it is not left referring to a destroyed one. The callback
                        // is passed again, as the address alone does not bring it back.
                        vector = Vector(mptr(next->memspace(), vector.getAddress()), drop);
                        current = std::move(next);
                        break;
                    }
                    }
                    // These assertions end the test at the first difference, since later steps
                    // would only repeat it; the seed and step traces name the place.
                    ASSERT_EQ(testing::keysOf(vector), std::vector<std::int64_t>(model.begin(), model.end()));
                    ASSERT_EQ(dropped, expected_drops);
                    ASSERT_EQ(called, expected_calls);
                    ASSERT_LE(vector.size(), vector.capacity());
                }
                // What is still in the model must be dropped by destroy, which brings both sets to
                // the full history of the run.
                expected_drops.insert(model.begin(), model.end());
                const Address address = vector.getAddress();
                vector.destroy();
                EXPECT_EQ(dropped, expected_drops);
                EXPECT_FALSE(current->memspace().isAddressValid(address, 0));
            }
        }
    }

}
