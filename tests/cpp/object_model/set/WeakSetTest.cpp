/*
 * Exercises a weak collection of memo objects, keyed by a hash the test passes in, against a
 * fixture prefix and a foreign one. The first test looks at the stored items to tell the two forms
 * of reference apart and to follow the record behind the long form. The second deletes an object
 * under a live collection and compares what size, iteration and copying report with what is still
 * stored. Appends, removals and clears run with a FixtureLock held.
 */
#include "object_model/set/HashedTestSupport.hpp"

namespace hvk::object_model
{

    class WeakSetTest : public HashedTest
    {
    protected:
        // Goes through the hash entries and opens the bucket behind each one, so two items filed
        // under the same hash both come out.
        static std::vector<o_typed_item> itemsOf(const TestWeakSet &set)
        {
            std::vector<o_typed_item> items;
            for (auto it = set.begin(); !it.isEnd(); ++it) {
                const auto bucket = set.openBucket(*it);
                for (auto item = bucket.beginJoin(1); !item.isEnd(); ++item) {
                    items.push_back(*item);
                }
            }
            return items;
        }
        static std::uint64_t hashOf(PyObject *memo)
        {
            // The hash is the object's unique address, so the value stored in a short reference
            // can be compared with it directly.
            return MemberTestToolkit::extractMutableObject(memo).getUniqueAddress().getValue();
        }
    };

    // Memo objects only, once each: a weak reference (30) in this prefix, a long one (254)
    // from another; no object's counters change, and removing a long one frees its record.
    TEST_F(WeakSetTest, elementsAreWeakReferencesOfTheirPrefix)
    {
        const shared_py_object set = make<TestWeakSet>();
        TestWeakSet &s = of<TestWeakSet>(set);
        const shared_py_object own = makeMemo(m_fixture);
        const shared_py_object foreign = makeMemo(m_other);
        FixtureLock lock(m_fixture);
        // An integer has no memo address to refer to, so append throws and the later size of 2
        // counts just the two memo objects.
        expectError<InputException>([&] { s.append(lock, 1, num(1).get()); },
                                    "weak_set only accepts memo object instances");
        EXPECT_TRUE(s.append(lock, hashOf(own.get()), own.get()));
        EXPECT_FALSE(s.append(lock, hashOf(own.get()), own.get()));
        EXPECT_TRUE(s.append(lock, hashOf(foreign.get()), foreign.get()));
        EXPECT_EQ(s.size(), 2u);
        EXPECT_EQ(objectRefsOf(own.get()), 0u);
        EXPECT_EQ(objectRefsOf(foreign.get()), 0u);
        const auto items = itemsOf(s);
        ASSERT_EQ(items.size(), 2u);
        // Iteration follows the hashes, which here come from real addresses, so either item may
        // come first; the storage class picks them apart.
        const o_typed_item long_ref = items[0].m_storage_class == 254 ? items[0] : items[1];
        const o_typed_item short_ref = items[0].m_storage_class == 254 ? items[1] : items[0];
        EXPECT_EQ(long_ref.m_storage_class, 254);
        EXPECT_EQ(short_ref.m_storage_class, 30);
        const std::uint64_t own_value = short_ref.m_value;
        EXPECT_EQ(own_value, hashOf(own.get()));
        // The value of a long reference is the address of a record in this prefix. The item was
        // copied out, so that address can still be checked after the removal.
        ASSERT_TRUE(isLive(Address(long_ref.m_value)));
        EXPECT_TRUE(s.hasItem(hashOf(foreign.get()), foreign.get()));
        EXPECT_TRUE(s.remove(lock, hashOf(foreign.get()), foreign.get()));
        EXPECT_FALSE(isLive(Address(long_ref.m_value)));
        EXPECT_EQ(objectRefsOf(foreign.get()), 0u);
        EXPECT_EQ(s.size(), 1u);
    }

    // Once its object is deleted an element is passed over by size, membership, removal and
    // iteration, and a copy skips it; it stays stored until cleared.
    TEST_F(WeakSetTest, expiredElementsAreSkipped)
    {
        const shared_py_object set = make<TestWeakSet>();
        TestWeakSet &s = of<TestWeakSet>(set);
        shared_py_object gone = makeMemo(m_fixture);
        const shared_py_object kept = makeMemo(m_fixture);
        const std::uint64_t gone_hash = hashOf(gone.get());
        {
            FixtureLock lock(m_fixture);
            s.append(lock, gone_hash, gone.get());
            // The live object is filed under the hash of the doomed one on purpose: both share a
            // bucket, and lookups must get past the expired item to reach it.
            s.append(lock, gone_hash, kept.get());
        }
        // This empties the variable and destroys the object, which is why its hash was taken
        // beforehand.
        deleteMemo(gone);
        EXPECT_EQ(s.size(), 1u);
        EXPECT_EQ(s.storedSize(), 2u);
        const shared_py_object first = s.getIterator(set)->next();
        EXPECT_EQ(first.get(), kept.get()) << "the expired one is skipped";
        const auto it = s.getIterator(set);
        EXPECT_EQ(drain(*it).size(), 1u);
        EXPECT_TRUE(it->is_end());

        const shared_py_object copy = make<TestWeakSet>();
        {
            FixtureLock lock(m_fixture);
            of<TestWeakSet>(copy).insert(s);
        }
        EXPECT_EQ(of<TestWeakSet>(copy).storedSize(), 1u);
        EXPECT_TRUE(of<TestWeakSet>(copy).hasItem(gone_hash, kept.get()));

        FixtureLock lock(m_fixture);
        // Removing the live element brings size to 0 while storedSize stays at 1, the expired
        // item.
        EXPECT_TRUE(s.remove(lock, gone_hash, kept.get()));
        EXPECT_EQ(s.size(), 0u);
        EXPECT_TRUE(s.getIterator(set)->is_end()) << "only expired elements left";
        EXPECT_EQ(s.storedSize(), 1u);
        s.clear(lock);
        EXPECT_EQ(s.storedSize(), 0u);
        EXPECT_TRUE(s.begin().isEnd());
    }

}
