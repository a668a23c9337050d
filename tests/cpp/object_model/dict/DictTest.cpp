/*
 * Tests the dict through its stored pairs, its iterators and its members' lifetimes, with the
 * caller passing the hash next to each key. Choosing the hash by hand lets the tests force several
 * keys into one hash or fix the iteration order. Changes are made under a FixtureLock, and the
 * last test reads a committed dict from a forked process.
 */
#include "object_model/set/HashedTestSupport.hpp"

#include <core/utils/murmurhash.hpp>

namespace hvk::object_model
{

    class DictTest : public HashedTest
    {
    protected:
        // Returns copies of the pairs, so a test can still look up the old member addresses after
        // the dict has replaced or cleared them.
        static std::vector<o_pair_item> pairsOf(const TestDict &dict)
        {
            std::vector<o_pair_item> pairs;
            dict.forEach([&](std::uint64_t, const o_pair_item &pair) { pairs.push_back(pair); });
            return pairs;
        }
        // Depends only on the text's bytes and a fixed seed, so a second process computes the same
        // hash; Python's own string hash may be salted per process.
        static std::uint64_t hashOf(const std::string &text) { return murmurhash64A(text.data(), text.size(), 0); }
    };

    // Keys found by equality inside their hash: two keys of one hash are touched apart, an
    // absent key changes nothing.
    TEST_F(DictTest, pairsAreSetReadAndRemovedByKey)
    {
        const shared_py_object dict = make<TestDict>();
        TestDict &d = of<TestDict>(dict);
        FixtureLock lock(m_fixture);
        d.setItem(lock, 3, str("a").get(), num(1).get());
        d.setItem(lock, 3, str("b").get(), num(2).get());
        d.setItem(lock, 4, str("c").get(), num(3).get());
        EXPECT_EQ(d.size(), 3u);
        EXPECT_EQ(PyLong_AsLong(d.getItem(3, str("b").get()).get()), 2);
        // Hash 4 exists but holds only "c", so a matching hash alone must not count as a hit.
        EXPECT_FALSE(d.getItem(4, str("a").get()));
        EXPECT_FALSE(d.pop(lock, 3, str("z").get()));
        // A null value means removal. For an absent key it is a no-op, not an error, and pop
        // likewise returns null.
        d.setItem(lock, 3, str("z").get(), nullptr);
        EXPECT_EQ(d.size(), 3u);
        EXPECT_EQ(PyLong_AsLong(d.pop(lock, 3, str("a").get()).get()), 1);
        EXPECT_FALSE(d.hasItem(3, str("a").get()));
        // Removing "a" must leave its neighbour "b" under hash 3 in place.
        EXPECT_TRUE(d.hasItem(3, str("b").get()));
        d.setItem(lock, 3, str("b").get(), nullptr);
        EXPECT_FALSE(d.hasItem(3, str("b").get()));
        EXPECT_EQ(d.size(), 1u);
    }

    // Replacing a key's value keeps the count and the stored key and releases the old value's
    // member once; clear releases the rest.
    TEST_F(DictTest, replacedAndClearedPairsReleaseTheirMembers)
    {
        const shared_py_object dict = make<TestDict>();
        TestDict &d = of<TestDict>(dict);
        FixtureLock lock(m_fixture);
        d.setItem(lock, 1, str("k").get(), str("old").get());
        // Taken before the replacement, because the address of the old value can be had only from
        // the pair that is about to change.
        const o_pair_item old = pairsOf(d).at(0);
        d.setItem(lock, 1, str("k").get(), str("new").get());
        EXPECT_EQ(d.size(), 1u);
        EXPECT_FALSE(isLive(Address(old.m_second.m_value)));
        const o_pair_item stored = pairsOf(d).at(0);
        // The key of the second call is equal but is a new Python object; the dict keeps the key
        // member it already stored.
        EXPECT_EQ(stored.m_first, old.m_first);
        EXPECT_TRUE(equal(d.getItem(1, str("k").get()).get(), str("new").get()));
        d.clear(lock);
        EXPECT_FALSE(isLive(Address(stored.m_first.m_value)));
        EXPECT_FALSE(isLive(Address(stored.m_second.m_value)));
        EXPECT_EQ(d.size(), 0u);
        EXPECT_TRUE(d.begin().isEnd());
    }

    // A value that cannot be stored gives back the key member already made.
    TEST_F(DictTest, aFailedValueReleasesTheKey)
    {
        const shared_py_object dict = make<TestDict>();
        // A memo object serves as the key because its reference count can be read afterwards,
        // which shows whether the key's member was let go.
        const shared_py_object key = makeMemo(m_fixture);
        FixtureLock lock(m_fixture);
        // The Python literal is a lone surrogate, which UTF-8 cannot encode, so the value fails to
        // convert while the key is fine.
        expectError<InputException>([&] { of<TestDict>(dict).setItem(lock, 1, key.get(), eval("'\\ud800'").get()); },
                                    "Unable to encode Python string as UTF-8");
        EXPECT_EQ(objectRefsOf(key.get()), 0u);
        EXPECT_EQ(of<TestDict>(dict).size(), 0u);
        EXPECT_TRUE(of<TestDict>(dict).begin().isEnd());
    }

    // Keys, values and items in ascending hash; any other type raises.
    TEST_F(DictTest, iteratorsGiveKeysValuesOrItems)
    {
        const shared_py_object dict = make<TestDict>();
        TestDict &d = of<TestDict>(dict);
        {
            FixtureLock lock(m_fixture);
            // Each number is its own hash and is inserted out of order. The values are the negated
            // keys, so -10, -20, -30 below shows that the order follows the hash and not the
            // value.
            for (const long long key : {30, 10, 20}) {
                d.setItem(lock, key, num(key).get(), num(-key).get());
            }
        }
        const auto keys = d.getIterator(dict);
        EXPECT_EQ(ints(drain(*keys)), (std::vector<long long>{10, 20, 30}));
        const DictView<MemberTestToolkit> values(d, dict, IteratorType::VALUES);
        EXPECT_EQ(values.size(), 3u);
        const auto value_it = values.getIterator();
        EXPECT_EQ(ints(drain(*value_it)), (std::vector<long long>{-10, -20, -30}));
        const auto items = d.getIterator(dict, IteratorType::ITEMS);
        const auto tuples = drain(*items);
        ASSERT_EQ(tuples.size(), 3u);
        EXPECT_TRUE(equal(tuples[0].get(), eval("(10, -10)").get()));
        // Making an iterator of an unknown type succeeds; the error comes with the first next.
        const auto unknown = d.getIterator(dict, static_cast<IteratorType>(3));
        expectError<InternalException>([&] { unknown->next(); }, "Unknown iterator type");
    }

    // A copy holds its own members and buckets: either changes alone.
    TEST_F(DictTest, aCopyAndItsSourceChangeIndependently)
    {
        const shared_py_object source = make<TestDict>();
        TestDict &s = of<TestDict>(source);
        FixtureLock lock(m_fixture);
        // The three keys share hash 5, so the copy has to duplicate the contents of a hash that
        // holds several keys, not just a single pair.
        for (const char *key : {"a", "b", "c"}) {
            s.setItem(lock, 5, str(key).get(), str(key).get());
        }
        const shared_py_object copy = MemberTestToolkit::wrap(std::make_unique<TestDict>(m_fixture, s));
        TestDict &c = of<TestDict>(copy);
        EXPECT_EQ(c.size(), 3u);
        s.setItem(lock, 5, str("a").get(), nullptr);
        c.setItem(lock, 5, str("d").get(), num(4).get());
        // Clearing the source releases its members. The copy can still read its three original
        // keys and values only if it holds them itself.
        s.clear(lock);
        EXPECT_EQ(s.size(), 0u);
        // Three copied pairs plus "d"; the removal of "a" from the source did not reach the copy.
        EXPECT_EQ(c.size(), 4u);
        for (const char *key : {"a", "b", "c"}) {
            EXPECT_TRUE(equal(c.getItem(5, str(key).get()).get(), str(key).get())) << key;
        }
    }

    // 10^4 string keys committed; another process opens the prefix and finds every key.
    TEST_F(DictTest, anotherProcessFindsEveryCommittedKey)
    {
        constexpr int count = 10000;
        Address address;
        {
            const shared_py_object dict = make<TestDict>();
            TestDict &d = of<TestDict>(dict);
            FixtureLock lock(m_fixture);
            for (int i = 0; i < count; ++i) {
                const std::string key = "key" + std::to_string(i);
                d.setItem(lock, hashOf(key), str(key).get(), num(i).get());
            }
            // The reference is added and the address saved while the handle is still in scope,
            // since the child process finds the dict by that address alone.
            d.incRef(false);
            address = d.getAddress();
        }
        m_workspace->commit();
        // The parent closes its workspace before forking, so the child opens the prefix afresh and
        // sees only what was committed.
        close();
        const int status = runForked([&] {
            auto workspace = test::makeCollectingWorkspace(m_root);
            const swine_ptr<Fixture> fixture = workspace->open("members", AccessType::READ_ONLY);
            const TestDict d(fixture, address);
            // Failures travel back as exit codes, because a gtest expectation failing in the child
            // would not be recorded in the parent: 1 is a wrong size, 2 a missing key or wrong
            // value.
            if (d.size() != count) {
                return 1;
            }
            for (int i = 0; i < count; ++i) {
                const std::string key = "key" + std::to_string(i);
                const shared_py_object value = d.getItem(hashOf(key), str(key).get());
                if (!value || PyLong_AsLong(value.get()) != i) {
                    return 2;
                }
            }
            return 0;
        });
        EXPECT_EQ(status, 0);
        // Brings back the workspace that was closed before the fork.
        open();
    }

}
