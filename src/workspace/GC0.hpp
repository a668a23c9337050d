// GC0: a fixture's collector of unreferenced records that still had a live in-memory instance.
// It keeps the live instances of the collectable types (keyed by the instance's address, which
// is that of its persistent handle, so the memspace's handle lists find them), drops a record
// when its last instance goes and nothing refers to it, and writes to a persistent list (the
// v_bvector catalogued as "hvk::GC0") the records found unreferenced at commit and the drops
// that fell inside a commit; collect drops them at the next read-write opening. A listed record
// stays listed until it is dropped, gains a reference or loses the instance that held it, so a
// writer that dies finds it collected however many commits came after. On behalf of
// its fixture it commits, detaches and flushes the live instances and takes part in atomic
// sections. One per fixture (snapshots have none), held in the fixture's dependency list.
// A drop that falls due while another drop runs is queued by typed address and run after it by
// the outermost drop, so a long chain of records that each held the next one's last reference
// is freed one record at a time, without nesting.
// Thread-safety: the collector mutex (plain) guards the live map, the flush set, the deferred
// and queued drops and the frames' contents; the fixture services run under the fixture's
// commit mutex or the API lock, which also keep the frame stack and the drops to one thread.
// Invariants: the flush set holds exactly the live instances whose type has a flushOp; a
// read-only collector never drops and never writes its list; an instance that leaves the live
// map leaves every atomic frame; a live instance over a record made in an open frame is in
// that frame, whether it made the record or opened it; the drop queue is empty outside drops;
// the listed records' holders are live instances, and the way back names exactly them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <core/collections/vector/v_bvector.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/has_fixture.hpp>
#include <object_model/value/StorageClass.hpp>
#include <object_model/value/TypedAddress.hpp>
#include <workspace/InstanceMap.hpp>

namespace hvk
{

    class Fixture;
    class ProcessTimer;
    class vtypeless;

    // The operations of one collectable type over an instance address.
    struct GC_Ops
    {
        // Whether the record's reference counts are not both 0.
        bool (*hasRefsOp)(const void *instance) = nullptr;
        // The record is gone: the instance turns defunct and forgets its record.
        void (*markDeadOp)(void *instance) = nullptr;
        // Frees the record of a live instance and what the record owns.
        void (*dropOp)(void *instance) = nullptr;
        void (*detachOp)(void *instance) = nullptr;
        void (*commitOp)(void *instance) = nullptr;
        std::pair<UniqueAddress, object_model::StorageClass> (*getTypedAddress)(const void *instance) = nullptr;
        // Frees a record known by its address, through a temporary instance.
        void (*dropByAddr)(swine_ptr<Fixture> fixture, Address address) = nullptr;
        // Flushes (false) or rolls back (true) buffered changes; null for most types.
        void (*flushOp)(void *instance, bool revert) = nullptr;
    };

    // The process-wide registry of collectable types; created on first use, never destroyed.
    // Written by registration only, which runs under the API lock before any collector is used.
    struct GC0_SharedState
    {
        // What collect needs to check a listed address before opening it.
        struct TypeInfo
        {
            std::uint8_t m_realm = 0;
            // Records of the type keep the immutable flag (bit 15 of the u16 at byte 10).
            bool m_immutable = false;
        };

        std::vector<GC_Ops> m_ops;
        std::vector<TypeInfo> m_types;
        // The type registered last for each storage class.
        std::unordered_map<object_model::StorageClass, GCOps_ID> m_by_class;
        // For a storage class shared by mutable and immutable records: the immutable type.
        std::unordered_map<object_model::StorageClass, GCOps_ID> m_immutable_by_class;
        bool m_registered = false;
    };

    class GC0 : public object_model::has_fixture<v_bvector<object_model::TypedAddress>>
    {
    public:
        // Ends the commit window of its collector on destruction.
        class CommitContext
        {
        public:
            explicit CommitContext(GC0 &gc0);
            CommitContext(const CommitContext &) = delete;
            CommitContext &operator=(const CommitContext &) = delete;
            ~CommitContext();

            void commitAllOf(const std::vector<vtypeless *> &handles, ProcessTimer *timer = nullptr);

        private:
            GC0 &m_gc0;
        };

        // A new collector with an empty list in the fixture's memspace.
        explicit GC0(const swine_ptr<Fixture> &fixture);
        // The collector whose list is at the address.
        GC0(const swine_ptr<Fixture> &fixture, Address address, bool read_only);
        GC0(const GC0 &) = delete;
        GC0 &operator=(const GC0 &) = delete;

        static std::shared_ptr<GC0_SharedState> getGlobalSharedState();
        GC0_SharedState &getSharedState() const { return *m_shared; }

        // Registers the types once per process, in the order given (later calls return).
        template <typename... T> static void registerTypes()
        {
            GC0_SharedState &shared = *getGlobalSharedState();
            if (shared.m_registered) {
                return;
            }
            (registerSingleType<T>(), ...);
            shared.m_registered = true;
        }

        // T gets the next id; T's storage class maps to it from now on. T provides the
        // operations of GC_Ops as statics (flushOp optional), c_storage_class, c_realm and
        // c_immutable_records, and the static member m_gc_ops_id.
        template <typename T> static void registerSingleType()
        {
            GC_Ops ops;
            ops.hasRefsOp = &T::hasRefsOp;
            ops.markDeadOp = &T::markDeadOp;
            ops.dropOp = &T::dropOp;
            ops.detachOp = &T::detachOp;
            ops.commitOp = &T::commitOp;
            ops.getTypedAddress = &T::getTypedAddressOp;
            ops.dropByAddr = &T::dropByAddr;
            if constexpr (requires { &T::flushOp; }) {
                ops.flushOp = &T::flushOp;
            }
            T::m_gc_ops_id = registerOps(ops, T::c_storage_class, {T::c_realm, T::c_immutable_records});
        }

        bool isReadOnly() const { return m_read_only; }

        // Registers a live instance; created: its record is new (inside a possible section). One
        // that opens a record made in an open section joins that section's frame.
        // Requires: instance is a T whose first bytes are its persistent handle.
        template <typename T> void addImpl(T *instance, bool created) { add(instance, T::m_gc_ops_id, created); }

        // Unregisters an instance that goes away and drops its record when it is unreferenced
        // (unless no_drop or the collector is read-only); whether it dropped. A drop due while
        // a commit is in progress, or when the fixture cannot be locked for writing, is
        // deferred to the list instead; one due inside another drop is queued behind it.
        // InternalException "Object instance inaccessible" when a drop is due and the fixture
        // is gone (the instance is unregistered all the same).
        bool tryRemove(void *instance, bool no_drop);

        // Runs drop(), which frees a record through its instance, as a drop of the collector:
        // the outermost one then runs the drops queued inside it, oldest first, each queueing
        // its own. When drop() fails it propagates, and what it queued is deferred; a queued
        // drop that fails is given up as a failed drop is (its record stays), and the queued
        // drops not yet begun, its own when it failed before it began, are deferred. Requires:
        // the fixture's lock.
        template <typename F> void runDrop(F &&drop)
        {
            if (m_dropping) {
                drop();
                return;
            }
            m_dropping = true;
            try {
                drop();
            } catch (...) {
                endDrops();
                throw;
            }
            if (m_queue.empty()) {
                m_dropping = false;
                return;
            }
            drainDrops();
        }
        // Whether a drop runs now (a drop due now would be queued).
        bool isDropping() const { return m_dropping; }
        // Unregisters without a drop; the instance's id when it was in the flush set.
        std::optional<GCOps_ID> erase(void *instance);
        // Takes over an instance registered with the other collector; inside an open section its
        // record is the section's, so it joins the innermost frame.
        template <typename T> void moveFrom(GC0 &other, T *instance) { moveFrom(other, instance, T::m_gc_ops_id); }

        std::size_t size() const;

        void commitAll();
        void detachAll();
        void detachAllOf(const std::vector<vtypeless *> &handles);
        void flushAllOf(const std::vector<vtypeless *> &handles, ProcessTimer *timer = nullptr);
        std::unique_ptr<CommitContext> beginCommit() { return std::make_unique<CommitContext>(*this); }

        // Drops the listed records (open of a read-write prefix, before any instance exists);
        // an address that names no live allocation of its type is skipped. InternalException
        // "GC0::collect: cannot collect while there are still live instances", "GC0::collect:
        // cannot collect without a valid fixture", nothing dropped.
        void collect();

        void beginAtomic();
        void endAtomic();
        void cancelAtomic();

    private:
        struct UniqueHash
        {
            std::size_t operator()(const UniqueAddress &a) const noexcept
            {
                return std::hash<std::uint64_t>()(a.getValue());
            }
        };

        static GCOps_ID registerOps(const GC_Ops &ops, object_model::StorageClass storage_class,
                                    GC0_SharedState::TypeInfo info);

        void add(void *instance, GCOps_ID id, bool created);
        void moveFrom(GC0 &other, void *instance, GCOps_ID id);
        void commitAllOf(const std::vector<vtypeless *> &handles, ProcessTimer *timer);
        // Removes the instance from every frame. Requires: the mutex.
        void leaveFrames(void *instance);
        // The list's entries (requires: the mutex): a record listed, held by the instance or by
        // none; unlisted when the instance that held it leaves, which an open frame remembers,
        // to list it again when its cancel brings the record back.
        void list(std::uint64_t typed, void *instance);
        void unlistHeldBy(void *instance);
        // The instance and its record were made in the innermost open section. Requires: the
        // mutex, an open section.
        void makeInInnermostFrame(void *instance, UniqueAddress unique);
        // The operations for the record, chosen by its immutable flag where the class is shared;
        // null when the address names no live allocation of the type.
        const GC_Ops *opsForRecord(Fixture &fixture, object_model::TypedAddress typed) const;
        // Runs the queued drops, then ends the outermost drop; never throws.
        void drainDrops() noexcept;
        // Defers what is still queued and ends the outermost drop.
        void endDrops() noexcept;

        bool m_commit_pending = false;
        // set while collect holds the fixture's lock for its drops
        bool m_collecting = false;
        const std::shared_ptr<GC0_SharedState> m_shared;
        const bool m_read_only = false;
        InstanceMap m_live;
        InstanceMap m_flush;
        std::unordered_map<UniqueAddress, object_model::StorageClass, UniqueHash> m_deferred;
        // A drop due inside another: the record's typed address and its instance's type.
        struct QueuedDrop
        {
            UniqueAddress m_address;
            object_model::StorageClass m_class;
            GCOps_ID m_id;
        };
        // set while a drop runs; the drops due meanwhile, the first m_queue_head of them done
        bool m_dropping = false;
        std::vector<QueuedDrop> m_queue;
        std::size_t m_queue_head = 0;
        // the queued drop being run, until its instance's drop begins
        std::optional<UniqueAddress> m_draining;
        // One per open section, innermost last: the instances to kill at its cancel and the
        // records it made.
        struct Frame
        {
            std::vector<void *> m_instances;
            std::vector<UniqueAddress> m_records;
            // the listed records whose instances left inside the frame
            std::vector<std::uint64_t> m_unlisted;
        };
        std::vector<Frame> m_frames;
        // the records made in open frames, to the depth (1-based) of the frame that owns each
        std::unordered_map<UniqueAddress, std::size_t, UniqueHash> m_made;
        // What the persistent list holds once the next commit writes it: the typed addresses,
        // each to the live instance holding its record (null for none), and the way back.
        std::map<std::uint64_t, void *> m_listed;
        std::unordered_map<void *, std::uint64_t> m_listed_by;
        bool m_list_changed = false;
        mutable std::mutex m_mutex;
    };

}
