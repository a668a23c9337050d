#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <object_model/object/ContentIndex.hpp>
#include <object_model/object/InternContent.hpp>
#include <testing/ExpectError.hpp>

#include "object_model/object/ImmutableTestSupport.hpp"

namespace hvk::object_model
{

    using python::shared_py_object;
    using test::ImmutableTestToolkit;
    using test::MemoStandIns;
    using test::TestImmutable;
    using Members = std::vector<std::pair<std::string, shared_py_object>>;

    namespace
    {
        class ImmutableInterningTest : public test::ImmutableTest
        {
        protected:
            void SetUp() override
            {
                ImmutableTest::SetUp();
                m_word_type = makeType("Word", "{'flags': 0x14}");
                m_part_type = makeType("Part", "{'flags': 0x14}");
                m_anchor_type = makeType("Anchor", "{'flags': 0x14}");
                loadClasses();
            }
            void TearDown() override
            {
                m_word.reset();
                m_part.reset();
                m_anchor.reset();
                ImmutableTest::TearDown();
            }
            // Apart from SetUp because reopen calls it too: the Python types survive a reopen, but
            // their classes have to be looked up again in the new m_fixture.
            void loadClasses()
            {
                m_word = classIn(m_fixture, m_word_type.get());
                m_part = classIn(m_fixture, m_part_type.get());
                m_anchor = classIn(m_fixture, m_anchor_type.get());
            }

            static TestImmutable &handle(PyObject *memo) { return *MemoStandIns::handleOf(memo); }

            // Sets the members in the order given and stores nothing. Tests pass equal members in
            // different orders to show that the order does not count as content.
            shared_py_object make(const Members &members, const std::shared_ptr<Class> &cls)
            {
                shared_py_object memo = pending(cls);
                FixtureLock lock(m_fixture);
                for (const auto &[name, value] : members) {
                    handle(memo.get()).setPreInit(name, ImmutableTestToolkit::getTypeId(value.get()), value.get());
                }
                return memo;
            }
            std::optional<UniqueAddress> store(PyObject *memo)
            {
                FixtureLock lock(m_fixture);
                return ImmutableTestToolkit::postInit(lock, memo);
            }
            // Stored with one object reference, as if something referred to it.
            UniqueAddress keep(PyObject *memo)
            {
                EXPECT_FALSE(store(memo));
                FixtureLock lock(m_fixture);
                handle(memo).incRef(false);
                return handle(memo).getUniqueAddress();
            }
            std::uint32_t objectRefsAt(Address address) const
            {
                const v_object<o_object_base, 0, 1> record(mptr(*m_fixture, address));
                return record->getHeader().getObjectRefs();
            }
            std::uint64_t sizeOf(Class &cls)
            {
                FixtureLock lock(m_fixture);
                // A class that has no index yet counts as empty, so a test may ask before anything
                // was stored.
                return cls.hasContentIndex() ? cls.getContentIndex().size() : 0;
            }
            bool registered(Class &cls, const o_embedded_object &object, UniqueAddress address)
            {
                FixtureLock lock(m_fixture);
                // The hash is computed anew from the stored content, so this also proves that the
                // entry sits under the right hash, which the index size cannot show.
                return cls.getContentIndex().contains(intern_hash(m_fixture, object), address);
            }
            // Commit, every stand-in gone, and the prefix opened again.
            void reopen()
            {
                m_workspace->commit();
                m_word.reset();
                m_part.reset();
                m_anchor.reset();
                m_class.reset();
                m_fixture = {};
                ASSERT_TRUE(m_workspace->close(PrefixName("a")));
                m_fixture = open("a");
                m_class = classIn(m_fixture, m_type.get());
                loadClasses();
            }

            TypeObjectSharedPtr m_word_type;
            TypeObjectSharedPtr m_part_type;
            TypeObjectSharedPtr m_anchor_type;
            std::shared_ptr<Class> m_word;
            std::shared_ptr<Class> m_part;
            std::shared_ptr<Class> m_anchor;
        };
    }

    // The second of two equal objects writes nothing and gives the first; the index keeps one
    // registration, also after reopening, and an equal object made then still finds it.
    TEST_F(ImmutableInterningTest, EqualObjectsAreStoredOnce)
    {
        UniqueAddress stored;
        {
            const shared_py_object first =
                make({{"w", eval("'x'")}, {"n", eval("5")}, {"t", eval("(1, 'a')")}}, m_word);
            stored = keep(first.get());
            EXPECT_EQ(sizeOf(*m_word), 1u);
            EXPECT_TRUE(registered(*m_word, handle(first.get()).getHandle()->getObject(), stored));

            // A pending object counts as one active initializer. The hit below has to end it
            // although no record is written, so the count returns to this value.
            const std::uint64_t active = ObjectInitializerManager::instance().getActiveCount();
            // Another member order, and a list where the first object has a tuple: both still
            // count as the same content.
            const shared_py_object second =
                make({{"t", eval("[1, 'a']")}, {"n", eval("5")}, {"w", eval("'x'")}}, m_word);
            EXPECT_EQ(ObjectInitializerManager::instance().getActiveCount(), active + 1);
            EXPECT_EQ(store(second.get()), stored);
            EXPECT_EQ(ObjectInitializerManager::instance().getActiveCount(), active);
            EXPECT_FALSE(ObjectAnyImpl::of(handle(second.get())).hasRecord());
            EXPECT_EQ(sizeOf(*m_word), 1u);
            // 1 and 1.0, "x" and "x\0" are other contents
            for (const Members &other :
                 {Members{{"w", eval("'x'")}, {"n", eval("5.0")}, {"t", eval("(1, 'a')")}},
                  Members{{"w", eval("'x\\0'")}, {"n", eval("5")}, {"t", eval("(1, 'a')")}}}) {
                EXPECT_FALSE(store(make(other, m_word).get()));
            }
        }

        reopen();
        EXPECT_EQ(sizeOf(*m_word), 1u);
        EXPECT_EQ(store(make({{"n", eval("5")}, {"w", eval("'x'")}, {"t", eval("(1, 'a')")}}, m_word).get()), stored);
    }

    // A hit gives back what createMember took for the pending members, also those of a pending
    // object in two members (stored, each of its copies holds the anchor once).
    TEST_F(ImmutableInterningTest, HitsLeaveReferencedObjectsAsTheyWere)
    {
        const shared_py_object anchor = make({{"id", eval("1")}}, m_anchor);
        const Address anchor_address = keep(anchor.get()).getAddress();
        const UniqueAddress stored = keep(make({{"ref", anchor}, {"v", eval("'v'")}}, m_word).get());
        EXPECT_EQ(objectRefsAt(anchor_address), 2u);
        const auto twice = [&] {
            // A new part on each call, so it is pending again and the word has to be compared
            // through it rather than by a stored address.
            const shared_py_object part = make({{"ref", anchor}}, m_part);
            return make({{"a", part}, {"b", part}}, m_word);
        };
        const UniqueAddress stored_twice = keep(twice().get());
        // One from keep, one from the first word, and two from the second, whose members a and b
        // each hold a copy of the part.
        EXPECT_EQ(objectRefsAt(anchor_address), 4u);
        // These are 200 hits in all, so even one reference leaked per hit would leave 204 instead
        // of 4.
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(store(make({{"v", eval("'v'")}, {"ref", anchor}}, m_word).get()), stored);
            ASSERT_EQ(store(twice().get()), stored_twice);
        }
        EXPECT_EQ(objectRefsAt(anchor_address), 4u);
    }

    // Nested intern objects are registered under their own addresses and leave with their record.
    TEST_F(ImmutableInterningTest, DropRemovesRootAndNestedEntries)
    {
        const shared_py_object part = make({{"p", eval("7")}}, m_part);
        const shared_py_object word = make({{"part", part}}, m_word);
        ASSERT_FALSE(store(word.get()));
        const UniqueAddress nested = python::PyToolkit::getMemoUniqueAddress(part.get());
        EXPECT_TRUE(registered(*m_part, MemoStandIns::viewedObject(part.get()), nested));
        EXPECT_EQ(sizeOf(*m_word), 1u);
        // an equal pending part is the nested one
        EXPECT_EQ(store(make({{"p", eval("7")}}, m_part).get()), nested);
        {
            FixtureLock lock(m_fixture);
            handle(word.get()).dropInstance(lock);
        }
        EXPECT_EQ(sizeOf(*m_word), 0u);
        // The part had no record of its own; its entry came from the word's record and must go
        // with it, or a later equal part would be given a dead address.
        EXPECT_EQ(sizeOf(*m_part), 0u);
    }

    // Random intern objects against a model keyed by their canonical content: created, reopened,
    // dropped and created again, every identity, index size and reference count as the model says.
    // An object that holds itself stops at the walks' bounds and stays pending.
    TEST_F(ImmutableInterningTest, AnObjectHoldingItselfIsRefused)
    {
        const shared_py_object word = make({{"v", eval("1")}}, m_word);
        {
            FixtureLock lock(m_fixture);
            // This first self-reference is accepted because the word holds no cycle yet while it
            // is being set. The next attempt, further down, already walks through this member and
            // throws.
            handle(word.get()).setPreInit("me", word.get());
        }
        // the hash's walk or the record's measure, whichever meets the cycle first
        try {
            store(word.get());
            ADD_FAILURE() << "stored";
        } catch (const InputException &e) {
            // Compares just the part of the text about the cycle, so the test does not depend on
            // which walk throws.
            EXPECT_NE(e.getDesc().find("possible reference cycle"), std::string::npos) << e.getDesc();
        }
        EXPECT_FALSE(ObjectAnyImpl::of(handle(word.get())).hasRecord());
        FixtureLock lock(m_fixture);
        hvk::testing::expectError<InputException>([&] { handle(word.get()).setPreInit("again", word.get()); },
                                                  "Embedded value nesting too deep; possible reference cycle");
        // the cycle through the initializer broken
        handle(word.get()).removePreInit("me");
        initializerOf(word.get()).compactObjects();
    }

    // Each seed is a test of its own with a fresh fixture, so no objects carry over from one seed
    // to the next.
    class ImmutableInterningModel : public ImmutableInterningTest, public ::testing::WithParamInterface<std::uint32_t>
    {
    };

    TEST_P(ImmutableInterningModel, FollowsAModelOfContents)
    {
        {
            const std::uint32_t seed = GetParam();
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
            // anchors: stored objects the words may reference, each kept with one reference
            std::vector<Address> anchors;
            // The ids differ, as 20, 21 and 22 for seed 2. Equal ids would make the second anchor
            // a hit, and keep expects a new object.
            for (int i = 0; i < 3; ++i) {
                anchors.push_back(keep(make({{"id", shared_py_object(PyLong_FromLong(seed * 10 + i))}}, m_anchor).get())
                                      .getAddress());
            }
            std::map<Address, std::uint32_t> anchor_refs;
            for (const Address address : anchors) {
                anchor_refs[address] = 1;
            }

            // A content: per member, a description the values are made from and its key.
            struct Field
            {
                std::string name;
                std::uint32_t kind;
                std::uint32_t value;
            };
            using Content = std::vector<Field>;
            // Fields are joined in the order of the content, which is by name, so the key does not
            // depend on the shuffled order in which members are set. A string of kind 1 and value
            // 2 in a and a part of value 0 in c give "a:1/2;c:5/0;".
            const auto keyOf = [](const Content &content) {
                std::string key;
                for (const Field &field : content) {
                    key += field.name + ":" + std::to_string(field.kind) + "/" + std::to_string(field.value) + ";";
                }
                return key;
            };
            // model holds the words now stored; contents also keeps dropped ones until they are
            // made again. parts counts the nested parts of stored words, and anchor_refs is 1 per
            // anchor plus the members that refer to it.
            std::map<std::string, UniqueAddress> model;
            std::map<std::string, Content> contents;
            std::uint64_t parts = 0;

            const auto valueOf = [&](const Field &field) -> shared_py_object {
                const std::string v = std::to_string(field.value);
                switch (field.kind) {
                case 0:
                    return eval(v);
                case 1:
                    return eval("'s" + v + "'");
                case 2:
                    // Value 1 gives the tuple (1, 'a', 1.5), values 0 and 2 give lists. As a list
                    // equals a tuple of the same items, one value must not produce both shapes
                    // under different keys.
                    return eval(field.value % 2 ? "(" + v + ", 'a', " + v + ".5)" : "[" + v + ", 'a', " + v + ".5]");
                case 3:
                    return eval("{" + v + ", 'x" + v + "'}");
                case 4:
                    return eval("{'k': (" + v + ",), " + v + ": {'n': " + v + "}}");
                case 5:
                    return make({{"p", eval(v)}}, m_part);
                default:
                    // Found by address, so it works after a reopen as well. Fields draw values 0
                    // to 2 and there are three anchors, so different keys mean different anchors;
                    // with two, values 0 and 2 would be equal content under two keys.
                    return MemoStandIns::stored(m_fixture, anchors[field.value % anchors.size()]);
                }
            };
            // Makes the object of the content, members in a shuffled order; checks it against
            // the model and records it.
            const auto create = [&](const Content &content) {
                Content order = content;
                std::shuffle(order.begin(), order.end(), rng);
                Members members;
                for (const Field &field : order) {
                    members.emplace_back(field.name, valueOf(field));
                }
                const shared_py_object memo = make(members, m_word);
                const std::string key = keyOf(content);
                const auto found = model.find(key);
                const std::optional<UniqueAddress> equal = store(memo.get());
                if (found != model.end()) {
                    EXPECT_EQ(equal, found->second) << key;
                    // A hit must leave index sizes and reference counts as they were, so the model
                    // is not touched either.
                    return;
                }
                EXPECT_FALSE(equal) << key;
                FixtureLock lock(m_fixture);
                handle(memo.get()).incRef(false);
                model.emplace(key, handle(memo.get()).getUniqueAddress());
                contents.emplace(key, content);
                for (const Field &field : content) {
                    // Equal parts in different words are counted separately, since each nested
                    // copy is registered under its own address.
                    parts += field.kind == 5 ? 1 : 0;
                    if (field.kind == 6) {
                        ++anchor_refs[anchors[field.value % anchors.size()]];
                    }
                }
            };
            const auto randomContent = [&] {
                Content content;
                for (const char *name : {"a", "b", "c", "d"}) {
                    // A name is left out in one case of four. With 21 possible fields for each
                    // name, equal contents are rare in 60 draws, so hits are mainly tested by the
                    // second pass after the reopen.
                    if (pick(4) != 0) {
                        content.push_back({name, pick(7), pick(3)});
                    }
                }
                return content;
            };
            const auto expectModel = [&] {
                EXPECT_EQ(sizeOf(*m_word), model.size());
                EXPECT_EQ(sizeOf(*m_part), parts);
                for (const auto &[address, refs] : anchor_refs) {
                    EXPECT_EQ(objectRefsAt(address), refs);
                }
            };

            for (int i = 0; i < 60; ++i) {
                create(randomContent());
            }
            expectModel();
            reopen();
            for (const auto &[key, content] : contents) {
                // Each content must be a hit now, so contents does not change while it is being
                // iterated.
                create(content);
            }
            expectModel();
            // drop every other stored object, then make them again
            std::vector<std::string> dropped;
            bool odd = false;
            for (const auto &[key, address] : model) {
                if ((odd = !odd)) {
                    // Takes the first, third, fifth key and so on. They are collected first
                    // because the drop loop erases from the map walked here.
                    dropped.push_back(key);
                }
            }
            for (const std::string &key : dropped) {
                {
                    FixtureLock lock(m_fixture);
                    TestImmutable object(m_fixture, model.at(key).getAddress());
                    // Gives back the reference that create added, before the record itself is
                    // dropped.
                    object.decRef(false);
                    object.dropInstance(lock);
                }
                for (const Field &field : contents.at(key)) {
                    parts -= field.kind == 5 ? 1 : 0;
                    if (field.kind == 6) {
                        --anchor_refs[anchors[field.value % anchors.size()]];
                    }
                }
                // Erased after the address was read from it. contents keeps its entry, from which
                // the object is made again below.
                model.erase(key);
            }
            expectModel();
            for (const std::string &key : dropped) {
                // A copy, because the erase destroys the original. With the key gone from model,
                // create expects a new record, which proves that the index no longer finds the
                // dropped one.
                const Content content = contents.at(key);
                contents.erase(key);
                create(content);
            }
            expectModel();
            if (HasFailure()) {
                std::cout << "failing seed: " << seed << std::endl;
                return;
            }
        }
    }

    INSTANTIATE_TEST_SUITE_P(Seeds, ImmutableInterningModel, ::testing::Values(1u, 2u, 3u, 4u));

}
