/*
 * Builds or reopens the object-model resources of a fixture and ties them to its life cycle. The
 * function handed out by initializer takes one of two paths: a new prefix gets fresh resources
 * whose addresses go into the catalogue, an existing one gets resources opened at the addresses
 * read back from it. Both paths make the class and enum factories before the tag index, which is
 * constructed with them, and both share one handler registration. The catalogued types must stay
 * the same on the two paths.
 */
#include <object_model/ObjectModel.hpp>

#include <memory>
#include <mutex>

#include <bindings/python/PyToolkit.hpp>
#include <core/collections/b_index/mb_index.hpp>
#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/FT_IndexIterator.hpp>
#include <core/collections/full_text/FT_MemoryIndex.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/enum/EnumFactory.hpp>
#include <object_model/PredicateFactory.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <object_model/bytes/ByteArray.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/dict/Dict.hpp>
#include <object_model/enum/Enum.hpp>
#include <object_model/index/Index.hpp>
#include <object_model/list/List.hpp>
#include <object_model/object/Object.hpp>
#include <object_model/object/ObjectImmutableImpl.hpp>
#include <object_model/set/Set.hpp>
#include <object_model/set/WeakSet.hpp>
#include <object_model/tuple/Tuple.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/GC0.hpp>

namespace hvk::object_model
{

    namespace
    {
        // The ids of the index types a stored query may name, registered once per process so
        // that a query read back resolves them before any index of the kind was used.
        void registerIndexTypeIds()
        {
            // Shared by all callers in the process; a second caller waits until the first has
            // finished. If a registration throws, the flag stays unset and the next call runs the
            // whole list again.
            static std::once_flag once;
            std::call_once(once, [] {
                MorphingBIndex<UniqueAddress>::getSerialTypeId();
                MorphingBIndex<std::uint64_t>::getSerialTypeId();
                FT_IndexAccess<v_bindex<UniqueAddress, std::uint64_t>>::typeId();
                FT_IndexAccess<FT_MemoryIndex<UniqueAddress>>::typeId();
            });
        }

        // The lambdas outlive this call but capture by reference, which binds them to the
        // resources themselves. All three resources must therefore stay at the same address for as
        // long as the fixture can run a handler.
        void addHandlers(Fixture &fixture, TagIndex &tag_index, ClassFactory &class_factory,
                         EnumFactory &enum_factory)
        {
            fixture.addCloseHandler([&](bool for_commit) {
                // A close for commit writes through all three resources, tag index first; any
                // other close reaches only the tag index.
                if (for_commit) {
                    tag_index.commit();
                    class_factory.commit();
                    enum_factory.commit();
                } else {
                    tag_index.close();
                }
            });
            fixture.addDetachHandler([&] {
                tag_index.detach();
                class_factory.detach();
                enum_factory.detach();
            });
            fixture.addRollbackHandler([&] {
                class_factory.rollback();
                tag_index.rollback();
            });
            fixture.addFlushHandler([&] {
                class_factory.flush();
                tag_index.flush();
            });
        }

        void createResources(swine_ptr<Fixture> &fixture)
        {
            GC0 &gc0 = fixture->createGC0(fixture);
            ClassFactory &class_factory = fixture->addResourceAs<ClassFactory>(fixture);
            EnumFactory &enum_factory = fixture->addResourceAs<EnumFactory>(fixture);
            TagIndex &tag_index =
                fixture->addResourceAs<TagIndex>(static_cast<Memspace &>(*fixture), class_factory, enum_factory,
                                                 fixture->getStringPool(), fixture->getObjectCache(),
                                                 fixture->addMutationHandler());
            fixture->addResourceAs<PredicateFactory>();
            addHandlers(*fixture, tag_index, class_factory, enum_factory);
            // Comes after construction because an entry needs the address of a resource's record.
            // The predicate factory is left out, having nothing stored. A type added here needs a
            // matching storedAddress call in openResources, which throws for a prefix that lacks
            // the entry.
            ObjectCatalogue &catalogue = fixture->getObjectCatalogue();
            catalogue.addUnique(tag_index);
            catalogue.addUnique(class_factory);
            catalogue.addUnique(enum_factory);
            catalogue.addUnique(gc0);
        }

        // Looks up by T's type name, so T must be the very type given to addUnique. A missing
        // entry throws inside findUnique, before the iterator is dereferenced here.
        template <typename T> Address storedAddress(const ObjectCatalogue &catalogue)
        {
            return Address(catalogue.findUnique<T>()->value().value());
        }

        // A snapshot gets no collector; a read-write prefix drops what its last writer left
        // unreferenced once its resources are open.
        void openResources(swine_ptr<Fixture> &fixture, bool read_only, bool is_snapshot)
        {
            const ObjectCatalogue &catalogue = fixture->getObjectCatalogue();
            // For a snapshot only the null arm is evaluated, so the catalogue is not searched for
            // a collector entry at all.
            GC0 *gc0 = is_snapshot ? nullptr : &fixture->createGC0(fixture, storedAddress<GC0>(catalogue), read_only);
            ClassFactory &class_factory = fixture->addResourceAs<ClassFactory>(
                fixture, storedAddress<ClassFactory>(catalogue));
            EnumFactory &enum_factory = fixture->addResourceAs<EnumFactory>(
                fixture, storedAddress<EnumFactory>(catalogue));
            const Address tag_index_address = storedAddress<TagIndex>(catalogue);
            TagIndex &tag_index = fixture->addResourceAs<TagIndex>(
                mptr(*fixture, tag_index_address), class_factory, enum_factory, fixture->getStringPool(),
                fixture->getObjectCache(), fixture->addMutationHandler());
            fixture->addResourceAs<PredicateFactory>();
            addHandlers(*fixture, tag_index, class_factory, enum_factory);
            // The null test keeps snapshots out; the access type is asked of the fixture, not
            // taken from the read_only argument.
            if (gc0 && fixture->getAccessType() == AccessType::READ_WRITE) {
                gc0->collect();
            }
        }

        void initializeFixture(swine_ptr<Fixture> &fixture, bool is_new, bool read_only, bool is_snapshot)
        {
            registerIndexTypeIds();
            if (is_new) {
                // Refused before createResources runs, so no resource has been added and no entry
                // catalogued.
                if (read_only) {
                    THROWF(InternalException) << "Cannot create a new fixture in read-only mode";
                }
                createResources(fixture);
            } else {
                openResources(fixture, read_only, is_snapshot);
            }
        }
    }

    void registerCollectableTypes()
    {
        using python::PyToolkit;
        static std::once_flag once;
        std::call_once(once, [] {
            GC0::registerTypes<Class, PyToolkit::MemoImmutableObject, PyToolkit::MemoObject, PyToolkit::List,
                               PyToolkit::Set, PyToolkit::WeakSet, PyToolkit::Dict, PyToolkit::Tuple, Index, Enum,
                               PyToolkit::ByteArray>();
        });
    }

    Workspace::FixtureInitializer initializer()
    {
        // Done before the function is handed out, so a fixture set up through it creates its
        // collector with the types already registered.
        registerCollectableTypes();
        return &initializeFixture;
    }

}
