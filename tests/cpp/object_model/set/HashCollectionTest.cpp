/*
 * Checks how the hashed set, weak set and dict are laid out in storage and how they behave while
 * they change. The tests choose the hashes themselves, which lets them put elements into one
 * bucket at will and then read the raw record and index entries back. From there they follow a
 * bucket as it grows and shrinks, the freeing of its storage, moves between prefixes, and
 * iterators whose set changes under them. Changes to a collection are made under a FixtureLock.
 */
#include "object_model/set/HashedTestSupport.hpp"

#include <cmath>

namespace hvk::object_model
{

    // Adds readers for raw record and entry bytes to the shared test support.
    class HashCollectionTest : public HashedTest
    {
    protected:
        // Copies the value out because the offsets used, such as 12, are not aligned for a 64-bit
        // read. The caller has to make sure that eight bytes follow the offset.
        static std::uint64_t readU64(const std::vector<std::uint8_t> &bytes, std::size_t at)
        {
            std::uint64_t value;
            std::memcpy(&value, bytes.data() + at, sizeof(value));
            return value;
        }

        // The record's fixed fields: instance id in the flags, the index head, the count, the
        // reserved bytes zero.
        template <typename CollectionT> void expectRecord(const CollectionT &collection, std::uint64_t count)
        {
            const auto bytes = recordBytes(collection);
            std::uint16_t flags;
            std::memcpy(&flags, bytes.data() + 10, sizeof(flags));
            // The low 14 bits of the flags hold the instance id; the two above are masked off.
            EXPECT_EQ(flags & 0x3FFF, collection.getUniqueAddress().getInstanceId());
            // The record has to name the index's current address, so a change that moved the index
            // without updating the record would show here.
            EXPECT_EQ(readU64(bytes, 12), collection.getIndex().getAddress().m_value);
            EXPECT_TRUE(isLive(Address(readU64(bytes, 12))));
            EXPECT_EQ(readU64(bytes, 20), count);
            // Comparing the whole tail also fixes the record's length at 28 + 16 = 44 bytes.
            EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 28, bytes.end()), std::vector<std::uint8_t>(16, 0));
        }
    };

    TEST_F(HashCollectionTest, recordsKeepTheirLayoutThroughEveryOperation)
    {
        // An entry is 8 bytes, then the element (9 for an item, 18 for a pair), then one byte for
        // the type. The offsets 17 and 26 used below follow from this.
        static_assert(sizeof(HashEntry<o_typed_item>) == 18 && sizeof(HashEntry<o_pair_item>) == 27);
        const shared_py_object set = make<TestSet>();
        const shared_py_object weak = make<TestWeakSet>();
        const shared_py_object dict = make<TestDict>();
        const shared_py_object memo = makeMemo(m_fixture);
        expectRecord(of<TestSet>(set), 0);
        expectRecord(of<TestWeakSet>(weak), 0);
        expectRecord(of<TestDict>(dict), 0);
        {
            FixtureLock lock(m_fixture);
            for (long long i = 0; i < 6; ++i) {
                // With i % 2 as the hash, 0, 2 and 4 share one bucket and 1, 3 and 5 another, so
                // the count has to follow elements and not index entries.
                of<TestSet>(set).append(lock, i % 2, num(i).get());
                of<TestDict>(dict).setItem(lock, i % 2, num(i).get(), str("v").get());
            }
            of<TestWeakSet>(weak).append(lock, 3, memo.get());
            // The hash has to be the one the element was added under: 3 is under 1, and the dict's
            // key 2 under 0. Each collection goes from 6 elements to 5.
            of<TestSet>(set).remove(lock, 1, num(3).get());
            of<TestDict>(dict).pop(lock, 0, num(2).get());
        }
        expectRecord(of<TestSet>(set), 5);
        expectRecord(of<TestDict>(dict), 5);
        expectRecord(of<TestWeakSet>(weak), 1);
        {
            FixtureLock lock(m_fixture);
            of<TestSet>(set).clear(lock);
            of<TestDict>(dict).clear(lock);
        }
        expectRecord(of<TestSet>(set), 0);
        expectRecord(of<TestDict>(dict), 0);
        EXPECT_TRUE(of<TestSet>(set).begin().isEnd());
    }

    // Buckets of n elements under one hash: the entry's type, its identity (the element itself
    // for one, else the bucket's storage address), down to one element and then no entry (the
    // last removal frees the storage of every form).
    TEST_F(HashCollectionTest, bucketShapesFollowTheirSize)
    {
        struct Case
        {
            int n;
            std::uint8_t type;
        };
        // Up to four elements the type equals the count. From 5 to 48 it is a sorted vector, type
        // 5, and the 49th element turns it into a b-index, type 6. The cases stand on both sides
        // of each change.
        const Case cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {48, 5}, {49, 6}};
        // A single hash puts all the elements into one bucket.
        constexpr std::uint64_t hash = 7;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.n);
            const shared_py_object set = make<TestSet>();
            const shared_py_object dict = make<TestDict>();
            TestSet &s = of<TestSet>(set);
            TestDict &d = of<TestDict>(dict);
            FixtureLock lock(m_fixture);
            for (int i = 0; i < c.n; ++i) {
                s.append(lock, hash, num(i).get());
                d.setItem(lock, hash, num(i).get(), num(-i).get());
            }
            // Copies taken now, to compare with the entry after later changes.
            const auto set_entry = entryBytes(s, hash);
            const auto dict_entry = entryBytes(d, hash);
            ASSERT_EQ(set_entry.size(), 18u);
            ASSERT_EQ(dict_entry.size(), 27u);
            EXPECT_EQ(set_entry[17], c.type);
            EXPECT_EQ(dict_entry[26], c.type);
            if (c.type == 1) {
                // With one element there is no bucket: the entry holds the integer 0 itself. The
                // dict's pair is the same item twice, since key 0 was stored with the value -0,
                // which is 0.
                const o_typed_item element{std::uint8_t(StorageClass::INT64), 0};
                EXPECT_EQ(std::memcmp(set_entry.data() + 8, &element, 9), 0);
                const o_pair_item pair{element, element};
                EXPECT_EQ(std::memcmp(dict_entry.data() + 8, &pair, 18), 0);
            } else {
                EXPECT_TRUE(isLive(Address(readU64(set_entry, 8))));
                // The address fills 8 of the 9 bytes meant for an element, and the one left over
                // has to be zero.
                EXPECT_EQ(set_entry[16], 0);
                EXPECT_TRUE(isLive(Address(readU64(dict_entry, 8))));
            }
            // Holds only for n = 5. At 48 one more element would change the form to type 6 and
            // rewrite the entry.
            if (c.type == 5 && c.n < 48) {
                // a sorted vector takes one more without its entry being rewritten
                s.append(lock, hash, num(c.n).get());
                EXPECT_EQ(entryBytes(s, hash), set_entry);
                // Takes the extra element out again, so that the loop below starts from n
                // elements.
                s.remove(lock, hash, num(c.n).get());
            }
            // For a single element these bytes belong to the element and are no address, so
            // storage is looked at only where the type is not 1.
            const Address storage(readU64(set_entry, 8));
            // Removes from the highest down and stops before 0, which stays as the last element.
            for (int i = c.n - 1; i > 0; --i) {
                ASSERT_TRUE(s.remove(lock, hash, num(i).get()));
                // Setting a null value removes the key.
                d.setItem(lock, hash, num(i).get(), nullptr);
            }
            // a small form shrinks back into the entry; a sorted vector or b-index keeps its form
            const std::uint8_t last_type = c.type <= 4 ? 1 : c.type;
            EXPECT_EQ(entryBytes(s, hash)[17], last_type);
            EXPECT_EQ(entryBytes(d, hash)[26], last_type);
            if (c.type != 1) {
                // Small forms give their storage back once one element is left; types 5 and 6
                // still hold it with a single element inside.
                EXPECT_EQ(isLive(storage), last_type != 1);
            }
            EXPECT_EQ(s.size(), 1u);
            EXPECT_TRUE(s.remove(lock, hash, num(0).get()));
            // No bytes means that the index has no entry for the hash any more.
            EXPECT_TRUE(entryBytes(s, hash).empty());
            EXPECT_EQ(s.size(), 0u);
            if (c.type != 1) {
                EXPECT_FALSE(isLive(storage));
            }
        }
    }

    // A bucket keeps one element per member value: two NaNs of the same bits are one element
    // (they never compare equal), and the second's member is not kept.
    TEST_F(HashCollectionTest, aBucketKeepsOneElementPerMemberValue)
    {
        const shared_py_object set = make<TestSet>();
        FixtureLock lock(m_fixture);
        // append returns whether the element was added. The second NaN is turned down, so the
        // count stays 1 and the entry keeps the single-element type 1.
        EXPECT_TRUE(of<TestSet>(set).append(lock, 1, eval("float('nan')").get()));
        EXPECT_FALSE(of<TestSet>(set).append(lock, 1, eval("float('nan')").get()));
        EXPECT_EQ(of<TestSet>(set).size(), 1u);
        EXPECT_EQ(entryBytes(of<TestSet>(set), 1)[17], 1);
    }

    // clear and the collector's drop free the storage of buckets of several elements.
    TEST_F(HashCollectionTest, clearAndDropFreeSharedBuckets)
    {
        shared_py_object set = make<TestSet>();
        shared_py_object dict = make<TestDict>();
        {
            FixtureLock lock(m_fixture);
            // Six elements under hash 1 make a sorted vector, so each entry holds a bucket address
            // at byte 8.
            for (int i = 0; i < 6; ++i) {
                of<TestSet>(set).append(lock, 1, num(i).get());
                of<TestDict>(dict).setItem(lock, 1, num(i).get(), num(i).get());
            }
        }
        // The addresses have to be read before the clear and the drop, since the entries are gone
        // afterwards.
        const Address set_bucket(readU64(entryBytes(of<TestSet>(set), 1), 8));
        const Address dict_bucket(readU64(entryBytes(of<TestDict>(dict), 1), 8));
        ASSERT_TRUE(isLive(set_bucket));
        {
            FixtureLock lock(m_fixture);
            of<TestSet>(set).clear(lock);
        }
        EXPECT_FALSE(isLive(set_bucket));
        const Address record = of<TestDict>(dict).getAddress();
        // Takes the record out of the language cache before the test gives up its own reference,
        // so that neither holds the dict when the record and its bucket are checked.
        m_fixture->getLangCacheView().erase(record);
        dict = {};
        EXPECT_FALSE(isLive(record));
        EXPECT_FALSE(isLive(dict_bucket));
    }

    TEST_F(HashCollectionTest, onlyEmptyCollectionsMoveToAnotherPrefix)
    {
        // The tag carries only the collection's type, and fill adds an item of the kind that
        // collection takes. An empty collection has to arrive with a valid record; one with an
        // item has to be refused and keep its address.
        const auto check = [&](auto tag, const char *message, auto fill) {
            using CollectionT = typename decltype(tag)::type;
            const shared_py_object empty = make<CollectionT>(m_other);
            {
                // The move involves both prefixes, so both are locked for it.
                FixtureLock source(m_other);
                FixtureLock target(m_fixture);
                of<CollectionT>(empty).moveTo(m_fixture);
            }
            EXPECT_EQ(of<CollectionT>(empty).getFixture()->getUUID(), m_fixture->getUUID());
            // After the move the record has to carry the instance id and index address of the
            // collection in its new place.
            expectRecord(of<CollectionT>(empty), 0);
            const shared_py_object full = make<CollectionT>(m_other);
            FixtureLock source(m_other);
            fill(source, of<CollectionT>(full));
            const Address address = of<CollectionT>(full).getAddress();
            expectError<InputException>([&] { of<CollectionT>(full).moveTo(m_fixture); }, message);
            EXPECT_EQ(of<CollectionT>(full).getAddress(), address);
        };
        // Made in m_other, the prefix of the weak set that will refer to it.
        const shared_py_object memo = makeMemo(m_other);
        check(std::type_identity<TestSet>(), "Set with items cannot be moved to another fixture",
              [&](FixtureLock &lock, TestSet &s) { s.append(lock, 1, num(1).get()); });
        check(std::type_identity<TestWeakSet>(), "WeakSet with items cannot be moved to another fixture",
              [&](FixtureLock &lock, TestWeakSet &s) { s.append(lock, 1, memo.get()); });
        check(std::type_identity<TestDict>(), "Dict with items cannot be moved to another fixture",
              [&](FixtureLock &lock, TestDict &d) { d.setItem(lock, 1, num(1).get(), num(2).get()); });
    }

    // A live iterator follows the set's changes: from its hash on after an insert (higher
    // hashes come later, lower ones not), after a detach, inside a bucket from the first
    // element not below its own, and past a hash that was removed under it.
    TEST_F(HashCollectionTest, iteratorsSurviveMutation)
    {
        struct Case
        {
            const char *name;
            // Pairs of hash and value in the order they are added.
            std::vector<std::pair<std::uint64_t, long long>> start;
            // How many elements the iterator passes before the change; rest is what it has to give
            // afterwards.
            int consumed;
            std::function<void(HashCollectionTest &, TestSet &, FixtureLock &)> change;
            std::vector<long long> rest;
        };
        // In the insert case 10 has been passed, so 5 comes too late and 25 is still met, giving
        // 20, 25, 30. Inside a bucket, 1 has been passed and 2 is removed, so 3 is next and then
        // hash 9. When the whole bucket goes, the iterator has nothing left under 7 and moves on
        // to 4.
        const Case cases[] = {
            {"insert",
             {{10, 10}, {20, 20}, {30, 30}},
             1,
             [](HashCollectionTest &t, TestSet &s, FixtureLock &lock) {
                 s.append(lock, 5, t.num(5).get());
                 s.append(lock, 25, t.num(25).get());
             },
             {20, 25, 30}},
            {"detach", {{10, 10}, {20, 20}, {30, 30}}, 2, [](HashCollectionTest &, TestSet &s, FixtureLock &) { s.detach(); },
             {30}},
            {"removed hash",
             {{10, 10}, {20, 20}, {30, 30}},
             1,
             [](HashCollectionTest &t, TestSet &s, FixtureLock &lock) { s.remove(lock, 20, t.num(20).get()); },
             {30}},
            {"inside a bucket",
             {{7, 1}, {7, 2}, {7, 3}, {9, 4}},
             1,
             [](HashCollectionTest &t, TestSet &s, FixtureLock &lock) { s.remove(lock, 7, t.num(2).get()); },
             {3, 4}},
            {"bucket emptied",
             {{7, 1}, {7, 2}, {9, 4}},
             1,
             [](HashCollectionTest &t, TestSet &s, FixtureLock &lock) {
                 // Removes the element that would come next and then the one already passed, which
                 // leaves no entry for hash 7.
                 s.remove(lock, 7, t.num(2).get());
                 s.remove(lock, 7, t.num(1).get());
             },
             {4}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const shared_py_object set = make<TestSet>();
            TestSet &s = of<TestSet>(set);
            FixtureLock lock(m_fixture);
            for (const auto &[hash, value] : c.start) {
                s.append(lock, hash, num(value).get());
            }
            // The iterator is made before the change and used after it, which is the point of the
            // test; one made later would simply see the new state.
            const auto it = s.getIterator(set);
            for (int i = 0; i < c.consumed; ++i) {
                ASSERT_TRUE(it->next());
            }
            c.change(*this, s, lock);
            // Draining reads to the end, so the order and the number of the remaining elements are
            // both checked, and the iterator has to report its end.
            EXPECT_EQ(ints(drain(*it)), c.rest);
            EXPECT_TRUE(it->isEnd());
        }
    }

}
