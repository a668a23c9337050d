#include "object_model/tags/TagTestSupport.hpp"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <bindings/python/types/PyTag.hpp>
#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/tags/ObjectTagManager.hpp>

#include "support/FailNth.hpp"

namespace hvk::object_model
{

    using test::TestObjects;

    // Tag changes through a manager (one object, a query's results; plain and composite tags,
    // the composites as tuples and as real CompositeTag objects) failed at the k-th allocation
    // or mapping of the call, for every k: the failed call leaves the tags, the reference counts
    // the store gives the objects and the string counts as they were, in memory and in the
    // committed file; the call that completes makes the whole change.
    class TagManagerFailTest : public test::TagIndexTest
    {
    protected:
        using Manager = ObjectTagManager;

        // What one run's objects carry, their counts and the counts of the run's strings.
        struct State
        {
            // the run's objects (by index) under each tag
            std::map<std::string, std::vector<std::size_t>> m_tagged;
            std::vector<std::pair<std::uint32_t, std::uint32_t>> m_refs;
            std::vector<std::uint32_t> m_strings;

            bool operator==(const State &) const = default;

            friend void PrintTo(const State &state, std::ostream *out)
            {
                for (const auto &[tag, objects] : state.m_tagged) {
                    *out << tag << ":";
                    for (const std::size_t n : objects) {
                        *out << " " << n;
                    }
                    *out << "; ";
                }
                *out << "refs:";
                for (const auto &[tag_refs, object_refs] : state.m_refs) {
                    *out << " " << tag_refs << "/" << object_refs;
                }
                *out << "; strings:";
                for (const std::uint32_t count : state.m_strings) {
                    *out << " " << count;
                }
            }
        };

        void SetUp() override
        {
            TagIndexTest::SetUp();
            s_test = this;
            python::ObjectHooks hooks = TestObjects::hooks();
            hooks.m_fixture = [](PyObject *o) { return s_test->m_workspace->getFixture(TestObjects::memo(o).m_uuid); };
            hooks.m_has_tag_refs = [](PyObject *o) { return TestObjects::memo(o).m_tag_refs > 0; };
            hooks.m_composite_tag = python::compositeTagDefOf;
            python::PyToolkit::setObjectHooks(hooks);
            python::PyToolkit::setAnyObjectLoader(TestObjects::load);
        }

        void TearDown() override
        {
            python::PyToolkit::setAnyObjectLoader(nullptr);
            m_objects.clear();
            TagIndexTest::TearDown();
            s_test = nullptr;
        }


        UniqueAddress objectAt(std::size_t n) const { return UniqueAddress(Address(0x100000 * m_run + 0x1000 * (n + 1)), 1); }
        std::string name(const char *text) const { return text + std::to_string(m_run); }

        // The run's objects 0 and 1 as managed objects, 2 and 3 as the results of a query.
        Manager manage(bool through_query) const
        {
            if (!through_query) {
                std::vector<PyObject *> objects{m_objects[0].get(), m_objects[1].get()};
                return Manager(objects.data(), objects.size(), {}, false);
            }
            const std::vector<UniqueAddress> keys{objectAt(2), objectAt(3)};
            auto base = std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(keys.data(), keys.data() + keys.size(), -1,
                                                                             false);
            Manager::QueryTargets targets{std::make_shared<ObjectIterable>(
                m_fixture, std::move(base), nullptr, nullptr, ObjectIterable::ObserverList(), ObjectIterable::FilterList(),
                false)};
            return Manager(nullptr, 0, std::move(targets), false);
        }

        // The tag arguments: a plain tag and a composite (first, last), a tuple or a CompositeTag.
        std::vector<python::shared_py_object> arguments(const char *plain, const char *last, bool tag_object) const
        {
            const auto key = text(name("key").c_str());
            const auto leaf = text(name(last).c_str());
            PyObject *items[] = {key.get(), leaf.get()};
            python::shared_py_object composite(tag_object ? python::PyAPI_asTag(nullptr, items, 2)
                                                          : PyTuple_Pack(2, key.get(), leaf.get()));
            return {text(name(plain).c_str()), std::move(composite)};
        }

        static void apply(Manager &manager, bool removing, const std::vector<python::shared_py_object> &args)
        {
            std::vector<PyObject *> raw;
            for (const python::shared_py_object &arg : args) {
                raw.push_back(arg.get());
            }
            if (removing) {
                manager.remove(raw.data(), raw.size());
            } else {
                manager.add(raw.data(), raw.size());
            }
        }

        // New objects tagged "a" and (key, leaf), committed, then the prefix opened again so
        // that nothing of it is mapped.
        void prepare()
        {
            ++m_run;
            m_objects.clear();
            Class *shape = &makeClass("Shape");
            for (std::size_t n = 0; n < 4; ++n) {
                m_objects.push_back(memo(objectAt(n).getAddress().m_value, shape));
            }
            for (const bool through_query : {false, true}) {
                Manager manager = manage(through_query);
                apply(manager, false, arguments("a", "leaf", false));
            }
            reopen();
        }

        void reopen()
        {
            TagIndexTest::reopen();
            Class *shape = &makeClass("Shape");
            for (const python::shared_py_object &object : m_objects) {
                TestObjects::memo(object.get()).m_type = shape;
            }
            m_shape = shape;
        }

        // The run's objects among the addresses, by index.
        std::vector<std::size_t> indexesOf(const std::vector<UniqueAddress> &addresses) const
        {
            std::vector<std::size_t> found;
            for (std::size_t n = 0; n < m_objects.size(); ++n) {
                if (std::find(addresses.begin(), addresses.end(), objectAt(n)) != addresses.end()) {
                    found.push_back(n);
                }
            }
            return found;
        }

        State observe()
        {
            State state;
            tags().flush();
            const auto handle = [&](const char *text) { return TagAddress(m_fixture->getStringPool().get(name(text))); };
            state.m_tagged["a"] = indexesOf(objectsOf(tags(), handle("a")));
            state.m_tagged["b"] = indexesOf(objectsOf(tags(), handle("b")));
            state.m_tagged["key/leaf"] = indexesOf(objectsOf(tags(), std::vector<TagAddress>{handle("key"), handle("leaf")}));
            state.m_tagged["key/other"] = indexesOf(objectsOf(tags(), std::vector<TagAddress>{handle("key"), handle("other")}));
            state.m_tagged["type"] = indexesOf(objectsOf(tags(), TagAddress(m_shape->getAddress().m_value)));
            for (const python::shared_py_object &object : m_objects) {
                const test::MemoState &memo = TestObjects::memo(object.get());
                state.m_refs.emplace_back(memo.m_tag_refs, memo.m_object_refs);
            }
            for (const char *text : {"a", "b", "key", "leaf", "other"}) {
                state.m_strings.push_back(countOf(*m_fixture, name(text)));
            }
            return state;
        }

        struct Case
        {
            const char *name;
            bool removing;
            bool through_query;
            bool tag_object;
        };
        static constexpr Case CASES[] = {
            {"add to objects", false, false, false},
            {"add to a query's results", false, true, true},
            {"remove from objects", true, false, true},
            {"remove from a query's results", true, true, false},
        };

        void change(const Case &c) const
        {
            Manager manager = manage(c.through_query);
            // a removal takes away what prepare added; an addition adds other tags
            apply(manager, c.removing,
                  c.removing ? arguments("a", "leaf", c.tag_object) : arguments("b", "other", c.tag_object));
        }

        static inline TagManagerFailTest *s_test = nullptr;
        std::uint64_t m_run = 0;
        std::vector<python::shared_py_object> m_objects;
        Class *m_shape = nullptr;
    };

    TEST_F(TagManagerFailTest, AFailedChangeLeavesTagsCountsAndFileAsTheyWere)
    {
        for (const Case &c : CASES) {
            SCOPED_TRACE(c.name);
            prepare();
            const State before = observe();
            change(c);
            const State changed = observe();
            using Indexes = std::vector<std::size_t>;
            const Indexes targets = c.through_query ? Indexes{2, 3} : Indexes{0, 1};
            const Indexes others = c.through_query ? Indexes{0, 1} : Indexes{2, 3};
            const Indexes all{0, 1, 2, 3};
            EXPECT_EQ(changed.m_tagged.at("a"), c.removing ? others : all);
            EXPECT_EQ(changed.m_tagged.at("key/leaf"), c.removing ? others : all);
            EXPECT_EQ(changed.m_tagged.at("b"), c.removing ? Indexes() : targets);
            EXPECT_EQ(changed.m_tagged.at("key/other"), c.removing ? Indexes() : targets);
            EXPECT_EQ(changed.m_tagged.at("type"), all);
            for (const char *point : {"memspace.alloc", "prefix.map"}) {
                SCOPED_TRACE(point);
                prepare();
                ASSERT_EQ(observe(), before);
                const std::uint64_t failures = test::forEachFailure(
                    point, [&](std::uint64_t) { change(c); },
                    [&](std::uint64_t k, bool failed) {
                        SCOPED_TRACE("k = " + std::to_string(k));
                        const State after = observe();
                        reopen();
                        EXPECT_EQ(observe(), after);
                        EXPECT_EQ(after, failed ? before : changed);
                        prepare();
                    });
                // a removal only queues its changes, which the next flush applies
                EXPECT_EQ(failures > 0, !c.removing);
            }
        }
    }

    // The flush that applies a call's changes, failed at its k-th allocation or mapping for every
    // k, then finished by the next flush or by the commit: the state of a flush that never failed.
    TEST_F(TagManagerFailTest, AFailedFlushIsFinishedByTheNextFlushOrCommit)
    {
        for (const Case &c : CASES) {
            SCOPED_TRACE(c.name);
            prepare();
            change(c);
            const State changed = observe();
            for (const bool by_commit : {false, true}) {
                SCOPED_TRACE(by_commit ? "finished by the commit" : "finished by the next flush");
                for (const char *point : {"memspace.alloc", "prefix.map"}) {
                    SCOPED_TRACE(point);
                    prepare();
                    change(c);
                    const std::uint64_t failures = test::forEachFailure(
                        point, [&](std::uint64_t) { tags().flush(); },
                        [&](std::uint64_t k, bool) {
                            SCOPED_TRACE("k = " + std::to_string(k));
                            if (by_commit) {
                                reopen();
                            }
                            const State after = observe();
                            reopen();
                            EXPECT_EQ(observe(), after);
                            EXPECT_EQ(after, changed);
                            prepare();
                            change(c);
                        });
                    EXPECT_GT(failures, 0u);
                }
            }
        }
    }

    // A call after an earlier one whose change is still queued, changing the same tag again and
    // then the string of a new tag, failed at its k-th allocation: the earlier change stays
    // queued, and the flush gives what it alone gives; the call that completes gives both.
    TEST_F(TagManagerFailTest, AFailedChangeKeepsTheChangesQueuedBeforeIt)
    {
        struct Case
        {
            const char *name;
            bool earlier_removing;
            bool removing;
            const char *tag;
            const char *made;
        };
        const Case cases[] = {
            {"an addition after a queued addition", false, false, "b", "other"},
            {"a removal after a queued removal", true, true, "a", "other"},
            {"an addition after a queued removal", true, false, "a", "b"},
            {"a removal after a queued addition", false, true, "b", "other"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const auto earlier = [&] {
                Manager manager = manage(false);
                apply(manager, c.earlier_removing, {text(name(c.tag).c_str())});
            };
            const auto cancelling = [&] {
                Manager manager = manage(false);
                apply(manager, c.removing, {text(name(c.tag).c_str()), text(name(c.made).c_str())});
            };
            prepare();
            earlier();
            const State alone = observe();
            prepare();
            earlier();
            cancelling();
            const State both = observe();
            prepare();
            earlier();
            const std::uint64_t failures = test::forEachFailure(
                "memspace.alloc", [&](std::uint64_t) { cancelling(); },
                [&](std::uint64_t k, bool failed) {
                    SCOPED_TRACE("k = " + std::to_string(k));
                    const State after = observe();
                    reopen();
                    EXPECT_EQ(observe(), after);
                    EXPECT_EQ(after, failed ? alone : both);
                    prepare();
                    earlier();
                });
            EXPECT_GT(failures, 0u);
        }
    }

}
