/*
 * Exercises the tag index of prefix "p" through a live workspace, from the stored root bytes up to
 * nested indexes for composites. A tag argument becomes a one-word (short) or two-word (long) key;
 * addTags and removeTags queue changes under those keys, and flush files them into the inverted
 * indexes. The outcome is read back as the objects listed under a key, the tag references counted
 * in the memo's state, and the references that the string pool counts for a string. The five suite
 * names stand for one and the same fixture class, so they differ in the subject they group and not
 * in setup. Direct calls to addTag, removeTypeTag and addComposite are made under a FixtureLock.
 */
#include "object_model/tags/TagTestSupport.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <bindings/python/PyContexts.hpp>
#include <core/exception/Exceptions.hpp>
#include <object_model/tags/CompositeTagDef.hpp>
#include <object_model/tags/o_tag_index.hpp>
#include <testing/ExpectError.hpp>

namespace hvk::object_model
{

    using testing::expectError;
    using test::MemoState;
    using TagIndexRoot = test::TagIndexTest;
    using TagKinds = test::TagIndexTest;
    using TagBatches = test::TagIndexTest;
    using TagReferences = test::TagIndexTest;
    using NestedTagIndexes = test::TagIndexTest;

    namespace
    {
        // Must differ from the UUID of prefix "p": memos and tag objects that carry it stand for
        // another prefix and so take the long-key or refusal paths.
        constexpr std::uint64_t OTHER_UUID = 0x5EED;

        // Lists are compared by whole unique address, so the instance id 1 here has to match the
        // one the test memos carry.
        UniqueAddress at(std::uint64_t address) { return UniqueAddress(Address(address), 1); }
    }

    // The root names the two inverted indexes and the map; a new fixture finds every tag.
    TEST_F(TagIndexRoot, TheRootLayoutAndATagSurviveAReopen)
    {
        const auto object = memo(0x1000);
        const auto red = text("red");
        addTags(tags(), object.get(), {red.get()});
        m_fixture->commit();
        {
            std::uint8_t bytes[sizeof(o_tag_index)];
            std::memcpy(bytes, tags().getData(), sizeof(bytes));
            // The words start at offsets 2, 10 and 18, none a multiple of 8, so they are copied
            // out with memcpy instead of being read through a cast pointer.
            const auto word = [&](std::size_t offset) {
                std::uint64_t value;
                std::memcpy(&value, bytes + offset, sizeof(value));
                return value;
            };
            // The OR is zero exactly when both leading bytes are zero.
            EXPECT_EQ(bytes[0] | bytes[1], 0);
            // Three 8-byte addresses follow one another without padding: 2 + 8 = 10, 10 + 8 = 18,
            // 18 + 8 = 26. Moving a field would make roots that are already stored unreadable.
            EXPECT_EQ(word(2), tags().getBaseIndexShort().getAddress());
            EXPECT_EQ(word(10), tags().getBaseIndexLong().getAddress());
            EXPECT_EQ(word(18), tags().tryGetShortTagIndexMap()->getAddress());
            // The 24 bytes from offset 26 up to 50 are written as zeros, so the stored root has no
            // stray memory in it.
            EXPECT_EQ(std::vector<std::uint8_t>(bytes + 26, bytes + 50), std::vector<std::uint8_t>(24, 0));
        }
        // Taken before the reopen, so the lookup afterwards shows that the list is still filed
        // under the old handle, not merely under whatever handle the string has now.
        const std::uint32_t handle = m_fixture->getStringPool().get("red");
        reopen();
        EXPECT_EQ(objectsOf(tags(), handle), std::vector<UniqueAddress>{at(0x1000)});
        EXPECT_EQ(countOf(*m_fixture, "red"), 1u);
    }

    // A root stored without a map gets one, written at offset 18, on its first composite.
    TEST_F(TagIndexRoot, ARootWithoutAMapGetsOneOnItsFirstComposite)
    {
        {
            // Address zero is how a root says that it has no map. The lock is confined to this
            // block, so it is released before the fixture is reopened.
            FixtureLock lock(m_fixture);
            tags().modify()->setIndexMap(Address(0));
        }
        reopen();
        ASSERT_EQ(tags().tryGetShortTagIndexMap(), nullptr);
        // Asked through a const index, the getter throws instead of making the missing map; the
        // try variant above answers null for the same state.
        expectError<InternalException>([&] { std::as_const(tags()).getShortTagIndexMap(); },
                                       "Short tag index map not initialized");
        const auto object = memo(0x1000);
        const auto red = text("red");
        {
            FixtureLock lock(m_fixture);
            // The nested index is given a tag of its own because an empty one is erased when its
            // parent is flushed, and entry 7 is looked for after the reopen.
            addTags(*tags().addComposite(object.get(), TagAddress(7)), object.get(), {red.get()});
        }
        EXPECT_NE(tags()->getIndexMap(), 0u);
        EXPECT_EQ(tags()->getIndexMap(), tags().tryGetShortTagIndexMap()->getAddress());
        reopen();
        ASSERT_NE(tags().tryGetShortTagIndexMap(), nullptr);
        EXPECT_TRUE(tags().tryGetShortTagIndexMap()->find(TagAddress(7)).has_value());
    }

    // Every kind of tag argument and the key it becomes; the object is found under that key.
    TEST_F(TagKinds, EachKindOfTagBecomesItsKey)
    {
        Class &point = makeClass("Point");
        const FieldDef x{point.getUID(), Class::Member{FieldID(3), 0, "x"}, "x"};
        // The two halves of the value's id show up in its key: 4 in the upper 32 bits and 9 in the
        // lower, with the top bit set, which gives 0x8000000400000009.
        const EnumValue green(m_fixture, EnumValue_UID(4, 9), "green");
        const auto object = memo(0x1000);
        const auto other_memo = memo(0x2000, nullptr, OTHER_UUID);
        const auto red = text("red");
        const auto field = fieldDef(x);
        const auto type = classObject(point);
        const auto tag = tagObject(m_fixture->getUUID(), 0x3000);
        const auto enum_value = enumValue(green);
        const auto other_tag = tagObject(OTHER_UUID, 0x4000);
        const python::shared_py_object pair(PyTuple_Pack(2, field.get(), red.get()));
        // One object takes the eight arguments in a single call, so the lists looked up below are
        // expected to hold the same single address.
        addTags(tags(), object.get(),
                {red.get(), other_memo.get(), field.get(), type.get(), tag.get(), enum_value.get(), other_tag.get(),
                 pair.get()});
        tags().flush();
        const std::uint64_t red_handle = m_fixture->getStringPool().get("red");

        struct ShortCase
        {
            PyObject *argument;
            std::uint64_t key;
        };
        // For a memo, getShortTag gives the bare address, 0x2000 here, and loses the prefix it
        // came from. A short key alone therefore does not show that the tag is filed as a short
        // one.
        const ShortCase shorts[] = {
            {red.get(), red_handle},
            {other_memo.get(), 0x2000},
            {field.get(), (std::uint64_t(point.getUID()) << 32) | x.m_member.getLongIndex()},
            {type.get(), point.getAddress()},
            {tag.get(), 0x3000},
            {enum_value.get(), 0x8000000400000009ull},
        };
        for (const ShortCase &c : shorts) {
            // Names the Python type of the argument in a failure message, since the keys alone
            // would not tell which row failed.
            SCOPED_TRACE(Py_TYPE(c.argument)->tp_name);
            EXPECT_EQ(tags().getShortTag(c.argument).m_value, c.key);
        }
        // 0x2000 is missing from this list on purpose: its memo belongs to the other prefix and is
        // looked up among the long tags below.
        for (const std::uint64_t key : {red_handle, std::uint64_t(point.getAddress()), std::uint64_t(0x3000),
                                        std::uint64_t(0x8000000400000009ull)}) {
            EXPECT_EQ(objectsOf(tags(), key), std::vector<UniqueAddress>{at(0x1000)}) << key;
        }
        // objects and tags of another prefix, and the field/value pair, are long tags
        struct LongCase
        {
            // The order of the words matters: UUID before address for something of another prefix,
            // field key before value key for a pair.
            std::uint64_t first, second;
        };
        const LongCase longs[] = {
            {OTHER_UUID, 0x2000},
            {OTHER_UUID, 0x4000},
            {(std::uint64_t(point.getUID()) << 32) | x.m_member.getLongIndex(), red_handle},
        };
        for (const LongCase &c : longs) {
            EXPECT_TRUE(tags().tryGetStoredLongTag(TagIndex::LongTag{{c.first, c.second}}).second) << c.second;
        }
        // Had the foreign memo been filed under its bare address, it would be mixed up with an
        // object of this prefix at 0x2000.
        EXPECT_FALSE(tags().tryGetStoredShortTag(TagAddress(0x2000)).second);
        // These predicates do not say whether a short key can be made: isShortTag answers false
        // for the class and the tag object, though getShortTag turned both into one-word keys
        // above.
        EXPECT_TRUE(TagIndex::isLongTag(pair.get()));
        EXPECT_FALSE(TagIndex::isShortTag(type.get()));
        EXPECT_FALSE(TagIndex::isShortTag(tag.get()));
    }

    // Each refusal is an InputException whose text depends on the route by which the argument came
    // in, so the messages are compared as well.
    TEST_F(TagKinds, ArgumentsThatAreNoTagsAreRefused)
    {
        const python::shared_py_object number(PyFloat_FromDouble(1.5));
        const auto ab = text("ab");
        expectError<InputException>([&] { tags().getShortTag(number.get()); },
                                    "Unable to interpret object of type: float as a tag");
        // A string of two characters is not taken for a pair of one-character tags, although
        // Python could iterate over it.
        expectError<InputException>([&] { tags().getLongTag(ab.get()); }, "Invalid argument (iterable expected)");
        // a memo object of another prefix inside an iterable has no key here
        const auto object = memo(0x1000);
        const auto foreign = memo(0x2000, nullptr, OTHER_UUID);
        const python::shared_py_object list(PyList_New(0));
        PyList_Append(list.get(), foreign.get());
        expectError<InputException>([&] { addTags(tags(), object.get(), {list.get()}); },
                                    "Unable to add foreign tag");
        expectError<InputException>([&] { removeTags(tags(), object.get(), {foreign.get()}); },
                                    "Unable to resolve foreign composite tag key");
    }

    // Strings of a read-only prefix are only looked up.
    TEST_F(TagKinds, AReadOnlyPrefixOnlyLooksStringsUp)
    {
        // The string has to be in the pool before the prefix is opened read-only, because from
        // then on it can only be looked up.
        addText(m_fixture, "known");
        reopen();
        close();
        m_workspace = test::makeCollectingWorkspace(m_root);
        m_fixture = m_workspace->open(PrefixName("p"), AccessType::READ_ONLY);
        const auto known = text("known");
        const auto unknown = text("unknown");
        // Set by tryAddShortTag when it makes a new string. It has to stay false in both calls:
        // one string is already there and the other may not be made.
        bool added = false;
        EXPECT_TRUE(tags().tryAddShortTag(known.get(), added).second);
        EXPECT_FALSE(tags().tryAddShortTag(unknown.get(), added).second);
        EXPECT_FALSE(added);
        // The pool answers 0 for a string it does not hold, so an unknown tag is told by a false
        // second value and leaves no entry behind.
        EXPECT_EQ(m_fixture->getStringPool().get("unknown"), 0u);
    }

    // The mark is bit 62, so 5 becomes 0x4000000000000005, and marking that again changes nothing.
    // Values that use higher bits than a plain address, such as 1 << 50 or an enum value's key,
    // come back as they were, since a mark there could not be told from the key itself.
    TEST_F(TagKinds, APassiveMarkIsPutOnPlainAddressesOnly)
    {
        struct Case
        {
            std::uint64_t value, marked;
        };
        const Case cases[] = {
            {5, 0x4000000000000005ull},
            {0x4000000000000005ull, 0x4000000000000005ull},
            {std::uint64_t(1) << 50, std::uint64_t(1) << 50},
            {0x8000000400000009ull, 0x8000000400000009ull},
        };
        for (const Case &c : cases) {
            const TagAddress marked = TagAddress(c.value).markedPassive();
            EXPECT_EQ(marked.m_value, c.marked) << c.value;
            // Equality and the words used by the index leave the mark out. A lookup with the
            // unmarked key thus finds a passive entry, and the passive and plain forms of a tag
            // cannot become two keys.
            EXPECT_EQ(marked, TagAddress(c.value));
            EXPECT_EQ(FT_IndexKeyTraits<TagAddress>::words(marked), FT_IndexKeyTraits<TagAddress>::words(c.value));
        }
    }

    // A passive tag takes no tag reference, keeps its mark in the stored key and gives none
    // back; a passive field/value pair is marked in its value half only and can be removed.
    TEST_F(TagKinds, PassiveTagsTakeNoReferences)
    {
        Class &point = makeClass("Point");
        const auto object = memo(0x1000);
        const auto red = text("red");
        const auto field = fieldDef(FieldDef{point.getUID(), Class::Member{FieldID(3), 0, "x"}, "x"});
        const python::shared_py_object pair(PyTuple_Pack(2, field.get(), red.get()));
        addTags(tags(), object.get(), {red.get(), pair.get()}, true);
        tags().flush();
        // A reference and not a copy, so the later flush is seen in the same counter.
        const MemoState &state = test::TestObjects::memo(object.get());
        EXPECT_EQ(state.m_tag_refs, 0u);
        const TagAddress key = tags().getShortTag(red.get());
        // The lookup key carries no mark, while the key handed back is the one in the index, which
        // does.
        const auto [stored, found] = tags().tryGetStoredShortTag(key);
        ASSERT_TRUE(found);
        EXPECT_TRUE(stored.isPassive());
        // Built by hand in the order in which a pair is filed: the field's key, then the handle of
        // "red".
        const TagIndex::LongTag long_key{{tags().getShortTag(field.get()).m_value, key.m_value}};
        const auto [stored_long, found_long] = tags().tryGetStoredLongTag(long_key);
        ASSERT_TRUE(found_long);
        EXPECT_FALSE(TagAddress(stored_long.m_values[0]).isPassive());
        EXPECT_TRUE(TagAddress(stored_long.m_values[1]).isPassive());
        // This call does not say that the tags were passive, so the mark on the stored keys has to
        // tell. A reference given back here would take the counter below the zero it started from.
        removeTags(tags(), object.get(), {red.get(), pair.get()});
        tags().flush();
        EXPECT_EQ(state.m_tag_refs, 0u);
        EXPECT_FALSE(tags().tryGetStoredShortTag(key).second);
        EXPECT_FALSE(tags().tryGetStoredLongTag(long_key).second);
    }

    // The call is refused as a whole, whether the enum value is passed directly or inside a list.
    // "red" comes first among the arguments, yet neither the queue nor the string pool keeps a
    // trace of it.
    TEST_F(TagKinds, EnumValueTagsCannotBePassive)
    {
        const auto object = memo(0x1000);
        const auto red = text("red");
        const auto green = enumValue(EnumValue(m_fixture, EnumValue_UID(4, 9), "green"));
        const python::shared_py_object list(PyList_New(0));
        PyList_Append(list.get(), green.get());
        for (PyObject *argument : {green.get(), list.get()}) {
            expectError<InputException>([&] { addTags(tags(), object.get(), {red.get(), argument}, true); },
                                        "Enum value tags cannot be passive");
            EXPECT_TRUE(tags().empty());
        }
        EXPECT_EQ(m_fixture->getStringPool().get("red"), 0u);
    }

    // Each step folds one component's pointer into the running value, starting from HASH_BASIS, so
    // order counts: 0x1000 then 0x2000 gives 0xd0a91300f344e8fb, and the reverse gives
    // 0x071913012192a8fb.
    TEST_F(TagKinds, CompositesHashTheirComponentsInOrder)
    {
        struct Case
        {
            std::uintptr_t first, second;
            std::uint64_t hash;
        };
        const Case cases[] = {{0x1000, 0x2000, 0xd0a91300f344e8fbull}, {0x2000, 0x1000, 0x071913012192a8fbull}};
        for (const Case &c : cases) {
            std::uint64_t hash = CompositeTagDef::HASH_BASIS;
            // The pointers are made-up numbers, so hashStep may use their value but must not read
            // what they point to.
            hash = CompositeTagDef::hashStep(hash, reinterpret_cast<const void *>(c.first));
            hash = CompositeTagDef::hashStep(hash, reinterpret_cast<const void *>(c.second));
            EXPECT_EQ(hash, c.hash);
        }
        const auto a = text("a");
        const auto b = text("b");
        const auto composite = [](std::vector<PyObject *> items) {
            // The composite takes its items over, so each borrowed pointer first gets a reference
            // of its own; the strings a and b outlive the temporaries built from them.
            std::vector<python::shared_py_object> held;
            for (PyObject *item : items) {
                held.push_back(python::shared_py_object::fromBorrowed(item));
            }
            return CompositeTagDef(std::move(held));
        };
        EXPECT_EQ(composite({a.get(), b.get()}), composite({a.get(), b.get()}));
        EXPECT_EQ(composite({a.get(), b.get()}).getHash(), composite({a.get(), b.get()}).getHash());
        EXPECT_NE(composite({a.get(), b.get()}), composite({b.get(), a.get()}));
    }


    // Opposite changes cancel before the flush; the flush then touches nothing.
    TEST_F(TagBatches, OppositeChangesCancel)
    {
        struct Case
        {
            const char *name;
            bool tagged_before;
        };
        // The order of the rows matters: the first expects an empty list for "red", which holds
        // only as long as the second has not tagged its object.
        const Case cases[] = {{"add, then remove", false}, {"remove, then add", true}};
        std::size_t detaches = 0;
        // Counts how often the index asks for iterators to be detached, which a flush does when it
        // has changes to write. Registered once, it serves both rows.
        m_fixture->addIteratorDetachHandler([&](std::uint64_t) {
            ++detaches;
            return std::size_t(0);
        });
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const auto object = memo(c.tagged_before ? 0x2000 : 0x1000);
            const auto red = text("red");
            if (c.tagged_before) {
                addTags(tags(), object.get(), {red.get()});
                tags().flush();
            }
            // A copy, unlike the references taken in other tests, because it has to keep the count
            // from before the changes.
            const MemoState before = test::TestObjects::memo(object.get());
            // The flush that prepared the tagged object has already been counted, so the counter
            // starts again here.
            detaches = 0;
            if (c.tagged_before) {
                removeTags(tags(), object.get(), {red.get()});
                addTags(tags(), object.get(), {red.get()});
            } else {
                addTags(tags(), object.get(), {red.get()});
                removeTags(tags(), object.get(), {red.get()});
            }
            // Looked at before the flush: the opposite changes have to cancel while they are being
            // queued, not when they are written.
            EXPECT_TRUE(tags().empty());
            tags().flush();
            EXPECT_EQ(detaches, 0u);
            EXPECT_EQ(test::TestObjects::memo(object.get()).m_tag_refs, before.m_tag_refs);
            const std::vector<UniqueAddress> expected =
                c.tagged_before ? std::vector<UniqueAddress>{at(0x2000)} : std::vector<UniqueAddress>{};
            EXPECT_EQ(objectsOf(tags(), tags().getShortTag(red.get())), expected);
        }
    }

    // One removal is enough to empty the queue after two adds of the same tag. If the queue
    // counted repeats, one add would be left over.
    TEST_F(TagBatches, TheSameTagTwiceIsQueuedOnce)
    {
        const auto object = memo(0x1000);
        const auto red = text("red");
        addTags(tags(), object.get(), {red.get(), red.get()});
        removeTags(tags(), object.get(), {red.get()});
        EXPECT_TRUE(tags().empty());
    }

    // An object without its address yet is tagged by the first flush after it has one.
    TEST_F(TagBatches, AnObjectWithoutAddressIsTaggedOnceItHasOne)
    {
        const auto object = memo(0x1000);
        MemoState &state = test::TestObjects::memo(object.get());
        // Stands for an object that is made but not stored yet; its entry has to wait in the
        // queue, since there is no address to file.
        state.m_has_instance = false;
        const auto red = text("red");
        addTags(tags(), object.get(), {red.get()});
        tags().flush();
        EXPECT_FALSE(tags().empty());
        EXPECT_TRUE(objectsOf(tags(), tags().getShortTag(red.get())).empty());
        state.m_has_instance = true;
        // No tag is added again in between: the entry kept by the earlier flush is what gets filed
        // now.
        EXPECT_TRUE(tags().flush());
        EXPECT_EQ(objectsOf(tags(), tags().getShortTag(red.get())), std::vector<UniqueAddress>{at(0x1000)});
        EXPECT_EQ(state.m_tag_refs, 1u);
        EXPECT_TRUE(tags().empty());
    }

    // A flush with nothing queued detaches no iterator and reports what the index holds.
    TEST_F(TagBatches, AFlushWithNothingQueuedTouchesNothing)
    {
        std::size_t detaches = 0;
        m_fixture->addIteratorDetachHandler([&](std::uint64_t) {
            ++detaches;
            return std::size_t(0);
        });
        EXPECT_FALSE(tags().flush());
        const auto object = memo(0x1000);
        const auto red = text("red");
        addTags(tags(), object.get(), {red.get()});
        EXPECT_TRUE(tags().flush());
        EXPECT_EQ(detaches, 1u);
        // The result speaks of the contents and not of work done: nothing is queued, the detach
        // count stays at 1, and the answer is still true because "red" has a list.
        EXPECT_TRUE(tags().flush());
        EXPECT_EQ(detaches, 1u);
    }

    // The type tags that the life cycle adds and removes.
    TEST_F(TagBatches, TypeTagsAreAddedAndRemovedByAddress)
    {
        Class &point = makeClass("Point");
        const auto object = memo(0x1000, &point);
        {
            FixtureLock lock(m_fixture);
            tags().addTag(object.get(), point.getAddress(), true);
        }
        tags().flush();
        EXPECT_EQ(objectsOf(tags(), point.getAddress().m_value), std::vector<UniqueAddress>{at(0x1000)});
        EXPECT_FALSE(tags().isPendingUpdate(at(0x1000)));
        {
            FixtureLock lock(m_fixture);
            // Takes the unique address instead of a Python object, so a type tag can be removed
            // without the memo at hand.
            tags().removeTypeTag(at(0x1000), point.getAddress());
            // The removal is queued at this point, yet a queued type tag removal does not make the
            // object count as pending.
            EXPECT_FALSE(tags().isPendingUpdate(at(0x1000)));
        }
        tags().flush();
        EXPECT_TRUE(objectsOf(tags(), point.getAddress().m_value).empty());
    }

    // Two plain tags put the object on two lists and give 2 references, while two passive ones
    // give 0. Removing them has to bring both rows back to 0.
    TEST_F(TagReferences, EachNonPassiveListHoldsOneTagReference)
    {
        struct Case
        {
            bool passive;
            std::uint32_t refs;
        };
        const Case cases[] = {{false, 2}, {true, 0}};
        std::uint64_t address = 0x1000;
        for (const Case &c : cases) {
            // The address moves on before use, to 0x1040 and then 0x1080, so the plain row and the
            // passive row do not share an object.
            const auto object = memo(address += 0x40);
            const auto red = text("red");
            const auto blue = text("blue");
            addTags(tags(), object.get(), {red.get(), blue.get()}, c.passive);
            tags().flush();
            EXPECT_EQ(test::TestObjects::memo(object.get()).m_tag_refs, c.refs) << c.passive;
            removeTags(tags(), object.get(), {red.get(), blue.get()});
            tags().flush();
            EXPECT_EQ(test::TestObjects::memo(object.get()).m_tag_refs, 0u) << c.passive;
        }
    }

    // An object whose last tag goes, held by nothing else, loses its type tags in the same
    // flush; one the user still holds keeps them.
    TEST_F(TagReferences, TheLastTagOfAnUnreferencedObjectTakesItsTypeTags)
    {
        Class &base = makeClass("Shape");
        Class &point = makeClass("Point", &base);
        for (const bool held : {true, false}) {
            SCOPED_TRACE(held ? "held" : "abandoned");
            const std::uint64_t address = held ? 0x1000 : 0x2000;
            python::shared_py_object object = memo(address, &point);
            MemoState &state = test::TestObjects::memo(object.get());
            // Tells the flush how many of the references are type tags. With "red" the object has
            // 3; once "red" goes, 3 - 1 = 2 equals this number, so no other tag is left.
            state.m_type_tags = 2;
            const auto red = text("red");
            {
                FixtureLock lock(m_fixture);
                tags().addTag(object.get(), point.getAddress(), true);
                tags().addTag(object.get(), base.getAddress(), true);
            }
            addTags(tags(), object.get(), {red.get()});
            tags().flush();
            ASSERT_EQ(state.m_tag_refs, 3u);
            removeTags(tags(), object.get(), {red.get()});
            if (!held) {
                // Dropped after the removal is queued, so that the flush finds the object without
                // a user. The reference taken to its state is not read past this point.
                object.reset();
            }
            tags().flush();
            const std::vector<UniqueAddress> type_tagged =
                held ? std::vector<UniqueAddress>{at(address)} : std::vector<UniqueAddress>{};
            for (const Class *type : {&point, &base}) {
                // Counts one address instead of comparing whole lists, because the object held in
                // the first round keeps its type tags and is still listed in the second.
                const std::vector<UniqueAddress> found = objectsOf(tags(), type->getAddress().m_value);
                EXPECT_EQ(std::count(found.begin(), found.end(), at(address)), held ? 1 : 0);
            }
        }
    }

    // An object made and abandoned before the flush gets no type tags; a no-cache object the
    // user holds (refcount 2: the user's and the pending one) keeps them, as does a cached one.
    TEST_F(TagReferences, OnlyAbandonedObjectsMissTheirTypeTags)
    {
        Class &point = makeClass("Point");
        struct Case
        {
            const char *name;
            bool user_holds;
            bool cached;
            bool tagged;
        };
        // Being cached does not count as being held: the second row loses its type tag although
        // the cache has an entry for the object.
        const Case cases[] = {
            {"abandoned", false, false, false},
            {"abandoned, cached", false, true, false},
            {"held, not cached", true, false, true},
            {"held, cached", true, true, true},
        };
        std::uint64_t address = 0x1000;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            python::shared_py_object object = memo(address += 0x40, &point);
            if (c.cached) {
                m_fixture->getLangCacheView().add(address, object.get());
            }
            {
                FixtureLock lock(m_fixture);
                tags().addTag(object.get(), point.getAddress(), true);
            }
            if (!c.user_holds) {
                object.reset();
            }
            tags().flush();
            const std::vector<UniqueAddress> found = objectsOf(tags(), point.getAddress().m_value);
            // The list of the class grows from row to row as held objects stay on it, so only this
            // row's address is counted.
            EXPECT_EQ(std::count(found.begin(), found.end(), at(address)), c.tagged ? 1 : 0);
            if (c.cached) {
                m_fixture->getLangCacheView().erase(address);
            }
        }
    }

    // One pool reference per list keyed by a string, a new string's first list taking the
    // reference it was made with: it goes with the last list, and one no list took goes too.
    TEST_F(TagReferences, AStringLivesAsLongAsItsLists)
    {
        Class &point = makeClass("Point");
        const auto a = memo(0x1000);
        const auto b = memo(0x2000);
        const auto red = text("red");
        const auto field = fieldDef(FieldDef{point.getUID(), Class::Member{FieldID(3), 0, "x"}, "x"});
        const python::shared_py_object pair(PyTuple_Pack(2, field.get(), red.get()));
        // Two lists are keyed by "red", the plain tag's and the pair's, hence 2 references. The
        // second object joins the plain list and adds none.
        addTags(tags(), a.get(), {red.get(), pair.get()});
        addTags(tags(), b.get(), {red.get()});
        tags().flush();
        EXPECT_EQ(countOf(*m_fixture, "red"), 2u);
        // The pair's list empties and gives back its reference, while the plain list still has the
        // other object, so the count goes from 2 to 1.
        removeTags(tags(), a.get(), {red.get(), pair.get()});
        tags().flush();
        EXPECT_EQ(countOf(*m_fixture, "red"), 1u);
        removeTags(tags(), b.get(), {red.get()});
        tags().flush();
        EXPECT_EQ(countOf(*m_fixture, "red"), 0u);

        const auto blue = text("blue");
        // No list for "blue" comes out of these five changes, so nothing takes over the reference
        // the string was made with, and the flush has to release it.
        removeTags(tags(), a.get(), {blue.get()});
        addTags(tags(), a.get(), {blue.get()});
        addTags(tags(), b.get(), {blue.get()});
        removeTags(tags(), b.get(), {blue.get()});
        removeTags(tags(), a.get(), {blue.get()});
        tags().flush();
        EXPECT_EQ(countOf(*m_fixture, "blue"), 0u);
    }

    // A cancelled atomic section leaves the pool as it was, with its changes flushed or not.
    TEST_F(TagReferences, AnAtomicCancelLeavesThePoolAsItWas)
    {
        const auto object = memo(0x1000);
        const auto red = text("red");
        const auto blue = text("blue");
        addTags(tags(), object.get(), {red.get()});
        // The committed state, with "red" on one list, is what each cancel must return to; the
        // second round relies on the first having restored it.
        m_fixture->commit();
        for (const bool flushed : {false, true}) {
            SCOPED_TRACE(flushed ? "flushed" : "queued");
            const auto context = python::beginAtomic(m_workspace);
            removeTags(tags(), object.get(), {red.get()});
            addTags(tags(), object.get(), {blue.get()});
            // Once flushed, the list of "red" is gone and "blue" has one, so the cancel has to
            // undo index and pool together. While merely queued, it has to drop the changes and
            // the string made for them.
            if (flushed) {
                tags().flush();
            }
            context->cancel();
            EXPECT_EQ(countOf(*m_fixture, "red"), 1u);
            EXPECT_EQ(countOf(*m_fixture, "blue"), 0u);
            EXPECT_EQ(objectsOf(tags(), tags().getShortTag(red.get())), std::vector<UniqueAddress>{at(0x1000)});
        }
    }

    // rollback gives back the references of strings made for the dropped changes, close does
    // not; a string that takes a released handle afterwards still gets its list's reference.
    TEST_F(TagReferences, RollbackReleasesTheStringsItDrops)
    {
        const auto object = memo(0x1000);
        const auto red = text("red");
        addTags(tags(), object.get(), {red.get()});
        const std::uint32_t released = m_fixture->getStringPool().get("red");
        // The count is 1 without a flush: the string is made, with its first reference, as soon as
        // the tag is queued.
        EXPECT_EQ(countOf(*m_fixture, "red"), 1u);
        m_fixture->rollback();
        EXPECT_EQ(countOf(*m_fixture, "red"), 0u);
        EXPECT_TRUE(tags().empty());

        addText(m_fixture, "blue");
        // The rest of the test means something only if the pool hands out the freed handle again,
        // hence an assert.
        ASSERT_EQ(m_fixture->getStringPool().get("blue"), released);
        const auto blue = text("blue");
        addTags(tags(), object.get(), {blue.get()});
        tags().flush();
        // One reference is from addText and one from the list. Had the index still remembered the
        // handle as having a reference to take over, the list would have used that one and the
        // count would be 1.
        EXPECT_EQ(countOf(*m_fixture, "blue"), 2u);

        const auto green = text("green");
        addTags(tags(), object.get(), {green.get()});
        tags().close();
        EXPECT_EQ(countOf(*m_fixture, "green"), 1u);
    }

    // A composite (a, b, c) goes a -> nested -> b -> nested, where c is filed; emptied, both
    // nested indexes go at the parent's next flush.
    TEST_F(NestedTagIndexes, ACompositeChainIsFiledAndErasedOnceEmpty)
    {
        const auto object = memo(0x1000);
        const auto c = text("c");
        // Run again after the reopen, the same calls lead back to the nested indexes already
        // stored instead of starting new ones.
        const auto chain = [&] {
            FixtureLock lock(m_fixture);
            return tags().addComposite(object.get(), TagAddress(0xA))->addComposite(object.get(), TagAddress(0xB));
        };
        std::shared_ptr<TagIndex> last = chain();
        addTags(*last, object.get(), {c.get()});
        const TagAddress key = last->getShortTag(c.get());
        last.reset();
        // The change was queued two levels down, but flushing the root index is enough to file it.
        EXPECT_TRUE(tags().flush());
        reopen();
        EXPECT_EQ(objectsOf(tags(), {TagAddress(0xA), TagAddress(0xB), key}), std::vector<UniqueAddress>{at(0x1000)});
        // The index under 0xB hangs off the one under 0xA, so a path that skips the first
        // component finds nothing.
        EXPECT_TRUE(objectsOf(tags(), {TagAddress(0xB), key}).empty());

        last = chain();
        removeTags(*last, object.get(), {c.get()});
        // Released first, so the test holds no nested index while the flush erases it.
        last.reset();
        EXPECT_FALSE(tags().flush());
        EXPECT_EQ(tags().tryGetShortTagIndexMap()->size(), 0u);
        EXPECT_TRUE(objectsOf(tags(), {TagAddress(0xA), TagAddress(0xB), key}).empty());
    }

    // Erasing an emptied nested index frees all its storage: repeated cycles reuse the space.
    TEST_F(NestedTagIndexes, CreateAndEmptyCyclesKeepTheirSpaceBounded)
    {
        const auto object = memo(0x1000);
        const auto c = text("c");
        std::uint64_t lowest = ~std::uint64_t(0);
        std::uint64_t highest = 0;
        for (int cycle = 0; cycle < 1000; ++cycle) {
            std::shared_ptr<TagIndex> nested;
            {
                FixtureLock lock(m_fixture);
                nested = tags().addComposite(object.get(), TagAddress(0xA));
            }
            // The four separately stored parts of a nested index; a part that was not freed would
            // push later ones to higher addresses.
            for (const std::uint64_t part :
                 {std::uint64_t(nested->getAddress()), std::uint64_t(nested->getBaseIndexShort().getAddress()),
                  std::uint64_t(nested->getBaseIndexLong().getAddress()),
                  std::uint64_t(nested->getShortTagIndexMap().getAddress())}) {
                lowest = std::min(lowest, part);
                highest = std::max(highest, part);
            }
            addTags(*nested, object.get(), {c.get()});
            tags().flush();
            removeTags(*nested, object.get(), {c.get()});
            nested.reset();
            ASSERT_FALSE(tags().flush());
            // freed space is reused once the state that freed it is committed
            m_fixture->commit();
        }
        // Bounds the whole span over 1000 cycles. A leak of just 8 bytes per cycle would add up to
        // 8000 and go past 4096.
        EXPECT_LT(highest - lowest, 4096u);
    }

}
