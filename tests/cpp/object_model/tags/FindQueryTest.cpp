#include "object_model/tags/TagTestSupport.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/collections/full_text/ReaderTestSupport.hpp"
#include <core/collections/full_text/FT_MissingIndexIterator.hpp>
#include <core/collections/full_text/FT_Serialization.hpp>
#include <bindings/python/PyTagsAPI.hpp>
#include <bindings/python/types/PyObjectIterable.hpp>
#include <bindings/python/types/PyTag.hpp>
#include <core/exception/Exceptions.hpp>
#include <object_model/tags/CompositeTagDef.hpp>
#include <object_model/tags/FindParams.hpp>
#include <object_model/tags/NegFactory.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/tags/TagSet.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/ReadOnlyContext.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    namespace
    {
        using Addresses = std::vector<std::uint64_t>;
        using QueryPtr = TagIndex::QueryPtr;

        // The core side of the tag sets, composites and queries the tests make.
        struct QueryObjects
        {
            // The keys are bare pointers that own nothing; the fixture's held list keeps the
            // objects alive while their entries exist.
            std::unordered_map<PyObject *, TagSet> m_tag_sets;
            std::unordered_map<PyObject *, CompositeTagDef> m_composites;
            std::unordered_map<PyObject *, std::shared_ptr<ObjectIterable>> m_iterables;

            static QueryObjects &get()
            {
                // The table outlives a single test. If it were not emptied between tests, a new
                // Python object allocated at an old address would find the former entry, and
                // emplace would not replace it.
                static QueryObjects objects;
                return objects;
            }

            // Gives a pointer into the map, or null for an object that is not registered. Later
            // insertions leave the pointer valid, since unordered_map does not move its elements.
            template <typename Map> static auto *find(Map &map, PyObject *object)
            {
                const auto found = map.find(object);
                return found == map.end() ? nullptr : &found->second;
            }

            // The table with these kinds' null entries answered by the stand-ins.
            static python::ObjectHooks hooks(python::ObjectHooks hooks)
            {
                using test::TestObjects;
                // The unary plus turns the lambda into a plain function pointer, which cannot
                // capture anything; that is why the lookups go through the static get().
                TestObjects::standIn(hooks.m_tag_set,
                                     +[](PyObject *o) -> const TagSet * { return find(get().m_tag_sets, o); });
                TestObjects::standIn(hooks.m_composite_tag, +[](PyObject *o) -> const CompositeTagDef * {
                    return find(get().m_composites, o);
                });
                TestObjects::standIn(hooks.m_object_iterable, +[](PyObject *o) -> const ObjectIterable * {
                    auto *found = find(get().m_iterables, o);
                    // The map holds a shared_ptr, so find yields a pointer to that shared_ptr and
                    // one more step is needed to reach the iterable.
                    return found ? found->get() : nullptr;
                });
                return hooks;
            }
        };

        // A stored query read back through the prefix's tag index, as the query reader does.
        struct PrefixTags
        {
            // A reference into the fixture's resource manager, so it is usable just as long as the
            // prefix stays open.
            TagIndex &m_index;
            TagIndex &getTagIndex() { return m_index; }
        };

        // Supplies what deserializing a query asks for: the range indexes from the base and a
        // prefix looked up by UUID.
        struct PrefixSnapshot : testing::RangeIndexes
        {
            Workspace &m_workspace;
            std::unique_ptr<PrefixTags> m_tags;

            explicit PrefixSnapshot(Workspace &workspace) : m_workspace(workspace) {}
            PrefixTags *getFixture(std::uint64_t uuid)
            {
                const swine_ptr<Fixture> fixture = m_workspace.getFixture(uuid);
                // Replaces the previous PrefixTags, so a pointer returned by an earlier getFixture
                // call dangles after this one.
                m_tags = std::make_unique<PrefixTags>(PrefixTags{fixture->getResourceManager().select<TagIndex>()});
                return m_tags.get();
            }
        };
    }

    // The tag index's query side over memo objects of either source: four tagged objects A-D,
    // and tag sets, composites and queries of the same source (over test objects, stand-ins
    // registered under their TypeIds).
    class FindTest : public test::TagObjectsTest
    {
    protected:
        // The labels fall from A to D, so an expected result in descending order reads
        // alphabetically, as in {A, C, D}.
        static constexpr std::uint64_t A = 0x4000, B = 0x3000, C = 0x2000, D = 0x1000;

        void SetUp() override
        {
            // The base set-up has to come first: the hooks and the type manager used below belong
            // to the environment it prepares.
            TagObjectsTest::SetUp();
            python::PyToolkit::setObjectHooks(QueryObjects::hooks(m_hooks));
            for (const auto &[name, id] : KINDS) {
                m_query_kinds[id] = test::makeMemoType(name, "findtests", "");
                python::PyToolkit::getTypeManager().addStaticType(m_query_kinds[id].get(), id);
            }
        }

        void TearDown() override
        {
            // The order matters. The table entries go while their Python keys are still held, then
            // the objects, then the types those objects are instances of, and last the base
            // environment on which the iterables were built.
            QueryObjects &objects = QueryObjects::get();
            objects.m_iterables.clear();
            objects.m_tag_sets.clear();
            objects.m_composites.clear();
            m_held.clear();
            m_query_kinds.clear();
            TagObjectsTest::TearDown();
        }

        // The labels of the keys a tree yields, which must come descending and each once; in
        // the order of the labels, descending (an object's real address need not follow it).
        Addresses addressesOf(const QueryPtr &query) const
        {
            // A null query is a legitimate outcome of find and counts as no results. Any other
            // query is run to its end here, so it cannot be read a second time.
            Addresses found;
            if (!query) {
                return found;
            }
            std::optional<UniqueAddress> last;
            while (!query->isEnd()) {
                UniqueAddress key;
                query->next(&key);
                // The comparison is strict, so a repeated key fails as well as an ascending one.
                // It uses the real keys, before they are turned into labels.
                EXPECT_TRUE(!last || key.m_value < last->m_value) << "keys out of order";
                last = key;
                found.push_back(labelOf(key));
            }
            // Real addresses may be ordered differently from the labels, so the labels are sorted
            // here to make the expected lists independent of allocation.
            std::sort(found.begin(), found.end(), std::greater<>());
            return found;
        }

        // A new reference to a Python object that the test holds until it ends.
        PyObject *hold(PyObject *object) { return m_held.emplace_back(object).get(); }
        PyObject *str(const char *value) { return hold(PyUnicode_FromString(value)); }
        PyObject *makeQueryKind(TypeId id)
        {
            // The type must have been registered in SetUp; at() throws for a TypeId outside KINDS.
            // The call makes a plain instance whose meaning comes from the table entry its caller
            // adds.
            return hold(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(m_query_kinds.at(id).get())));
        }
        // Takes an additional reference to each item, so the tag set or composite built from the
        // result owns its items independently of the fixture's held list.
        static std::vector<python::shared_py_object> refs(const std::vector<PyObject *> &items)
        {
            std::vector<python::shared_py_object> held;
            for (PyObject *item : items) {
                held.push_back(python::shared_py_object::fromBorrowed(item));
            }
            return held;
        }
        // A real record of the type with what makeNew makes of the arguments: the kinds the
        // module's functions do not make (a tag set not negated, a composite of one item).
        template <typename Record, typename... Args> PyObject *record(PyTypeObject &type, Args &&...args)
        {
            // Allocates through the type and then fills the record with makeNew, without going
            // through a Python-level constructor call.
            PyObject *object = hold(type.tp_alloc(&type, 0));
            reinterpret_cast<Record *>(object)->makeNew(std::forward<Args>(args)...);
            return object;
        }
        // The module's result of a fast-call function over the arguments, held.
        PyObject *call(PyObject *(*function)(PyObject *, PyObject *const *, Py_ssize_t),
                       const std::vector<PyObject *> &args)
        {
            // The function reports failure with a null result and a Python error set. The failure
            // is recorded without ending the test, so null is passed on to the caller.
            PyObject *made = function(nullptr, args.data(), Py_ssize_t(args.size()));
            if (!made) {
                PyErr_Print();
                ADD_FAILURE() << "no object made";
            }
            return hold(made);
        }

        PyObject *tagSet(const std::vector<PyObject *> &items, bool negated)
        {
            if (real()) {
                return negated ? call(python::negTagSet, items)
                               : record<python::PyTagSet>(python::TagSetType, refs(items), false);
            }
            PyObject *object = makeQueryKind(TypeId::HVK_TAG_SET);
            QueryObjects::get().m_tag_sets.emplace(object, TagSet(refs(items), negated));
            return object;
        }
        PyObject *composite(const std::vector<PyObject *> &items)
        {
            if (real()) {
                // A single item must not go through as_tag: with one object that call gives the
                // object's Tag, as objectTag uses it, rather than a composite.
                return items.size() < 2 ? record<python::PyCompositeTag>(python::PyCompositeTagType, refs(items))
                                        : call(python::PyAPI_asTag, items);
            }
            PyObject *object = makeQueryKind(TypeId::HVK_COMPOSITE_TAG);
            QueryObjects::get().m_composites.emplace(object, CompositeTagDef(refs(items)));
            return object;
        }
        PyObject *list(const std::vector<PyObject *> &items)
        {
            PyObject *object = hold(PyList_New(0));
            for (PyObject *item : items) {
                PyList_Append(object, item);
            }
            return object;
        }
        // The tuple is built by way of a temporary list; both are held, and the tuple has its own
        // references to the items.
        PyObject *tuple(const std::vector<PyObject *> &items) { return hold(PySequence_Tuple(list(items))); }
        // The object's Tag: as_tag's over real objects.
        PyObject *objectTag(PyObject *object)
        {
            if (real()) {
                return call(python::PyAPI_asTag, {object});
            }
            // The unique address is mapped back to its label because tagObject, like memo, is
            // given the label and not the real address.
            const std::uint64_t address = labelOf(python::PyToolkit::getMemoUniqueAddress(object));
            return hold(tagObject(m_fixture->getUUID(), address).release());
        }

        // Wraps a query without observers or filters. A null query is accepted and stands for an
        // iterable with no results, which the containment and product tests use.
        std::shared_ptr<ObjectIterable> iterable(QueryPtr query)
        {
            return std::make_shared<ObjectIterable>(m_fixture, std::move(query), nullptr, nullptr,
                                                    ObjectIterable::ObserverList(), ObjectIterable::FilterList(),
                                                    false);
        }
        PyObject *queryObject(QueryPtr query)
        {
            if (real()) {
                return hold(python::makeObjectIterable(iterable(std::move(query))).release());
            }
            PyObject *object = makeQueryKind(TypeId::OBJECT_ITERABLE);
            QueryObjects::get().m_iterables.emplace(object, iterable(std::move(query)));
            return object;
        }

        // Makes or fetches the memo object of a label, of the given type if there is one, and
        // holds it; the returned pointer is borrowed from the held list.
        PyObject *object(std::uint64_t address, Class *type = nullptr)
        {
            return m_held.emplace_back(memo(address, type)).get();
        }

        // The observers that find collects are dropped on return, as these tests look at the query
        // alone. With no_result set the outcome is a null query whatever the arguments are.
        QueryPtr find(const std::vector<PyObject *> &args, const Class *type = nullptr, bool no_result = false)
        {
            TagIndex::ObserverList observers;
            return tags().find(args.data(), args.size(), type, observers, no_result);
        }
        Addresses found(const std::vector<PyObject *> &args, const Class *type = nullptr)
        {
            return addressesOf(find(args, type));
        }

        // A-D tagged: A a b, B a, C b c, D c and (x, "red"), then flushed.
        void tagObjects()
        {
            // m_x is a field definition, so the tuple (m_x, "red") is one field/value tag. The
            // bare string "red" is a different tag that none of the four objects carries.
            m_x = hold(fieldDef(FieldDef{makeClass("Point").getUID(), Class::Member{FieldID(3), 0, "x"}, "x"})
                           .release());
            m_a = object(A);
            m_b = object(B);
            m_c = object(C);
            m_d = object(D);
            addTags(tags(), m_a, {str("a"), str("b")});
            addTags(tags(), m_b, {str("a")});
            addTags(tags(), m_c, {str("b"), str("c")});
            addTags(tags(), m_d, {str("c"), tuple({m_x, str("red")})});
            // Tags are queued until flushed; after this the tests start from an index that already
            // contains them.
            tags().flush();
        }

        PyObject *m_x = nullptr;
        PyObject *m_a = nullptr;
        PyObject *m_b = nullptr;
        PyObject *m_c = nullptr;
        PyObject *m_d = nullptr;

    private:
        static constexpr std::pair<const char *, TypeId> KINDS[] = {
            {"TagSet", TypeId::HVK_TAG_SET},
            {"CompositeTag", TypeId::HVK_COMPOSITE_TAG},
            {"ObjectIterable", TypeId::OBJECT_ITERABLE},
        };

        // Declared before m_held so that, even without TearDown, the instances would be destroyed
        // ahead of their types.
        std::unordered_map<TypeId, TypeObjectSharedPtr> m_query_kinds;
        std::vector<python::shared_py_object> m_held;
    };

    using FindQueries = FindTest;
    using FindPassiveAndNegated = FindTest;
    using FindComposites = FindTest;
    using QueryContains = FindTest;
    using SplitQueries = FindTest;
    using TagProducts = FindTest;
    // The aliases are one fixture under different suite names, and a parameterized suite has to be
    // instantiated under its own name for its tests to run.
    TAG_TESTS_OVER_MEMO_OBJECTS(FindQueries);
    TAG_TESTS_OVER_MEMO_OBJECTS(FindPassiveAndNegated);
    TAG_TESTS_OVER_MEMO_OBJECTS(FindComposites);
    TAG_TESTS_OVER_MEMO_OBJECTS(QueryContains);
    TAG_TESTS_OVER_MEMO_OBJECTS(SplitQueries);
    TAG_TESTS_OVER_MEMO_OBJECTS(TagProducts);

    // Each kind of argument selects its objects; results come descending, each once.
    TEST_P(FindQueries, EachArgumentKindSelectsItsObjects)
    {
        tagObjects();
        struct Case
        {
            const char *name;
            std::vector<PyObject *> args;
            Addresses expected;
        };
        // Top-level arguments and tuples are ANDed, lists are ORed. For (a, [b, c]): A has a and b
        // and passes, B has a alone, C and D lack a, leaving {A}. The list (m_x, "red") is read as
        // one pair and gives D; as an OR it would not be a single tag.
        const Case cases[] = {
            {"one tag", {str("a")}, {A, B}},
            {"two tags", {str("a"), str("b")}, {A}},
            {"any of a list, each once", {list({str("b"), str("c")})}, {A, C, D}},
            {"all of a tuple", {tuple({str("b"), str("c")})}, {C}},
            {"empty list", {list({})}, {}},
            {"empty tuple", {tuple({})}, {}},
            {"a list nested in a tuple", {tuple({str("a"), list({str("b"), str("c")})})}, {A}},
            {"a field/value pair, not an OR", {list({m_x, str("red")})}, {D}},
            {"an object matches itself", {m_b}, {B}},
            {"an untagged object matches itself", {object(0x7000)}, {0x7000}},
            {"an object and a tag", {str("b"), m_a}, {A}},
            {"an object without the tag", {str("c"), m_a}, {}},
            {"another query is ANDed in", {str("a"), queryObject(find({str("b")}))}, {A}},
            {"an empty query matches nothing", {str("a"), queryObject(nullptr)}, {}},
            {"a tag set is all of its items", {tagSet({str("b"), str("c")}, false)}, {C}},
            {"a tag that tags nothing", {str("never")}, {}},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(found(c.args), c.expected) << c.name;
        }
    }

    // A stored type restricts a find to its objects; a memo type the prefix never stored gives
    // no result without a class being made or another argument being read.
    TEST_P(FindQueries, ATypeRestrictsAndAnUnstoredTypeGivesNothing)
    {
        tagObjects();
        Class &point = makeClass("Shape");
        // This object has the type tag but no string tags, so it appears for the type alone and
        // drops out once "a" is asked for as well.
        const auto typed = memo(0x5000, &point);
        {
            FixtureLock lock(m_fixture);
            tags().addTag(typed.get(), point.getAddress(), true);
            tags().addTag(m_a, point.getAddress(), true);
        }
        // No explicit flush separates the type tags from these finds, so the expected results
        // depend on find taking up queued changes itself.
        EXPECT_EQ(found({}, &point), (Addresses{0x5000, A}));
        EXPECT_EQ(found({str("a")}, &point), (Addresses{A}));

        const TypeObjectSharedPtr never = test::makeMemoType("Never", "findtests", "{}");
        // A float cannot be read as a query and would make find throw. Getting null from find
        // below therefore shows that the argument was not interpreted.
        PyObject *float_arg = hold(PyFloat_FromDouble(1.5));
        PyObject *args[] = {reinterpret_cast<PyObject *>(never.get()), float_arg};
        std::vector<python::shared_py_object> remaining;
        std::shared_ptr<Class> type;
        // Starts out non-null so that the null expected afterwards proves getFindParams has
        // written it.
        PyTypeObject *lang_type = never.get();
        bool no_result = false;
        getFindParams(*m_workspace, args, 2, remaining, type, lang_type, no_result);
        EXPECT_TRUE(no_result);
        EXPECT_EQ(type, nullptr);
        EXPECT_EQ(lang_type, nullptr);
        ASSERT_EQ(remaining.size(), 1u);
        EXPECT_EQ(find({remaining[0].get()}, nullptr, no_result), nullptr);
        // Looking for an unknown type must not register it: the class factory still has nothing
        // for it after the search.
        EXPECT_EQ(getClassFactory(*m_fixture).tryGetExistingType(never.get()), nullptr);

        // a class object is a type argument too
        PyObject *class_args[] = {hold(classObject(point).release()), str("a")};
        // The vector and the flags are reused. remaining has to be emptied for the count below,
        // and no_result is still true from the first call, so false shows that it was written
        // again.
        remaining.clear();
        getFindParams(*m_workspace, class_args, 2, remaining, type, lang_type, no_result);
        EXPECT_FALSE(no_result);
        EXPECT_EQ(type.get(), &point);
        ASSERT_EQ(remaining.size(), 1u);
        EXPECT_EQ(remaining[0].get(), class_args[1]);
    }

    // A generator is read once into a list: binding the prefix does not use its tags up.
    TEST_P(FindQueries, AOneShotIteratorArgumentKeepsItsTags)
    {
        tagObjects();
        // Both calls return borrowed references, so neither result goes into the held list.
        PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyObject *generator = hold(PyRun_String("(t for t in ['a', 'c'])", Py_eval_input, globals, globals));
        ASSERT_NE(generator, nullptr);
        std::vector<python::shared_py_object> remaining;
        std::shared_ptr<Class> type;
        PyTypeObject *lang_type = nullptr;
        bool no_result = false;
        getFindParams(*m_workspace, &generator, 1, remaining, type, lang_type, no_result);
        ASSERT_EQ(remaining.size(), 1u);
        // "a" selects A and B, "c" selects C and D. If working out the prefix had consumed the
        // generator, the remaining argument would have no tags left and the result would be empty.
        EXPECT_EQ(found({remaining[0].get()}), (Addresses{A, B, C, D}));
    }

    // Arguments that are no predicate, or bind two prefixes, are refused.
    TEST_P(FindQueries, ArgumentsThatAreNoPredicateAreRefused)
    {
        tagObjects();
        PyObject *other = hold(foreignMemo(0x6000).release());
        // The first argument binds the fixture's prefix and the second hides an object of another
        // one inside a list, so the check has to look into nested arguments.
        PyObject *two_prefixes[] = {m_a, list({str("a"), other})};
        std::vector<python::shared_py_object> remaining;
        std::shared_ptr<Class> type;
        PyTypeObject *lang_type = nullptr;
        bool no_result = false;
        expectError<InputException>(
            [&] { getFindParams(*m_workspace, two_prefixes, 2, remaining, type, lang_type, no_result); },
            "Inconsistent prefixes in find query");

        struct Case
        {
            std::vector<PyObject *> args;
            const char *message;
        };
        // The foreign object is refused here as the value of a field/value pair. These cases call
        // find directly, past the prefix check in getFindParams, so the errors come from reading
        // the predicates.
        const Case cases[] = {
            {{hold(PyFloat_FromDouble(1.5))}, "Unable to interpret object of type: float as a query"},
            {{list({m_x, other})}, "Unable to add foreign tag"},
            {{composite({str("a"), composite({str("b"), str("c")})})}, "Nested composite tag leaves are not supported"},
        };
        for (const Case &c : cases) {
            expectError<InputException>([&] { find(c.args); }, c.message);
        }
    }

    // A string that tags nothing gives a leaf that matches nothing now and whose stored form
    // finds the objects tagged later; inside a read-only section the pool is not touched.
    TEST_P(FindQueries, AMissingTagFindsItsObjectsOnceTagged)
    {
        tagObjects();
        {
            const ReadOnlyContext read_only;
            // In a read-only section the unknown string yields a null query rather than a stored
            // leaf. When it is negated it excludes nothing, so both objects tagged "a" remain.
            EXPECT_EQ(find({str("unseen")}), nullptr);
            EXPECT_EQ(found({str("a"), tagSet({str("unseen")}, true)}), (Addresses{A, B}));
        }
        // Zero is the pool's answer for a string it does not hold, so neither find above has added
        // "unseen".
        EXPECT_EQ(m_fixture->getStringPool().get("unseen"), 0u);

        // Outside the read-only section the result is a real query, at its end from the start. It
        // is serialized before the tag is given to an object, so the stored bytes cannot contain C
        // themselves.
        const QueryPtr query = find({str("later")});
        ASSERT_NE(query, nullptr);
        EXPECT_TRUE(query->isEnd());
        std::vector<std::uint8_t> bytes;
        query->serialize(bytes);
        addTags(tags(), m_c, {str("later")});
        tags().flush();
        PrefixSnapshot snapshot(*m_workspace);
        auto position = bytes.cbegin();
        EXPECT_EQ(addressesOf(deserializeFT_Iterator<UniqueAddress>(snapshot, position, bytes.cend())),
                  (Addresses{C}));
    }

    // Only passive predicates are refused; any selecting predicate makes the query valid.
    TEST_P(FindPassiveAndNegated, PassiveTagsNeedAnotherPredicate)
    {
        tagObjects();
        // The last argument makes the tags passive: they can narrow a query but cannot be its sole
        // predicate.
        addTags(tags(), m_a, {str("quiet")}, true);
        addTags(tags(), m_c, {str("quiet")}, true);
        tags().flush();
        expectError<InputException>([&] { find({str("quiet")}); },
                                    "Passive tags require at least one non-passive predicate");
        Class &point = makeClass("Shape");
        {
            FixtureLock lock(m_fixture);
            tags().addTag(m_c, point.getAddress(), true);
        }
        tags().flush();
        // "quiet" is on A and C and "b" is on A and C too, so both come. The next finds narrow
        // with one object, a subquery and a type in turn: "c" selects C and D, of which D is not
        // quiet.
        EXPECT_EQ(found({str("quiet"), str("b")}), (Addresses{A, C}));
        EXPECT_EQ(found({str("quiet"), m_a}), (Addresses{A}));
        EXPECT_EQ(found({str("quiet"), queryObject(find({str("c")}))}), (Addresses{C}));
        EXPECT_EQ(found({str("quiet")}, &point), (Addresses{C}));
    }

    // A negated tag set excludes the objects carrying any of its tags, but needs a positive
    // part and may not sit inside a list, tuple or tag set.
    TEST_P(FindPassiveAndNegated, NegatedTagSetsExcludeTheirObjects)
    {
        tagObjects();
        // "a" or "c" selects all four objects. "b" takes out A and C, while the bare "red" takes
        // out nothing because D carries it just as part of a field/value pair, so B and D remain.
        EXPECT_EQ(found({list({str("a"), str("c")}), tagSet({str("b"), str("red")}, true)}), (Addresses{B, D}));
        EXPECT_EQ(found({str("a"), tagSet({str("b")}, true)}), (Addresses{B}));
        // An unknown tag and an empty tuple both match nothing, so negating them leaves the
        // positive part as it was.
        EXPECT_EQ(found({str("a"), tagSet({str("never"), tuple({})}, true)}), (Addresses{A, B}));
        expectError<InputException>([&] { find({tagSet({str("b")}, true)}); },
                                    "Negated query components are not supported without positive components");
        PyObject *negated = tagSet({str("b")}, true);
        // "a" is passed alongside the holder so that the query has a positive part; the refusal is
        // then due to the nesting and not to a lone negation.
        for (PyObject *holder : {list({str("a"), negated}), tuple({str("a"), negated}), tagSet({negated}, false)}) {
            expectError<InputException>([&] { find({str("a"), holder}); }, "not implemented");
        }
        TagIndex::Negatives negatives;
        NegFactory factory(negatives);
        expectError<InternalException>([&] { factory.release(-1, false); }, "Invalid operation");
    }

    // A composite never used together matches nothing yet keeps its whole path stored, which
    // finds the objects once they are tagged with it; one of a single component matches nothing.
    TEST_P(FindComposites, ACompositeFindsItsObjectsOnceTagged)
    {
        tagObjects();
        PyObject *pair = composite({str("a"), str("b")});
        const QueryPtr query = find({pair});
        ASSERT_NE(query, nullptr);
        // A already carries a and b, but as two separate tags. That is not the composite path, so
        // the query must be the missing-index leaf and not a match on A.
        const auto *missing = dynamic_cast<const FT_MissingIndexIterator<UniqueAddress, TagAddress> *>(query.get());
        ASSERT_NE(missing, nullptr);
        const std::vector<TagAddress> path{tags().getShortTag(str("a")), tags().getShortTag(str("b"))};
        EXPECT_EQ(missing->getTags(), path);
        std::vector<std::uint8_t> bytes;
        query->serialize(bytes);

        {
            FixtureLock lock(m_fixture);
            // addComposite gives the inner index under "a" for this object, and "b" is added in
            // there. Together they form the path a, b that the stored query is waiting for.
            addTags(*tags().addComposite(m_c, path[0]), m_c, {str("b")});
        }
        tags().flush();
        PrefixSnapshot snapshot(*m_workspace);
        auto position = bytes.cbegin();
        EXPECT_EQ(addressesOf(deserializeFT_Iterator<UniqueAddress>(snapshot, position, bytes.cend())),
                  (Addresses{C}));
        EXPECT_EQ(found({pair}), (Addresses{C}));
        EXPECT_EQ(found({str("c"), pair}), (Addresses{C}));
        // The order of the components is part of the path: b, a was not tagged on any object even
        // though a, b now is.
        EXPECT_EQ(found({composite({str("b"), str("a")})}), (Addresses{}));
        EXPECT_EQ(find({composite({str("a")})}), nullptr);
    }

    // contains answers for the query's results, also right after a tag change not yet flushed.
    TEST_P(QueryContains, ContainsFollowsTheQueryAndItsChanges)
    {
        tagObjects();
        // contains is asked about the query itself and not about a result list, so the same
        // iterable can be used again after the tags change.
        const auto query = iterable(find({str("a")}));
        EXPECT_TRUE(tags().contains(addressOf(A), *query));
        EXPECT_TRUE(tags().contains(addressOf(B), *query));
        EXPECT_FALSE(tags().contains(addressOf(C), *query));
        EXPECT_FALSE(tags().contains(addressOf(A), *iterable(nullptr)));

        // Neither change is flushed. The checks that follow must still see A leave the result and
        // C enter it.
        removeTags(tags(), m_a, {str("a")});
        addTags(tags(), m_c, {str("a")});
        EXPECT_FALSE(tags().contains(addressOf(A), *query));
        EXPECT_TRUE(tags().contains(addressOf(C), *query));
    }

    // Exclusive: an object of two groups comes once; otherwise once per group. A tag without
    // objects makes no group; changes queued before the split are seen.
    TEST_P(SplitQueries, SplitGroupsTheResultsByTag)
    {
        tagObjects();
        PyObject *groups = list({str("a"), str("b"), str("never")});
        // by label, descending; the keys come descending
        const auto split = [&](bool exclusive) {
            std::vector<std::pair<std::uint64_t, std::string>> results;
            // splitBy takes over the query, so a fresh one is made for each call of the lambda.
            auto [query, observer] = tags().splitBy(groups, find({list({str("a"), str("b"), str("c")})}), exclusive);
            std::optional<UniqueAddress> last;
            while (query && !query->isEnd()) {
                const UniqueAddress key = query->getKey();
                // Equal neighbours are allowed here, unlike in addressesOf: without exclusive an
                // object in two groups comes twice in a row.
                EXPECT_TRUE(!last || key.m_value <= last->m_value) << "keys out of order";
                last = key;
                // The decoration names the group of the current key, so it has to be read before
                // next moves on.
                results.emplace_back(labelOf(key), PyUnicode_AsUTF8(observer->getDecoration()));
                query->next(nullptr);
            }
            std::stable_sort(results.begin(), results.end(),
                             [](const auto &l, const auto &r) { return l.first > r.first; });
            return results;
        };
        const auto exclusive = split(true);
        ASSERT_EQ(exclusive.size(), 3u);
        EXPECT_EQ(exclusive[0].first, A);
        // A belongs to both groups and which one claims it is left open; B has just "a" and C just
        // "b", so theirs are fixed.
        EXPECT_TRUE(exclusive[0].second == "a" || exclusive[0].second == "b");
        EXPECT_EQ(exclusive[1], std::make_pair(B, std::string("a")));
        EXPECT_EQ(exclusive[2], std::make_pair(C, std::string("b")));
        using Result = std::pair<std::uint64_t, std::string>;
        const auto all = split(false);
        // A counts twice, for a and b, B and C once each. D has neither tag and is dropped by the
        // split, although the query itself selects it through "c".
        EXPECT_EQ(all.size(), 4u);
        EXPECT_EQ(std::count(all.begin(), all.end(), Result(A, "a")), 1);
        EXPECT_EQ(std::count(all.begin(), all.end(), Result(A, "b")), 1);

        // the query is begun before the split; the tag change reaches the split all the same
        QueryPtr begun = find({list({str("a"), str("b"), str("c")})});
        addTags(tags(), m_d, {str("a")});
        auto [query, observer] = tags().splitBy(list({str("a")}), std::move(begun), true);
        // D was in the query through "c" and joins the group through the queued "a". C stays in
        // the query but not in the group.
        EXPECT_EQ(addressesOf(query), (Addresses{A, B, D}));
    }

    // The groups must come as an iterable of tags. A string is refused even though Python can
    // iterate it, since "ab" would otherwise split into the tags a and b. Types and Tag objects
    // inside a list are refused one level deeper, when the element is converted.
    TEST_P(SplitQueries, SplitRefusesWhatIsNoTag)
    {
        tagObjects();
        const TypeObjectSharedPtr type = test::makeMemoType("Point", "findtests", "{}");
        PyObject *tag = objectTag(m_b);
        struct Case
        {
            PyObject *tags;
            std::string message;
        };
        const Case cases[] = {
            {str("ab"), "Invalid argument type: str (iterable expected)"},
            {hold(PyLong_FromLong(3)), "Invalid argument type: int (iterable expected)"},
            {list({reinterpret_cast<PyObject *>(type.get())}), "Unable to convert to tag: type"},
            {list({str("a"), tag}), std::string("Unable to convert to tag: ") + Py_TYPE(tag)->tp_name},
        };
        for (const Case &c : cases) {
            expectError<InputException>([&] { tags().splitBy(c.tags, find({str("a")}), true); }, c.message);
        }
    }

    // The combinations of a join: one object per dimension carrying the tag-source object.
    TEST_P(TagProducts, AProductPairsTheObjectsOfEachTag)
    {
        tagObjects();
        // The objects with these labels serve as tags themselves; T3 is not put on anything, which
        // gives the empty product further down.
        constexpr std::uint64_t T1 = 0x9000, T2 = 0x8000, T3 = 0x7000;
        PyObject *t1 = object(T1);
        PyObject *t2 = object(T2);
        addTags(tags(), m_a, {t1});
        addTags(tags(), m_b, {t1});
        addTags(tags(), m_c, {t2});
        // The first dimension can supply A and B, the second C and D.
        const TagIndex::IterableList dimensions{iterable(find({str("a")})), iterable(find({str("c")}))};
        const auto product = [&](const std::vector<PyObject *> &source) {
            // The list makes the source an OR over the tag objects, and a combination needs
            // objects that share one of them.
            return tags().makeTagProduct(dimensions, *iterable(find({list(source)})));
        };
        const auto source = iterable(find({list({t1, t2})}));
        // queued after every query was made: the product flushes first
        addTags(tags(), m_d, {t1});
        // by label; the product of one tag comes descending
        std::vector<Addresses> combinations;
        std::vector<std::uint64_t> keys;
        // t1 is on A, B and D, so it pairs A and B from the first dimension with D from the
        // second. t2 is on C alone, for which the first dimension has no partner, so it adds
        // nothing.
        for (auto joined = tags().makeTagProduct(dimensions, *source); !joined->isEnd();) {
            TP_Vector<UniqueAddress> combination;
            joined->next(&combination);
            // There is one slot per dimension, in the order of the dimensions; the indexing below
            // relies on that, so a wrong size ends the test.
            ASSERT_EQ(combination.size(), 2u);
            keys.push_back(combination[0].m_value);
            combinations.push_back({labelOf(combination[0]), labelOf(combination[1])});
        }
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), std::greater<>()));
        std::sort(combinations.begin(), combinations.end(), std::greater<>());
        EXPECT_EQ(combinations, (std::vector<Addresses>{{A, D}, {B, D}}));
        EXPECT_TRUE(product({object(T3)})->isEnd());
        // A dimension without results leaves no partner for the other one, so the whole product is
        // empty.
        EXPECT_TRUE(tags().makeTagProduct({dimensions[0], iterable(nullptr)}, *source)->isEnd());

        // the next tag's objects are asked for after the prefix closed: t4 tags a combination, so
        // the product stands on t1 or t4 (the ends of the order) with t2 still ahead
        PyObject *t4 = object(0x6000);
        addTags(tags(), m_a, {t4});
        addTags(tags(), m_d, {t4});
        // With t4 on A and D the pair (A, D) is produced by t4 as well as by t1, so the product
        // has a result whichever of the source tags it meets first.
        auto open_product = product({t1, t2, t4});
        ASSERT_FALSE(open_product->isEnd());
        close();
        expectError<InternalException>(
            [&] {
                while (!open_product->isEnd()) {
                    // Passing null steps over a combination without copying it out. Combinations
                    // may still come before the product has to fetch the next tag's objects, which
                    // is where the closed prefix is noticed; hence the loop.
                    open_product->next(nullptr);
                }
            },
            "Fixture closed while iteration");
        // The product belongs to the closed prefix and is dropped before a new one is opened, so
        // the tear-down starts from an open prefix with no leftover iterator.
        open_product.reset();
        open();
    }

}
