#include "QueryTestSupport.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <core/collections/full_text/FT_BaseIndex.hpp>
#include <core/collections/full_text/FT_IndexIterator.hpp>
#include <core/collections/full_text/FT_MemoryIndex.hpp>
#include <core/exception/Exceptions.hpp>
#include <object_model/tags/OR_QueryObserverBuilder.hpp>
#include <object_model/tags/ObjectIteratorPool.hpp>
#include <testing/ExpectError.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <workspace/FixtureLock.hpp>

#include "object_model/MemoTypeSupport.hpp"

namespace hvk::object_model
{

    using test::key;
    using test::Numbers;
    using testing::expectError;

    namespace
    {
        class ObjectIteratorTest : public test::QueryTest
        {
        protected:
            void TearDown() override
            {
                m_index.reset();
                QueryTest::TearDown();
            }

            std::optional<FT_BaseIndex<TagAddress, UniqueAddress>> m_index;
            std::size_t m_detached = 0;

            static std::uint64_t numberOf(PyObject *object) { return test::numberOf(test::uniqueAddressOf(object)); }

            // A leaf over the numbers whose copies keep its uid, as the leaves of tag queries.
            std::unique_ptr<FT_Iterator<UniqueAddress>> leaf(const Numbers &numbers)
            {
                cache(numbers);
                auto &keys = m_leaf_keys.emplace_back();
                for (const std::uint64_t n : numbers) {
                    keys.push_back(key(n));
                }
                std::sort(keys.begin(), keys.end());
                using leaf_t = FT_IndexIterator<FT_MemoryIndex<UniqueAddress>, UniqueAddress, std::uint64_t>;
                return std::make_unique<leaf_t>(FT_MemoryIndex<UniqueAddress>{keys.data(), keys.data() + keys.size()},
                                                -1);
            }

            // A split of the numbers into branches, each decorated by its name.
            std::pair<std::unique_ptr<FT_Iterator<UniqueAddress>>, std::unique_ptr<QueryObserver>>
            split(const std::map<std::string, Numbers> &branches)
            {
                OR_QueryObserverBuilder builder(true);
                for (const auto &[name, numbers] : branches) {
                    builder.add(leaf(numbers), python::shared_py_object(PyUnicode_FromString(name.c_str())));
                }
                return builder.releaseObserved(-1);
            }

            std::deque<std::vector<UniqueAddress>> m_leaf_keys;

            // (number, decoration) of each result of the pass.
            static std::vector<std::pair<std::uint64_t, std::string>> decorated(ObjectIterator &pass)
            {
                std::vector<std::pair<std::uint64_t, std::string>> seen;
                while (const auto object = pass.next()) {
                    seen.emplace_back(numberOf(object.get()), PyUnicode_AsUTF8(pass.getDecorations().at(0)));
                }
                return seen;
            }
        };
    }

    // A key is unloaded with its own instance id: an address that holds another object by now,
    // or nothing, is skipped, and the pass goes on.
    TEST_F(ObjectIteratorTest, UnloadsEachKeysOwnObjectAndSkipsTheGoneOnes)
    {
        cache({1, 3, 5});
        // number 2's address was reused by an object of another instance id; number 4 is gone
        m_objects.push_back(test::cacheTestObject(*m_fixture, UniqueAddress(key(2).getAddress(), 99)));
        const Iterable iterable(m_fixture, fixed({1, 2, 3, 4, 5}), nullptr, nullptr, {}, {}, false);
        const auto pass = iterable.iter();
        std::vector<UniqueAddress> unloaded;
        while (const auto object = pass->next()) {
            unloaded.push_back(test::uniqueAddressOf(object.get()));
        }
        EXPECT_EQ(unloaded, (std::vector<UniqueAddress>{key(5), key(3), key(1)}));
        EXPECT_EQ(test::loads, 5u);
        EXPECT_FALSE(pass->next());
    }

    // next applies the filters and the slice, skip passes keys of the sliced stream without
    // unloading; an ended pass stays ended.
    TEST_F(ObjectIteratorTest, FiltersSlicesAndSkips)
    {
        const auto rejected = query({1, 2, 3}, {[](PyObject *) { return false; }});
        const auto none = rejected->iter();
        EXPECT_FALSE(none->next());
        EXPECT_EQ(test::loads, 3u);
        EXPECT_FALSE(none->next());

        cache({1, 2, 3, 4, 5});
        ObjectIterator sliced(m_fixture, fixed({1, 2, 3, 4, 5}), nullptr, nullptr, {}, {}, SliceDef{0, 5, 2});
        test::loads = 0;
        EXPECT_EQ(sliced.skip(1), 1u);
        EXPECT_EQ(test::loads, 0u);
        EXPECT_EQ(numberOf(sliced.next().get()), 3u);
        EXPECT_EQ(sliced.skip(4), 1u) << "only 1 remained";
        EXPECT_FALSE(sliced.next());
        EXPECT_EQ(sliced.skip(1), 0u);
    }

    // Each result carries the decoration of the branch that produced it, in the iterator made
    // over the split itself and in the passes of copies (observers rebased onto their trees).
    TEST_F(ObjectIteratorTest, DecorationsNameTheBranchOfEachResult)
    {
        const std::vector<std::pair<std::uint64_t, std::string>> all = {{4, "b"}, {3, "a"}, {2, "b"}, {1, "a"}};
        {
            auto [tree, observer] = split({{"a", {1, 3}}, {"b", {2, 4}}});
            Iterable::ObserverList observers;
            observers.push_back(std::move(observer));
            ObjectIterator direct(m_fixture, std::move(tree), nullptr, nullptr, std::move(observers), {}, SliceDef());
            EXPECT_EQ(decorated(direct), all);
        }
        auto [tree, observer] = split({{"a", {1, 3}}, {"b", {2, 4}}});
        Iterable::ObserverList observers;
        observers.push_back(std::move(observer));
        const Iterable iterable(m_fixture, std::move(tree), nullptr, nullptr, std::move(observers), {}, false);
        EXPECT_EQ(decorated(*iterable.iter()), all);
        const Iterable filtered(iterable, {[](PyObject *object) { return numberOf(object) % 2 == 0; }});
        EXPECT_EQ(decorated(*filtered.iter()), (std::vector<std::pair<std::uint64_t, std::string>>{{4, "b"}, {2, "b"}}));
        EXPECT_EQ(decorated(*Iterable(iterable, SliceDef{1, 3, 1}).iter()),
                  (std::vector<std::pair<std::uint64_t, std::string>>{{3, "a"}, {2, "b"}}));

        // a branch added without a decoration
        OR_QueryObserverBuilder builder(true);
        builder.add(leaf({6}), python::shared_py_object(PyUnicode_FromString("c")));
        builder.add(leaf({7}));
        auto [undecorated, undecorated_observer] = builder.releaseObserved(-1);
        Iterable::ObserverList missing;
        missing.push_back(std::move(undecorated_observer));
        ObjectIterator pass(m_fixture, std::move(undecorated), nullptr, nullptr, std::move(missing), {}, SliceDef());
        expectError<InternalException>([&] { pass.next(); }, "Split query decoration not found");
    }

    // The pool detaches each live iterator once per detach pass of the fixture; an iterator
    // detached across a flush that changes its posting list goes on where it stood.
    TEST_F(ObjectIteratorTest, APooledIteratorKeepsItsPlaceAcrossAFlush)
    {
        auto &pool = m_fixture->getResourceManager().select<ObjectIteratorPool>();
        const auto flush = [&](const Numbers &added, const Numbers &removed) {
            FixtureLock lock(m_fixture);
            const auto batch = m_index->getBatchOperation();
            for (const std::uint64_t n : added) {
                batch->addTag({key(n), nullptr}, TagAddress(1));
            }
            for (const std::uint64_t n : removed) {
                batch->removeTag({key(n), nullptr}, TagAddress(1));
            }
            const auto detach = m_fixture->beginIteratorDetach();
            m_detached += m_fixture->detachIterators();
            batch->flush(nullptr, nullptr, nullptr, nullptr);
        };
        {
            FixtureLock lock(m_fixture);
            m_index.emplace(static_cast<Memspace &>(*m_fixture), m_fixture->getObjectCache());
        }
        flush({2, 4, 6, 8, 10, 12}, {});
        cache({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        const Iterable iterable(m_fixture, m_index->makeIterator(TagAddress(1), -1), nullptr, nullptr, {}, {}, false);
        auto pass = iterable.iter();
        pool.add(pass);
        pool.add(pass);
        auto gone = iterable.iter();
        pool.add(gone);
        EXPECT_EQ(pool.size(), 2u);
        gone.reset();

        EXPECT_EQ(numberOf(pass->next().get()), 12u);
        EXPECT_EQ(numberOf(pass->next().get()), 10u);
        // enough changes to move the list to another form
        flush({1, 3, 5, 7, 9, 11, 20, 21, 22}, {8, 12});
        EXPECT_EQ(m_detached, 1u);
        EXPECT_EQ(pool.size(), 1u) << "the expired entry went in the pass";
        // it stood on 8, which went: 9 came before it, 11 and 20 to 22 before 10
        EXPECT_EQ(drain(*pass), (Numbers{7, 6, 5, 4, 3, 2, 1}));

        EXPECT_EQ(pool.detach(7), 1u);
        EXPECT_EQ(pool.detach(7), 0u) << "once per detach number";
        pool.remove(pass.get());
        EXPECT_EQ(pool.size(), 0u);
        pool.add(pass);
        pass.reset();
        EXPECT_EQ(pool.cleanup(), 1u);
        m_index.reset();
    }

    // Results of a no-cache class are unloaded with no_cache, as the class's own objects are.
    TEST_F(ObjectIteratorTest, UnloadsWithTheAccessOptionsOfTheResultType)
    {
        const struct
        {
            const char *name;
            const char *memo;
            AccessFlags access;
        } cases[] = {{"Kept", "{}", AccessFlags()}, {"Passing", "{'flags': 2}", AccessFlags(AccessOptions::no_cache)}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.memo);
            const auto type = test::makeMemoType(c.name, "queries", c.memo);
            std::shared_ptr<Class> cls;
            {
                FixtureLock lock(m_fixture);
                cls = getClassFactory(*m_fixture).getOrCreateType(type.get());
            }
            cache({1});
            const Iterable iterable(m_fixture, fixed({1}), cls, type.get(), {}, {}, false);
            EXPECT_EQ(iterable.getLangType(), type.get());
            EXPECT_EQ(Iterable::getAccessMode(cls), c.access);
            test::last_access = AccessFlags(AccessOptions::write);
            EXPECT_TRUE(iterable.iter()->next());
            EXPECT_EQ(test::last_access, c.access);
        }
    }

    TEST_F(ObjectIteratorTest, AClosedPoolTakesNoIterator)
    {
        ObjectIteratorPool pool;
        const auto pass = query({1})->iter();
        pool.add(pass);
        pool.close();
        EXPECT_TRUE(pool.isClosed());
        EXPECT_EQ(pool.size(), 0u);
        pool.add(pass);
        EXPECT_EQ(pool.size(), 0u);
        EXPECT_EQ(pool.detach(1), 0u);
    }

}
