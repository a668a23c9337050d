/*
 * Checks at which sizes the index changes its form, what storage each form owns, and that a failed
 * change leaves the old form usable. Tests fill an index through the bulk helpers, change it, and
 * compare its items, form, address and the allocator's recorded calls with expected values. The
 * address and type stored by the owner are all that is needed to open the index again, so many
 * checks store them, reopen and compare once more. Storage is released by destroy and not by
 * dropping the object, which is why a test that expects zero live bytes must destroy its indexes
 * first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <core/collections/b_index/mb_index.hpp>
#include <support/TestMemspace.hpp>
#include <testing/ExpectError.hpp>

#include "MorphingIndexSupport.hpp"

namespace hvk::mb_index_test
{

    namespace
    {
        using testing::expectError;
        using testing::IndexOwner;
        using testing::itemOf;
        using testing::TestMemspace;
        using testing::valuesOf;

        using Index = MorphingBIndex<UniqueAddress>;
        using Values = std::vector<std::uint64_t>;

        UniqueAddress U(std::uint64_t value) { return UniqueAddress::fromValue(value); }

        // Both ends are included. When first is above last the result is empty, so range(1, 0)
        // stands for no items. last must stay below the largest 64-bit value, or the counter would
        // wrap and the loop would not end.
        Values range(std::uint64_t first, std::uint64_t last)
        {
            Values values;
            for (std::uint64_t v = first; v <= last; ++v) {
                values.push_back(v);
            }
            return values;
        }

        // Works on its own copy of the list and keeps the order of what remains: 1 to 59 without 2
        // and 4 leaves 57 values.
        Values without(Values values, const std::set<std::uint64_t> &gone)
        {
            std::erase_if(values, [&](std::uint64_t v) { return gone.count(v) != 0; });
            return values;
        }

        Values reversed(Values values)
        {
            std::reverse(values.begin(), values.end());
            return values;
        }

        // Turns the type into a number so that tables can list it and failures print it. Up to 4
        // the number equals the item count; 5 is the sorted vector and 6 the b-index.
        int formOf(const Index &index) { return static_cast<int>(index.getIndexType()); }

        struct MorphingBIndexTest : public ::testing::Test
        {
            // The framework makes a new fixture for each test, so live bytes and recorded calls
            // start afresh. Must stay ahead of ms, which refers into it.
            TestMemspace tm;
            Memspace &ms = tm.memspace();

            static Index::Counts bulkInsert(Index &index, const Values &values, Values *told = nullptr)
            {
                const auto items = testing::itemsOf<UniqueAddress>(values);
                // The lambda writes through told without a check; that holds because its address
                // is passed on only when told is not null.
                const Index::ItemCallback callback = [told](UniqueAddress item) { told->push_back(item.getValue()); };
                return index.bulkInsertUnique(items.begin(), items.end(), told ? &callback : nullptr);
            }

            static std::uint64_t bulkErase(Index &index, const Values &values, Values *told = nullptr)
            {
                const auto items = testing::itemsOf<UniqueAddress>(values);
                const Index::ItemCallback callback = [told](UniqueAddress item) { told->push_back(item.getValue()); };
                // Returns how many items were removed, which is less than the length of values
                // when some of them are absent.
                return index.bulkErase(items.begin(), items.end(), told ? &callback : nullptr);
            }

            // The stored pair reopens the model's items; then the owner drops the index.
            static void expectReopenedThenDestroy(IndexOwner<Index> &owner, const std::set<std::uint64_t> &model)
            {
                // The pair has to be stored after the last change, since a change of form can move
                // the index to another address and type; reopening from an older pair would not
                // find the current items.
                owner.store();
                owner.reopen();
                EXPECT_EQ(valuesOf(*owner), Values(model.begin(), model.end()));
                // Dropping the object would leave its storage allocated, and the callers later
                // expect zero live bytes in the shared space.
                owner->destroy();
            }

            // No address freed twice.
            void expectSoundFrees()
            {
                const auto frees = tm.allocator().freeCalls();
                // The set drops repeats, so the sizes differ as soon as one address is recorded
                // twice. The record reaches back to the last clearCalls, so earlier frees are not
                // part of the comparison.
                const std::set<std::uint64_t> distinct(frees.begin(), frees.end());
                EXPECT_EQ(distinct.size(), frees.size()) << "an address was freed twice";
            }
        };

        // Forms 0 and 1 allocate and map nothing, made new or opened from any pair.
        TEST_F(MorphingBIndexTest, MemoryFormsAllocateNothing)
        {
            const Index empty(ms);
            EXPECT_EQ(formOf(empty), 0);
            EXPECT_EQ(empty.size(), 0u);
            EXPECT_TRUE(empty.empty());
            EXPECT_EQ(empty.getAddress(), Address(0));
            EXPECT_EQ(empty.getStorageSize(), 0u);
            EXPECT_TRUE(valuesOf(empty).empty());

            const Index one(ms, U(77));
            EXPECT_EQ(formOf(one), 1);
            EXPECT_EQ(one.size(), 1u);
            EXPECT_FALSE(one.empty());
            // Form 1 keeps its single item in the address itself, which is why it needs no
            // storage.
            EXPECT_EQ(one.getAddress(), Address(77));
            EXPECT_EQ(one.getStorageSize(), 0u);

            // form 0 ignores the address; form 1 takes the item from it, 0 included
            EXPECT_EQ(Index(ms, Address(12345), bindex::type::empty).getAddress(), Address(0));
            EXPECT_EQ(valuesOf(Index(ms, Address(12345), bindex::type::empty)), Values{});
            EXPECT_EQ(valuesOf(Index(ms, Address(0), bindex::type::itty)), Values{0});
            EXPECT_EQ(valuesOf(Index(ms, Address(99), bindex::type::itty)), Values{99});
            EXPECT_TRUE(tm.allocator().allocCalls().empty());
            // Checked after the indexes have been read as well as made, so neither step may map
            // anything.
            EXPECT_EQ(tm.prefix().mapCount(), 0u);
        }

        // Single inserts from empty: forms 1, 2, 3, 4 and 5, each reported; the 48th stays in 5,
        // the 49th makes a b-index. Every old form is freed once, after its successor exists,
        // and the stored pair reopens the items at every step.
        TEST_F(MorphingBIndexTest, SingleInsertsPassThroughEveryForm)
        {
            IndexOwner<Index> owner(ms);
            Values model;
            for (std::uint64_t n = 1; n <= 49; ++n) {
                SCOPED_TRACE(n);
                const bool changed = owner->insert(U(n * 16));
                model.push_back(n * 16);
                const int expected = n <= 4 ? static_cast<int>(n) : n <= 48 ? 5 : 6;
                EXPECT_EQ(formOf(*owner), expected);
                // insert reports a change of form. The first five inserts each move to a new form,
                // inserts 6 to 48 stay in the vector, and the 49th moves to the b-index.
                EXPECT_EQ(changed, n <= 5 || n == 49);
                if (n >= 2 && n <= 4) {
                    // Forms 2 to 4 hold just their items at 8 bytes each, so three items take 24
                    // bytes.
                    EXPECT_EQ(owner->getStorageSize(), 8 * n);
                }
                if (n == 5) {
                    // capacity 4 from the four items, doubled by the insert
                    EXPECT_EQ(owner->getStorageSize(), 12u + 8 * 8);
                }
                if (n <= 5 && n != 1) {
                    EXPECT_EQ(tm.allocator().liveBytes(), owner->getStorageSize());
                }
                owner.store();
                // The next insert therefore works on an index opened from the stored pair, not on
                // the object that made the previous change.
                owner.reopen();
                EXPECT_EQ(valuesOf(*owner), model);
            }
            expectSoundFrees();
        }

        // Erasing rebuilds a small form one size smaller; an absent item changes nothing; a
        // sorted vector and a b-index keep their form down to no item.
        TEST_F(MorphingBIndexTest, ErasesRebuildOnlyTheSmallForms)
        {
            Index index(ms);
            bulkInsert(index, {16, 32});
            index.erase(U(16));
            EXPECT_EQ(formOf(index), 1);
            // With one item left the index is back in form 1, so the address is the remaining
            // item, and the two-item storage must be gone.
            EXPECT_EQ(index.getAddress(), Address(32));
            EXPECT_EQ(tm.allocator().liveBytes(), 0u);
            index.erase(U(32));
            EXPECT_EQ(formOf(index), 0);

            bulkInsert(index, {1, 2, 3});
            const Address address = index.getAddress();
            // Forgets the calls made while filling the index, so that the two checks below see the
            // erase alone.
            tm.allocator().clearCalls();
            index.erase(U(999));
            EXPECT_EQ(formOf(index), 3);
            EXPECT_EQ(index.getAddress(), address);
            EXPECT_TRUE(tm.allocator().allocCalls().empty());
            EXPECT_TRUE(tm.allocator().freeCalls().empty());

            // Ten items give the vector and sixty the b-index; both are then emptied one item at a
            // time.
            for (const auto &[values, form] : {std::pair{range(1, 10), 5}, std::pair{range(1, 60), 6}}) {
                Index grown(ms);
                bulkInsert(grown, values);
                const std::uint64_t storage = grown.getStorageSize();
                for (const std::uint64_t v : values) {
                    grown.erase(U(v));
                }
                EXPECT_EQ(formOf(grown), form);
                EXPECT_EQ(grown.size(), 0u);
                EXPECT_TRUE(grown.empty());
                // An empty large form still has to give iterators that are at their end from the
                // start, in both directions.
                EXPECT_TRUE(grown.beginJoin(1).isEnd());
                EXPECT_TRUE(grown.beginJoin(-1).isEnd());
                if (form == 5) {
                    // The vector keeps its capacity when emptied, so its storage figure is the
                    // same as when it was full.
                    EXPECT_EQ(grown.getStorageSize(), storage);
                }
                // The form comes from the stored type and not from the item count, so an emptied
                // vector reopens as form 5 and not as form 0.
                const Index reopened(ms, grown.getAddress(), grown.getIndexType());
                EXPECT_EQ(formOf(reopened), form);
                EXPECT_TRUE(reopened.empty());
                grown.destroy();
            }
            // The index still holds 1, 2 and 3 in form 3, since the last erase named an absent
            // item; that storage must go before live bytes can be zero.
            index.destroy();
            EXPECT_EQ(tm.allocator().liveBytes(), 0u);
            expectSoundFrees();
        }

        // One row for either bulk table. In the insert table first and second are the two returned
        // counts; in the erase table first is the number removed and second is not read. told must
        // be listed in ascending order, because the reported items are sorted before they are
        // compared.
        struct BulkCase
        {
            const char *name;
            Values initial;
            // Removed again before the tested call, which leaves a vector that holds fewer items
            // than it once did.
            Values erased_first;
            Values range;
            int form;
            std::uint64_t first;
            std::uint64_t second;
            Values told;
        };

        // bulkInsertUnique picks the form of the size it reaches; counts (items in the range,
        // items added); the callback hears of each item added.
        TEST_F(MorphingBIndexTest, BulkInsertFollowsTheSizeBoundaries)
        {
            // The form follows the size reached, not the length of the range: {1, 2} with {1, 3,
            // 4} reaches four items, so form 4 with counts 3 and 2. Four items take 44 new ones
            // and stay a vector at 48; a 45th makes 49 and a b-index. Into {2, 4, 60}, the range 1
            // to 59 adds 57 and reaches 60, in ascending or descending order alike.
            const BulkCase cases[] = {
                {"48 new into empty", {}, {}, range(1, 48), 5, 48, 48, range(1, 48)},
                {"100 new into empty", {}, {}, range(1, 100), 6, 100, 100, range(1, 100)},
                {"one held of three into two", {1, 2}, {}, {1, 3, 4}, 4, 3, 2, {3, 4}},
                {"all held", {1, 2, 3}, {}, {1, 2, 3}, 3, 3, 0, {}},
                {"44 new onto four", range(1, 4), {}, range(5, 48), 5, 44, 44, range(5, 48)},
                {"45 new onto four", range(1, 4), {}, range(5, 49), 6, 45, 45, range(5, 49)},
                {"a shrunk vector takes two", range(1, 5), {1, 2}, {10, 11}, 5, 2, 2, {10, 11}},
                {"one onto a full vector", range(1, 48), {}, {100}, 6, 1, 1, {100}},
                {"an ascending batch around held items", {2, 4, 60}, {}, range(1, 59), 6, 59, 57,
                 without(range(1, 59), {2, 4})},
                {"a descending batch around held items", {2, 4, 60}, {}, reversed(range(1, 59)), 6, 59, 57,
                 without(range(1, 59), {2, 4})},
                {"an empty range", {1}, {}, {}, 1, 0, 0, {}},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                IndexOwner<Index> owner(ms);
                bulkInsert(*owner, c.initial);
                // For most rows this list is empty and the call removes nothing.
                bulkErase(*owner, c.erased_first);
                Values told;
                const auto counts = bulkInsert(*owner, c.range, &told);
                EXPECT_EQ(counts.first, c.first);
                EXPECT_EQ(counts.second, c.second);
                // The callback's order is not part of the check; the descending row could
                // otherwise fail for that reason alone.
                std::sort(told.begin(), told.end());
                EXPECT_EQ(told, c.told);
                EXPECT_EQ(formOf(*owner), c.form);
                std::set<std::uint64_t> model(c.initial.begin(), c.initial.end());
                for (const std::uint64_t v : c.erased_first) {
                    model.erase(v);
                }
                // The set ignores values it already holds, so the model becomes the union, as the
                // index should.
                model.insert(c.range.begin(), c.range.end());
                expectReopenedThenDestroy(owner, model);
            }
            EXPECT_EQ(tm.allocator().liveBytes(), 0u);
            expectSoundFrees();
        }

        // bulkErase removes the named items it holds; small forms shrink (emptied: the callback
        // still hears of each item), a sorted vector and a b-index keep their form.
        TEST_F(MorphingBIndexTest, BulkEraseFollowsTheSizeBoundaries)
        {
            // Small forms end at the number of items left: {1, 2, 3, 4} without {0, 2, 3, 9} loses
            // 2 and 3, reports 2 and ends in form 2. The vector and the b-index keep forms 5 and 6
            // even with nothing left.
            const BulkCase cases[] = {
                {"all three of form 3", {1, 2, 3}, {}, {1, 2, 3}, 0, 3, 0, {1, 2, 3}},
                {"two of three", {1, 2, 3}, {}, {1, 3}, 1, 2, 0, {1, 3}},
                {"on the empty form", {}, {}, {1}, 0, 0, 0, {}},
                {"absent keys", {1, 2}, {}, {5, 6}, 2, 0, 0, {}},
                {"two of four among absent keys", {1, 2, 3, 4}, {}, {0, 2, 3, 9}, 2, 2, 0, {2, 3}},
                {"the vector keeps its form", range(1, 10), {}, range(1, 10), 5, 10, 0, range(1, 10)},
                {"the b-index keeps its form", range(1, 60), {}, range(1, 60), 6, 60, 0, range(1, 60)},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                IndexOwner<Index> owner(ms);
                bulkInsert(*owner, c.initial);
                // Taken before the erase, because a small form that loses an item is rebuilt and
                // gets a new address.
                const Address before = owner->getAddress();
                tm.allocator().clearCalls();
                Values told;
                EXPECT_EQ(bulkErase(*owner, c.range, &told), c.first);
                std::sort(told.begin(), told.end());
                EXPECT_EQ(told, c.told);
                EXPECT_EQ(formOf(*owner), c.form);
                // When no named item is held, the index must not be rebuilt at all: same address,
                // no allocation and no free.
                if (c.first == 0) {
                    EXPECT_EQ(owner->getAddress(), before);
                    EXPECT_TRUE(tm.allocator().allocCalls().empty());
                    EXPECT_TRUE(tm.allocator().freeCalls().empty());
                }
                std::set<std::uint64_t> model(c.initial.begin(), c.initial.end());
                for (const std::uint64_t v : c.range) {
                    model.erase(v);
                }
                expectReopenedThenDestroy(owner, model);
            }
            EXPECT_EQ(tm.allocator().liveBytes(), 0u);
            expectSoundFrees();
        }

        // A row must change the form and allocate at least once on the way, or the closing checks
        // on done and failures cannot pass. That rules out changes that end in form 0 or 1, which
        // allocate nothing.
        struct Transition
        {
            const char *name;
            // Listed in ascending order, because the items read back are compared with it
            // directly.
            Values initial;
            std::function<void(Index &)> change;
        };

        // Every change of form builds the successor first: whichever allocation of the change
        // fails ("Allocator: out of memory"), the old storage stays allocated, the index and a
        // reopen from the old pair hold the old items, the new form's storage is given back
        // and nothing is freed twice; once no allocation fails, the change is made.
        TEST_F(MorphingBIndexTest, AFailedChangeOfFormKeepsTheOldForm)
        {
            // These build the change for a row. The inner lambdas capture by value, since they run
            // long after the maker has returned and its parameters are gone.
            const auto insert = [](std::uint64_t v) { return [v](Index &index) { index.insert(U(v)); }; };
            const auto bulk = [](Values values) { return [values](Index &index) { bulkInsert(index, values); }; };
            const Transition cases[] = {
                {"insert, 1 to 2", {1}, insert(9)},
                {"insert, 2 to 3", {1, 2}, insert(9)},
                {"insert, 3 to 4", {1, 2, 3}, insert(9)},
                {"insert, 4 to 5", range(1, 4), insert(99)},
                {"insert, 5 to 6", range(1, 48), insert(99)},
                {"bulk insert, 0 to 5", {}, bulk(range(1, 10))},
                {"bulk insert, 0 to 6", {}, bulk(range(1, 60))},
                {"bulk insert, 1 to 3", {1}, bulk({8, 9})},
                {"bulk insert, 1 to 5", {1}, bulk(range(5, 20))},
                {"bulk insert, 1 to 6", {1}, bulk(range(5, 80))},
                {"bulk insert, 2 to 4", {1, 2}, bulk({8, 9})},
                {"bulk insert, 2 to 5", {1, 2}, bulk(range(5, 20))},
                {"bulk insert, 2 to 6", {1, 2}, bulk(range(5, 80))},
                {"bulk insert, 3 to 5", {1, 2, 3}, bulk(range(5, 20))},
                {"bulk insert, 3 to 6", {1, 2, 3}, bulk(range(5, 80))},
                {"bulk insert, 4 to 6", range(1, 4), bulk(range(5, 80))},
                {"bulk insert, 5 to 6", range(1, 40), bulk(range(50, 70))},
                {"erase, 3 to 2", {1, 2, 3}, [](Index &index) { index.erase(U(2)); }},
                {"bulk erase, 4 to 2", range(1, 4), [](Index &index) { bulkErase(index, {1, 4}); }},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                bool done = false;
                unsigned failures = 0;
                // Fails the first allocation of the change, then the second, and so on, until a
                // round gets through without a failure. A change with three allocations takes four
                // rounds: three that fail and one that succeeds. The limit of 100 ends the loop if
                // the change never succeeds.
                for (unsigned after = 0; !done && after < 100; ++after) {
                    SCOPED_TRACE(::testing::Message() << "allocation " << after << " fails");
                    // A new space for each round, so the change starts from the same state and the
                    // allocation numbers mean the same thing every time.
                    TestMemspace space;
                    IndexOwner<Index> owner(space.memspace());
                    bulkInsert(*owner, c.initial);
                    owner.store();
                    const auto address = owner.m_address;
                    const auto type = owner.m_type;
                    // Measured after the initial fill and before the change, this is the amount
                    // that must be allocated again once a failed change has cleaned up.
                    const std::uint64_t live = space.allocator().liveBytes();
                    // Armed after the setup, so that only allocations made by the change are
                    // counted.
                    space.allocator().failNextAllocs(1, after);
                    try {
                        c.change(*owner);
                        done = true;
                    } catch (const InternalException &e) {
                        EXPECT_EQ(e.getDesc(), "Allocator: out of memory\n");
                    }
                    // In the successful round the failure was never used up, and in the others the
                    // retry below needs its allocations to work, so it is switched off here.
                    space.allocator().failNextAllocs(0);
                    const auto frees = space.allocator().freeCalls();
                    const std::set<std::uint64_t> distinct(frees.begin(), frees.end());
                    EXPECT_EQ(distinct.size(), frees.size()) << "an address was freed twice";
                    if (done) {
                        EXPECT_NE(owner->getIndexType(), type);
                        // The checks below describe an index that kept its old form, so they do
                        // not apply to the round that succeeded.
                        break;
                    }
                    ++failures;
                    EXPECT_EQ(owner->getIndexType(), type);
                    EXPECT_EQ(owner->getAddress(), address);
                    EXPECT_EQ(valuesOf(*owner), c.initial);
                    // In forms 0 and 1 the address is zero or the item itself and names no
                    // storage, so it can be checked in the space only from form 2 on.
                    if (owner->getIndexType() >= bindex::type::sorted_sequence_2) {
                        EXPECT_TRUE(space.memspace().isAddressValid(Address(address), 0));
                    }
                    EXPECT_EQ(std::count(frees.begin(), frees.end(), Address(address)), 0);
                    // Equal to the amount before the change, so the old storage is still there and
                    // whatever was built of the new form has been given back.
                    EXPECT_EQ(space.allocator().liveBytes(), live);
                    // Opens from the pair stored before the change; the retry then runs on this
                    // reopened index.
                    owner.reopen();
                    EXPECT_EQ(valuesOf(*owner), c.initial);
                    // the index still changes once there is room
                    c.change(*owner);
                    EXPECT_NE(owner->getIndexType(), type);
                }
                EXPECT_TRUE(done);
                // Shows that at least one round really had an allocation fail; otherwise the
                // checks above would not have run.
                EXPECT_GT(failures, 0u);
            }
        }

        // Dropping the object frees nothing in any form: the pair reopens the items; destroy
        // frees exactly the form's storage. Commits let the forms map the new state, and the
        // pair reopens the index after a restart.
        TEST_F(MorphingBIndexTest, StorageOutlivesTheObjectUntilDestroy)
        {
            // One size for each form from 0 to 6; 10 gives the vector and 60 the b-index.
            for (const std::uint64_t n : {0, 1, 2, 3, 4, 10, 60}) {
                SCOPED_TRACE(n);
                const Values values = range(1, n);
                IndexOwner<Index> owner(ms);
                bulkInsert(*owner, values);
                owner.store();
                const std::uint64_t live = tm.allocator().liveBytes();
                // From here the recorded frees can come only from the reopen, the commits and the
                // destroy, so the count at the end is not mixed with those of the filling.
                tm.allocator().clearCalls();
                owner.reopen();
                EXPECT_TRUE(tm.allocator().freeCalls().empty());
                EXPECT_EQ(tm.allocator().liveBytes(), live);
                EXPECT_EQ(valuesOf(*owner), values);

                // The space is committed first and the index after it, so that the index can move
                // to the state just committed.
                tm.commit();
                owner->commit();
                EXPECT_EQ(valuesOf(*owner), values);
                // Held in a variable declared before opened, so the restarted space is destroyed
                // after the index that reads from it.
                const auto restarted = tm.reopen(AccessType::READ_ONLY);
                const Index opened(restarted->memspace(), owner.m_address, owner.m_type);
                EXPECT_EQ(valuesOf(opened), values);
                EXPECT_EQ(opened.getStorageSize(), owner->getStorageSize());

                owner->destroy();
                EXPECT_EQ(tm.allocator().liveBytes(), 0u);
                if (n <= 10) {
                    // Forms 2 to 5 keep their items in one allocation, so destroy makes one free
                    // call, and forms 0 and 1 make none. The number is not checked for the
                    // b-index.
                    EXPECT_EQ(tm.allocator().freeCalls().size(), n < 2 ? 0u : 1u);
                }
            }
            expectSoundFrees();
        }

        // The two instances with serial type ids: T's id << 32 | the address type's << 16 | 1.
        TEST_F(MorphingBIndexTest, SerialTypeIds)
        {
            // 10 << 32 is 42949672960 and 9 << 16 is 589824; with the final 1 they add up to this
            // number. The second call must give the same id again.
            EXPECT_EQ(MorphingBIndex<UniqueAddress>::getSerialTypeId(), 42950262785u);
            EXPECT_EQ(MorphingBIndex<UniqueAddress>::getSerialTypeId(), 42950262785u);
            // The address part is again 9 and T's id is 8: 34359738368 + 589824 + 1.
            EXPECT_EQ(MorphingBIndex<std::uint64_t>::getSerialTypeId(), 34360328193u);
        }

        // The transitions refuse what the rules never ask: a small-form rebuild of a sorted
        // vector or b-index, and any change of form from a b-index.
        TEST_F(MorphingBIndexTest, TransitionsRefuseTheLargeForms)
        {
            Index vector(ms);
            bulkInsert(vector, range(1, 10));
            // Both calls must throw before they touch the items: the list read further down has no
            // 99 and still has 1.
            expectError<InternalException>([&] { vector.morphToAndInsert(U(99)); }, "Operation not allowed");
            expectError<InternalException>([&] { vector.morphToAndErase(U(1)); }, "Operation not allowed");
            // Asking a vector for its own form is accepted and leaves it in form 5.
            vector.morphTo<5>();
            EXPECT_EQ(formOf(vector), 5);
            // morphTo does not look at the size, so ten items become a b-index although inserts
            // would do this only at the 49th.
            vector.morphTo<6>();
            EXPECT_EQ(formOf(vector), 6);
            EXPECT_EQ(valuesOf(vector), range(1, 10));
            const Address address = vector.getAddress();
            // Lambdas have distinct types, so they are wrapped in std::function to stand in one
            // list.
            for (const auto &call : {std::function<void()>([&] { vector.morphTo<5>(); }),
                                     std::function<void()>([&] { vector.morphTo<6>(); })}) {
                expectError<InternalException>(call, "Unable to morph from v_bindex (downgrade not supported)");
            }
            // A refused change must leave the index where it was, with the same address and items.
            EXPECT_EQ(vector.getAddress(), address);
            EXPECT_EQ(valuesOf(vector), range(1, 10));
            vector.destroy();
            EXPECT_EQ(tm.allocator().liveBytes(), 0u);
            expectSoundFrees();
        }

    }

}
