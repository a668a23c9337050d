#include "object_model/set/HashedTestSupport.hpp"

namespace hvk::object_model
{

    class SetTest : public HashedTest
    {
    protected:
        // The stored items of a set, in iteration order.
        static std::vector<o_typed_item> itemsOf(const TestSet &set)
        {
            std::vector<o_typed_item> items;
            set.forEach([&](std::uint64_t, const o_typed_item &item) { items.push_back(item); });
            return items;
        }
    };

    // Strings under colliding and distinct hashes: found by equality, added once, removed,
    // and all still there after a reopen.
    TEST_F(SetTest, elementsAreFoundByEqualityInsideTheirHashAndSurviveAReopen)
    {
        shared_py_object set = make<TestSet>();
        {
            FixtureLock lock(m_fixture);
            TestSet &s = of<TestSet>(set);
            EXPECT_TRUE(s.append(lock, 1, str("a").get()));
            EXPECT_TRUE(s.append(lock, 1, str("b").get()));
            EXPECT_TRUE(s.append(lock, 2, str("c").get()));
            EXPECT_FALSE(s.append(lock, 1, str("a").get())) << "already there";
            EXPECT_EQ(s.size(), 3u);
            EXPECT_FALSE(s.hasItem(2, str("a").get())) << "another hash";
            EXPECT_FALSE(s.remove(lock, 1, str("z").get()));
            EXPECT_TRUE(equal(s.getItem(1, str("b").get()).get(), str("b").get()));
            EXPECT_FALSE(s.getItem(1, str("c").get()));
            s.getHandle().modify()->getHeader().incRef(false);
        }
        const Address address = of<TestSet>(set).getAddress();
        set = {};
        reopen();
        TestSet s(m_fixture, address);
        EXPECT_EQ(s.size(), 3u);
        for (const auto &[hash, text] : {std::pair{1, "a"}, {1, "b"}, {2, "c"}}) {
            EXPECT_TRUE(s.hasItem(hash, str(text).get())) << text;
        }
    }

    // Every way out releases the element's member: remove (also from a bucket of two), pop
    // (the lowest hash, lowest member value first) and clear.
    TEST_F(SetTest, removedElementsReleaseTheirMembers)
    {
        const shared_py_object set = make<TestSet>();
        TestSet &s = of<TestSet>(set);
        FixtureLock lock(m_fixture);
        for (const auto &[hash, text] : {std::pair{5, "a"}, {5, "b"}, {3, "c"}, {9, "d"}}) {
            s.append(lock, hash, str(text).get());
        }
        const auto items = itemsOf(s);
        for (const o_typed_item &item : items) {
            ASSERT_TRUE(isLive(Address(item.m_value)));
        }
        // items: c (3), then a and b (5) by record address, then d (9)
        EXPECT_TRUE(s.remove(lock, 5, str("b").get()));
        EXPECT_EQ(s.size(), 3u);
        const shared_py_object popped = s.pop(lock);
        EXPECT_TRUE(equal(popped.get(), str("c").get()));
        EXPECT_FALSE(isLive(Address(items[0].m_value))) << "pop releases the popped member";
        s.clear(lock);
        for (const o_typed_item &item : items) {
            EXPECT_FALSE(isLive(Address(item.m_value)));
        }
        EXPECT_EQ(s.size(), 0u);
        EXPECT_FALSE(s.pop(lock));
    }

    // A value whose member cannot be made changes nothing: not the count, not the index.
    TEST_F(SetTest, aFailedMemberLeavesTheSetAsItWas)
    {
        const shared_py_object set = make<TestSet>();
        TestSet &s = of<TestSet>(set);
        FixtureLock lock(m_fixture);
        s.append(lock, 1, num(1).get());
        for (const std::uint64_t hash : {std::uint64_t(1), std::uint64_t(2)}) {
            expectError<InputException>([&] { s.append(lock, hash, eval("'\\ud800'").get()); },
                                        "Unable to encode Python string as UTF-8");
        }
        EXPECT_EQ(s.size(), 1u);
        EXPECT_EQ(entryBytes(s, 1)[17], 1);
        EXPECT_TRUE(entryBytes(s, 2).empty());
    }

    // insert reads the other set through its own prefix, keeps its hashes and stores every
    // element anew; inserting a set into itself changes nothing.
    TEST_F(SetTest, insertTakesElementsFromAnotherPrefix)
    {
        const shared_py_object source = make<TestSet>(m_other);
        {
            FixtureLock lock(m_other);
            for (const auto &[hash, text] : {std::pair{4, "x"}, {4, "y"}, {8, "z"}}) {
                of<TestSet>(source).append(lock, hash, str(text).get());
            }
        }
        const shared_py_object target = make<TestSet>();
        TestSet &t = of<TestSet>(target);
        {
            FixtureLock lock(m_fixture);
            t.append(lock, 8, str("z").get());
            t.insert(of<TestSet>(source));
            t.insert(t);
        }
        EXPECT_EQ(t.size(), 3u);
        for (const auto &[hash, text] : {std::pair{4, "x"}, {4, "y"}, {8, "z"}}) {
            EXPECT_TRUE(t.hasItem(hash, str(text).get())) << text;
        }
        for (const o_typed_item &item : itemsOf(t)) {
            EXPECT_TRUE(isLive(Address(item.m_value))) << "stored in this prefix";
        }
        EXPECT_EQ(of<TestSet>(source).size(), 3u);
    }

}
