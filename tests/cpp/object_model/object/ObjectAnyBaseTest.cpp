/*
 * Exercises the handle base of memo objects in each of its states: over a stored record, pending
 * with an initializer, dropped, and marked dead. A minimal concrete handle stands in for a real
 * memo type, and the fixture keeps allocating records until one lies across or inside a memory
 * page as a test needs. Pending handles keep their class, prefix and counts in the initializer
 * manager, so those tests also look the initializer up and count the active ones. Stored handles
 * read and change the record itself, under a lock of its prefix.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <object_model/object/ObjectAnyBase.hpp>
#include <object_model/object/ObjectAnyImpl.hpp>
#include <object_model/object/o_object.hpp>
#include <testing/ExpectError.hpp>

#include "object_model/object/InitializerTestSupport.hpp"

namespace hvk::object_model::any_base_test
{

    using hvk::testing::expectError;

    namespace
    {
        // A mutable memo handle with the least of an implementation: pending with a class, or
        // over a new record of empty PosVT slots (34 + 9 x slots bytes) with the given counts.
        class TestObject : public ObjectAnyBase<o_object, TestObject>
        {
        public:
            explicit TestObject(const std::shared_ptr<Class> &cls)
            {
                // The handle's identity is the key of the registration: later calls on the pending
                // handle find their class, prefix and counts through it.
                ObjectInitializerManager::instance().addInitializerFor<ObjectInitializer>(identity(), cls);
            }
            TestObject(const swine_ptr<Fixture> &fixture, std::uint32_t slots, o_object::RefCounts counts)
            {
                // The slot count alone sets the record size, so 14 slots always give 160 bytes and
                // 0 slots give 34.
                const PosVT::Data data(slots);
                initNew(fixture, std::uint32_t(1), counts, std::uint8_t(1), data, std::uint32_t(0), nullptr,
                        nullptr);
            }
            TestObject(const swine_ptr<Fixture> &fixture, Address address)
                : ObjectAnyBase(fixture, address, AccessFlags())
            {
            }
            TestObject(tag_as_dropped tag, UniqueAddress unique_address, std::uint32_t ext_refs)
                : ObjectAnyBase(tag, unique_address, ext_refs)
            {
            }
            ~TestObject() { unregister(); }

            // What a commit does to the handle.
            void endCycle()
            {
                // The touched mark and the modified flag are separate state, so both have to be
                // reset before touch() behaves as in a new cycle.
                clearTouched();
                getHandle().commit();
            }
            // Modified is one bit of the state word, so it is masked out and the other bits do not
            // disturb the answer.
            bool isModified() const { return (getHandle().getState() & vtypeless::c_modified) != 0; }
            const o_object_header &header() const { return getHandle()->base().getHeader(); }
        };

        // The page predicates below divide by this constant, so it must equal the page size of the
        // fixture; recordWhere checks that.
        constexpr std::uint32_t c_page_size = 4096;
        static_assert(34 + 9 * 14 == 160, "a record size the allocator does not round");

        // The end is exclusive, the address of the first byte after the record: 160 bytes at 8000
        // end at 8160.
        std::uint64_t endOf(const TestObject &object)
        {
            return object.getAddress().m_value + object.getHandle()->sizeOf();
        }
    }

    // Adds a search for records by their position relative to page boundaries, which a test cannot
    // request from the allocator directly.
    class ObjectAnyBaseTest : public test::InitializerTest
    {
    protected:
        // New records of 14 slots until one satisfies the test; the others stay in fillers.
        template <typename Test> std::unique_ptr<TestObject> recordWhere(Test &&test)
        {
            FixtureLock lock(m_fixture);
            EXPECT_EQ(m_fixture->getPageSize(), c_page_size);
            // The bound turns a search without a match into a test failure instead of an endless
            // loop. 4096 records of 160 bytes take 655360 bytes, the size of 160 pages.
            for (int i = 0; i < 4096; ++i) {
                auto object = std::make_unique<TestObject>(m_fixture, 14, o_object::RefCounts{});
                // The test gets the first address of the record and its exclusive end.
                if (test(object->getAddress().m_value, endOf(*object))) {
                    return object;
                }
                // Holding on to a rejected handle keeps its space from being offered again, so the
                // search moves on to other addresses.
                m_fillers.push_back(std::move(object));
            }
            ADD_FAILURE() << "no such record";
            // Callers have to check for null before they use the result, as this failure does not
            // stop the test.
            return nullptr;
        }

        std::vector<std::unique_ptr<TestObject>> m_fillers;
    };

    TEST_F(ObjectAnyBaseTest, AMaterialisedHandleKnowsItsUniqueAddressAndCounts)
    {
        FixtureLock lock(m_fixture);
        TestObject object(m_fixture, 0, {2, 3});
        // A nonzero instance id makes the low part of the unique address visible in the check
        // below.
        object.getHandle().modify()->base().setInstanceId(5);
        const Address address = object.getAddress();
        // The address is shifted up by 14 bits (16384 is 2 to the 14th) and the instance id fills
        // the low bits: address 0x4000 with id 5 gives 268435456 + 5.
        EXPECT_EQ(object.getUniqueAddress().getValue(), address.m_value * 16384 + 5);
        EXPECT_EQ(object.tryGetFixture()->getUUID(), m_fixture->getUUID());
        EXPECT_EQ(&object.getMemspace(), static_cast<Memspace *>(m_fixture.get()));
        EXPECT_TRUE(object.hasAnyRefs());
        EXPECT_TRUE(object.hasTagRefs());
        // True selects the tag count, the first of the pair, and false the object count: {2, 3}
        // becomes {3, 4}.
        object.incRef(true);
        object.incRef(false);
        EXPECT_EQ(object.header().getTagRefs(), 3u);
        EXPECT_EQ(object.header().getObjectRefs(), 4u);

        // The untyped view reads the same handle.
        const ObjectAnyImpl &view = ObjectAnyImpl::of(object);
        EXPECT_EQ(view.getUniqueAddress(), object.getUniqueAddress());
        EXPECT_TRUE(view.hasTagRefs());

        // decRef answers whether both counts reached 0.
        struct Case
        {
            o_object::RefCounts counts;
            bool tag;
            bool none_left;
        };
        // The flag picks the count to lower. {0, 1} without the tag flag becomes {0, 0} and
        // answers true; {1, 1} becomes {1, 0} and answers false, because the tag reference
        // remains.
        for (const Case &c : {Case{{0, 1}, false, true}, Case{{1, 1}, false, false}, Case{{1, 0}, true, true},
                              Case{{1, 1}, true, false}}) {
            TestObject counted(m_fixture, 0, c.counts);
            EXPECT_EQ(counted.decRef(c.tag), c.none_left) << c.counts.first << ", " << c.counts.second;
            EXPECT_EQ(counted.hasAnyRefs(), !c.none_left);
            // a decrement counts as a change of the cycle
            EXPECT_TRUE(counted.isTouched());
        }
    }

    // touch() leaves the handle unmarked only if two things hold together: the record is already
    // modified, and its first byte and exclusive end lie on one page. The steps below break one of
    // them at a time.
    TEST_F(ObjectAnyBaseTest, TouchMarksOnceACycleUnlessTheModifiedRecordLiesInOnePage)
    {
        // Inside one page and already modified: nothing to do.
        std::unique_ptr<TestObject> inside = recordWhere([](std::uint64_t begin, std::uint64_t end) {
            // A record from 8000 to 8160 passes, as both divide to page 1; one from 4000 to 4160
            // does not, with pages 0 and 1.
            return begin / c_page_size == end / c_page_size;
        });
        ASSERT_NE(inside, nullptr);
        // A record just created counts as modified without any touch, which is the precondition of
        // the next check.
        ASSERT_TRUE(inside->isModified());
        inside->touch();
        EXPECT_FALSE(inside->isTouched());
        // Not modified in this cycle: marked.
        inside->endCycle();
        inside->touch();
        EXPECT_TRUE(inside->isTouched());
        EXPECT_TRUE(inside->isModified());

        // Ending exactly at a page boundary: the byte past its end is on the next page.
        std::unique_ptr<TestObject> at_end =
            recordWhere([](std::uint64_t, std::uint64_t end) { return end % c_page_size == 0; });
        ASSERT_NE(at_end, nullptr);
        ASSERT_TRUE(at_end->isModified());
        at_end->touch();
        EXPECT_TRUE(at_end->isTouched());
        // A second touch in the same cycle changes nothing.
        at_end->touch();
        EXPECT_TRUE(at_end->isTouched());
        at_end->endCycle();
        EXPECT_FALSE(at_end->isTouched());
        EXPECT_FALSE(at_end->isModified());
        at_end->touch();
        EXPECT_TRUE(at_end->isTouched());
        EXPECT_TRUE(at_end->isModified());
    }

    // The untyped view tests the pages of the 12-byte base, the mutable handle those of the
    // whole record.
    TEST_F(ObjectAnyBaseTest, TheUntypedViewTouchesByTheBaseAlone)
    {
        std::unique_ptr<TestObject> spanning = recordWhere([](std::uint64_t begin, std::uint64_t end) {
            // The base must fit on the first page while the record leaves it: from 4000 the base
            // ends at 4012 on page 0 and the record at 4160 on page 1.
            return (begin + 12) / c_page_size == begin / c_page_size && end / c_page_size != begin / c_page_size;
        });
        ASSERT_NE(spanning, nullptr);
        // The view has to go first. The new record is already modified and its base lies in one
        // page, so nothing is marked; after the handle's own touch the mark would be there
        // regardless.
        ObjectAnyImpl::of(*spanning).touch();
        EXPECT_FALSE(spanning->isTouched());
        spanning->touch();
        EXPECT_TRUE(spanning->isTouched());
    }

    TEST_F(ObjectAnyBaseTest, APendingHandleAnswersThroughItsInitializer)
    {
        // Held by pointer so that the test can destroy it midway and watch the initializer count.
        auto pending = std::make_unique<TestObject>(m_class);
        expectError<InternalException>([&] { pending->getAddress(); },
                                       "Object instance does not exist yet (did you forget to use "
                                       "hvk.materialized(self) in constructor ?)");
        // Unlike getAddress, this does not throw before the record exists but answers 0, so a
        // caller has to read 0 as no address yet.
        EXPECT_EQ(pending->getUniqueAddress().getValue(), 0u);
        // A pending object reports references before any was added, while its tag references start
        // at none.
        EXPECT_TRUE(pending->hasAnyRefs());
        EXPECT_FALSE(pending->hasTagRefs());
        EXPECT_FALSE(pending->isDead());
        EXPECT_EQ(pending->getClassPtr(), m_class);
        EXPECT_EQ(&pending->getType(), m_class.get());
        EXPECT_EQ(pending->getFixture()->getUUID(), m_fixture->getUUID());
        pending->incRef(true);
        pending->incRef(false);
        pending->incRef(false);
        ObjectInitializer *initializer = pool().findInitializer(pending.get());
        ASSERT_NE(initializer, nullptr);
        // The increments were collected in the initializer, tags first: one call with true and two
        // with false give (1, 2).
        EXPECT_EQ(initializer->getRefCounts(), std::make_pair(1u, 2u));
        // There is no record to mark yet, so touching a pending handle has no effect.
        pending->touch();
        EXPECT_FALSE(pending->isTouched());

        // Destroyed, it closes its initializer, also when its constructor failed.
        EXPECT_EQ(pool().getActiveCount(), 1u);
        pending.reset();
        EXPECT_EQ(pool().getActiveCount(), 0u);
        auto failed = std::make_unique<TestObject>(m_class);
        // The handle is dead from here on while its initializer is still open, so destruction must
        // not skip the close on account of the dead state.
        failed->setDefunct();
        EXPECT_TRUE(failed->isDead());
        failed.reset();
        EXPECT_EQ(pool().getActiveCount(), 0u);

        // An initializer closed from elsewhere is missed.
        TestObject lost(m_class);
        // The handle itself is not told and still believes it is pending. Each later call looks
        // the initializer up anew and throws when there is none, and the destructor runs with
        // nothing left to close.
        pool().closeAt(pool().findInitializer(&lost)->getPosition());
        expectError<InternalException>([&] { lost.getClassPtr(); }, "Initializer not found");
        expectError<InternalException>([&] { lost.tryGetFixture(); }, "Initializer not found");
        expectError<InternalException>([&] { lost.incRef(false); }, "Initializer not found");
    }

    TEST_F(ObjectAnyBaseTest, SetFixtureBindsAPendingObjectOnlyWhereItsSingletonIsFree)
    {
        {
            FixtureLock lock(m_fixture);
            TestObject stored(m_fixture, 0, {});
            // Once a record exists the object belongs to its prefix, so even a valid other prefix
            // is refused and the old one stays.
            expectError<InputException>([&] { stored.setFixture(open("b")); },
                                        "set_prefix failed: object already initialized");
            EXPECT_EQ(stored.getFixture()->getUUID(), m_fixture->getUUID());
        }

        const TypeObjectSharedPtr type = makeType("Config", "{'singleton': True}");
        // One Python type has a separate class in each prefix, so the singleton marked in c below
        // leaves the one in the first prefix free.
        const std::shared_ptr<Class> in_a = classIn(m_fixture, type.get());
        const swine_ptr<Fixture> c = open("c");
        markSingletonCreated(*classIn(c, type.get()));
        TestObject pending(in_a);
        // Binding to the prefix the object already has succeeds and leaves no Python error set.
        EXPECT_TRUE(pending.setFixture(m_fixture));
        EXPECT_FALSE(PyErr_Occurred());
        {
            FixtureLock lock(c);
            // The refusal comes as a false result with a Python exception set, not as a C++
            // exception, so the caller has to check the result.
            EXPECT_FALSE(pending.setFixture(c));
        }
        // Refused: BadPrefixError names the prefix that holds the singleton; nothing moved.
        PyObject *type_raised = nullptr, *value = nullptr, *traceback = nullptr;
        // Fetching clears the error indicator and hands over the three references, so the Python
        // calls below start without a pending error.
        PyErr_Fetch(&type_raised, &value, &traceback);
        PyErr_NormalizeException(&type_raised, &value, &traceback);
        // Ownership is taken only after normalising, because that step may replace all three
        // pointers.
        const python::shared_py_object owned_type(type_raised), owned_value(value), owned_traceback(traceback);
        ASSERT_NE(type_raised, nullptr);
        EXPECT_EQ(type_raised, python::PyToolkit::getTypeManager().getBadPrefixError());
        const python::shared_py_object args(PyObject_GetAttrString(value, "args"));
        ASSERT_NE(args.get(), nullptr);
        const python::shared_py_object argument(PySequence_GetItem(args.get(), 0));
        ASSERT_NE(argument.get(), nullptr);
        // The exception's first argument is the UUID of the prefix, as a plain integer.
        EXPECT_EQ(PyLong_AsUnsignedLongLong(argument.get()), c->getUUID());
        EXPECT_EQ(pending.getClassPtr(), in_a);
        EXPECT_EQ(pending.getFixture()->getUUID(), m_fixture->getUUID());
    }

    TEST_F(ObjectAnyBaseTest, ADroppedOrDeadHandleKeepsOnlyWhatItRemembers)
    {
        // An address and instance id made up for the test: a dropped handle only repeats them and
        // never reads a record there.
        const UniqueAddress remembered(Address(0x4000), 7);
        TestObject dropped(tag_as_dropped(), remembered, 3);
        EXPECT_EQ(dropped.getUniqueAddress(), remembered);
        EXPECT_EQ(dropped.getExtRefs(), 3u);
        dropped.addExtRef();
        dropped.removeExtRef();
        dropped.removeExtRef();
        // 3 external references, plus one, minus two.
        EXPECT_EQ(dropped.getExtRefs(), 2u);
        EXPECT_TRUE(dropped.isDropped());
        EXPECT_TRUE(dropped.isDead());
        // Dropped and defunct are separate reasons for being dead; markDead below gives the
        // opposite pair.
        EXPECT_FALSE(dropped.isDefunct());
        EXPECT_TRUE(dropped.hasAnyRefs());
        EXPECT_FALSE(dropped.hasTagRefs());
        EXPECT_FALSE(dropped.tryGetFixture());
        expectError<InternalException>([&] { dropped.getFixture(); }, "Object is no longer accessible");
        dropped.touch();
        EXPECT_FALSE(dropped.isTouched());

        Address address;
        {
            FixtureLock lock(m_fixture);
            // The single object reference lets the record outlive this handle, so that the address
            // can be opened again below.
            TestObject stored(m_fixture, 0, {0, 1});
            address = stored.getAddress();
        }
        TestObject opened(m_fixture, address);
        EXPECT_TRUE(opened.hasAnyRefs());
        // The record still exists, but from now on the handle denies access to its prefix, just as
        // a dropped one does.
        opened.markDead();
        EXPECT_TRUE(opened.isDefunct());
        EXPECT_FALSE(opened.isDropped());
        EXPECT_FALSE(opened.tryGetFixture());
        expectError<InternalException>([&] { opened.getFixture(); }, "Object is no longer accessible");
        opened.touch();
        EXPECT_FALSE(opened.isTouched());
        // Neither dropped nor dead handles leave an initializer behind.
        EXPECT_EQ(pool().getActiveCount(), 0u);
    }

}
