/*
 * Checks adding and removing tags through a manager that is bound to a set of memo objects and
 * query targets: what it refuses, where plain and composite tags land, which objects they reach,
 * and what is left after a failure. A test names its objects by labels, small numbers such as
 * 0x1000, which the fixture turns into stored addresses for queries and back into labels for
 * comparison. Changes queue in the tag index, so the lookup helpers flush it before they read. The
 * Python hooks are plain functions and reach the running test through static state, which SetUp
 * fills and TearDown clears.
 */
#include "object_model/tags/TagTestSupport.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <bindings/python/types/PyTag.hpp>
#include <core/exception/Exceptions.hpp>
#include <object_model/tags/CompositeTagDef.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/tags/ObjectTagManager.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/ReadOnlyContext.hpp>

#include "support/FailNth.hpp"

namespace hvk::object_model::object_tag_manager_test
{

    using testing::expectError;
    using test::TestObjects;

    namespace
    {
        // The object labelled by the address, as the tests name it.
        UniqueAddress at(std::uint64_t address) { return UniqueAddress(Address(address), 1); }

        using Addresses = std::vector<UniqueAddress>;
    }

    // Memo objects of either source (TagTestSupport.hpp) as managed objects and as the results
    // of queries over fixed keys, found through the toolkit's loader; composite tags of the same
    // source (over test objects, stand-ins registered under the composite tag's TypeId).
    class ObjectTagManagerTest : public test::TagObjectsTest
    {
    protected:
        using Manager = ObjectTagManager;

        void SetUp() override
        {
            TagObjectsTest::SetUp();
            // The hook lambdas below capture nothing, so they find the workspace through this
            // pointer. It has to be set before the hooks are installed.
            s_test = this;
            python::ObjectHooks hooks = m_hooks;
            // Only test objects need these two hooks and the loader replaced. For them the fixture
            // is looked up by the UUID kept in the memo, and tag references are a plain counter in
            // it.
            if (!real()) {
                hooks.m_fixture = [](PyObject *o) {
                    return s_test->m_workspace->getFixture(TestObjects::memo(o).m_uuid);
                };
                hooks.m_has_tag_refs = [](PyObject *o) { return TestObjects::memo(o).m_tag_refs > 0; };
                python::PyToolkit::setAnyObjectLoader(TestObjects::load);
            }
            // The unary plus turns the lambda into a plain function pointer. A null result means
            // the object is no composite. The pointer returned leads into s_composites, whose
            // elements keep their place when the map grows, so it holds until the map is cleared.
            TestObjects::standIn(hooks.m_composite_tag, +[](PyObject *o) -> const CompositeTagDef * {
                const auto found = s_composites.find(o);
                return found == s_composites.end() ? nullptr : &found->second;
            });
            python::PyToolkit::setObjectHooks(hooks);
            m_composite_type = test::makeMemoType("CompositeTag", "tagtests", "");
            python::PyToolkit::getTypeManager().addStaticType(m_composite_type.get(), TypeId::HVK_COMPOSITE_TAG);
        }

        void TearDown() override
        {
            // The loader and the composites go before the base class tears down, because the
            // static map holds references to Python objects and would carry them into the next
            // test. s_test is cleared last, so a hook called during the base's TearDown still
            // finds the test.
            python::PyToolkit::setAnyObjectLoader(nullptr);
            s_composites.clear();
            m_composite_type = {};
            TagObjectsTest::TearDown();
            s_test = nullptr;
        }


        // A CompositeTag of the items: as_tag's over real objects.
        python::shared_py_object composite(std::vector<PyObject *> items)
        {
            if (real()) {
                python::shared_py_object made(python::PyAPI_asTag(nullptr, items.data(), Py_ssize_t(items.size())));
                EXPECT_TRUE(made) << "as_tag refused the items";
                return made;
            }
            python::shared_py_object object(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(m_composite_type.get())));
            std::vector<python::shared_py_object> held;
            for (PyObject *item : items) {
                held.push_back(python::shared_py_object::fromBorrowed(item));
            }
            s_composites.emplace(object.get(), CompositeTagDef(std::move(held)));
            return object;
        }

        static python::shared_py_object tuple(std::vector<PyObject *> items)
        {
            python::shared_py_object made(PyTuple_New(Py_ssize_t(items.size())));
            for (std::size_t i = 0; i < items.size(); ++i) {
                // PyTuple_SET_ITEM takes over a reference, while the items passed in are only
                // borrowed from the caller. Without the increment, destroying the tuple would
                // release references that the caller still owns.
                Py_INCREF(items[i]);
                PyTuple_SET_ITEM(made.get(), Py_ssize_t(i), items[i]);
            }
            return made;
        }

        // A generator over the texts, read once.
        static python::shared_py_object generator(const char *texts)
        {
            // Both calls return borrowed references, so nothing is released here. The texts are a
            // Python list expression: "['x', 'y']" becomes "(t for t in ['x', 'y'])", which
            // evaluates to a fresh generator.
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            const std::string source = std::string("(t for t in ") + texts + ")";
            return python::shared_py_object(PyRun_String(source.c_str(), Py_eval_input, globals, globals));
        }

        // A query over the objects the keys label.
        std::shared_ptr<ObjectIterable> query(Addresses labels, const ObjectIterable::FilterList &filters = {},
                                              bool predicate_only = false, swine_ptr<Fixture> fixture = {})
        {
            // Only the address part of a label counts here. addressOf gives the full address of
            // the object known by that label, with its real instance id in place of the 1 that
            // at() puts in.
            Addresses keys;
            for (const UniqueAddress label : labels) {
                keys.push_back(addressOf(label.getAddress().m_value));
            }
            // Stored addresses need not follow the order of the labels, so the keys are sorted
            // after the translation and not before it.
            std::sort(keys.begin(), keys.end());
            auto base = std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(keys.data(), keys.data() + keys.size(),
                                                                             -1, false);
            return std::make_shared<ObjectIterable>(fixture ? fixture : m_fixture, std::move(base), nullptr, nullptr,
                                                    ObjectIterable::ObserverList(), filters, predicate_only);
        }

        static Manager manage(std::vector<PyObject *> objects, Manager::QueryTargets targets = {},
                              bool passive = false)
        {
            return Manager(objects.data(), objects.size(), std::move(targets), passive);
        }

        static void add(Manager &manager, std::vector<PyObject *> tags) { manager.add(tags.data(), tags.size()); }
        static void remove(Manager &manager, std::vector<PyObject *> tags)
        {
            manager.remove(tags.data(), tags.size());
        }

        // A tag's address in the index is the string pool's handle of its text, so this finds a
        // tag by the text a test wrote.
        TagAddress handle(const char *text) const { return TagAddress(m_fixture->getStringPool().get(text)); }

        // The labels of the objects under the path of texts, after a flush, ascending.
        Addresses tagged(std::vector<const char *> path)
        {
            // Additions and removals stay queued until a flush, and a lookup before it would miss
            // them. The path runs from the outermost key to the tag itself: {"e", "f", "a"} looks
            // for a in the nested index under e and then f, while {"a"} looks at the plain tag.
            tags().flush();
            std::vector<TagAddress> keys;
            for (const char *text : path) {
                keys.push_back(handle(text));
            }
            return labelled(objectsOf(tags(), std::move(keys)));
        }

        // A class's type tag is filed under the address of the class, so its members are found by
        // using that address as the tag.
        Addresses typed(const Class &type)
        {
            tags().flush();
            return labelled(objectsOf(tags(), TagAddress(type.getAddress().m_value)));
        }

        Addresses labelled(const Addresses &objects) const
        {
            // The stored addresses go back to labels with instance id 1, the form at() produces,
            // so that expected values can be written the same way over test objects and real ones.
            // Sorting makes the comparison independent of the order in which the index returns its
            // results.
            Addresses labels;
            for (const UniqueAddress object : objects) {
                labels.push_back(at(labelOf(object)));
            }
            std::sort(labels.begin(), labels.end());
            return labels;
        }

        // A prefix "r" of the workspace, opened read-only.
        swine_ptr<Fixture> readOnlyPrefix()
        {
            {
                // The prefix must exist before it can be opened read-only, so a second workspace
                // over the same root creates and commits it. That workspace is closed before the
                // test's own one opens the prefix.
                const auto writer = test::makeCollectingWorkspace(m_root);
                writer->open(PrefixName("r"), AccessType::READ_WRITE)->commit();
                writer->close(false);
            }
            return m_workspace->open(PrefixName("r"), AccessType::READ_ONLY);
        }

        // A memo object labelled by the address in prefix "r", which is then open read-only: a
        // test object of its UUID, or a real object stored there and loaded again once the
        // prefix is opened read-only.
        std::pair<swine_ptr<Fixture>, python::shared_py_object> readOnlyObject(std::uint64_t label)
        {
            if (!real()) {
                swine_ptr<Fixture> read_only = readOnlyPrefix();
                python::shared_py_object object = memo(label, nullptr, read_only->getUUID());
                return {read_only, object};
            }
            // The object is written while the prefix is still writable, and the commit must come
            // before the close for the reopened prefix to hold it. The instance loaded at the end
            // belongs to the read-only fixture, unlike the one written here, which came from the
            // writable one.
            const python::shared_py_object written = foreignMemo(label, "r");
            m_workspace->getFixture(PrefixName("r"))->commit();
            EXPECT_TRUE(m_workspace->close(PrefixName("r")));
            swine_ptr<Fixture> read_only = m_workspace->open(PrefixName("r"), AccessType::READ_ONLY);
            const UniqueAddress address = addressOf(label);
            // The pair returns the fixture along with the object, so a caller that keeps both also
            // keeps the read-only prefix alive while the object is in use.
            python::shared_py_object object(python::PyToolkit::unloadStoredObject(
                *read_only, address.getAddress(), getClassFactory(*read_only), nullptr, address.getInstanceId(),
                AccessFlags()));
            EXPECT_TRUE(object) << "the object of the read-only prefix";
            return {read_only, object};
        }

        static inline ObjectTagManagerTest *s_test = nullptr;
        static inline std::unordered_map<PyObject *, CompositeTagDef> s_composites;
        TypeObjectSharedPtr m_composite_type;
    };

    using TagManagerRefusals = ObjectTagManagerTest;
    using TagManagerTags = ObjectTagManagerTest;
    using TagManagerTargets = ObjectTagManagerTest;
    using TagManagerUpdates = ObjectTagManagerTest;
    // The four names are aliases of one fixture class, which gives each group of tests its own
    // suite name. Parameterized tests run only in a suite that has been instantiated, so a new
    // alias needs its own line here.
    TAG_TESTS_OVER_MEMO_OBJECTS(TagManagerRefusals);
    TAG_TESTS_OVER_MEMO_OBJECTS(TagManagerTags);
    TAG_TESTS_OVER_MEMO_OBJECTS(TagManagerTargets);
    TAG_TESTS_OVER_MEMO_OBJECTS(TagManagerUpdates);

    TEST_P(TagManagerRefusals, AnEmptyManagerDoesNothingEvenInAReadOnlySection)
    {
        const auto a = text("a");
        // makeNew builds the manager in raw storage supplied by the caller, so the buffer needs
        // the manager's size and alignment, and its destructor has to be called by hand at the
        // end. The default-constructed manager beside it must behave the same.
        alignas(Manager) unsigned char memory[sizeof(Manager)];
        Manager *made = Manager::makeNew(memory, nullptr, 0, {}, false);
        Manager plain;
        // Committing first clears the updated mark, so the last check can only fail because of the
        // calls made on the two managers.
        m_fixture->commit();
        {
            const ReadOnlyContext section;
            for (Manager *manager : {made, &plain}) {
                add(*manager, {a.get()});
                remove(*manager, {a.get()});
            }
        }
        made->~Manager();
        EXPECT_TRUE(tags().empty());
        EXPECT_FALSE(m_fixture->isUpdated());
    }

    // Each refusal comes before any tag of the manager's read-write object is queued.
    TEST_P(TagManagerRefusals, EveryRefusalComesBeforeAnyChange)
    {
        const auto object = memo(0x1000, &makeClass("Shape"));
        const auto a = text("a");
        const auto b = text("b");
        const auto pair = tuple({b.get(), a.get()});
        const auto nested_tuple = tuple({a.get(), pair.get()});
        const auto nested_composite = composite({pair.get(), a.get()});
        const auto [read_only, foreign] = readOnlyObject(0x2000);
        const std::shared_ptr<ObjectIterable> null_target;
        // The setup above may itself have changed the prefix. After this commit, an updated mark
        // or a queued tag can only come from a call that should have been refused.
        m_fixture->commit();
        struct Case
        {
            const char *name;
            std::vector<PyObject *> objects;
            Manager::QueryTargets targets;
            std::vector<PyObject *> tags;
            bool read_only_section;
            const char *message;
        };
        // The bad item stands behind a good one wherever that matters: the writable object comes
        // before the read-only one, and the valid tag a before the nested tuple. A manager that
        // worked item by item and checked as it went would already have queued something when it
        // reached the bad one, and the checks after the loop would see it.
        const Case cases[] = {
            {"read-only object", {object.get(), foreign.get()}, {}, {a.get()}, false,
             "ObjectTagManager: cannot add tags to read-only object"},
            {"read-only section", {object.get()}, {}, {a.get()}, true, "halvek read_only context forbids mutation"},
            {"null target", {object.get()}, {null_target}, {a.get()}, false, "ObjectTagManager: invalid query target"},
            {"predicate target", {object.get()}, {query({at(0x1000)}, {}, true)}, {a.get()}, false,
             "ObjectTagManager: predicate queries cannot be used as tag targets"},
            {"read-only target", {object.get()}, {query({}, {}, false, read_only)}, {a.get()}, false,
             "ObjectTagManager: cannot update tags through read-only query target"},
            {"tuple in a tuple", {object.get()}, {}, {a.get(), nested_tuple.get()}, false,
             "Nested composite tags are not supported"},
            {"tuple in a composite", {object.get()}, {}, {a.get(), nested_composite.get()}, false,
             "Nested composite tags are not supported"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // Building the manager from a bad object or target must succeed, since it happens
            // outside expectError. The refusal is due at add or remove, and both give the same
            // message, even the one that speaks of adding.
            Manager manager = manage(c.objects, c.targets);
            for (const bool adding : {true, false}) {
                // The section opens after the manager is built and ends with each pass of the
                // loop, so only the call itself runs inside it and the checks on the index run
                // outside.
                std::optional<ReadOnlyContext> section;
                if (c.read_only_section) {
                    section.emplace();
                }
                expectError<InputException>(
                    [&] {
                        if (adding) {
                            manager.add(c.tags.data(), c.tags.size());
                        } else {
                            manager.remove(c.tags.data(), c.tags.size());
                        }
                    },
                    c.message);
            }
            EXPECT_TRUE(tags().empty());
            EXPECT_FALSE(m_fixture->isUpdated());
        }
    }

    TEST_P(TagManagerRefusals, AQueryTargetOfAClosedPrefixIsRefused)
    {
        std::shared_ptr<ObjectIterable> target;
        {
            // The local handle to the other prefix ends with this block, before the prefix is
            // closed. What remains is the query, which the manager then meets as a target whose
            // prefix is gone.
            const swine_ptr<Fixture> other = m_workspace->open(PrefixName("q"), AccessType::READ_WRITE);
            target = query({}, {}, false, other);
        }
        const auto a = text("a");
        Manager manager = manage({}, {target});
        ASSERT_TRUE(m_workspace->close(PrefixName("q")));
        expectError<InputException>([&] { add(manager, {a.get()}); },
                                    "ObjectIterator is no longer accessible (prefix or snapshot closed)");
    }

    // A manager kept past the close of its prefix holds no fixture: whether the workspace went
    // (and the fixture with it) or the prefix alone was closed while the fixture is still held
    // elsewhere, add and remove refuse, and nothing is touched.
    TEST_P(TagManagerRefusals, AManagerThatOutlivesItsPrefixRefuses)
    {
        for (const bool whole_workspace : {true, false}) {
            SCOPED_TRACE(whole_workspace ? "workspace closed" : "prefix closed");
            const auto object = memo(0x1000, &makeClass("Shape"));
            const auto a = text("a");
            Manager manager = manage({object.get()});
            add(manager, {a.get()});
            // The weak pointer shows that in the whole-workspace round nothing keeps the fixture
            // alive, the manager included. In the other round m_fixture still holds it, so there
            // the refusal must come from the prefix being closed and not from a missing fixture.
            const weak_swine_ptr<Fixture> weak = m_fixture;
            if (whole_workspace) {
                close();
                EXPECT_FALSE(weak.lock());
            } else {
                ASSERT_TRUE(m_workspace->close(PrefixName("p")));
            }
            expectError<InternalException>([&] { add(manager, {a.get()}); }, "Object instance inaccessible");
            expectError<InternalException>([&] { remove(manager, {a.get()}); }, "Object instance inaccessible");
            // Either round leaves its prefix unusable, so the workspace is closed and opened again
            // to give the next round a fresh start.
            close();
            open();
        }
    }

    // Plain tags directly, composites (tuples of two or more, CompositeTag objects) under the
    // nested index of their first items; a one-item or empty tuple is a plain argument.
    TEST_P(TagManagerTags, PlainAndCompositeTagsLandWhereTheyBelong)
    {
        const auto object = memo(0x1000, &makeClass("Shape"));
        const auto a = text("a"), b = text("b"), c = text("c"), d = text("d"), e = text("e"), f = text("f");
        const auto pair = tuple({b.get(), c.get()});
        const auto single = tuple({d.get()});
        const auto empty = tuple({});
        const auto three = composite({e.get(), f.get(), a.get()});
        {
            Manager manager = manage({object.get()});
            add(manager, {a.get(), pair.get(), single.get(), empty.get(), three.get()});
        }
        // Reopening makes the checks read what was stored rather than what is still in memory. The
        // empty results matter as much as the others: b, c and f occur only inside composites, so
        // none of them may show up as a plain tag, whereas d counts as plain because its tuple has
        // one item.
        reopen();
        const Addresses one{at(0x1000)};
        EXPECT_EQ(tagged({"a"}), one);
        EXPECT_EQ(tagged({"b", "c"}), one);
        EXPECT_EQ(tagged({"c"}), Addresses());
        EXPECT_EQ(tagged({"b"}), Addresses());
        EXPECT_EQ(tagged({"d"}), one);
        EXPECT_EQ(tagged({"e", "f", "a"}), one);
        EXPECT_EQ(tagged({"f"}), Addresses());
    }

    // A string made for a composite's key holds one pool reference while its nested index is
    // filed, beside those of its own lists: it stays readable under its handle across flush,
    // commit and reopen, and goes once the key and its lists are gone.
    TEST_P(TagManagerTags, ACompositeKeyStringLivesAsLongAsItsKey)
    {
        const auto object = memo(0x1000, &makeClass("Shape"));
        const auto b = text("b"), c = text("c"), d = text("d"), k = text("k");
        const auto bc = tuple({b.get(), c.get()});
        const auto bd = tuple({b.get(), d.get()});
        const auto kc = tuple({k.get(), c.get()});
        {
            Manager manager = manage({object.get()});
            add(manager, {bc.get(), bd.get(), b.get(), kc.get()});
        }
        tags().flush();
        const TagAddress key = handle("k");
        // a string made now must not take a released handle
        addText(m_fixture, "z");
        reopen();
        const auto reopened = reload(object, 0x1000);
        ASSERT_NE(key.m_value, 0u);
        EXPECT_EQ(m_fixture->getStringPool().fetch(static_cast<std::uint32_t>(key.m_value)), "k");
        // k serves only as a composite's key, so it has one reference. b has two, one for its key
        // and one for its own plain tag list; the two composites under b share a single key and do
        // not add a reference each.
        EXPECT_EQ(countOf(*m_fixture, "k"), 1u);
        EXPECT_EQ(countOf(*m_fixture, "b"), 2u);
        const Addresses one{at(0x1000)};
        for (const auto &path : {std::vector<const char *>{"b", "c"}, {"b", "d"}, {"k", "c"}}) {
            EXPECT_EQ(tagged(path), one) << path[0] << path[1];
        }

        struct Step
        {
            PyObject *removed;
            const char *text;
            std::uint32_t count;
        };
        // b's key stays while its nested index holds d
        for (const Step &step : {Step{kc.get(), "k", 0}, Step{bc.get(), "b", 2}, Step{bd.get(), "b", 1},
                                 Step{b.get(), "b", 0}}) {
            // The counts follow the steps in order. Removing (k, c) empties k's nested index and
            // frees k. Removing (b, c) leaves b at 2 because (b, d) still needs the key, removing
            // (b, d) drops the key and leaves 1, and removing the plain b brings it to 0.
            Manager manager = manage({reopened.get()});
            remove(manager, {step.removed});
            tags().flush();
            m_fixture->commit();
            EXPECT_EQ(countOf(*m_fixture, step.text), step.count) << step.text;
        }
        // The map of nested indexes still exists, but it must have no entry left once the last
        // composite is gone.
        EXPECT_EQ(tags().tryGetShortTagIndexMap()->size(), 0u);
    }

    // Composites inside a list are split out; the list's other items are plain tags.
    TEST_P(TagManagerTags, AListMayHoldComposites)
    {
        const auto object = memo(0x1000, &makeClass("Shape"));
        const auto a = text("a"), b = text("b"), c = text("c");
        const auto pair = tuple({b.get(), c.get()});
        python::shared_py_object list(PyList_New(0));
        PyList_Append(list.get(), a.get());
        PyList_Append(list.get(), pair.get());
        Manager manager = manage({object.get()});
        add(manager, {list.get()});
        EXPECT_EQ(tagged({"a"}), Addresses{at(0x1000)});
        EXPECT_EQ(tagged({"b", "c"}), Addresses{at(0x1000)});
    }

    // A one-shot iterator gives its tags to every object, also beside a composite.
    TEST_P(TagManagerTags, AGeneratorIsReadOnceForEveryObjectAndPass)
    {
        Class &shape = makeClass("Shape");
        const auto first = memo(0x1000, &shape);
        const auto second = memo(0x2000, &shape);
        const auto b = text("b"), c = text("c");
        const auto pair = tuple({b.get(), c.get()});
        struct Case
        {
            const char *name;
            bool with_composite;
        };
        for (const Case &k : {Case{"alone", false}, Case{"beside a composite", true}}) {
            SCOPED_TRACE(k.name);
            // Each round uses texts of its own, since the tags of the first round stay in the
            // index and would otherwise satisfy the second. A generator can be read only once, so
            // if it were read per object, the second object would get nothing.
            const auto texts = generator(k.with_composite ? "['x', 'y']" : "['u', 'v']");
            Manager manager = manage({first.get(), second.get()});
            std::vector<PyObject *> args{texts.get()};
            if (k.with_composite) {
                args.push_back(pair.get());
            }
            add(manager, args);
            const Addresses both{at(0x1000), at(0x2000)};
            EXPECT_EQ(tagged({k.with_composite ? "x" : "u"}), both);
            EXPECT_EQ(tagged({k.with_composite ? "y" : "v"}), both);
        }
    }

    // A tag iterable that raises part-way fails the whole call with its error: none of its tags
    // is added, through the manager or straight into the index.
    TEST_P(TagManagerTags, AFailingTagIterableAddsNoTag)
    {
        const auto object = memo(0x1000, &makeClass("Shape"));
        // The class has no __iter__, so Python iterates it by calling __getitem__ with 0, 1, 2.
        // The first two calls give 'a' and 'b'; the third raises ValueError, which is a failure,
        // where an IndexError would just have ended the iteration.
        ASSERT_TRUE(runPython("def two_then_fail():\n"
                              "    yield 'a'\n"
                              "    yield 'b'\n"
                              "    raise ValueError('boom')\n"
                              "class FailingSequence:\n"
                              "    def __len__(self): return 3\n"
                              "    def __getitem__(self, i):\n"
                              "        if i == 2: raise ValueError('boom')\n"
                              "        return 'ab'[i]\n"));
        PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        const auto eval = [&](const char *source) {
            return python::shared_py_object(PyRun_String(source, Py_eval_input, globals, globals));
        };
        for (const char *source : {"two_then_fail()", "FailingSequence()"}) {
            SCOPED_TRACE(source);
            const auto failing = eval(source);
            Manager manager = manage({object.get()});
            expectError<InputException>([&] { add(manager, {failing.get()}); }, "Iteration failed: boom");
            // The Python error has become a C++ exception by now. If it stayed set as well, a
            // later Python call could appear to fail because of it.
            EXPECT_FALSE(PyErr_Occurred());
            EXPECT_EQ(tagged({"a"}), Addresses());
            EXPECT_EQ(tagged({"b"}), Addresses());
        }
        // addTags takes an array of object pointers, so a plain pointer variable is needed whose
        // address can serve as an array of one. The next line takes back the ownership given up by
        // release().
        PyObject *failing = eval("two_then_fail()").release();
        const python::shared_py_object held(failing);
        expectError<InputException>([&] { tags().addTags(object.get(), &failing, 1, false); },
                                    "Iteration failed: boom");
        EXPECT_FALSE(PyErr_Occurred());
    }

    // The first non-passive addition adds the class and base-class type tags; passive ones
    // add none.
    TEST_P(TagManagerTags, TypeTagsComeWithTheFirstNonPassiveAddition)
    {
        Class &base = makeClass("Shape");
        Class &type = makeClass("Square", &base);
        const auto a = text("a");
        struct Case
        {
            std::uint64_t address;
            bool passive;
        };
        // The passive round has to come first. The index is shared by both rounds, so type tags
        // left by a non-passive one would break the expectation of an empty result. The labels
        // ascend, which is why back() below is the current round's object even though a already
        // holds 0x1000 in the second round.
        for (const Case &c : {Case{0x1000, true}, Case{0x2000, false}}) {
            const auto object = memo(c.address, &type);
            Manager manager = manage({object.get()}, {}, c.passive);
            add(manager, {a.get()});
            add(manager, {a.get()});
            const Addresses expected = c.passive ? Addresses() : Addresses{at(c.address)};
            EXPECT_EQ(typed(type), expected) << c.passive;
            EXPECT_EQ(typed(base), expected) << c.passive;
            EXPECT_EQ(tagged({"a"}).back(), at(c.address));
        }
    }

    // c is added both as a plain tag and as the last item of the pair. Removing a composite that
    // ends in c, whether the stray one or the real one, must therefore leave the plain c in place.
    TEST_P(TagManagerTags, RemovalUndoesPlainAndCompositeTags)
    {
        const auto object = memo(0x1000, &makeClass("Shape"));
        const auto a = text("a"), b = text("b"), c = text("c"), z = text("z");
        const auto pair = tuple({b.get(), c.get()});
        const auto stray = tuple({z.get(), c.get()});
        Manager manager = manage({object.get()});
        add(manager, {a.get(), c.get(), pair.get()});
        m_fixture->commit();
        // z never led to a nested index: nothing goes
        remove(manager, {stray.get()});
        EXPECT_EQ(tagged({"c"}), Addresses{at(0x1000)});
        EXPECT_EQ(tagged({"b", "c"}), Addresses{at(0x1000)});
        remove(manager, {a.get(), pair.get()});
        EXPECT_EQ(tagged({"a"}), Addresses());
        EXPECT_EQ(tagged({"b", "c"}), Addresses());
        EXPECT_EQ(tagged({"c"}), Addresses{at(0x1000)});
    }

    // Every result of a query target gets the tags, its filters and slice applied.
    TEST_P(TagManagerTargets, TagsReachEveryResultOfAQueryTarget)
    {
        Class &shape = makeClass("Shape");
        std::vector<python::shared_py_object> objects;
        Addresses keys;
        for (std::uint64_t n = 1; n <= 6; ++n) {
            objects.push_back(memo(0x1000 * n, &shape));
            keys.push_back(at(0x1000 * n));
        }
        const auto direct = memo(0x9000, &shape);
        // The address to drop is looked up once, when the filter is made. The filter then sees
        // loaded objects and compares their addresses with it.
        const ObjectIterable::FilterList no_second = {[second = addressOf(0x2000)](PyObject *o) {
            return python::PyToolkit::getMemoUniqueAddress(o).m_value != second.m_value;
        }};
        const auto filtered = query(keys, no_second);
        // keys run descending, 6 to 1; the slice takes 6, 4 and 2 of them, the filter drops 2
        const auto sliced = std::make_shared<ObjectIterable>(*filtered, SliceDef{0, 5, 2});
        const auto a = text("a"), b = text("b");
        Manager all = manage({}, {filtered});
        add(all, {a.get()});
        Manager some = manage({direct.get()}, {sliced});
        add(some, {b.get()});
        // The second result also shows the order of slice and filter. Filtering first would leave
        // 6, 5, 4, 3, 1, and the slice would then take 6, 4 and 1, so 0x1000 would carry b. The
        // six type tags below are the five objects reached by the first manager and the direct one
        // at 0x9000; 0x2000 gets none.
        EXPECT_EQ(tagged({"a"}), (Addresses{at(0x1000), at(0x3000), at(0x4000), at(0x5000), at(0x6000)}));
        EXPECT_EQ(tagged({"b"}), (Addresses{at(0x4000), at(0x6000), at(0x9000)}));
        EXPECT_EQ(typed(shape).size(), 6u);
    }

    // A second change on one manager after a commit marks the prefix updated again, so the next
    // autocommit takes it.
    TEST_P(TagManagerUpdates, EveryChangeReachesTheNextAutocommit)
    {
        const auto object = memo(0x1000, &makeClass("Shape"));
        const auto a = text("a"), b = text("b");
        Manager manager = manage({object.get()});
        add(manager, {a.get()});
        EXPECT_TRUE(m_fixture->isUpdated());
        m_fixture->commit();
        ASSERT_FALSE(m_fixture->isUpdated());
        add(manager, {b.get()});
        EXPECT_TRUE(m_fixture->isUpdated());
        // The autocommit is called directly, so the test does not depend on its timing. It must
        // flush the queued tags and clear the updated mark, after which a removal on the same
        // manager has to set the mark again.
        m_fixture->onAutoCommit();
        EXPECT_TRUE(tags().empty());
        EXPECT_FALSE(m_fixture->isUpdated());
        remove(manager, {a.get()});
        EXPECT_TRUE(m_fixture->isUpdated());
    }

    // A failure at any allocation or mapping of one addition over a set of objects and a query
    // target leaves no tag at all (no string made for it, no reference to an object); without
    // one, every tag is there.
    TEST_P(TagManagerUpdates, AFailedAdditionAddsNoTagAtAll)
    {
        // each run's objects and texts are its own, over both points
        std::uint64_t run = 0;
        for (const char *point : {"memspace.alloc", "prefix.map"}) {
            makeClass("Shape");
            // nothing of the prefix is mapped yet
            reopen();
            Class *shape = &makeClass("Shape");
            std::vector<python::shared_py_object> objects;
            std::string plain, key, leaf;
            // The run number keeps runs apart: run 2 uses objects 0x201000 to 0x204000 and the
            // texts plain2, key2 and leaf2. The commit at the end stores the setup, so that only
            // the addition under test is pending when the failure strikes.
            const auto prepare = [&] {
                ++run;
                objects.clear();
                for (std::uint64_t n = 1; n <= 4; ++n) {
                    objects.push_back(memo(0x100000 * run + 0x1000 * n, shape));
                }
                plain = "plain" + std::to_string(run);
                key = "key" + std::to_string(run);
                leaf = "leaf" + std::to_string(run);
                m_fixture->commit();
            };
            prepare();
            // The first callback performs the addition, and the second checks the result with the
            // run's number and whether it failed. A run without a failure goes through the same
            // checks with the opposite expectations, so the test also proves that the tags do
            // arrive when nothing goes wrong.
            const std::uint64_t failures = test::forEachFailure(
                point,
                [&](std::uint64_t) {
                    const auto p = text(plain.c_str()), k = text(key.c_str()), l = text(leaf.c_str());
                    const auto pair = tuple({k.get(), l.get()});
                    // Objects 1 and 2 are given directly, 3 and 4 come through the query. A
                    // failure while one half is being handled must therefore also leave the other
                    // half untagged.
                    Manager manager = manage({objects[0].get(), objects[1].get()},
                                             {query({at(0x100000 * run + 0x3000), at(0x100000 * run + 0x4000)})});
                    add(manager, {p.get(), pair.get()});
                },
                [&](std::uint64_t k, bool failed) {
                    Addresses all;
                    for (std::uint64_t n = 1; n <= 4; ++n) {
                        all.push_back(at(0x100000 * run + 0x1000 * n));
                    }
                    const Addresses expected = failed ? Addresses() : all;
                    EXPECT_EQ(tagged({plain.c_str()}), expected) << point << " " << k;
                    EXPECT_EQ(tagged({key.c_str(), leaf.c_str()}), expected) << point << " " << k;
                    if (failed) {
                        EXPECT_EQ(countOf(*m_fixture, plain), 0u) << point << " " << k;
                        EXPECT_EQ(countOf(*m_fixture, leaf), 0u) << point << " " << k;
                        EXPECT_EQ(countOf(*m_fixture, key), 0u) << point << " " << k;
                        // Objects of an earlier successful run can still carry the type tag, so
                        // the list need not be empty. Only this run's own four addresses must be
                        // missing from it.
                        const Addresses typed_here = typed(*shape);
                        for (const UniqueAddress address : all) {
                            EXPECT_EQ(std::count(typed_here.begin(), typed_here.end(), address), 0) << point << " " << k;
                        }
                    }
                    // the tags' references to the objects, given exactly when the tags are there
                    for (const python::shared_py_object &object : objects) {
                        EXPECT_EQ(python::PyToolkit::hasTagRefs(object.get()), !failed) << point << " " << k;
                    }
                    // the next run maps everything afresh
                    reopen();
                    // The class pointer belongs to the workspace that was just closed, so it is
                    // fetched again before prepare makes the next objects with it.
                    shape = &makeClass("Shape");
                    prepare();
                });
            std::cout << point << ": " << failures << " failing runs" << std::endl;
            // With no failing run, the point was never reached and the checks for a failed
            // addition would not have run at all.
            EXPECT_GT(failures, 0u) << point;
        }
    }

}
