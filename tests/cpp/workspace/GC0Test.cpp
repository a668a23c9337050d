// The collector over real prefix files: drops of released records, the list written at commit
// and collected at the next read-write opening (also after the writer died), the deferrals,
// the atomic frames, the flush set, and the refusals and damaged lists of collect.
#include "workspace/CollectorTestSupport.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <object_model/get_type_name.hpp>
#include <object_model/value/TypedAddress.hpp>
#include <testing/ExpectError.hpp>
#include <testing/RunThreads.hpp>
#include <workspace/ReadOnlyContext.hpp>

namespace hvk
{

    using object_model::StorageClass;
    using object_model::TypedAddress;
    using test::TestImmutableMemo;
    using test::TestIndex;
    using test::TestMemo;

    // Two counts must be kept apart throughout: size() is the number of instances registered in
    // memory, while listed() reads the entries stored in the prefix, which are written at commit.
    // An object made and not yet committed raises the first and not the second.
    class GC0Test : public test::WorkspaceTest
    {
    protected:
        void SetUp() override
        {
            WorkspaceTest::SetUp();
            // The drop, commit and flush counters of the test classes start from zero here; tests
            // that loop over cases call it again for each one.
            test::registerTestCollectables();
        }

        // Hides the base class's function, so every workspace made by these tests has the
        // collector.
        std::unique_ptr<Workspace> makeWorkspace() const { return test::makeCollectingWorkspace(m_root); }

        // Dereferences without a check, so it is meant for fixtures opened by a collecting
        // workspace.
        static GC0 &gc0Of(const swine_ptr<Fixture> &fixture) { return *fixture->tryGetGC0(); }

        // Copies the raw entries of the stored list in list order; the registered instances play
        // no part.
        static std::vector<std::uint64_t> listed(const GC0 &gc0)
        {
            std::vector<std::uint64_t> result;
            for (auto it = gc0.begin(), end = gc0.end(); it != end; ++it) {
                result.push_back((*it).m_value);
            }
            return result;
        }

        // The value an entry for this object has in the list: storage class from bit 50 up, record
        // address below.
        template <typename T> static std::uint64_t typedOf(const T &object)
        {
            return object_model::toTypedAddress(object.getTypedAddress()).m_value;
        }

        // Construction and the first reference happen under one fixture lock, which is released
        // before the object is returned. With referenced false the count stays 0, so the record is
        // dropped once its instance goes; with true the record outlives the instance.
        template <typename T> static std::unique_ptr<T> make(const swine_ptr<Fixture> &fixture, bool referenced = false)
        {
            FixtureLock lock(fixture);
            auto object = std::make_unique<T>(fixture);
            if (referenced) {
                object->incRef();
            }
            return object;
        }

        // Asks about the address and not about an instance, so it also works when no instance is
        // left over the record.
        static bool isLive(Fixture &fixture, Address address) { return fixture.isAddressValid(address, 1); }
    };

    TEST_F(GC0Test, TypedAddressesKeepTheClassOverTheRecordAddress)
    {
        struct Case
        {
            std::uint64_t m_unique;
            StorageClass m_class;
            std::uint64_t m_typed;
        };
        // A unique address keeps the record address above its low 14 bits, and a typed one keeps
        // it below bit 50. In the first case 0x1234 << 14 | 7 loses the 7 and becomes 14 << 50 |
        // 0x1234. The second has all 14 low bits set, none of which may reach the result. The
        // third has the largest address of 50 bits, which must not spill into the class 33 above
        // it.
        const Case cases[] = {
            {(0x1234u << 14) | 7, StorageClass::HVK_LIST, (std::uint64_t(14) << 50) | 0x1234},
            {(0x1234u << 14) | 0x3FFF, StorageClass::OBJECT_REF, (std::uint64_t(13) << 50) | 0x1234},
            {(std::uint64_t(0x3FFFFFFFFFFFF) << 14) | 1, StorageClass::HVK_WEAK_SET,
             (std::uint64_t(33) << 50) | 0x3FFFFFFFFFFFF},
        };
        for (const Case &c : cases) {
            const TypedAddress typed =
                object_model::toTypedAddress({UniqueAddress::fromValue(c.m_unique), c.m_class});
            EXPECT_EQ(typed.m_value, c.m_typed);
            EXPECT_EQ(typed.getType(), c.m_class);
            EXPECT_EQ(typed.getAddress(), Address(c.m_unique >> 14));
        }
    }

    TEST_F(GC0Test, TheListIsCataloguedAndReopenedWithItsPrefix)
    {
        EXPECT_EQ(object_model::get_type_name<GC0>(), "hvk::GC0");
        Address address;
        {
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
            address = gc0Of(a).getAddress();
            // The catalogue's entry for GC0 must lead to the very collector the fixture uses.
            EXPECT_EQ(Address(a->getObjectCatalogue().findUnique<GC0>()->value().value()), address);
            EXPECT_FALSE(gc0Of(a).isReadOnly());
        }
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_ONLY);
        // The same address means that the stored list was opened and no second one was made.
        EXPECT_EQ(gc0Of(a).getAddress(), address);
        EXPECT_TRUE(gc0Of(a).isReadOnly());
        EXPECT_TRUE(listed(gc0Of(a)).empty());
    }

    TEST_F(GC0Test, AReleasedUnreferencedObjectIsDroppedAtOnceAndMarksTheFixtureUpdated)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        // Holds a reference for now, so it would survive its instance until the decRef below.
        auto kept = make<TestMemo>(a, true);
        auto fresh = make<TestMemo>(a);
        const Address fresh_address = fresh->getAddress();
        EXPECT_EQ(gc0Of(a).size(), 2u);
        // The record goes with its instance at once, without waiting for a commit or a collection.
        fresh.reset();
        EXPECT_FALSE(isLive(*a, fresh_address));
        EXPECT_EQ(TestMemo::s_drops.m_calls, 1);

        // released after the commit that cleared the updated flag
        const Address kept_address = kept->getAddress();
        // The count falls to 0 while the instance lives, which drops nothing yet. The record goes
        // when the instance does.
        kept->decRef();
        workspace->commit();
        ASSERT_FALSE(a->isUpdated());
        kept.reset();
        // The drop is a change made after the flag was cleared. Without the flag an autocommit
        // would pass the fixture over and the drop would not be written.
        EXPECT_TRUE(a->isUpdated());
        EXPECT_FALSE(isLive(*a, kept_address));
        EXPECT_EQ(gc0Of(a).size(), 0u);
    }

    TEST_F(GC0Test, ReleasesThatDropNothing)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        GC0 &gc0 = gc0Of(a);
        // A second collector over the same stored list, with its own set of registered instances.
        GC0 read_only(a, gc0.getAddress(), true);
        auto referenced = make<TestMemo>(a, true);
        auto plain = make<TestMemo>(a);
        // Registers the object with both collectors, so each can be asked to remove it in turn.
        read_only.addImpl(plain.get(), false);

        // False means that nothing was dropped. The instance is unregistered all the same, as the
        // size of 0 at the end shows.
        EXPECT_FALSE(gc0.tryRemove(referenced.get(), false)) << "referenced";
        EXPECT_FALSE(read_only.tryRemove(plain.get(), false)) << "read-only collector";
        EXPECT_FALSE(read_only.tryRemove(plain.get(), false)) << "no longer registered";
        // The object is unreferenced and the collector writable, so the no_drop argument alone
        // keeps the record.
        EXPECT_FALSE(gc0.tryRemove(plain.get(), true)) << "no_drop";
        EXPECT_FALSE(gc0.tryRemove(plain.get(), false)) << "no longer registered";
        EXPECT_EQ(TestMemo::s_drops.m_calls, 0);
        EXPECT_TRUE(isLive(*a, plain->getAddress()));
        // Each registration was used up by one tryRemove, whatever kept the record from being
        // dropped.
        EXPECT_EQ(gc0.size(), 0u);
        EXPECT_EQ(read_only.size(), 0u);
    }

    // A record stays listed over commits that do not touch it, until it gains a reference or
    // its instance goes (dropping it).
    TEST_F(GC0Test, TheListHoldsTheUnreferencedRecordsOfLiveInstances)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        auto unreferenced = make<TestMemo>(a);
        auto referenced = make<TestMemo>(a, true);
        // The expected values are sorted and the list is not, so the test also fixes that the list
        // is stored in ascending order.
        const auto sorted = [](std::vector<std::uint64_t> items) {
            std::sort(items.begin(), items.end());
            return items;
        };
        workspace->commit();
        EXPECT_EQ(listed(gc0Of(a)), std::vector<std::uint64_t>{typedOf(*unreferenced)});

        // Gives the second commit something to write that has nothing to do with the first object.
        auto other = make<TestImmutableMemo>(a);
        workspace->commit();
        EXPECT_EQ(listed(gc0Of(a)), sorted({typedOf(*unreferenced), typedOf(*other)}))
            << "the first object was not touched by the second commit";
        {
            // The two records swap roles: one falls from 1 to 0 references, the other rises from 0
            // to 1.
            FixtureLock lock(a);
            referenced->decRef();
            unreferenced->incRef();
        }
        workspace->commit();
        // The record that lost its reference has joined the list, the one that gained a reference
        // has left it, and the untouched one stays.
        EXPECT_EQ(listed(gc0Of(a)), sorted({typedOf(*referenced), typedOf(*other)}));
        // Dropped at once because no reference is left; its entry leaves the list with the next
        // commit.
        other.reset();
        EXPECT_EQ(TestImmutableMemo::s_drops.m_calls, 1);
        workspace->commit();
        EXPECT_EQ(listed(gc0Of(a)), std::vector<std::uint64_t>{typedOf(*referenced)});
    }

    TEST_F(GC0Test, DropsInsideTheCommitAreDeferredToTheList)
    {
        // declared first: the close handler below runs until the workspace is gone
        std::unique_ptr<TestMemo> released;
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        released = make<TestMemo>(a, true);
        // Unreferenced from here on, though still held by its instance, so the commit below lists
        // it.
        released->decRef();
        workspace->commit();
        const Address address = released->getAddress();
        const std::uint64_t typed = typedOf(*released);
        // Releases the object in the middle of a commit. In later commits the pointer is already
        // empty and the reset does nothing.
        a->addCloseHandler([&](bool for_commit) {
            if (for_commit) {
                released.reset();
            }
        });
        workspace->commit();
        EXPECT_EQ(TestMemo::s_drops.m_calls, 0);
        // The instance is gone and the record still there, so the entry in the list is all that
        // leads to it.
        EXPECT_TRUE(isLive(*a, address));
        EXPECT_EQ(listed(gc0Of(a)), std::vector<std::uint64_t>{typed});
        {
            // Takes the lock and changes nothing: the commit after it has to carry the entry on
            // with no instance behind it.
            FixtureLock lock(a);
        }
        workspace->commit();
        EXPECT_EQ(listed(gc0Of(a)), std::vector<std::uint64_t>{typed}) << "listed until the next collection";
    }

    TEST_F(GC0Test, ADropThatCannotLockTheFixtureIsDeferredToTheList)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        auto memo = make<TestMemo>(a);
        // Computed before the reset, since the object is needed to read it.
        const std::uint64_t typed = typedOf(*memo);
        {
            // Inside this context the fixture cannot be locked for writing. The reset runs a
            // destructor, which cannot let an exception out, so the drop has to be put off
            // quietly.
            const ReadOnlyContext read_only;
            EXPECT_NO_THROW(memo.reset());
        }
        EXPECT_EQ(TestMemo::s_drops.m_calls, 0);
        // The mask removes the storage class and leaves the record address.
        EXPECT_TRUE(isLive(*a, Address(typed & TypedAddress::ADDRESS_MASK)));
        // Runs after the context has ended, so the deferred entry can be written to the list.
        workspace->commit();
        EXPECT_EQ(listed(gc0Of(a)), std::vector<std::uint64_t>{typed});
    }

    TEST_F(GC0Test, NothingDropsOnceTheFixtureIsGone)
    {
        auto workspace = makeWorkspace();
        // The pointer returned by open is a temporary and ends with this statement, so the test
        // itself does not hold the fixture.
        auto memo = make<TestMemo>(workspace->open("a", AccessType::READ_WRITE));
        // Takes the fixture away while the instance is still registered; its destructor must
        // manage without one.
        workspace.reset();
        EXPECT_NO_THROW(memo.reset());
        EXPECT_EQ(TestMemo::s_drops.m_calls, 0);
    }

    // A prefix closed while something still holds its fixture: its instances let go of the
    // collector without reading the closed memspace.
    TEST_F(GC0Test, NothingDropsOnceTheFixtureIsClosed)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> fixture = workspace->open("a", AccessType::READ_WRITE);
        auto memo = make<TestMemo>(fixture);
        // The test's own pointer keeps the fixture object alive, so this differs from the test
        // above: the fixture can still be reached, but its memspace is closed.
        ASSERT_TRUE(workspace->close(PrefixName("a")));
        ASSERT_TRUE(fixture->isClosed());
        EXPECT_NO_THROW(memo.reset());
        EXPECT_EQ(TestMemo::s_drops.m_calls, 0);
    }

    // The writer dies with the objects' instances alive: a read-only opening leaves the listed
    // records, a read-write one drops each through the operations of its own kind.
    TEST_F(GC0Test, RecordsListedByAWriterThatDiedAreCollectedByTheNextWriter)
    {
        const int status = runForked([&] {
            test::registerTestCollectables();
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
            auto mutable_memo = make<TestMemo>(a);
            auto immutable_memo = make<TestImmutableMemo>(a);
            auto referenced = make<TestMemo>(a, true);
            workspace->commit();
            // Three records were made and one is referenced, so the list must hold two. The exit
            // status carries the answer to the parent.
            return listed(gc0Of(a)).size() == 2 ? 0 : 1;
        });
        ASSERT_EQ(status, 0);
        std::vector<std::uint64_t> items;
        {
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_ONLY);
            // Read from the file without a collection, to have the addresses that the read-write
            // opening below must free.
            items = listed(gc0Of(a));
            ASSERT_EQ(items.size(), 2u);
            for (const std::uint64_t item : items) {
                EXPECT_TRUE(isLive(*a, Address(item & TypedAddress::ADDRESS_MASK)));
            }
        }
        EXPECT_EQ(TestMemo::s_drops.m_calls + TestImmutableMemo::s_drops.m_calls, 0);

        auto workspace = makeWorkspace();
        // The opening itself collects; nothing else runs between it and the checks.
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        EXPECT_EQ(TestMemo::s_drops.m_calls, 1);
        EXPECT_EQ(TestImmutableMemo::s_drops.m_calls, 1) << "chosen by the record's immutable flag";
        for (const std::uint64_t item : items) {
            EXPECT_FALSE(isLive(*a, Address(item & TypedAddress::ADDRESS_MASK)));
        }
        EXPECT_TRUE(listed(gc0Of(a)).empty());
        // No instance opened for a drop may stay registered.
        EXPECT_EQ(gc0Of(a).size(), 0u);
    }

    // The writer dies holding an unreferenced record that the commits after the first did not
    // touch: the next writer drops it, and its space is the slab's again after a commit.
    TEST_F(GC0Test, ARecordHeldOverLaterCommitsIsCollectedAfterTheWriterDied)
    {
        const int status = runForked([&] {
            test::registerTestCollectables();
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
            auto held = make<TestMemo>(a);
            workspace->commit();
            std::vector<std::unique_ptr<TestMemo>> later;
            for (int i = 0; i < 2; ++i) {
                // These are referenced and stay out of the list, yet they give each commit a
                // change to write.
                later.push_back(make<TestMemo>(a, true));
                workspace->commit();
            }
            // The list must be exactly the held record, though neither of the last two commits
            // touched it.
            return listed(gc0Of(a)) == std::vector<std::uint64_t>{typedOf(*held)} ? 0 : 1;
        });
        ASSERT_EQ(status, 0) << "the writer's list lost the record";
        Address address;
        {
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_ONLY);
            ASSERT_EQ(listed(gc0Of(a)).size(), 1u);
            // The dead writer's instance is out of reach, so the address comes from the stored
            // list.
            address = Address(listed(gc0Of(a))[0] & TypedAddress::ADDRESS_MASK);
        }
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        EXPECT_EQ(TestMemo::s_drops.m_calls, 1);
        EXPECT_FALSE(isLive(*a, address));
        MetaAllocator &meta = a->getMetaAllocator();
        // A freed record is invalid at once, but its space is given back only by the commit. Until
        // then the free is counted as deferred.
        EXPECT_NE(meta.getDeferredFreeCount(), 0u) << "the record's space waits for the commit";
        workspace->commit();
        EXPECT_EQ(meta.getDeferredFreeCount(), 0u);
        // The parity of the slab id selects the realm. The slab's own allocator is asked because
        // isLive was false before the commit too and so cannot show that the space was given back.
        const std::uint32_t slab = meta.getSlabId(address);
        EXPECT_FALSE(meta.getRealm(slab % 2).manager().find(slab)->m_slab->isAllocated(address));
    }

    // The dead writer's list names a freed address, a live allocation of another realm, an
    // unknown storage class and a referenced record besides the unreferenced one.
    TEST_F(GC0Test, CollectSkipsDamagedEntriesAndRefusesLiveInstances)
    {
        const int status = runForked([&] {
            test::registerTestCollectables();
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
            auto memo = make<TestMemo>(a);
            auto referenced = make<TestMemo>(a, true);
            workspace->commit();
            GC0 &gc0 = gc0Of(a);
            {
                FixtureLock lock(a);
                // Allocated and freed again, so the entry made from it names an address with no
                // record behind it.
                const Address freed = a->alloc(64, 0, 1);
                a->free(freed);
                // The last argument is 0 here and 1 above: this allocation is live but lies in the
                // other realm.
                const Address other_realm = a->alloc(64, 0, 0);
                // OBJECT_REF placed in the class bits, so that an address can be or-ed in below
                // it.
                const std::uint64_t object_ref = std::uint64_t(StorageClass::OBJECT_REF) << 50;
                // In order: the freed address, the other realm's allocation, class 200 over a good
                // address, and a proper entry for a record that is still referenced.
                for (const std::uint64_t item : {object_ref | freed.m_value, object_ref | other_realm.m_value,
                                                 (std::uint64_t(200) << 50) | referenced->getAddress().m_value,
                                                 object_ref | referenced->getAddress().m_value}) {
                    // Setting the item at index size() appends it.
                    gc0.setItem(gc0.v_bvector::size(), TypedAddress{item});
                }
            }
            // Commits the list and the memspace directly. The fixture's own commit would have the
            // collector write the list and so replace the entries planted here.
            gc0.v_bvector::commit();
            a->Memspace::commit();
            // The one entry written by the workspace's commit and the four added ones.
            return listed(gc0).size() == 5 ? 0 : 1;
        });
        ASSERT_EQ(status, 0);
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        // The referenced record has a good entry and is passed over because of its count; the
        // other three entries are passed over as damaged.
        EXPECT_EQ(TestMemo::s_drops.m_calls, 1) << "only the listed unreferenced record";
        EXPECT_TRUE(listed(gc0Of(a)).empty());

        auto memo = make<TestMemo>(a);
        workspace->commit();
        const std::vector<std::uint64_t> before = listed(gc0Of(a));
        ASSERT_EQ(before.size(), 1u);
        // Dropping listed records now would take the record from under memo, so collect must
        // refuse before it changes anything.
        testing::expectError<InternalException>(
            [&] { gc0Of(a).collect(); }, "GC0::collect: cannot collect while there are still live instances");
        EXPECT_EQ(listed(gc0Of(a)), before);
        EXPECT_TRUE(isLive(*a, memo->getAddress()));
    }

    TEST_F(GC0Test, CollectWithoutItsFixtureFails)
    {
        std::unique_ptr<GC0> orphan;
        {
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
            // A collector of the test's own over the same list, so that it can outlive the fixture
            // and the workspace.
            orphan = std::make_unique<GC0>(a, gc0Of(a).getAddress(), false);
            // Lets go of the fixture first, which is the state in which collect must fail.
            orphan->detach();
        }
        testing::expectError<InternalException>([&] { orphan->collect(); },
                                                "GC0::collect: cannot collect without a valid fixture");
    }

    TEST_F(GC0Test, ACancelledSectionKillsItsObjectsAndRollsBackEveryIndex)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        // Made and committed before any section, so the cancel below must leave both this and the
        // index registered.
        auto before = make<TestMemo>(a, true);
        auto index = make<TestIndex>(a, true);
        workspace->commit();

        a->beginAtomic(nullptr);
        auto outer = make<TestMemo>(a, true);
        a->beginAtomic(nullptr);
        auto inner = make<TestMemo>(a, true);
        auto inner_index = make<TestIndex>(a, true);
        // The inner section ends normally, which hands its objects to the outer one; the outer
        // cancel must therefore reach them too.
        a->endAtomic(nullptr);
        // The two from before the sections, one from the outer and two from the inner section.
        EXPECT_EQ(gc0Of(a).size(), 5u);
        a->cancelAtomic(nullptr);

        for (const TestMemo *dead : {outer.get(), inner.get()}) {
            // Killing an instance unregisters it and clears its address, since its record went
            // with the cancel.
            EXPECT_FALSE(dead->isGCRegistered());
            EXPECT_EQ(dead->getAddress(), Address());
        }
        EXPECT_FALSE(inner_index->isGCRegistered());
        EXPECT_TRUE(before->isGCRegistered());
        EXPECT_EQ(gc0Of(a).size(), 2u);
        // The index from before the section must take its own state back. The inner index was
        // killed and has nothing to revert.
        EXPECT_EQ(TestIndex::s_reverts, 1) << "the live index only";
        // The killed instances no longer own a record, so letting them go must not count as a
        // drop.
        outer.reset();
        inner.reset();
        inner_index.reset();
        EXPECT_EQ(TestMemo::s_drops.m_calls + TestIndex::s_drops.m_calls, 0);
    }

    // A listed record dropped inside a cancelled section is back, with no instance: listed still.
    TEST_F(GC0Test, AListedRecordDroppedInACancelledSectionStaysListed)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        auto held = make<TestMemo>(a);
        const std::uint64_t typed = typedOf(*held);
        // Puts the record in the stored list before the section starts.
        workspace->commit();
        a->beginAtomic(nullptr);
        // The drop takes place at once, inside the section, so the cancel has something to bring
        // back.
        held.reset();
        EXPECT_EQ(TestMemo::s_drops.m_calls, 1);
        a->cancelAtomic(nullptr);
        // The record is back but its instance is not, so only the list can lead a later collection
        // to it.
        EXPECT_TRUE(isLive(*a, Address(typed & TypedAddress::ADDRESS_MASK)));
        {
            // Changes no data; the commit that follows must still write the entry of the restored
            // record.
            FixtureLock lock(a);
        }
        workspace->commit();
        EXPECT_EQ(listed(gc0Of(a)), std::vector<std::uint64_t>{typed});
    }

    // An instance that left the section's frame cannot be killed by its cancel, even when a
    // later instance (an opened one) takes its address.
    TEST_F(GC0Test, AnInstanceAtAReusedAddressSurvivesTheCancel)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        // The temporary instance goes at the end of the statement, while its reference keeps the
        // record for opening it again below.
        const Address stored = make<TestMemo>(a, true)->getAddress();
        workspace->commit();

        // An optional keeps its object inside itself, so two instances put into it one after the
        // other have the same memory address.
        std::optional<TestMemo> slot;
        a->beginAtomic(nullptr);
        {
            FixtureLock lock(a);
            slot.emplace(a);
        }
        a->beginAtomic(nullptr);
        // The first instance leaves while the inner section is open, though it was registered in
        // the outer one. The one put in its place opens a record committed before either section.
        slot.reset();
        slot.emplace(a, stored);
        a->endAtomic(nullptr);
        a->cancelAtomic(nullptr);
        // The cancel must not mistake the new instance for the old one by its memory address: its
        // record is older than the section and still there.
        EXPECT_TRUE(slot->isGCRegistered());
        EXPECT_EQ(slot->getAddress(), stored);
        EXPECT_EQ(gc0Of(a).size(), 1u);
    }

    // An instance opened inside a section over a record the section made dies with the record.
    TEST_F(GC0Test, AnInstanceOpenedOverARecordMadeInACancelledSectionDies)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        a->beginAtomic(nullptr);
        // The record belongs to the outer section and is referenced, so it stays when this
        // temporary instance goes.
        const Address address = make<TestMemo>(a, true)->getAddress();
        a->beginAtomic(nullptr);
        std::optional<TestMemo> opened;
        // Opened in the inner section, which ends normally. What decides its fate is where the
        // record was made, not where the instance was opened.
        opened.emplace(a, address);
        a->endAtomic(nullptr);
        a->cancelAtomic(nullptr);
        EXPECT_FALSE(opened->isGCRegistered());
        EXPECT_EQ(opened->getAddress(), Address());
        EXPECT_EQ(gc0Of(a).size(), 0u);
        EXPECT_FALSE(isLive(*a, address));
        // The killed instance has no record left, so this must not count as a drop.
        opened.reset();
        EXPECT_EQ(TestMemo::s_drops.m_calls, 0);
    }

    TEST_F(GC0Test, FlushesReachTheIndexesOnTheFlushListAndFollowAMove)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        const swine_ptr<Fixture> b = workspace->open("b", AccessType::READ_WRITE);
        auto index = make<TestIndex>(a, true);
        auto memo = make<TestMemo>(a, true);
        // Flushes are addressed by handle, and the collector finds the instance that belongs to
        // it.
        vtypeless *handle = &index->getHandle();
        vtypeless *memo_handle = &memo->getHandle();

        // The index stands in the list twice and is flushed twice, as repeats are not merged. The
        // memo between them adds no index flush.
        gc0Of(a).flushAllOf({handle, memo_handle, handle});
        EXPECT_EQ(TestIndex::s_flushes, 2);
        // Puts the index on the fixture's flush list; the commit flushes it from there, which
        // makes 3.
        a->collectForFlush(handle);
        workspace->commit();
        EXPECT_EQ(TestIndex::s_flushes, 3);
        a->collectForFlush(handle);
        a->beginAtomic(nullptr);
        EXPECT_EQ(TestIndex::s_flushes, 4) << "the flush before a section";
        EXPECT_TRUE(a->getFlushList().empty());
        a->endAtomic(nullptr);

        // Moves the registration from one collector to the other: a has only the memo left and b
        // has the index.
        gc0Of(b).moveFrom(gc0Of(a), index.get());
        EXPECT_EQ(gc0Of(a).size(), 1u);
        EXPECT_EQ(gc0Of(b).size(), 1u);
        // The first collector no longer knows the handle and must pass over it, so the count stays
        // at 4.
        gc0Of(a).flushAllOf({handle});
        EXPECT_EQ(TestIndex::s_flushes, 4);
        gc0Of(b).flushAllOf({handle});
        EXPECT_EQ(TestIndex::s_flushes, 5);
        // Taken off the collector by hand, so the end of the instance finds no registration to act
        // on.
        gc0Of(b).erase(index.get());
        index.reset();
    }

    // An instance moved in during a section has its record made inside it: the cancel kills it
    // and every instance over that record, an approve keeps it.
    TEST_F(GC0Test, AnInstanceMovedInDuringASectionFollowsItsEnd)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        const swine_ptr<Fixture> b = workspace->open("b", AccessType::READ_WRITE);
        auto kept = make<TestIndex>(a, true);
        auto killed = make<TestIndex>(a, true);

        // Both fixtures are locked for the move, since it takes the index out of one and into the
        // other.
        const auto move = [&](TestIndex &index) {
            FixtureLock from(a);
            FixtureLock to(b);
            index.moveTo(b);
        };
        b->beginAtomic(nullptr);
        move(*kept);
        // The approved section keeps the record made by the move, so the later cancel has no claim
        // on this index.
        b->endAtomic(nullptr);
        b->beginAtomic(nullptr);
        move(*killed);
        // the record is the section's: an instance opened over it dies with it too
        TestIndex opened(b, killed->getAddress());
        b->cancelAtomic(nullptr);

        EXPECT_TRUE(kept->isGCRegistered());
        EXPECT_FALSE(killed->isGCRegistered());
        EXPECT_FALSE(opened.isGCRegistered());
        // Both indexes have left the first fixture. The cancel in b kills the moved one there and
        // does not bring it back here.
        EXPECT_EQ(gc0Of(a).size(), 0u);
        EXPECT_EQ(gc0Of(b).size(), 1u);
        gc0Of(b).erase(kept.get());
    }

    // The k-th commit of an instance fails: the commit fails, the list and the updated flag
    // stay, and the next commit lists every unreferenced record of a live instance.
    TEST_F(GC0Test, AFailedCommitLeavesTheListForTheNextOne)
    {
        for (int k = 1; k <= 3; ++k) {
            SCOPED_TRACE(k);
            // Each round starts with fresh counters and an empty directory, since all three use
            // the same prefix name.
            test::registerTestCollectables();
            std::filesystem::remove_all(m_root);
            std::filesystem::create_directories(m_root);
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
            // Listed by a good commit first, so that the failing commit has a list it could spoil.
            auto first = make<TestMemo>(a);
            workspace->commit();
            const std::vector<std::uint64_t> before = listed(gc0Of(a));
            std::vector<std::unique_ptr<TestMemo>> memos;
            for (int i = 0; i < 3; ++i) {
                memos.push_back(make<TestMemo>(a));
            }
            // The failing call is given as an absolute count: with 4 calls made so far and k = 2,
            // the sixth one throws.
            TestMemo::s_commits.m_fail_at = TestMemo::s_commits.m_calls + k;
            EXPECT_THROW(workspace->commit(), std::runtime_error);
            // The list must be the old one whole, not partly rewritten for the instances committed
            // before the failure.
            EXPECT_EQ(listed(gc0Of(a)), before);
            EXPECT_TRUE(a->isUpdated());
            // The failure is not switched off by hand; its call number has been passed, so this
            // commit goes through.
            workspace->commit();
            // The three new objects and the one listed before the failure.
            EXPECT_EQ(listed(gc0Of(a)).size(), 4u) << "the first one too, still held";
            memos.clear();
            first.reset();
        }
    }

    // The k-th drop of a collection fails: the opening fails and the next one drops them all.
    TEST_F(GC0Test, AFailedCollectionIsCollectedAgain)
    {
        const int status = runForked([&] {
            test::registerTestCollectables();
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
            std::vector<std::unique_ptr<TestMemo>> memos;
            for (int i = 0; i < 3; ++i) {
                memos.push_back(make<TestMemo>(a));
            }
            workspace->commit();
            return listed(gc0Of(a)).size() == 3 ? 0 : 1;
        });
        ASSERT_EQ(status, 0);
        for (int k = 1; k <= 3; ++k) {
            SCOPED_TRACE(k);
            // No calls so far and a failure at the k-th. All rounds open the same file, so each
            // depends on the failed ones before it having left all three entries.
            TestMemo::s_drops = {0, k};
            auto workspace = makeWorkspace();
            EXPECT_THROW(workspace->open("a", AccessType::READ_WRITE), std::runtime_error);
        }
        // Switches the failure off and sets the count back to 0 for the opening that is to
        // succeed.
        TestMemo::s_drops = {};
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        // With k = 2 and k = 3 some drops came before the failure. Counting 3 here shows that they
        // were not kept and that the records came back with the rest.
        EXPECT_EQ(TestMemo::s_drops.m_calls, 3);
        EXPECT_TRUE(listed(gc0Of(a)).empty());
    }

    // A chain deeper than nested drops allow (each record holds the last reference of the
    // next) goes when its head is released: every record once, none left after a reopening.
    TEST_F(GC0Test, ADeepChainIsDroppedOneRecordAtATime)
    {
        // Long enough that a drop calling the next one within itself would nest 10000 levels deep.
        constexpr int c_links = 10000;
        std::vector<Address> addresses;
        {
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
            auto head = make<TestMemo>(a);
            addresses.push_back(head->getAddress());
            // The chain is built from its end: each new object refers to the present head and
            // becomes the head, so the last one made is the only one without a reference.
            for (int i = 1; i < c_links; ++i) {
                auto next = make<TestMemo>(a);
                const FixtureLock lock(a);
                next->linkTo(*head);
                // The assignment destroys the instance of the former head. Its record was given a
                // reference on the line above, so it is not dropped.
                head = std::move(next);
                addresses.push_back(head->getAddress());
            }
            // Releases the only unreferenced record; each drop then takes the last reference from
            // the next one.
            head.reset();
            EXPECT_EQ(TestMemo::s_drops.m_calls, c_links);
            // The test's table of links must be empty too, so that each link was undone with its
            // record.
            EXPECT_TRUE(TestMemo::s_links.empty());
            EXPECT_EQ(gc0Of(a).size(), 0u);
            workspace->commit();
        }
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        // Looks at every address in the reopened file, so a record left behind without a list
        // entry would be found as well.
        EXPECT_EQ(std::count_if(addresses.begin(), addresses.end(), [&](Address address) { return isLive(*a, address); }),
                  0);
        EXPECT_TRUE(listed(gc0Of(a)).empty());
    }

    // A tree (root -> x, y; x -> x1; y -> y1) whose root is released with the k-th drop or
    // opening failing, then committed and collected by the next read-write opening. A drop
    // that fails stays with what it refers to (the root's failure reaches the caller); the
    // queued drops after it, and one whose record could not be opened, wait in the list and
    // are collected. No record is dropped twice.
    TEST_F(GC0Test, AFailureInsideTheDropsOfATreeLosesNothing)
    {
        enum Node { ROOT, X, Y, X1, Y1, NODES };
        struct Case
        {
            // True makes the k-th drop fail, false the k-th opening of a record.
            bool m_drop;
            int m_k;
            // The nodes still live after the next read-write opening has collected, in the order
            // of the enum.
            std::vector<int> m_left;
            // drops begun, the failed one's included
            int m_drops;
        };
        // drops run root, x, y, x1, y1; openings: x, y by the root's drop, then x (queued),
        // x1 by x's drop, y (queued), y1 by y's, x1 (queued), y1 (queued)
        const Case cases[] = {
            {true, 1, {ROOT, X, Y, X1, Y1}, 1}, {true, 2, {X, X1}, 4},  {true, 4, {X1}, 5},
            {true, 5, {Y1}, 5},                 {false, 1, {ROOT, X, Y, X1, Y1}, 1},
            {false, 3, {}, 5},                  {false, 4, {X, X1}, 4}, {false, 7, {}, 5},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(::testing::Message() << (c.m_drop ? "drop " : "opening ") << c.m_k);
            test::registerTestCollectables();
            std::vector<Address> addresses;
            {
                auto workspace = makeWorkspace();
                const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
                std::vector<std::unique_ptr<TestMemo>> nodes;
                for (int i = 0; i < NODES; ++i) {
                    nodes.push_back(make<TestMemo>(a));
                    addresses.push_back(nodes.back()->getAddress());
                }
                {
                    const FixtureLock lock(a);
                    // Linking gives the target a reference, so after these four lines the root is
                    // the only node without one.
                    nodes[ROOT]->linkTo(*nodes[X]);
                    nodes[ROOT]->linkTo(*nodes[Y]);
                    nodes[X]->linkTo(*nodes[X1]);
                    nodes[Y]->linkTo(*nodes[Y1]);
                }
                auto root = std::move(nodes[ROOT]);
                // The other four instances go, and their records stay because of the links. The
                // root was moved out before, so it is not released here.
                nodes.clear();
                (c.m_drop ? TestMemo::s_drops : TestMemo::s_opens).m_fail_at = c.m_k;
                // The first drop is the root's own and the first opening happens inside it, so
                // either failure reaches the caller. Later failures hit queued drops and leave the
                // result of release true.
                if (c.m_k == 1) {
                    EXPECT_THROW(root->release(), std::runtime_error);
                } else {
                    EXPECT_TRUE(root->release());
                }
                // Both failures are switched off, so that the commit and the next opening run
                // undisturbed while the call counts go on.
                TestMemo::s_drops.m_fail_at = TestMemo::s_opens.m_fail_at = 0;
                // Writes the drops that are still waiting to the list, where the next opening
                // finds them.
                workspace->commit();
            }
            {
                auto workspace = makeWorkspace();
                const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
                std::vector<int> left;
                for (int i = 0; i < NODES; ++i) {
                    if (isLive(*a, addresses[i])) {
                        left.push_back(i);
                    }
                }
                EXPECT_EQ(left, c.m_left);
                // The count covers both openings. In the cases with k = 1 it stays at 1, so
                // neither the end of the root's instance nor the next collection tried that drop
                // again.
                EXPECT_EQ(TestMemo::s_drops.m_calls, c.m_drops);
                EXPECT_TRUE(listed(gc0Of(a)).empty());
            }
            // Every case uses the prefix "a", so its files must go before the next one starts.
            std::filesystem::remove_all(m_root);
            std::filesystem::create_directories(m_root);
        }
    }

    // Threads register and unregister their own instances while others flush and count.
    TEST_F(GC0Test, ConcurrentRegistrationsStress)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        GC0 &gc0 = gc0Of(a);
        constexpr unsigned c_threads = 4;
        constexpr std::size_t c_each = 500;
        // Sized once and not changed afterwards: the collector and the handles keep addresses of
        // the elements, which must not move.
        std::vector<test::TestPinned> pinned(c_threads * c_each);
        std::vector<vtypeless *> handles;
        for (test::TestPinned &instance : pinned) {
            // The list covers the instances of all threads, so a flush meets some that another
            // thread is adding or removing at that moment.
            handles.push_back(reinterpret_cast<vtypeless *>(&instance));
        }
        testing::runThreads(c_threads, [&](unsigned t) {
            for (int round = 0; round < 20; ++round) {
                // Each thread has a range of its own: thread 1 takes 500 to 999. No instance is
                // registered by two threads.
                for (std::size_t i = t * c_each; i < (t + 1) * c_each; ++i) {
                    gc0.addImpl(&pinned[i], false);
                }
                gc0.flushAllOf(handles);
                // The thread's own 500 are registered here and the others come and go, so only a
                // lower bound can be checked.
                EXPECT_GE(gc0.size(), c_each);
                for (std::size_t i = t * c_each; i < (t + 1) * c_each; ++i) {
                    // The result is false because nothing is dropped for these instances, but each
                    // one is unregistered.
                    EXPECT_FALSE(gc0.tryRemove(&pinned[i], false));
                }
            }
        });
        // After all rounds every registration must have been matched by a removal; a lost update
        // in either would leave a remainder.
        EXPECT_EQ(gc0.size(), 0u);
    }

}
