/*
 * Checks how the index maps a tag to its object list and how the leaves it hands out stay valid
 * while lists change form, move or leave the cache. Objects are filed or removed under a key
 * through the fixture, after which the tests look at the raw entry, the recorded events or the
 * keys a leaf delivers. An entry's value carries the list's form in its top bits and an address,
 * or the single object itself, below them. Cache and ring are shared by the index and its leaves,
 * so several tests put them under pressure on purpose.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <core/collections/full_text/FT_BaseIndex.hpp>
#include <core/collections/full_text/FT_ORXIteratorFactory.hpp>

#include "IndexTestSupport.hpp"

namespace hvk
{

    namespace
    {
        using namespace testing;

        // The form number takes bits 60 to 63 of an entry's value, which leaves 60 bits for the
        // address.
        constexpr std::uint64_t REP_SHIFT = 60;

        // The address must stay below bit 60, otherwise the OR would mix it with the form number.
        std::uint64_t packed(std::uint64_t address, std::uint64_t rep) { return address | (rep << REP_SHIFT); }

        using FT_BaseIndexTest = IndexFixture;

        // A ring that holds only four lists, so that opening more evicts.
        struct SmallRingTest : IndexFixture
        {
            SmallRingTest() : IndexFixture(4) {}
        };
    }

    TEST_F(FT_BaseIndexTest, OneObjectIsHeldInTheEntryItself)
    {
        const std::uint64_t obj = (std::uint64_t(0x1234) << 14) | 7;
        file(5, {obj});
        // The new key is reported before the object filed under it.
        EXPECT_EQ(recorder.events, (std::vector<std::string>{"+k5", "+" + std::to_string(obj)}));
        EXPECT_EQ(entryOf(5), std::make_pair(std::uint64_t(5), packed(obj, 1)));
        const auto leaf = index.makeIterator(TagAddress(5), -1);
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(walkNext(*leaf), (Keys{obj}));
        // The cast is unchecked and relies on makeIterator returning the index's own leaf type.
        const auto &typed = static_cast<const TagIndex::leaf_type &>(*leaf);
        ASSERT_EQ(typed.getIndexKeys().size(), 1u);
        EXPECT_EQ(typed.getIndexKeys()[0], TagAddress(5));
        EXPECT_EQ(typed.getIndexKey(), TagAddress(5));
        EXPECT_EQ(ring.size(), 0u) << "a one-item list is not cached";
    }

    TEST_F(FT_BaseIndexTest, KeysWithoutAListGiveNoLeaf)
    {
        // The same factory goes through both failing calls, so the null release below shows that
        // neither of them left an iterator in it.
        FT_ORXIteratorFactory<UniqueAddress> factory;
        EXPECT_EQ(index.makeIterator(TagAddress(5), -1), nullptr);
        EXPECT_FALSE(index.addIterator(factory, TagAddress(5)));
        file(5, {100, 200, 300});
        file(5, {100, 200, 300}, true);
        EXPECT_FALSE(entryOf(5)) << "a small list that lost its last object loses its entry";
        EXPECT_EQ(index.makeIterator(TagAddress(5), -1), nullptr);
        EXPECT_FALSE(index.addIterator(factory, TagAddress(5)));
        EXPECT_EQ(factory.release(-1), nullptr) << "the factory received nothing";

        file(6, {100});
        EXPECT_TRUE(index.addIterator(factory, TagAddress(6)));
        EXPECT_EQ(walkNext(*factory.release(-1)), (Keys{100}));
    }

    TEST_F(FT_BaseIndexTest, EntriesFollowTheirListsThroughEveryForm)
    {
        const Keys objects = range(1000, 60);
        for (std::size_t n = 1; n <= objects.size(); ++n) {
            file(9, {objects[n - 1]});
            const auto entry = entryOf(9);
            ASSERT_TRUE(entry);
            const std::uint64_t rep = entry->second >> REP_SHIFT;
            // Up to four objects the form number is the count itself, 5 covers 5 to 48 objects,
            // and 6 starts at 49. Filing one object at a time crosses each of these borders.
            EXPECT_EQ(rep, n <= 4 ? n : n <= 48 ? 5 : 6) << n;
        }
        EXPECT_EQ(objectsOf(9), objects);
        // emptied in place: the entry and its (empty) b-index stay
        file(9, objects, true);
        // Unlike the small list that loses its entry with its last object, a list that has reached
        // form 6 does not shrink back, so makeIterator still returns a leaf, which is at its end.
        ASSERT_TRUE(entryOf(9));
        EXPECT_EQ(entryOf(9)->second >> REP_SHIFT, 6u);
        const auto leaf = index.makeIterator(TagAddress(9), -1);
        ASSERT_NE(leaf, nullptr);
        EXPECT_TRUE(leaf->isEnd());
        EXPECT_EQ(recorder.key_refs[9], 1) << "no key-removed call for a list kept in place";

        // and across a commit and reopen
        file(10, {1, 2, 3});
        // The commit has to come before the reopen, which reads what has been committed.
        ASSERT_TRUE(space.commit());
        const Address head = index.getAddress();
        const auto reopened = space.reopen(AccessType::READ_ONLY);
        // The reopened space gets its own ring and cache, so the lists are read from it and cannot
        // come from objects cached for the first space.
        FixedObjectList other_ring(8);
        VObjectCache other_cache(reopened->memspace(), other_ring);
        const TagIndex again(mptr(reopened->memspace(), head), other_cache);
        EXPECT_EQ(walkAddresses(*again.makeIterator(TagAddress(10), 1), 1), (Keys{1, 2, 3}));
    }

    TEST_F(FT_BaseIndexTest, ALeafFollowsItsListToANewAddress)
    {
        file(3, range(1, 40));
        auto leaf = index.makeIterator(TagAddress(3), -1);
        const Address before(entryOf(3)->second);
        // Moves from 40 to 39. The leaf is then detached before the list changes and has to find
        // 39 again afterwards.
        --*leaf;
        leaf->detach();
        // Grows the list from 40 to 60 objects, past the limit of 48, so it is rebuilt in form 6
        // and its entry changes.
        file(3, range(41, 20));
        EXPECT_NE(entryOf(3)->second, before.m_value);
        EXPECT_EQ(entryOf(3)->second >> REP_SHIFT, 6u);
        EXPECT_EQ(leaf->getKey(), ua(39)) << "re-borrowed at the list's new address";
        // A copy made from the old leaf sees the added objects too, 40 + 20.
        EXPECT_EQ(walkNext(*leaf->beginTyped(-1)).size(), 60u);
    }

    TEST_F(FT_BaseIndexTest, APassiveTagAndItsPlainTagAreOneKey)
    {
        // The two keys differ only in the PASSIVE bit, which lookups and comparison ignore. Both
        // orders of arrival are tried, since the first key filed decides what the entry stores.
        file(PASSIVE | 8, {1});
        file(8, {2});
        EXPECT_EQ(entryOf(8)->first, PASSIVE | 8) << "the entry keeps the key as first stored";
        EXPECT_EQ(objectsOf(PASSIVE | 8), (Keys{1, 2}));
        EXPECT_EQ(index.makeIterator(TagAddress(8), -1)->compareTo(*index.makeIterator(TagAddress(PASSIVE | 8), -1)),
                  0.0);
        file(11, {1});
        file(PASSIVE | 11, {2});
        EXPECT_EQ(entryOf(11)->first, 11u);
    }

    TEST_F(FT_BaseIndexTest, AFlushMakesOneBulkCallPerList)
    {
        file(1, {5});
        // The counters are static and file(1, {5}) has already moved them, so they are cleared
        // before the batch is built.
        ListCalls::reset();
        CountingIndex::key_steps = 0;
        const auto batch = std::make_shared<FT_BatchOperation<CountingIndex>>(index);
        for (const std::uint64_t key : {1, 2, 3, 4}) {
            for (const std::uint64_t obj : range(10 * key, 30)) {
                batch->addTag(object(obj), key);
            }
        }
        // Key 1 gets additions and a removal in one batch, while key 7 has no entry and must cause
        // no list call. That makes four inserts, for keys 1 to 4, and one erase, for key 1.
        batch->removeTag(object(5), 1);
        batch->removeTag(object(99), 7);
        batch->flush(&recorder.added, &recorder.removed, &recorder.key_added, &recorder.key_removed);
        EXPECT_EQ(CountingIndex::key_steps, 1) << "one bulk insert of the keys and one walk over them";
        EXPECT_EQ(ListCalls::inserts, 4);
        EXPECT_EQ(ListCalls::erases, 1) << "none for the key without an entry";
        EXPECT_EQ(objectsOf(1), range(10, 30));
    }

    // Lists are cached only under the address of their own storage: a one-item list's address
    // value is an object's identity and may equal the address of another cached list.
    TEST_F(FT_BaseIndexTest, AnObjectWhoseIdentityIsAListsAddressFindsItsOwnList)
    {
        file(1, {10, 20});
        // Masks off the form number, leaving the bare address that key 2 will use as an object.
        const std::uint64_t list_address = entryOf(1)->second & ((std::uint64_t(1) << REP_SHIFT) - 1);
        ASSERT_EQ(entryOf(1)->second >> REP_SHIFT, 2u);
        // The collision needs this lookup: key 1's list must be in the cache under its address
        // before key 2 files an object with the same value.
        ASSERT_NE(index.tryGetExistingInvertedList(TagAddress(1)), nullptr) << "key 1's list is now cached";
        file(2, {list_address});
        EXPECT_EQ(objectsOf(1), (Keys{10, 20}));
        EXPECT_EQ(objectsOf(2), (Keys{list_address}));
        // To grow, key 2's one-item list has to be opened. A cache lookup by its address value
        // would return key 1's list, and 30 would end up there.
        file(2, {30});
        EXPECT_EQ(objectsOf(1), (Keys{10, 20}));
        EXPECT_EQ(objectsOf(2), (Keys{30, list_address}));
        const auto cached = index.tryGetExistingInvertedList(TagAddress(1));
        EXPECT_EQ(cached, index.tryGetExistingInvertedList(TagAddress(1))) << "key 1's cache entry stays";
        file(2, {list_address, 30}, true);
        EXPECT_EQ(objectsOf(1), (Keys{10, 20}));
        EXPECT_FALSE(entryOf(2));
    }

    // The ring holds four lists; the leaves hold theirs, whatever it evicts.
    TEST_F(SmallRingTest, LeavesKeepTheirListsThroughEvictions)
    {
        std::vector<std::unique_ptr<FT_Iterator<UniqueAddress>>> leaves;
        // Twelve lists against four places in the ring, so most of them are evicted while their
        // leaves are still in use.
        for (std::uint64_t key = 1; key <= 12; ++key) {
            file(key, range(100 * key, 10));
            leaves.push_back(index.makeIterator(TagAddress(key), -1));
        }
        EXPECT_LE(ring.size(), 4u);
        // a commit of the fixture's cache drops the entries of the evicted lists
        cache.commit();
        for (std::uint64_t key = 1; key <= 12; ++key) {
            // A fresh copy is walked as well as the leaf itself, so both the held list and a new
            // start from it are covered.
            EXPECT_EQ(walkNext(*leaves[key - 1]->beginTyped(-1)).size(), 10u) << key;
            EXPECT_EQ(walkNext(*leaves[key - 1]).size(), 10u) << key;
        }
        // The leaves have all run to their end and now give up their hold on the pages too; a new
        // copy must still start at the first of its ten objects.
        for (auto &leaf : leaves) {
            leaf->detach();
        }
        for (std::uint64_t key = 1; key <= 12; ++key) {
            EXPECT_EQ(walkNext(*leaves[key - 1]->beginTyped(-1)).size(), 10u) << key;
        }
    }

}
