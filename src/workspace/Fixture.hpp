// Fixture: one open prefix as the object model sees it: a memspace (the prefix, a slot
// allocator over its meta allocator, the prefix's UUID) with the access type it was opened
// with, the Snapshot that opened it, its view of the language-object cache, the string pool
// (its data in the reserved slab of slot 1), the object catalogue, the cache of opened
// persistent structures, the typed resources and the handlers they register, the mutation
// logs of locked sections, the commit and close locks, the updated flag that drives
// autocommit, and the callbacks waiting for a state number.
// Held by swine_ptr; the workspace (or a view) owns it while it is open. Thread-safety: the
// API mutex serialises every call; besides, every mutation holds the commit mutex shared
// (FixtureLock), and commit, refresh and autocommit take it exclusively, after the close mutex
// where they take both. The updated and commit-in-progress flags are atomic (release stores,
// acquire loads). State-reached callbacks run outside the commit mutex, except one whose state
// is reached already when it is registered.
// Invariants: every move of the prefix's state goes through the memspace's commit, refresh and
// atomic calls (which serve the page cache's fast table the new state); handlers run in
// registration order and are never removed; within one pass (commit, close, autocommit,
// flush, rollback, the atomic hooks) the iterator-detach handlers run at most once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <typeindex>
#include <utility>
#include <vector>

#include <core/collections/pools/RC_LimitedStringPool.hpp>
#include <core/memory/Memspace.hpp>
#include <core/memory/MetaAllocator.hpp>
#include <core/memory/SlotAllocator.hpp>
#include <core/memory/swine_ptr.hpp>
#include <core/vspace/FixedObjectList.hpp>
#include <core/vspace/VObjectCache.hpp>
#include <object_model/ObjectCatalogue.hpp>
#include <workspace/DataStates.hpp>
#include <workspace/DependencyHolder.hpp>
#include <workspace/LangCacheView.hpp>
#include <workspace/MutationLog.hpp>
#include <workspace/PrefixName.hpp>
#include <workspace/ResourceManager.hpp>
#include <workspace/StateReachedCallback.hpp>
#include <workspace/o_fixture.hpp>

namespace hvk
{

    class AtomicContext;
    class GC0;
    class ProcessTimer;
    class Snapshot;

    class Fixture : public Memspace
    {
    public:
        using CloseHandler = std::function<void(bool for_commit)>;
        using Handler = std::function<void()>;
        using IteratorDetachHandler = std::function<std::size_t(std::uint64_t detach_counter)>;

        // Keeps an iterator-detach pass open: however many detachIterators calls the pass
        // makes, the handlers run at most once. Movable, not copyable.
        class DetachGuard
        {
        public:
            DetachGuard() = default;
            explicit DetachGuard(Fixture &fixture);
            DetachGuard(DetachGuard &&other) noexcept : m_fixture(std::exchange(other.m_fixture, nullptr)) {}
            DetachGuard &operator=(DetachGuard &&other) noexcept;
            DetachGuard(const DetachGuard &) = delete;
            DetachGuard &operator=(const DetachGuard &) = delete;
            ~DetachGuard() { release(); }

        private:
            void release() noexcept;

            Fixture *m_fixture = nullptr;
        };

        // Reads the root record, opens the string pool, the catalogue and the type slab; no
        // resource is created. locked_sections sizes the mutation log (all open and clean).
        Fixture(Snapshot &snapshot, FixedObjectList &object_list, std::shared_ptr<Prefix> prefix,
                std::shared_ptr<MetaAllocator> meta_allocator, int locked_sections);
        Fixture(const Fixture &) = delete;
        Fixture &operator=(const Fixture &) = delete;
        // Releases the resources first to last, then the registry and the rest.
        ~Fixture() override;

        // Writes the root record of a new prefix (after MetaAllocator::formatPrefix): a fresh
        // UUID, the string pool with its data slab, the type slab and the object catalogue.
        // InternalException "Cannot initialize new fixture because the memspace is not empty"
        // when the record does not land at the allocator's first address.
        static void formatFixture(Memspace memspace, MetaAllocator &meta_allocator);

        std::uint64_t getUUID() const { return m_uuid; }
        AccessType getAccessType() const { return m_access_type; }
        Snapshot &getWorkspace() const { return m_snapshot; }
        // An invalid name once the fixture is closed.
        PrefixName tryGetPrefixName() const;
        pools::RC_LimitedStringPool &getStringPool() { return m_string_pool; }
        object_model::ObjectCatalogue &getObjectCatalogue() { return m_object_catalogue; }
        VObjectCache &getObjectCache() { return m_object_cache; }
        LangCacheView &getLangCacheView() { return m_lang_cache_view; }
        ResourceManager &getResourceManager() { return m_resource_manager; }
        MetaAllocator &getMetaAllocator() const { return *m_meta_allocator; }
        const MutationLog &getMutationLog() const { return m_mutation_log; }
        bool isUpdated() const { return m_updated.load(std::memory_order_acquire); }
        std::shared_mutex &getCommitMutex() { return m_commit_mutex; }
        // The fixture's collector, null until one is created (never for a snapshot).
        GC0 *tryGetGC0() const { return m_gc0; }
        // A new collector (self is this fixture's own pointer), or the one whose list is at the
        // address; added as a resource and remembered as the fixture's collector.
        GC0 &createGC0(const swine_ptr<Fixture> &self);
        GC0 &createGC0(const swine_ptr<Fixture> &self, Address address, bool read_only);
        // The innermost atomic section the fixture takes part in, or null.
        AtomicContext *tryGetAtomicContext() const;

        void addCloseHandler(CloseHandler handler) { m_close_handlers.push_back(std::move(handler)); }
        void addDetachHandler(Handler handler) { m_detach_handlers.push_back(std::move(handler)); }
        void addRollbackHandler(Handler handler) { m_rollback_handlers.push_back(std::move(handler)); }
        void addFlushHandler(Handler handler) { m_flush_handlers.push_back(std::move(handler)); }
        void addIteratorDetachHandler(IteratorDetachHandler handler)
        {
            m_iterator_detach_handlers.push_back(std::move(handler));
        }
        // A log with a slot per locked section the fixture's own log has, for a component that
        // marks its own changes; merged into the fixture's log once its holder lets it go.
        std::shared_ptr<MutationLog> addMutationHandler();

        DetachGuard beginIteratorDetach() { return DetachGuard(*this); }
        void endIteratorDetach();
        // Runs the iterator-detach handlers with the next counter value, unless the open pass
        // has run them already; the sum of what they return.
        std::size_t detachIterators();

        // The flush handlers, the commit under the commit mutex, then the callbacks of the
        // states reached. A failure leaves the updated flag set and every change tracked.
        bool commit();
        // Close handlers (true), the handles' and the object cache's commits, the memspace's;
        // false once closed. Requires: lock holds the commit mutex exclusively.
        bool tryCommit(std::unique_lock<std::shared_mutex> &lock, ProcessTimer *timer = nullptr);
        // A read-write fixture commits a last time; then the close handlers (false) and the
        // memspace's close. Nothing once closed.
        void close(bool flag, ProcessTimer *timer = nullptr);
        // The flush handlers, unless a commit is in progress.
        void flush();
        void rollback();
        // A read-only fixture takes in what other processes committed; false when nothing new
        // or closed.
        bool refresh(ProcessTimer *timer = nullptr);
        // refresh under the close and commit mutexes; the callbacks for the caller to run.
        StateReachedCallbacks onRefresh();
        // refresh of a read-only fixture whose updated flag is set; false otherwise.
        bool refreshIfUpdated();
        // Whether the state moved since the last call (the first: since the fixture opened),
        // whoever moved it: a refresh of the caller's or one of the refresh thread's.
        // Requires: the API mutex, under which both refresh.
        bool takeStateMove();
        // Marks the open locked sections dirty and sets the updated flag.
        void onUpdated();
        // The commit of a fixture whose updated flag is set; the callbacks for the caller to run.
        StateReachedCallbacks onAutoCommit();
        // Runs the callback now, under the commit mutex, when the state is reached already;
        // else keeps it until a commit or refresh reaches it.
        void registerPrefixStateReachedCallback(std::uint32_t state_num,
                                                std::unique_ptr<StateReachedCallbackBase> callback);
        // The callbacks of every state up to the last committed one, by state then in
        // registration order. Requires: the commit mutex.
        StateReachedCallbacks collectStateReachedCallbacks();
        static void executeStateReachedCallbacks(StateReachedCallbacks &callbacks);

        // The hooks of atomic sections (read-write fixtures): flush and close handlers first;
        // begin, end and cancel open, accept and roll back a section of the allocator, the
        // object cache and the memspace; detach makes every handle read its record again.
        void preAtomic();
        void beginAtomic(AtomicContext *context);
        void endAtomic(AtomicContext *context);
        void cancelAtomic(AtomicContext *context);
        void detach();

        // Locked sections: a section id opens in the fixture's log and in every handler log;
        // endLocked tells whether the prefix changed inside it; endAllLocked reports every
        // section the prefix changed in (possibly more than once for one id) and empties them.
        void beginLocked(std::uint32_t id);
        bool endLocked(std::uint32_t id);
        void endAllLocked(const std::function<void(std::uint32_t)> &f);

        // Builds Impl from the arguments, keeps it alive with the fixture and registers it under
        // T's type.
        template <typename T, typename Impl = T, typename... Args> T &addResourceAs(Args &&...args)
        {
            auto resource = std::make_shared<Impl>(std::forward<Args>(args)...);
            m_dependencies.push_back(std::make_shared<DependencyWrapper<Impl>>(resource));
            T &result = *resource;
            m_resource_manager.addNewResource(ResourcePtr(std::type_index(typeid(T)), &result));
            return result;
        }

        // A new read-only fixture of the prefix at a committed state (the last one by default),
        // owned by the snapshot. InputException "Requested state number is not available (" +
        // name + "): " + state for a number above 32 bits, besides the prefix's own refusals.
        swine_ptr<Fixture> getSnapshot(Snapshot &snapshot, std::optional<std::uint64_t> state_num = {}) const;

        // A null state changes nothing; a second, different one: InternalException "Data masking
        // state is already initialized for fixture" ("Data filter state ..."), keeping the first.
        void initMaskingState(std::shared_ptr<DataMaskingState> state);
        void initFilterState(std::shared_ptr<DataFilterState> state);
        const std::shared_ptr<DataMaskingState> &getMaskingState() const { return m_masking_state; }
        const std::shared_ptr<DataFilterState> &getFilterState() const { return m_filter_state; }

        // Offsets within the slab of a slot (classes and enums use slot 2).
        std::uint32_t makeRelative(Address address, std::uint32_t slot_num) const;
        Address makeAbsolute(std::uint64_t offset, std::uint32_t slot_num) const;
        void forAllSlabs(const std::function<void(const SlabAllocator &, std::uint32_t)> &f) const;
        // Lets the prefix drop its unreferenced pages unless a commit is in progress; false then.
        bool onCacheFlushed(bool goal_reached) const;

        bool operator==(const Fixture &other) const { return m_uuid == other.m_uuid; }
        bool operator!=(const Fixture &other) const { return m_uuid != other.m_uuid; }

    private:
        friend class DetachGuard;

        Fixture(Snapshot &snapshot, FixedObjectList &object_list, std::shared_ptr<Prefix> prefix,
                std::shared_ptr<MetaAllocator> meta_allocator, int locked_sections, const o_fixture &root);

        void runCloseHandlers(bool for_commit);
        // The collector's flush of the memspace's flush list, when there is a collector.
        void flushGC0();
        void commitHandles();
        void detachHandles();
        // tryCommit (its result in committed), the updated flag cleared and the callbacks of the
        // states reached, under the commit mutex.
        StateReachedCallbacks commitLocked(ProcessTimer *timer, bool &committed);

        const AccessType m_access_type;
        Snapshot &m_snapshot;
        LangCacheView m_lang_cache_view;
        SlotAllocator *const m_slot_allocator;
        MetaAllocator *const m_meta_allocator;
        const std::uint64_t m_uuid;
        GC0 *m_gc0 = nullptr;
        pools::RC_LimitedStringPool m_string_pool;
        object_model::ObjectCatalogue m_object_catalogue;
        VObjectCache m_object_cache;
        std::vector<AtomicContext *> m_atomic_contexts;
        std::atomic<bool> m_commit_pending = false;
        std::atomic<bool> m_updated = false;
        // the state takeStateMove last reported
        std::uint32_t m_reported_state_num = 0;
        ResourceManager m_resource_manager;
        std::deque<std::shared_ptr<DependencyHolder>> m_dependencies;
        std::vector<CloseHandler> m_close_handlers;
        std::vector<Handler> m_detach_handlers;
        std::vector<Handler> m_rollback_handlers;
        std::vector<Handler> m_flush_handlers;
        std::vector<IteratorDetachHandler> m_iterator_detach_handlers;
        std::uint64_t m_detach_counter = 0;
        std::int32_t m_detach_depth = 0;
        bool m_detached = false;
        std::vector<std::shared_ptr<MutationLog>> m_mutation_handlers;
        std::shared_ptr<DataMaskingState> m_masking_state;
        std::shared_ptr<DataFilterState> m_filter_state;
        std::shared_mutex m_commit_mutex;
        std::mutex m_close_mutex;
        MutationLog m_mutation_log;
        std::map<std::uint32_t, StateReachedCallbacks> m_state_reached_callbacks;
    };

    // Whether two references name one prefix: the same fixture object, or fixtures (a head and
    // a snapshot) with one UUID. InputException "Object no longer available" for an expired one.
    bool is_same(const weak_swine_ptr<Fixture> &a, const weak_swine_ptr<Fixture> &b);
    bool is_same(const weak_swine_ptr<Fixture> &a, const swine_ptr<Fixture> &b);
    bool is_same(const swine_ptr<Fixture> &a, const weak_swine_ptr<Fixture> &b);

}
