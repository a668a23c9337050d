/*
 * Drives a batch of tag additions and removals through the fixture's index and checks what a flush
 * makes of it. A test queues pairs of object and key on the batch, flushes them through the
 * recorder, and compares the callbacks logged there, the counts kept per object and key, and the
 * lists read back from the index. Nothing reaches the lists before the flush, so opposite changes
 * can cancel, and a failed flush can leave pairs pending for the next one. Failures are injected
 * through the recorder or the allocator, and the last test compares long random runs with a plain
 * map of sets.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>
#include <utility>

#include <core/collections/full_text/FT_BaseIndex.hpp>
#include <core/vspace/mptr.hpp>

#include "IndexTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using namespace testing;
        using Events = std::vector<std::string>;

        struct FT_BatchOperationTest : IndexFixture
        {
            // Initialized after the IndexFixture base, so the index exists by the time the batch
            // is asked for. One batch serves a whole test across several flushes.
            std::shared_ptr<Batch> batch = index.getBatchOperation();

            // Goes through the recorder so that the callbacks are logged as text: "+k2" for a key
            // added, "+5" for an object filed, and "-" for the removals.
            void flush() { recorder.flush(*batch); }
        };
    }

    TEST_F(FT_BatchOperationTest, OppositeChangesCancelBeforeTheFlush)
    {
        // Object 7 is really filed under 1, so that its removal and re-addition below concern an
        // existing pair, while 5 under 2 concerns one that does not exist.
        file(1, {7});
        recorder.events.clear();
        // The setup has made callbacks and list inserts of its own; without both resets the zero
        // checks below would count them.
        ListCalls::reset();
        batch->addTag(object(5), 2);
        batch->removeTag(object(5), 2);
        batch->removeTag(object(7), 1);
        batch->addTag(object(7), 1);
        EXPECT_TRUE(batch->empty());
        flush();
        EXPECT_EQ(recorder.events, Events{});
        // Reading the list back could not tell a cancelled pair from an erase followed by an
        // insert, so the list calls themselves are counted.
        EXPECT_EQ(ListCalls::inserts + ListCalls::erases, 0);
        EXPECT_FALSE(entryOf(2));
        EXPECT_EQ(objectsOf(1), (Keys{7}));

        // named by value once and by pointer once, both stay; the addition goes first
        const UniqueAddress five = ua(5);
        batch->addTag(object(5), 3);
        // The object is named by a null value and a pointer to its address, which the batch does
        // not match with the pending addition of 5 by value.
        batch->removeTag({UniqueAddress(), &five}, 3);
        EXPECT_FALSE(batch->empty());
        flush();
        // The addition phase creates key 3 and files 5; the removal phase then empties the small
        // list, and its entry goes with it.
        EXPECT_EQ(recorder.events, (Events{"+k3", "+5", "-5", "-k3"}));
        EXPECT_FALSE(entryOf(3));
    }

    TEST_F(FT_BatchOperationTest, APairIsFiledOnce)
    {
        batch->addTag(object(5), 2);
        batch->addTag(object(5), 2);
        // The passive marker does not make a different pair: this addition repeats 5 under 2 and
        // must not leave a second one.
        batch->addTag(object(5), PASSIVE | 2);
        flush();
        EXPECT_EQ(recorder.events, (Events{"+k2", "+5"}));
        EXPECT_EQ(entryOf(2)->first, 2u) << "the pair appended first stays";
        batch->addTag(object(5), 2);
        batch->addTag(object(6), 2);
        flush();
        // The events are not cleared between the flushes, so the log still starts with the first
        // two and "+6" is the only new one.
        EXPECT_EQ(recorder.events, (Events{"+k2", "+5", "+6"})) << "no callback for a pair already filed";
        batch->removeTag(object(9), 77);
        flush();
        EXPECT_EQ(recorder.events.size(), 3u) << "a removal under a key without an entry does nothing";
    }

    TEST_F(FT_BatchOperationTest, OnlySmallListsLoseTheirEntriesWhenEmptied)
    {
        file(PASSIVE | 4, {1, 2});
        // The third argument turns the filing into a removal, which takes back what the line above
        // filed.
        file(PASSIVE | 4, {1, 2}, true);
        EXPECT_FALSE(entryOf(4));
        EXPECT_EQ(recorder.events, (Events{"+k" + std::to_string(PASSIVE | 4), "-k" + std::to_string(PASSIVE | 4)}))
            << "no object callbacks under a passive key; the key-removed callback gets the stored key";
        // a sorted vector and a b-index are emptied in place and keep their entries
        for (const auto &[count, form] : {std::pair<std::uint64_t, std::uint64_t>{10, 5}, {49, 6}}) {
            // Gives each size a key of its own, 110 and 149, so that the two lists do not meet in
            // one entry.
            const std::uint64_t key = 100 + count;
            file(key, range(1, count));
            // The top four bits of the entry's value tell the form of the list: 10 objects give 5,
            // 49 give 6. This guards the setup, since the checks after the removal mean little if
            // the list never had the form.
            ASSERT_EQ(entryOf(key)->second >> 60, form) << count;
            file(key, range(1, count), true);
            ASSERT_TRUE(entryOf(key)) << count;
            EXPECT_EQ(entryOf(key)->second >> 60, form) << count;
            // The key is still counted once, so no key-removed callback was made for the emptied
            // list.
            EXPECT_EQ(recorder.key_refs[key], 1) << count;
        }
        // Object 1 was filed and removed under both 110 and 149, and its passive filings under 4
        // were not counted, so the count ends at zero.
        EXPECT_EQ(recorder.refs[1], 0);
    }

    TEST_F(FT_BatchOperationTest, ObjectsWithoutIdentityWaitForIt)
    {
        // The batch keeps the pointer and reads the address at the flush, so this variable has to
        // outlive the pending pair.
        UniqueAddress pending;
        batch->addTag({UniqueAddress(), &pending}, 6);
        batch->addTag(object(3), 6);
        // Several flushes in a row show that the pair is neither filed nor dropped while the
        // address is unset, and that it does not hold back object 3, which is filed by the first
        // of them.
        for (int i = 0; i < 3; ++i) {
            flush();
            EXPECT_FALSE(batch->empty());
        }
        EXPECT_EQ(objectsOf(6), (Keys{3}));
        // Assigning the address is enough; the pair is not queued again and the next flush picks
        // it up.
        pending = ua(9);
        flush();
        EXPECT_TRUE(batch->empty());
        EXPECT_EQ(objectsOf(6), (Keys{3, 9}));
    }

    TEST_F(FT_BatchOperationTest, RevertedObjectsAreDropped)
    {
        UniqueAddress later = ua(4);
        batch->addTag(object(3), 6);
        // Queued by pointer so that a revert, which names the address by value, is shown to reach
        // this form as well.
        batch->removeTag({UniqueAddress(), &later}, 7);
        batch->revert(ua(3));
        // The revert of 3 drops only the addition; the removal for 4 is still pending.
        EXPECT_FALSE(batch->empty());
        batch->revert(ua(4));
        EXPECT_TRUE(batch->empty());
        flush();
        EXPECT_EQ(recorder.events, Events{});
        // reverts are forgotten with the buffer they were made in
        batch->addTag(object(3), 6);
        flush();
        EXPECT_EQ(objectsOf(6), (Keys{3}));
        batch->addTag(object(8), 6);
        batch->revert(ua(8));
        // The one pair queued since the flush belongs to the reverted object 8, so nothing remains
        // to be applied.
        EXPECT_TRUE(batch->assureEmpty());
        batch->revert(ua(3));
        batch->addTag(object(3), 9);
        EXPECT_TRUE(batch->empty()) << "a revert holds until the buffer is cleared or flushed";
        batch->clear();
        batch->addTag(object(3), 9);
        EXPECT_FALSE(batch->empty());
    }

    TEST_F(FT_BatchOperationTest, AdditionsComeBeforeRemovals)
    {
        file(1, {10, 20});
        recorder.events.clear();
        batch->removeTag(object(10), 1);
        batch->addTag(object(30), 2);
        batch->removeTag(object(20), 1);
        batch->addTag(object(40), 1);
        flush();
        // Key 2 is created before any object is filed. The additions then go by key, 40 under 1
        // before 30 under 2 although 30 was queued first, and the removals come last.
        EXPECT_EQ(recorder.events, (Events{"+k2", "+40", "+30", "-10", "-20"}));
        // With the removals first, the list {10, 20} would have been emptied before 40 arrived;
        // with 40 added first it never is, and the key keeps its entry throughout.
        EXPECT_EQ(objectsOf(1), (Keys{40}));
    }

    TEST_F(FT_BatchOperationTest, AddTagsFilesEverySequenceKey)
    {
        // Unsorted and with 3 given twice: four elements but three different keys, which is why
        // the count of object 5 ends at 3.
        const std::vector<std::uint64_t> tags{3, 1, 3, 2};
        batch->addTags(object(5), tags);
        flush();
        for (const std::uint64_t tag : {1, 2, 3}) {
            EXPECT_EQ(objectsOf(tag), (Keys{5}));
        }
        EXPECT_EQ(recorder.refs[5], 3);
    }

    // The entry's stored key says whether an object's filings under it count: a passive
    // filing under a plain tag counts, a plain one under a passive tag does not, in both
    // phases, so that every object's count returns to where it started.
    TEST_F(FT_BatchOperationTest, TheStoredKeyDecidesPassivity)
    {
        file(1, {10});
        // Key 1 was created plain by the line before, so 5 and 20 are counted although they are
        // filed with the marker.
        file(PASSIVE | 1, {5, 20});
        EXPECT_EQ(recorder.refs, (std::map<std::uint64_t, int>{{5, 1}, {10, 1}, {20, 1}}));
        // Here the entry is created with the marker, so neither 10 nor the plain filings of 5 and
        // 20 on the next line change a count.
        file(PASSIVE | 2, {10});
        file(2, {5, 20});
        EXPECT_EQ(recorder.refs, (std::map<std::uint64_t, int>{{5, 1}, {10, 1}, {20, 1}}));
        // The objects leave under another marker than some came with: 5 was filed as passive under
        // 1 and is removed as plain, and its count still goes from 1 to 0.
        file(1, {5, 10, 20}, true);
        file(PASSIVE | 2, {5, 10, 20}, true);
        EXPECT_EQ(recorder.refs, (std::map<std::uint64_t, int>{{5, 0}, {10, 0}, {20, 0}}));
        EXPECT_FALSE(entryOf(1));
        EXPECT_FALSE(entryOf(2));
    }

    TEST_F(FT_BatchOperationTest, BuildersHoldOneBatchOperation)
    {
        // A builder made by default holds no batch: it tests false, yet can be asked whether it is
        // empty.
        TagIndex::BatchOperationBuilder none;
        EXPECT_FALSE(none);
        EXPECT_TRUE(!none);
        EXPECT_TRUE(none.empty());
        EXPECT_TRUE(none.assureEmpty());
        auto builder = index.beginBatchUpdate();
        ASSERT_TRUE(builder);
        builder->addTag(object(1), 1);
        EXPECT_FALSE(builder.empty());
        // clear drops the pending pairs but keeps the batch, so the builder still tests true;
        // reset below lets go of the batch itself, even with a pair pending.
        builder.clear();
        EXPECT_TRUE(builder);
        EXPECT_TRUE(builder.empty());
        builder->addTag(object(1), 1);
        builder.reset();
        EXPECT_FALSE(builder);
        EXPECT_TRUE(builder.empty());
    }

    // A callback that throws ends the flush; the pairs of the group that failed and of every
    // later group stay pending and the next flush applies them, each object counted once.
    TEST_F(FT_BatchOperationTest, AFailedFlushKeepsWhatItDidNotApply)
    {
        file(3, {1, 2, 3, 4, 5});
        // Objects 1 to 5 are counted already, so the later check on 4 is made against this
        // snapshot.
        const std::map<std::uint64_t, int> before = recorder.refs;
        for (const std::uint64_t key : {1, 2, 3}) {
            // Makes three groups in key order: 10 and 11 under 1, 20 and 21 under 2, 30 and 31
            // under 3.
            batch->addTag(object(10 * key), key);
            batch->addTag(object(10 * key + 1), key);
        }
        batch->removeTag(object(4), 3);
        // Fails on the second object of the middle group, so that one group is done, one is broken
        // off after 20 and one has not begun. The failure strikes once: the flush after it passes
        // 21 with fail_on left as it is.
        recorder.fail_on = 21;
        EXPECT_THROW(flush(), std::runtime_error);
        EXPECT_FALSE(batch->empty());
        EXPECT_EQ(objectsOf(1), (Keys{10, 11})) << "groups before the failure stay applied";
        flush();
        EXPECT_TRUE(batch->empty());
        EXPECT_EQ(objectsOf(1), (Keys{10, 11}));
        EXPECT_EQ(objectsOf(2), (Keys{20, 21}));
        EXPECT_EQ(objectsOf(3), (Keys{1, 2, 3, 5, 30, 31}));
        for (const std::uint64_t value : {10, 11, 20, 21, 30, 31}) {
            EXPECT_EQ(recorder.refs[value], 1) << value;
        }
        // The removal belongs to the phase after the additions, which the failed flush never
        // reached; it must have survived and been applied exactly once.
        EXPECT_EQ(recorder.refs[4], before.at(4) - 1);

        // in the removal phase too, and across a commit
        batch->removeTag(object(1), 3);
        batch->removeTag(object(10), 1);
        batch->removeTag(object(11), 1);
        recorder.fail_on = 10;
        EXPECT_THROW(flush(), std::runtime_error);
        // Commits the state between the failed flush and its repeat, so the pending removals have
        // to find their lists again afterwards.
        ASSERT_TRUE(space.commit());
        flush();
        EXPECT_FALSE(entryOf(1));
        EXPECT_EQ(objectsOf(3), (Keys{2, 3, 5, 30, 31}));
        EXPECT_EQ(recorder.refs[10], 0);
        EXPECT_EQ(recorder.refs[11], 0);
        EXPECT_EQ(recorder.key_refs[1], 0);
    }

    // The storage fails while a list grows into a b-index: the list stays as it was, its
    // entry names it, the pairs of its group and of later groups stay pending, and the next
    // flush applies them, each object counted once.
    TEST_F(FT_BatchOperationTest, AFlushThatTheStorageFailsKeepsWhatItDidNotApply)
    {
        file(5, range(1, 48));
        // The whole value is kept, not just the form, so that the comparison after the failure
        // shows the entry still naming the very same list.
        const std::uint64_t before = entryOf(5)->second;
        ASSERT_EQ(before >> 60, 5u);
        // Adds 49 to 52, taking the list from 48 objects to 52 and so from form 5 to form 6.
        for (const std::uint64_t value : range(49, 4)) {
            batch->addTag(object(value), 5);
        }
        batch->addTag(object(60), 6);
        // The single failure has to fall on the growth of list 5. The checks below confirm it: key
        // 6 already has its entry, with a value of 0 that reads as an empty list.
        space.allocator().failNextAllocs(1);
        EXPECT_ANY_THROW(flush());
        EXPECT_EQ(entryOf(5)->second, before);
        EXPECT_EQ(objectsOf(5), range(1, 48));
        ASSERT_TRUE(entryOf(6)) << "the keys were made sure of before the lists";
        EXPECT_EQ(entryOf(6)->second, 0u);
        EXPECT_EQ(objectsOf(6), Keys{});
        EXPECT_FALSE(batch->empty());
        flush();
        EXPECT_TRUE(batch->empty());
        EXPECT_EQ(entryOf(5)->second >> 60, 6u);
        EXPECT_EQ(objectsOf(5), range(1, 52));
        EXPECT_EQ(objectsOf(6), (Keys{60}));
        for (const std::uint64_t value : {1, 49, 52, 60}) {
            EXPECT_EQ(recorder.refs[value], 1) << value;
        }
    }

    // Random batches of additions and removals over a few keys, some under the passive marker,
    // many per key or few, flushed one after another against a model of each key's objects:
    // the lists read back after every flush, and the last state again after a commit and a
    // reopen.
    TEST_F(FT_BatchOperationTest, FlushesMatchAModel)
    {
        using Pair = std::pair<std::uint64_t, std::uint64_t>;
        // Carried over from seed to seed. Each seed uses eight keys of its own, such as 1100 to
        // 1107 for seed 11, so the final check covers the keys of five runs.
        std::map<std::uint64_t, std::set<std::uint64_t>> model;
        for (const std::uint32_t seed : {11u, 12u, 13u, 14u, 15u}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed);
            std::mt19937 rng(seed);
            const std::uint64_t base = 100 * seed;
            for (int round = 0; round < 10; ++round) {
                const auto changes = index.getBatchOperation();
                std::set<Pair> adds;
                std::set<Pair> removes;
                // About a third of the rounds are large. Spread over 8 keys, 600 changes are some
                // 75 per key and 25 are about 3, so both long and short lists get changed.
                const int count = rng() % 3 == 0 ? 600 : 25;
                for (int i = 0; i < count; ++i) {
                    const std::uint64_t key = base + rng() % 8;
                    const std::uint64_t value = 1 + rng() % 120;
                    const TagAddress tag(rng() % 6 == 0 ? key | PASSIVE : key);
                    // The pair is noted without the marker, because a change with it and one
                    // without it concern the same pair.
                    const Pair pair{key, value};
                    if (rng() % 3 != 0) {
                        changes->addTag(object(value), tag);
                        // A change that meets its pending opposite only cancels it and is not
                        // noted itself. Removing and then adding a pair that was never filed thus
                        // leaves it unfiled, not added.
                        if (removes.erase(pair) == 0) {
                            adds.insert(pair);
                        }
                    } else {
                        changes->removeTag(object(value), tag);
                        if (adds.erase(pair) == 0) {
                            removes.insert(pair);
                        }
                    }
                }
                recorder.flush(*changes);
                ASSERT_TRUE(changes->empty());
                // The two sets share no pair, since a change is inserted into one only if the
                // other did not hold it, so the order of these loops does not matter.
                for (const auto &[key, value] : adds) {
                    model[key].insert(value);
                }
                for (const auto &[key, value] : removes) {
                    model[key].erase(value);
                }
                for (std::uint64_t key = base; key < base + 8; ++key) {
                    const auto &held = model[key];
                    ASSERT_EQ(objectsOf(key), Keys(held.begin(), held.end()))
                        << "round " << round << ", key " << key;
                }
            }
        }
        ASSERT_TRUE(space.commit());
        const auto reopened = space.reopen(AccessType::READ_ONLY);
        // The reopened space gets a cache of its own, declared before the index that uses it so
        // that it is destroyed after it.
        FixedObjectList other_ring(8);
        VObjectCache other_cache(reopened->memspace(), other_ring);
        const TagIndex again(mptr(reopened->memspace(), index.getAddress()), other_cache);
        for (const auto &[key, held] : model) {
            // A key whose entry went away with its last object may give no iterator; that counts
            // as an empty list, just as the model keeps an empty set for it.
            const auto leaf = again.makeIterator(TagAddress(key), 1);
            EXPECT_EQ(leaf ? walkAddresses(*leaf, 1) : Keys{}, Keys(held.begin(), held.end())) << key;
        }
    }

}
