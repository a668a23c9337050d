#include "object_model/tags/TagTestSupport.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/CachedTestObjects.hpp"
#include <bindings/python/types/PyObjectIterable.hpp>
#include <core/exception/Exceptions.hpp>
#include <object_model/tags/JoinIterable.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/tags/ObjectIteratorPool.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/WorkspaceView.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    namespace
    {
        using Combination = std::vector<std::uint64_t>;
        using Combinations = std::vector<Combination>;

        // The queries the test objects of kind ObjectIterable hold.
        std::unordered_map<PyObject *, std::shared_ptr<ObjectIterable>> &queries()
        {
            static std::unordered_map<PyObject *, std::shared_ptr<ObjectIterable>> held;
            return held;
        }

        // The stored object the toolkit finds, counted as the cached test objects' loads are.
        PyObject *loadCounted(Fixture &fixture, Address address, ClassFactory &factory, PyTypeObject *lang_type,
                              std::uint16_t instance_id, AccessFlags access)
        {
            ++test::loads;
            return python::PyToolkit::unloadStoredObject(fixture, address, factory, lang_type, instance_id, access);
        }
    }

    // The tag index's memo objects of either source in a prefix with an iterator pool (as the
    // Python layer opens it): memo objects to tag and join (test objects each also cached as a
    // test object under its unique address for the toolkit's loader), and query objects of the
    // same source over find queries.
    class JoinTest : public test::TagObjectsTest
    {
    protected:
        void SetUp() override
        {
            TagObjectsTest::SetUp();
            python::ObjectHooks hooks = m_hooks;
            test::TestObjects::standIn(hooks.m_object_iterable, +[](PyObject *o) -> const ObjectIterable * {
                const auto found = queries().find(o);
                return found == queries().end() ? nullptr : found->second.get();
            });
            python::PyToolkit::setObjectHooks(hooks);
            m_query_kind = test::makeMemoType("ObjectIterable", "jointests", "");
            python::PyToolkit::getTypeManager().addStaticType(m_query_kind.get(), TypeId::OBJECT_ITERABLE);
            // the workspace holder gives its head fixtures their pool
            python::PyToolkit::setAnyObjectLoader(real() ? loadCounted : test::loadCachedObject);
            if (!real()) {
                addPool(m_fixture);
            }
        }

        void TearDown() override
        {
            python::PyToolkit::setAnyObjectLoader(nullptr);
            queries().clear();
            m_held.clear();
            TagObjectsTest::TearDown();
        }

        // The label of a memo object a join yields.
        std::uint64_t labelOfItem(PyObject *item) const
        {
            return real() ? labelOf(python::PyToolkit::getMemoUniqueAddress(item))
                          : test::uniqueAddressOf(item).getAddress().m_value;
        }

        // The labels of each tuple a pass yields, sorted by tuple.
        Combinations drain(JoinIterator &pass) const
        {
            Combinations found;
            while (const python::shared_py_object tuple = pass.next()) {
                Combination items;
                for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple.get()); ++i) {
                    items.push_back(labelOfItem(PyTuple_GET_ITEM(tuple.get(), i)));
                }
                found.push_back(items);
            }
            std::sort(found.begin(), found.end());
            return found;
        }

        static void addPool(const swine_ptr<Fixture> &fixture)
        {
            auto &pool = fixture->addResourceAs<ObjectIteratorPool>();
            fixture->addIteratorDetachHandler([&pool](std::uint64_t counter) { return pool.detach(counter); });
        }

        PyObject *hold(PyObject *object) { return m_held.emplace_back(object).get(); }
        PyObject *str(const char *value) { return hold(PyUnicode_FromString(value)); }

        // A memo object labelled by the address; a test object's loader finds it with the given
        // instance id (1 is the memo's own, another one stands for a new object at a reused
        // address).
        PyObject *object(std::uint64_t address, std::uint16_t cached_instance = 1)
        {
            if (!real()) {
                hold(test::cacheTestObject(*m_fixture, UniqueAddress(Address(address), cached_instance)));
            }
            return m_held.emplace_back(memo(address)).get();
        }

        PyObject *query(const swine_ptr<Fixture> &fixture, const std::vector<PyObject *> &args)
        {
            ObjectIterable::ObserverList observers;
            TagIndex &index = fixture->getResourceManager().select<TagIndex>();
            auto iterable = std::make_shared<ObjectIterable>(
                fixture, index.find(args.data(), args.size(), nullptr, observers, false), nullptr, nullptr,
                ObjectIterable::ObserverList(), ObjectIterable::FilterList(), false);
            if (real()) {
                return hold(python::makeObjectIterable(std::move(iterable)).release());
            }
            PyObject *held = hold(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(m_query_kind.get())));
            queries().emplace(held, std::move(iterable));
            return held;
        }
        PyObject *query(const std::vector<PyObject *> &args) { return query(m_fixture, args); }

        std::shared_ptr<JoinIterable> join(const std::vector<PyObject *> &args, PyObject *on,
                                           const char *prefix = nullptr,
                                           const JoinIterable::FilterList &filters = {})
        {
            return makeJoin(*m_workspace, args.data(), args.size(), on, prefix, filters);
        }

        // A tagged "a" and "src"-tagged tag sources: A, C tagged by T1; B, C, D by T2; T3 tags
        // nothing. C and D are tagged "c".
        static constexpr std::uint64_t A = 0x1000, B = 0x2000, C = 0x3000, D = 0x4000;
        static constexpr std::uint64_t T1 = 0x9000, T2 = 0x8000, T3 = 0x7000;
        void tagObjects()
        {
            PyObject *t1 = object(T1);
            PyObject *t2 = object(T2);
            PyObject *t3 = object(T3);
            for (PyObject *source : {t1, t2, t3}) {
                addTags(tags(), source, {str("src")});
            }
            addTags(tags(), object(A), {str("a"), t1});
            addTags(tags(), object(B), {str("a"), t2});
            addTags(tags(), object(C), {str("c"), t1, t2});
            addTags(tags(), object(D), {str("c"), t2});
            tags().flush();
        }

        std::vector<python::shared_py_object> m_held;
        TypeObjectSharedPtr m_query_kind;
    };

    using JoinQueries = JoinTest;
    TAG_TESTS_OVER_MEMO_OBJECTS(JoinQueries);

    TEST_P(JoinQueries, CombinationsComeAsTuplesInDimensionOrderAndCountWithoutUnloading)
    {
        tagObjects();
        const auto joined = join({query({str("a")}), query({str("c")})}, query({str("src")}));
        const Combinations all{{A, C}, {B, C}, {B, D}};

        const std::uint64_t loads = test::loads;
        EXPECT_EQ(joined->getSize(), 3u);
        EXPECT_EQ(test::loads, loads);
        EXPECT_FALSE(joined->empty());

        // a count and a whole pass while another pass stands after its first tuple
        const auto live = joined->iter();
        ASSERT_TRUE(live->next());
        EXPECT_EQ(joined->getSize(), 3u);
        EXPECT_EQ(drain(*joined->iter()), all);
        EXPECT_EQ(drain(*live).size(), 2u);
        EXPECT_FALSE(live->next());

        // the filters see the tuple's items in dimension order
        const JoinIterable::FilterList only_b{[this](PyObject *const *items) { return labelOfItem(items[0]) == B; }};
        EXPECT_EQ(drain(*join({query({str("a")}), query({str("c")})}, query({str("src")}), nullptr, only_b)->iter()),
                  (Combinations{{B, C}, {B, D}}));

        // sources that tag nothing, a dimension without results
        EXPECT_TRUE(join({query({str("a")})}, query({str("a")}))->empty());
        EXPECT_TRUE(join({query({str("none")}), query({str("c")})}, query({str("src")}))->empty());
        EXPECT_EQ(join({query({str("none")})}, query({str("src")}))->getSize(), 0u);
    }

    TEST_P(JoinQueries, ArgumentsThatAreNoQueryOrOfTwoPrefixesAreRefused)
    {
        tagObjects();
        const swine_ptr<Fixture> other = m_workspace->open(PrefixName("q"), AccessType::READ_WRITE);
        PyObject *here = query({str("a")});
        PyObject *there = query(other, {str("a")});
        PyObject *items = hold(PyList_New(0));
        PyObject *number = hold(PyLong_FromLong(7));
        const struct
        {
            const char *name;
            std::vector<PyObject *> args;
            PyObject *on;
            const char *message;
        } cases[] = {
            {"two prefixes", {here, there}, here, "Inconsistent prefixes in join() query"},
            {"a list", {here, items}, here, "Expected an ObjectIterable object"},
            {"a number", {number}, here, "Invalid argument type in join() query"},
            {"a number as tag source", {here}, number, "Invalid argument type in join() query"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            expectError<InputException>([&] { join(c.args, c.on); }, c.message);
        }
        // a named prefix decides over the arguments'
        EXPECT_NO_THROW(join({here, there}, here, "p"));
    }

    // A combination is unloaded with each key's instance id: an object gone from its address,
    // another one there now, leaves its combination out.
    TEST_P(JoinQueries, ACombinationWhoseObjectIsGoneIsSkipped)
    {
        if (real()) {
            GTEST_SKIP() << "a real object's tags keep it (delete refuses it), so it is never gone while tagged";
        }
        PyObject *source = object(T1);
        addTags(tags(), source, {str("src")});
        addTags(tags(), object(A), {str("a"), source});
        addTags(tags(), object(B, 2), {str("a"), source});
        tags().flush();
        const auto joined = join({query({str("a")})}, query({str("src")}));
        EXPECT_EQ(joined->getSize(), 2u);
        EXPECT_EQ(drain(*joined->iter()), (Combinations{{A}}));
    }

    TEST_P(JoinQueries, AClosedPrefixMakesTheJoinInaccessible)
    {
        tagObjects();
        const auto joined = join({query({str("a")})}, query({str("src")}));
        const auto pass = joined->iter();
        close();
        const char *message = "JoinIterator is no longer accessible (prefix or snapshot closed)";
        expectError<InputException>([&] { pass->next(); }, message);
        expectError<InputException>([&] { joined->iter(); }, message);
    }

    // A memo type stands for its class's objects; a prefix without the class makes it when it
    // can be written, and a join by the name of a read-only prefix writes nothing.
    TEST_P(JoinQueries, ATypeWithoutAClassGivesAnEmptyDimension)
    {
        tagObjects();
        const TypeObjectSharedPtr created = test::makeMemoType("Created", "jointests", "{}");
        auto *type = reinterpret_cast<PyObject *>(created.get());
        EXPECT_TRUE(join({type, query({str("a")})}, query({str("src")}), "p")->empty());
        EXPECT_TRUE(getClassFactory(*m_fixture).tryGetExistingType(created.get()));

        {
            const swine_ptr<Fixture> fresh = m_workspace->open(PrefixName("q"), AccessType::READ_WRITE);
            fresh->commit();
        }
        ASSERT_TRUE(m_workspace->close(PrefixName("q")));
        const swine_ptr<Fixture> read_only = m_workspace->open(PrefixName("q"), AccessType::READ_ONLY);
        const TypeObjectSharedPtr absent = test::makeMemoType("Absent", "jointests", "{}");
        auto *absent_type = reinterpret_cast<PyObject *>(absent.get());
        const auto joined = join({absent_type}, absent_type, "q");
        EXPECT_TRUE(joined->empty());
        EXPECT_EQ(joined->getSize(), 0u);
        EXPECT_FALSE(getClassFactory(*read_only).tryGetExistingType(absent.get()));
        EXPECT_EQ(read_only->getAccessType(), AccessType::READ_ONLY);

        // a snapshot's view of a prefix is read-only too
        m_fixture->commit();
        const auto view = m_workspace->getWorkspaceView(m_fixture->getPrefix().getStateNum(true));
        EXPECT_TRUE(makeJoin(*view, &absent_type, 1, absent_type, "p", {})->empty());
        EXPECT_FALSE(getClassFactory(*m_fixture).tryGetExistingType(absent.get()));
        view->close(false);
    }

    // Tagging inside a join loop changes the lists under the pass's positioned iterators at each
    // commit; the pass, detached by the prefix's pool, still yields what it would have.
    TEST_P(JoinQueries, APassGoesOnAcrossCommitsThatTagItsResults)
    {
        constexpr std::uint64_t SOURCES = 24, OBJECTS = 400;
        std::vector<PyObject *> sources;
        for (std::uint64_t s = 0; s < SOURCES; ++s) {
            sources.push_back(object(0x10000000 + 0x1000 * s));
            addTags(tags(), sources.back(), {str("src")});
        }
        std::unordered_map<std::uint64_t, PyObject *> objects;
        for (std::uint64_t i = 0; i < OBJECTS; ++i) {
            const std::uint64_t address = 0x1000 * (i + 1);
            objects[address] = object(address);
            addTags(tags(), objects[address], {str(i % 2 ? "c" : "a"), sources[(i / 2) % SOURCES]});
        }
        // flushed, not committed: the pass begins on pages of this cycle, which the loop's first
        // commit changes in place
        tags().flush();

        const auto joined = join({query({str("a")}), query({str("c")})}, query({str("src")}));
        const Combinations before = drain(*joined->iter());
        ASSERT_FALSE(before.empty());

        const auto pass = joined->iter();
        Combinations during;
        while (const python::shared_py_object tuple = pass->next()) {
            Combination items;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple.get()); ++i) {
                const std::uint64_t address = labelOfItem(PyTuple_GET_ITEM(tuple.get(), i));
                items.push_back(address);
                // into the tag source's list too: such objects tag nothing, so they add no tuple
                addTags(tags(), objects.at(address), {str("seen"), str("src")});
            }
            during.push_back(items);
            m_fixture->commit();
        }
        std::sort(during.begin(), during.end());
        EXPECT_EQ(during.size(), before.size());
        EXPECT_EQ(during, before);
    }

}
