// Collectable test types over the object base, registered with the collector once per process,
// and a workspace whose fixtures get their collector through the object-model set-up (created
// and catalogued for a new prefix, opened and collected for a read-write one): memo objects,
// mutable and immutable, that count their drops, an index that counts its flushes and
// roll-backs, and a record-less instance that is always referenced. A memo may refer to others,
// as stored reference members do: its drop releases them first. The memos and the index can
// be told to fail their k-th commit, drop or opening.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/ObjectBase.hpp>
#include <object_model/ObjectModel.hpp>
#include <object_model/object/o_object_base.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/GC0.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::test
{

    // Calls of one kind; the k-th of them (1-based, 0: none) throws.
    struct CallCounter
    {
        int m_calls = 0;
        int m_fail_at = 0;

        void hit()
        {
            ++m_calls;
            if (m_calls == m_fail_at) {
                throw std::runtime_error("injected failure");
            }
        }
    };

    template <typename Self, object_model::StorageClass SC, bool IMMUTABLE>
    class TestCollectable
        : public object_model::ObjectBase<Self, v_object<object_model::o_object_base, 0, 1>, SC, true>
    {
        using base_type = object_model::ObjectBase<Self, v_object<object_model::o_object_base, 0, 1>, SC, true>;

    public:
        static constexpr bool c_immutable_records = IMMUTABLE;
        static inline CallCounter s_drops;
        static inline CallCounter s_commits;
        static inline CallCounter s_opens;
        // the records each record refers to, by address
        static inline std::unordered_map<std::uint64_t, std::vector<Address>> s_links;

        // A new record, registered as created.
        explicit TestCollectable(const swine_ptr<Fixture> &fixture)
        {
            this->initNew(fixture, IMMUTABLE);
            this->gcRegister(true);
        }
        TestCollectable(const swine_ptr<Fixture> &fixture, Address address)
            : base_type(object_model::tag_from_address(), fixture, address)
        {
            s_opens.hit();
            this->gcRegister(false);
        }
        ~TestCollectable() { this->unregister(); }

        // A fresh record in the target for moveTo.
        v_object<object_model::o_object_base, 0, 1> copyRecordTo(Fixture &target) const
        {
            return base_type::makeRecord(target, IMMUTABLE);
        }

        void incRef() { this->getHandle().modify()->getHeader().incRef(false); }
        void decRef() { this->getHandle().modify()->getHeader().decRef(false); }

        // One reference more on the target, which this record's drop releases.
        void linkTo(Self &target)
        {
            target.incRef();
            s_links[this->getAddress().m_value].push_back(target.getAddress());
        }

        // The targets opened (a failure changes nothing), released and closed, which drops
        // each that nothing else refers to; then the record freed.
        void destroy()
        {
            s_drops.hit();
            if (const auto links = s_links.find(this->getAddress().m_value); links != s_links.end()) {
                std::vector<std::unique_ptr<Self>> targets;
                for (const Address target : links->second) {
                    targets.push_back(std::make_unique<Self>(this->getFixture(), target));
                }
                s_links.erase(links);
                for (const std::unique_ptr<Self> &target : targets) {
                    target->decRef();
                }
            }
            base_type::destroy();
        }
        void commit()
        {
            s_commits.hit();
            base_type::commit();
        }

        static void reset()
        {
            s_drops = {};
            s_commits = {};
            s_opens = {};
            s_links.clear();
        }
    };

    class TestMemo : public TestCollectable<TestMemo, object_model::StorageClass::OBJECT_REF, false>
    {
        using TestCollectable::TestCollectable;
    };

    class TestImmutableMemo : public TestCollectable<TestImmutableMemo, object_model::StorageClass::OBJECT_REF, true>
    {
        using TestCollectable::TestCollectable;
    };

    // An object with buffered changes, as a range index is.
    class TestIndex : public TestCollectable<TestIndex, object_model::StorageClass::HVK_INDEX, false>
    {
        using TestCollectable::TestCollectable;

    public:
        static inline int s_flushes = 0;
        static inline int s_reverts = 0;

        static void flushOp(void *, bool revert) { ++(revert ? s_reverts : s_flushes); }
    };

    // An instance with no record whose counts are never 0: registration alone.
    struct TestPinned
    {
        static constexpr auto c_storage_class = object_model::StorageClass::HVK_TUPLE;
        static constexpr std::uint8_t c_realm = 0;
        static constexpr bool c_immutable_records = false;
        static inline GCOps_ID m_gc_ops_id = 0;

        static bool hasRefsOp(const void *) { return true; }
        static void markDeadOp(void *) {}
        static void dropOp(void *) {}
        static void detachOp(void *) {}
        static void commitOp(void *) {}
        static std::pair<UniqueAddress, object_model::StorageClass> getTypedAddressOp(const void *) { return {}; }
        static void dropByAddr(swine_ptr<Fixture>, Address) {}

        std::uint64_t m_handle = 0;
    };

    // The object model's types first (the class is id 0), then these, the immutable memo before
    // the mutable one, so that storage class 13 maps to the mutable one.
    inline void registerTestCollectables()
    {
        object_model::registerCollectableTypes();
        static std::once_flag once;
        std::call_once(once, [] {
            GC0::registerSingleType<TestImmutableMemo>();
            GC0::registerSingleType<TestMemo>();
            GC0::registerSingleType<TestIndex>();
            GC0::registerSingleType<TestPinned>();
        });
        TestMemo::reset();
        TestImmutableMemo::reset();
        TestIndex::reset();
        TestIndex::s_flushes = 0;
        TestIndex::s_reverts = 0;
    }

    // A workspace at the root whose fixtures get the object model's resources, their collector
    // among them, its threads stopped.
    inline std::unique_ptr<Workspace> makeCollectingWorkspace(const std::string &root)
    {
        auto workspace = std::make_unique<Workspace>(root, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                     object_model::initializer());
        workspace->stopThreads();
        return workspace;
    }

}
