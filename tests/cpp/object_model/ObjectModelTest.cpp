/*
 * Opens prefixes through a workspace whose initializer sets up the object model, and checks what
 * that leaves in the catalogue and the resource manager. A new prefix has its resources created
 * and catalogued; a later open finds the same records through their catalogued addresses. Several
 * tests therefore use one workspace to write a prefix and close it, and another to open it
 * read-only or read-write. Failing opens, snapshot fixtures, stored tag queries and process-wide
 * type registrations are covered too.
 */
#include "workspace/WorkspaceTestSupport.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/collections/full_text/ReaderTestSupport.hpp"

#include <core/collections/b_index/mb_index.hpp>
#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/FT_MemoryIndex.hpp>
#include <core/collections/full_text/FT_MissingIndexIterator.hpp>
#include <core/collections/full_text/FT_Serialization.hpp>
#include <core/exception/Exceptions.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <core/serialization/type_id.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/bytes/ByteArray.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/dict/Dict.hpp>
#include <object_model/enum/Enum.hpp>
#include <object_model/enum/EnumFactory.hpp>
#include <object_model/index/Index.hpp>
#include <object_model/list/List.hpp>
#include <object_model/object/Object.hpp>
#include <object_model/object/ObjectImmutableImpl.hpp>
#include <object_model/set/Set.hpp>
#include <object_model/set/WeakSet.hpp>
#include <object_model/tuple/Tuple.hpp>
#include <object_model/ObjectModel.hpp>
#include <object_model/PredicateFactory.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/GC0.hpp>
#include <workspace/WorkspaceView.hpp>

namespace hvk::object_model
{

    using testing::expectError;

    namespace
    {
        // The catalogued addresses of a prefix's resources, by key.
        struct Catalogued
        {
            // Parallel vectors: `keys[i]` belongs to `addresses[i]`, both in the catalogue's
            // iteration order. The defaulted comparison thus also notices an entry that kept its
            // key but moved to another address.
            std::vector<std::string> keys;
            std::vector<std::uint64_t> addresses;

            bool operator==(const Catalogued &) const = default;
        };

        Catalogued cataloguedOf(Fixture &fixture)
        {
            Catalogued result;
            const ObjectCatalogue &catalogue = fixture.getObjectCatalogue();
            for (auto it = catalogue.begin(); it != catalogue.end(); ++it) {
                result.keys.emplace_back(it->key().data(), it->key().size());
                result.addresses.push_back(it->value().value());
            }
            return result;
        }

        // The resources' addresses in the catalogue's key order.
        std::vector<std::uint64_t> resourceAddressesOf(Fixture &fixture)
        {
            ResourceManager &resources = fixture.getResourceManager();
            // Must follow the sort order of the type names, because the result is compared element
            // by element with `Catalogued::addresses`. `hvk::GC0` comes first since `G` sorts
            // before the `o` of `object_model`. `PredicateFactory` is left out: it is a resource
            // too, but has no catalogue entry.
            return {
                resources.select<GC0>().getAddress(),
                resources.select<ClassFactory>().getAddress(),
                resources.select<EnumFactory>().getAddress(),
                resources.select<TagIndex>().getAddress(),
            };
        }

        class ObjectModelTest : public test::WorkspaceTest
        {
        protected:
            // An empty `set_up` gives a workspace that opens prefixes without the object model;
            // the default one sets it up as part of the open.
            std::unique_ptr<Workspace> makeWorkspace(Workspace::FixtureInitializer set_up = initializer()) const
            {
                auto workspace = std::make_unique<Workspace>(m_root, std::nullopt, std::nullopt, std::nullopt,
                                                             std::nullopt, std::move(set_up));
                // Stopped before any prefix is opened, so the workspace's own threads take no part
                // in the steps of a test.
                workspace->stopThreads();
                return workspace;
            }

            // A prefix made without the object model, committed.
            void makeBarePrefix(const std::string &name) const
            {
                auto workspace = makeWorkspace({});
                addText(workspace->open(PrefixName(name), AccessType::READ_WRITE), "x");
                workspace->close(false);
            }
        };
    }

    // A new prefix catalogues exactly its stored resources, at their records' addresses; a reopen,
    // read-write or read-only, opens those records again and, with nothing to collect, changes
    // nothing.
    TEST_F(ObjectModelTest, ANewPrefixCataloguesItsResourcesAndAReopenOpensThem)
    {
        Catalogued created;
        {
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), AccessType::READ_WRITE);
            created = cataloguedOf(*fixture);
            EXPECT_EQ(created.keys, (std::vector<std::string>{"hvk::GC0", "hvk::object_model::ClassFactory",
                                                              "hvk::object_model::EnumFactory",
                                                              "hvk::object_model::TagIndex"}));
            EXPECT_EQ(created.addresses, resourceAddressesOf(*fixture));
            // Both ways to the collector must give the same object, not two objects over one
            // record.
            EXPECT_EQ(fixture->tryGetGC0(), &fixture->getResourceManager().select<GC0>());
            EXPECT_EQ(fixture->getResourceManager().select<PredicateFactory>().getCapacity(), 1024u);
            EXPECT_FALSE(fixture->isUpdated()) << "the first commit holds the resources";
            workspace->close(false);
        }
        // Read-write comes both before and after read-only, so a change made by the first reopen
        // would be caught by the later ones.
        for (const AccessType access : {AccessType::READ_WRITE, AccessType::READ_ONLY, AccessType::READ_WRITE}) {
            SCOPED_TRACE(int(access));
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), access);
            EXPECT_EQ(cataloguedOf(*fixture), created);
            EXPECT_EQ(resourceAddressesOf(*fixture), created.addresses);
            // Present after a reopen although the stored keys do not name it, so its presence does
            // not come from a catalogue entry.
            EXPECT_NE(fixture->getResourceManager().trySelect<PredicateFactory>(), nullptr);
            ASSERT_NE(fixture->tryGetGC0(), nullptr);
            EXPECT_EQ(fixture->tryGetGC0()->isReadOnly(), access == AccessType::READ_ONLY);
            EXPECT_FALSE(fixture->isUpdated()) << "nothing listed to collect";
            workspace->close(false);
        }
    }

    // A new prefix cannot be set up read-only, and nothing is added to the fixture; an existing
    // prefix without its catalogue entries fails to open and stays closed.
    TEST_F(ObjectModelTest, RefusesANewReadOnlyFixtureAndAPrefixMissingItsResources)
    {
        makeBarePrefix("bare");
        {
            auto workspace = makeWorkspace({});
            swine_ptr<Fixture> fixture = workspace->open(PrefixName("bare"), AccessType::READ_ONLY);
            // The initializer is called by hand on a prefix that was opened without it. The checks
            // that follow hold only if the refusal comes before the first resource is added.
            expectError<InternalException>([&] { initializer()(fixture, true, true, false); },
                                           "Cannot create a new fixture in read-only mode");
            EXPECT_EQ(fixture->getResourceManager().trySelect<ClassFactory>(), nullptr);
            EXPECT_EQ(fixture->getResourceManager().trySelect<TagIndex>(), nullptr);
            EXPECT_EQ(cataloguedOf(*fixture), Catalogued{});
            workspace->close(false);
        }
        for (const AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
            auto workspace = makeWorkspace();
            // With all the entries absent, the error names the one that is looked up first, the
            // collector.
            expectError<InternalException>([&] { workspace->open(PrefixName("bare"), access); },
                                           "Object of type hvk::GC0 not found in the catalogue");
            // The failed open must not leave a half-prepared fixture behind in the workspace.
            EXPECT_FALSE(workspace->tryFindFixture(PrefixName("bare")));
            workspace->close(false);
        }
        EXPECT_TRUE(std::filesystem::exists(path("bare.hvk"))) << "an existing prefix is never deleted";
    }

    // A catalogued address that holds no record (a damaged file) is refused, not read.
    TEST_F(ObjectModelTest, RefusesACataloguedAddressThatHoldsNoRecord)
    {
        {
            auto workspace = makeWorkspace({});
            const swine_ptr<Fixture> fixture = workspace->open(PrefixName("damaged"), AccessType::READ_WRITE);
            {
                FixtureLock lock(fixture);
                ObjectCatalogue &catalogue = fixture->getObjectCatalogue();
                // The collector's entry is a real one, so that opening gets past it and fails on
                // the entry that follows.
                catalogue.addUnique(fixture->createGC0(fixture));
                // `addUnique` takes the address from an object, so a made-up one goes in through
                // `insert_unique`, under the same type-name key. The address is 2^40 =
                // 1,099,511,627,776. Entries for `EnumFactory` and `TagIndex` are absent too, yet
                // the expected error is the bad address, so the `ClassFactory` record has to be
                // opened before those are looked up.
                catalogue.insert_unique(get_type_name<ClassFactory>(), std::uint64_t(1) << 40);
            }
            workspace->close(false);
        }
        for (const AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
            auto workspace = makeWorkspace();
            expectError<BadAddressException>([&] { workspace->open(PrefixName("damaged"), access); },
                                             "Invalid address access");
            EXPECT_FALSE(workspace->tryFindFixture(PrefixName("damaged")));
            workspace->close(false);
        }
    }

    // A view's snapshot fixture gets the head's resources, opened from the same records, but no
    // collector.
    TEST_F(ObjectModelTest, ASnapshotFixtureOpensTheResourcesOfItsStateButNoCollector)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> head = workspace->open(PrefixName("p"), AccessType::READ_WRITE);
        const auto view = workspace->getWorkspaceHeadView();
        const swine_ptr<Fixture> snapshot = view->getFixture(PrefixName("p"));
        // Without two distinct fixtures the checks below would only compare the head with itself.
        ASSERT_NE(snapshot.get(), head.get());
        EXPECT_EQ(snapshot->tryGetGC0(), nullptr);
        EXPECT_EQ(snapshot->getResourceManager().trySelect<GC0>(), nullptr);
        std::vector<std::uint64_t> expected = resourceAddressesOf(*head);
        // Drops the collector's address, which `resourceAddressesOf` puts first. That function is
        // not used on the snapshot because it selects the collector too.
        expected.erase(expected.begin());
        ResourceManager &resources = snapshot->getResourceManager();
        EXPECT_EQ((std::vector<std::uint64_t>{resources.select<ClassFactory>().getAddress(),
                                              resources.select<EnumFactory>().getAddress(),
                                              resources.select<TagIndex>().getAddress()}),
                  expected);
        EXPECT_NE(resources.trySelect<PredicateFactory>(), nullptr);
        view->close(false);
        workspace->close(false);
    }

    // A stored query leaf read back through a prefix's tag index gets a null leaf: no tag path
    // has a posting list.
    TEST_F(ObjectModelTest, AStoredTagLeafReadsBackAsNoLeaf)
    {
        struct Tags
        {
            TagIndex &m_tag_index;
            TagIndex &getTagIndex() { return m_tag_index; }
        };
        // Plays the snapshot on which the deserializer looks up a prefix by its id; the base class
        // brings the range index side.
        struct PrefixSnapshot : testing::RangeIndexes
        {
            Workspace &m_workspace;
            std::unique_ptr<Tags> m_tags;

            explicit PrefixSnapshot(Workspace &workspace) : m_workspace(workspace) {}
            // Returns a raw pointer to what `m_tags` owns, so the object must live on as a member;
            // a second call replaces it and ends the pointer from the first. The `TagIndex` itself
            // belongs to the fixture, which the test keeps open meanwhile.
            Tags *getFixture(std::uint64_t uuid)
            {
                const swine_ptr<Fixture> fixture = m_workspace.getFixture(uuid);
                m_tags = std::make_unique<Tags>(Tags{fixture->getResourceManager().select<TagIndex>()});
                return m_tags.get();
            }
        };

        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> fixture = workspace->open(PrefixName("p"), AccessType::READ_WRITE);
        std::vector<std::uint8_t> bytes;
        // Built from the prefix id and a path of two tags, this yields the bytes of a leaf without
        // anything having to be tagged.
        FT_MissingIndexIterator<UniqueAddress, TagAddress>(fixture->getUUID(), -1, {TagAddress(7), TagAddress(9)})
            .serialize(bytes);
        PrefixSnapshot snapshot(*workspace);
        auto position = bytes.cbegin();
        EXPECT_EQ(deserializeFT_Iterator<UniqueAddress>(snapshot, position, bytes.cend()), nullptr);
        // Although no leaf comes back, its bytes must be consumed to the end; in a larger query,
        // whatever follows would otherwise be read from the wrong position.
        EXPECT_TRUE(position == bytes.cend());
        workspace->close(false);
    }

    // Once a fixture is set up, the index types a stored query may name have their ids.
    TEST_F(ObjectModelTest, SettingUpAFixtureRegistersTheIndexTypeIds)
    {
        auto workspace = makeWorkspace();
        // Opening runs the initializer, which is what registers the ids, so it has to come before
        // the `typeId` calls. The returned fixture is not needed.
        workspace->open(PrefixName("p"), AccessType::READ_WRITE);
        // Stored queries can carry these ids, so changing a constant would leave bytes written
        // earlier with an id that no longer fits.
        EXPECT_EQ(serial::typeId<MorphingBIndex<UniqueAddress>>(), 0x0000000A00090001u);
        EXPECT_EQ(serial::typeId<MorphingBIndex<std::uint64_t>>(), 0x0000000800090001u);
        EXPECT_EQ((serial::typeId<v_bindex<UniqueAddress, std::uint64_t>>()), 0x0000000A00080002u);
        EXPECT_EQ(serial::typeId<FT_MemoryIndex<UniqueAddress>>(), 0x00000000000A0003u);
        workspace->close(false);
    }

    // The eleven collectable types of the module's toolkit take the collector's first ids, in
    // their fixed order (ids are the process's own; the order is the same in every process),
    // with the immutable flag and the flush operation where their records have them.
    TEST_F(ObjectModelTest, TheCollectableTypesTakeTheFirstIdsInTheirOrder)
    {
        using python::PyToolkit;
        registerCollectableTypes();
        // The position in the array is the expected id, so the order is the thing under test:
        // `Class` is 0, `MemoImmutableObject` 1, `Index` 8 and `ByteArray` 10. A collectable type
        // inserted in the middle would shift the ids behind it.
        const GCOps_ID ids[] = {
            Class::m_gc_ops_id,          PyToolkit::MemoImmutableObject::m_gc_ops_id,
            PyToolkit::MemoObject::m_gc_ops_id, PyToolkit::List::m_gc_ops_id,
            PyToolkit::Set::m_gc_ops_id, PyToolkit::WeakSet::m_gc_ops_id,
            PyToolkit::Dict::m_gc_ops_id, PyToolkit::Tuple::m_gc_ops_id,
            Index::m_gc_ops_id,          Enum::m_gc_ops_id,
            PyToolkit::ByteArray::m_gc_ops_id,
        };
        const GC0_SharedState &shared = *GC0::getGlobalSharedState();
        // At least, not exactly: the table is shared by the whole process and may hold more types.
        // The check has to stop the test on failure, since the loop indexes the table up to the
        // last id.
        ASSERT_GE(shared.m_ops.size(), std::size(ids));
        for (GCOps_ID id = 0; id < std::size(ids); ++id) {
            SCOPED_TRACE(id);
            EXPECT_EQ(ids[id], id);
            // Among these types only id 1, `MemoImmutableObject`, is flagged immutable, and only
            // id 8, `Index`, has a flush operation.
            EXPECT_EQ(shared.m_types[id].m_immutable, id == 1);
            EXPECT_EQ(shared.m_ops[id].flushOp != nullptr, id == 8);
        }
    }

}
