/*
 * Ties a prefix's memory to the caches, handlers and logs above it and moves them together through
 * commit, refresh, atomic sections and close. Changes flow downwards: GC0 and the flush handlers
 * write out first, then the string pool, object catalogue and object cache, and the Memspace
 * commit comes last. That last part runs under m_commit_mutex, and the callbacks waiting for a
 * state now reached are handed back to be run once the mutex is free. Where both mutexes are
 * needed, m_close_mutex is taken before m_commit_mutex.
 */
#include <workspace/Fixture.hpp>

#include <limits>
#include <utility>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/SlabAllocator.hpp>
#include <core/utils/ProcessTimer.hpp>
#include <core/vspace/v_object.hpp>
#include <workspace/GC0.hpp>
#include <workspace/Snapshot.hpp>

namespace hvk
{

    namespace
    {
        // A child of the timer when there is one.
        ProcessTimer *childTimer(std::optional<ProcessTimer> &child, const char *name, ProcessTimer *parent)
        {
            // The child lives in the caller's optional, so the returned pointer is good for as
            // long as that optional and the timing ends with the caller's scope.
            if (parent) {
                child.emplace(name, parent);
                return &*child;
            }
            return nullptr;
        }

        // The string pool of the root record: its data in slot 1's slab, its root in the memspace.
        pools::RC_LimitedStringPool openStringPool(Memspace &memspace, MetaAllocator &meta_allocator,
                                                   const o_fixture &root)
        {
            const o_fixture::Slot slot = root.getSlot(o_fixture::c_pool_slot);
            const Memspace data(memspace.getPrefixPtr(), meta_allocator.openReservedSlab(slot.m_address, slot.m_size));
            return pools::RC_LimitedStringPool(data, mptr(memspace, root.getPoolAddress()));
        }

        void runAll(const std::vector<Fixture::Handler> &handlers)
        {
            for (const Fixture::Handler &handler : handlers) {
                handler();
            }
        }
    }

    // Guards nest by counting: commit may run inside another pass, and the pass is over when the
    // outermost guard goes.
    Fixture::DetachGuard::DetachGuard(Fixture &fixture) : m_fixture(&fixture) { ++fixture.m_detach_depth; }

    Fixture::DetachGuard &Fixture::DetachGuard::operator=(DetachGuard &&other) noexcept
    {
        // Without this test a self-move would release the guard and end its pass early.
        if (this != &other) {
            release();
            m_fixture = std::exchange(other.m_fixture, nullptr);
        }
        return *this;
    }

    void Fixture::DetachGuard::release() noexcept
    {
        if (m_fixture) {
            // The pointer is cleared as it is read, so releasing twice lowers the depth once.
            std::exchange(m_fixture, nullptr)->endIteratorDetach();
        }
    }

    // Delegates so that the root record is read once and can then feed several member
    // initialisers. The two pointers are copied, not moved, because the read in the same argument
    // list uses them and the order of evaluation is not fixed.
    Fixture::Fixture(Snapshot &snapshot, FixedObjectList &object_list, std::shared_ptr<Prefix> prefix,
                     std::shared_ptr<MetaAllocator> meta_allocator, int locked_sections)
        : Fixture(snapshot, object_list, prefix, meta_allocator, locked_sections,
                  o_fixture::read(prefix, *meta_allocator))
    {
    }

    Fixture::Fixture(Snapshot &snapshot, FixedObjectList &object_list, std::shared_ptr<Prefix> prefix,
                     std::shared_ptr<MetaAllocator> meta_allocator, int locked_sections, const o_fixture &root)
        : Memspace(prefix, std::make_shared<SlotAllocator>(meta_allocator), root.getUUID()),
          m_access_type(prefix->getAccessType()), m_snapshot(snapshot),
          m_lang_cache_view(this, snapshot.getLangCache()),
          m_slot_allocator(static_cast<SlotAllocator *>(&getAllocator())), m_meta_allocator(meta_allocator.get()),
          m_uuid(root.getUUID()), m_string_pool(openStringPool(*this, *meta_allocator, root)),
          m_object_catalogue(mptr(*this, root.getCatalogueAddress())), m_object_cache(*this, object_list),
          m_mutation_log(locked_sections)
    {
        // Starting from the state just opened keeps the first takeStateMove from reporting a move
        // that did not happen.
        m_reported_state_num = getStateNum();
        const o_fixture::Slot types = root.getSlot(o_fixture::c_type_slot);
        m_slot_allocator->setSlot(o_fixture::c_type_slot,
                                  meta_allocator->openReservedSlab(types.m_address, types.m_size));
    }

    Fixture::~Fixture()
    {
        // GC0 belongs to the dependency list, so the plain pointer to it is cleared before the
        // list is released.
        m_gc0 = nullptr;
        // Popping one by one fixes the order of release, which the container's own destructor
        // would not promise.
        while (!m_dependencies.empty()) {
            m_dependencies.pop_front();
        }
    }

    void Fixture::formatFixture(Memspace memspace, MetaAllocator &meta_allocator)
    {
        v_object<o_fixture> root(memspace);
        // Opening a fixture passes no address for the root record, so the record must be the first
        // thing allocated. Any other address means the memspace already held something, and the
        // record is taken back before the throw.
        if (root.getAddress() != meta_allocator.getFirstAddress()) {
            root.destroy();
            THROWF(InternalException) << "Cannot initialize new fixture because the memspace is not empty";
        }
        const auto pool_slab = meta_allocator.reserveNewSlab(0);
        root.modify()->setSlot(o_fixture::c_pool_slot, pool_slab->getAddress(), pool_slab->getSlabSize());
        // The pool's strings go to its own slab while its root goes to the memspace.
        // openStringPool joins the same two when the fixture is opened again, so the slot and the
        // pool address stored here must match.
        const Memspace pool_data(memspace.getPrefixPtr(), pool_slab);
        const pools::RC_LimitedStringPool pool(pool_data, memspace);
        root.modify()->setPoolAddress(pool.getAddress());
        const auto type_slab = meta_allocator.reserveNewSlab(0);
        root.modify()->setSlot(o_fixture::c_type_slot, type_slab->getAddress(), type_slab->getSlabSize());
        const object_model::ObjectCatalogue catalogue(memspace);
        root.modify()->setCatalogueAddress(catalogue.getAddress());
    }

    GC0 &Fixture::createGC0(const swine_ptr<Fixture> &self)
    {
        GC0 &gc0 = addResourceAs<GC0>(self);
        // A plain pointer beside the owning resource list, so that the commit, refresh and atomic
        // steps can reach GC0 directly. It stays null when no GC0 was created, which is why they
        // test it.
        m_gc0 = &gc0;
        return gc0;
    }

    GC0 &Fixture::createGC0(const swine_ptr<Fixture> &self, Address address, bool read_only)
    {
        GC0 &gc0 = addResourceAs<GC0>(self, address, read_only);
        m_gc0 = &gc0;
        return gc0;
    }

    void Fixture::flushGC0()
    {
        if (m_gc0) {
            m_gc0->flushAllOf(getFlushList());
        }
    }

    PrefixName Fixture::tryGetPrefixName() const
    {
        return isClosed() ? PrefixName(nullptr) : PrefixName(getPrefix().getName());
    }

    AtomicContext *Fixture::tryGetAtomicContext() const
    {
        // The last context pushed is the innermost open section.
        return m_atomic_contexts.empty() ? nullptr : m_atomic_contexts.back();
    }

    std::shared_ptr<MutationLog> Fixture::addMutationHandler()
    {
        // The new log starts with the size of the fixture's own log, so it is level with the
        // sections already open and later endLocked calls fit both. The fixture keeps one
        // reference, and endLocked uses the count to see when the other holders are gone.
        auto log = std::make_shared<MutationLog>(static_cast<int>(m_mutation_log.size()));
        m_mutation_handlers.push_back(log);
        return log;
    }

    void Fixture::endIteratorDetach()
    {
        // Clearing the flag at depth 0 lets the next pass detach the iterators again.
        if (--m_detach_depth == 0) {
            m_detached = false;
        }
    }

    std::size_t Fixture::detachIterators()
    {
        // Inside a guarded pass the handlers run once: the first call returns the sum of their
        // results and later calls return 0. With no guard open, each call runs them.
        if (m_iterator_detach_handlers.empty() || (m_detach_depth > 0 && m_detached)) {
            return 0;
        }
        ++m_detach_counter;
        if (m_detach_depth > 0) {
            // Set before the handlers run, so a handler that leads back here within the same pass
            // gets 0 instead of recursing.
            m_detached = true;
        }
        std::size_t result = 0;
        for (const IteratorDetachHandler &handler : m_iterator_detach_handlers) {
            result += handler(m_detach_counter);
        }
        return result;
    }

    bool Fixture::commit()
    {
        const DetachGuard pass(*this);
        // GC0 and the flush handlers come before the locked part, since what they write has to be
        // in the memspace when it is committed.
        flushGC0();
        runAll(m_flush_handlers);
        m_lang_cache_view.clear(true, false);
        bool committed = false;
        StateReachedCallbacks callbacks = commitLocked(nullptr, committed);
        // commitLocked has let go of m_commit_mutex by now, so a callback may register another
        // one, which takes the same mutex.
        executeStateReachedCallbacks(callbacks);
        return committed;
    }

    // The unnamed lock is not used in the body. It makes the caller show that it holds
    // m_commit_mutex.
    bool Fixture::tryCommit(std::unique_lock<std::shared_mutex> &, ProcessTimer *timer)
    {
        // While this is set, flush and onCacheFlushed back off, so a page cache callback raised by
        // the commit itself does not start flushing or cleaning up in the middle of it.
        m_commit_pending.store(true, std::memory_order_release);
        struct Pending
        {
            std::atomic<bool> &m_flag;
            // The destructor clears the flag on each way out, including the early return for a
            // closed fixture and an exception.
            ~Pending() { m_flag.store(false, std::memory_order_release); }
        } pending{m_commit_pending};
        std::optional<ProcessTimer> child;
        ProcessTimer *const step_timer = childTimer(child, "Fixture::tryCommit", timer);
        if (isClosed()) {
            return false;
        }
        std::unique_ptr<GC0::CommitContext> gc_commit;
        if (m_gc0) {
            // The GC0 commit context is opened before the close handlers run and used after them,
            // so it spans whatever they do to the objects.
            gc_commit = m_gc0->beginCommit();
        }
        runCloseHandlers(true);
        if (gc_commit) {
            gc_commit->commitAllOf(getModifiedList(), step_timer);
            gc_commit.reset();
        }
        commitHandles();
        m_object_cache.commit();
        // Comes last because the steps above still write into the memspace, and their changes
        // belong to the state being committed.
        return Memspace::commit(step_timer);
    }

    StateReachedCallbacks Fixture::commitLocked(ProcessTimer *timer, bool &committed)
    {
        std::unique_lock<std::shared_mutex> lock(m_commit_mutex);
        committed = tryCommit(lock, timer);
        // Cleared even when there was nothing to commit. If tryCommit throws, this line is not
        // reached, the flag stays set and the next autocommit cycle tries again.
        m_updated.store(false, std::memory_order_release);
        return collectStateReachedCallbacks();
    }

    void Fixture::close(bool flag, ProcessTimer *timer)
    {
        if (isClosed()) {
            return;
        }
        const DetachGuard pass(*this);
        std::optional<ProcessTimer> child;
        ProcessTimer *const step_timer = childTimer(child, "Fixture::close", timer);
        m_lang_cache_view.clear(true, flag);
        if (m_access_type == AccessType::READ_WRITE) {
            // Waits for an autocommit or a refresh running on another thread, as both hold this
            // mutex while they work on the fixture.
            const std::lock_guard<std::mutex> close_lock(m_close_mutex);
            flushGC0();
            m_lang_cache_view.clear(true, flag);
            bool committed = false;
            StateReachedCallbacks callbacks = commitLocked(step_timer, committed);
            executeStateReachedCallbacks(callbacks);
        }
        // False tells the handlers that this is the real close. The other callers pass true, after
        // which the fixture stays open.
        runCloseHandlers(false);
        // the waits still pending are let go on the closing thread, not wherever the last
        // reference to the fixture goes
        std::map<std::uint32_t, StateReachedCallbacks> pending;
        {
            const std::unique_lock<std::shared_mutex> lock(m_commit_mutex);
            // These callbacks are dropped without being executed. The map is declared outside the
            // locked block, so they are destroyed after the mutex is released.
            pending.swap(m_state_reached_callbacks);
        }
        Memspace::close(step_timer);
    }

    void Fixture::flush()
    {
        // Does nothing during a commit, which has its own order for writing out and may be the
        // reason the flush was asked for.
        if (m_commit_pending.load(std::memory_order_acquire)) {
            return;
        }
        const DetachGuard pass(*this);
        runAll(m_flush_handlers);
    }

    void Fixture::rollback()
    {
        const DetachGuard pass(*this);
        runAll(m_rollback_handlers);
    }

    bool Fixture::refresh(ProcessTimer *timer)
    {
        std::optional<ProcessTimer> child;
        childTimer(child, "Fixture::refresh", timer);
        // Nothing is detached unless beginRefresh agrees, so a refresh with nothing to do keeps
        // the caches warm.
        if (isClosed() || !beginRefresh()) {
            return false;
        }
        // The holders let go from the top down: iterators, language cache, GC0 and handlers first,
        // then the object cache and handles, and the memspace itself last. completeRefresh must
        // wait for all of them, or one could go on using content of the old state.
        detachIterators();
        m_lang_cache_view.clear(false, false);
        if (m_gc0) {
            m_gc0->detachAll();
            m_gc0->detach();
        }
        runAll(m_detach_handlers);
        m_object_cache.detach();
        detachHandles();
        Memspace::detach();
        completeRefresh();
        return true;
    }

    StateReachedCallbacks Fixture::onRefresh()
    {
        // Both locks are taken in the same order as in close and onAutoCommit. Swapping them here
        // could deadlock with either.
        const std::lock_guard<std::mutex> close_lock(m_close_mutex);
        if (isClosed()) {
            return {};
        }
        const std::unique_lock<std::shared_mutex> lock(m_commit_mutex);
        refresh();
        // Returned, not executed, because both mutexes are still held at this point.
        return collectStateReachedCallbacks();
    }

    bool Fixture::refreshIfUpdated()
    {
        // On a read-write fixture the updated flag means changes waiting for a commit, so the
        // access type is tested first and such a fixture is never refreshed from here.
        return m_access_type == AccessType::READ_ONLY && m_updated.load(std::memory_order_acquire) && refresh();
    }

    bool Fixture::takeStateMove()
    {
        const std::uint32_t state_num = getStateNum();
        // Reads and replaces in one step, so a move is reported once: with 7 reported and 9
        // current it returns true and stores 9, and the next call returns false.
        return std::exchange(m_reported_state_num, state_num) != state_num;
    }

    void Fixture::onUpdated()
    {
        m_mutation_log.onDirty();
        m_updated.store(true, std::memory_order_release);
    }

    StateReachedCallbacks Fixture::onAutoCommit()
    {
        // Tested before any lock is taken, so an unchanged fixture costs the cycle next to
        // nothing.
        if (!m_updated.load(std::memory_order_acquire)) {
            return {};
        }
        const DetachGuard pass(*this);
        const std::lock_guard<std::mutex> close_lock(m_close_mutex);
        // Tested again under the close mutex, since close may have run while this thread waited.
        // Clearing the flag keeps later cycles from coming back for a closed fixture.
        if (isClosed()) {
            m_updated.store(false, std::memory_order_release);
            return {};
        }
        flushGC0();
        runAll(m_flush_handlers);
        m_lang_cache_view.clear(true, false);
        bool committed = false;
        // The callbacks go to the caller, and the autocommit thread runs them when its cycle has
        // released its locks.
        return commitLocked(nullptr, committed);
    }

    void Fixture::registerPrefixStateReachedCallback(std::uint32_t state_num,
                                                     std::unique_ptr<StateReachedCallbackBase> callback)
    {
        // commitLocked and onRefresh collect callbacks under this same mutex. Without it the state
        // could be reached between the test and the insertion, and the callback would miss it.
        const std::unique_lock<std::shared_mutex> lock(m_commit_mutex);
        // At state 5 a callback for state 5 runs at once and one for state 6 is stored. On a
        // closed fixture the prefix is not asked and the callback is stored.
        if (isClosed() || getPrefix().getStateNum(true) < state_num) {
            m_state_reached_callbacks[state_num].push_back(std::move(callback));
        } else {
            callback->execute();
        }
    }

    // Requires m_commit_mutex to be held by the caller, as the map is changed here.
    StateReachedCallbacks Fixture::collectStateReachedCallbacks()
    {
        StateReachedCallbacks result;
        if (isClosed()) {
            return result;
        }
        const std::uint32_t reached = getPrefix().getStateNum(true);
        auto it = m_state_reached_callbacks.begin();
        // The map is ordered by state number, so the walk can stop at the first state not yet
        // reached. With state 5 reached and entries for 3, 5 and 8, the first two are handed over
        // and 8 stays.
        for (; it != m_state_reached_callbacks.end() && it->first <= reached; ++it) {
            for (auto &callback : it->second) {
                result.push_back(std::move(callback));
            }
        }
        m_state_reached_callbacks.erase(m_state_reached_callbacks.begin(), it);
        return result;
    }

    void Fixture::executeStateReachedCallbacks(StateReachedCallbacks &callbacks)
    {
        for (const auto &callback : callbacks) {
            callback->execute();
        }
    }

    void Fixture::preAtomic()
    {
        const DetachGuard pass(*this);
        // Pending GC0 changes are written before the section opens, so that they count as made
        // before it and a cancel does not take them back.
        flushGC0();
        clearFlushList();
        runCloseHandlers(true);
    }

    void Fixture::beginAtomic(AtomicContext *context)
    {
        const DetachGuard pass(*this);
        preAtomic();
        m_atomic_contexts.push_back(context);
        // Each begin that succeeded is undone when a later one fails, in reverse order. If
        // Memspace::beginAtomic throws, the object cache is cancelled, the GC0 frame ended, the
        // meta allocator cancelled and the context popped, and then the exception goes on to the
        // caller.
        try {
            m_meta_allocator->beginAtomic();
            try {
                if (m_gc0) {
                    m_gc0->beginAtomic();
                }
                try {
                    commitHandles();
                    m_object_cache.beginAtomic();
                    try {
                        Memspace::beginAtomic();
                    } catch (...) {
                        m_object_cache.cancelAtomic();
                        throw;
                    }
                } catch (...) {
                    // the collector's frame is still empty: ending it undoes the begin
                    if (m_gc0) {
                        m_gc0->endAtomic();
                    }
                    throw;
                }
            } catch (...) {
                m_meta_allocator->cancelAtomic();
                throw;
            }
        } catch (...) {
            m_atomic_contexts.pop_back();
            throw;
        }
    }

    void Fixture::endAtomic(AtomicContext *)
    {
        const DetachGuard pass(*this);
        // The context argument is not looked at: the innermost one is popped, so sections must end
        // in the reverse order of their beginning.
        m_atomic_contexts.pop_back();
        m_meta_allocator->endAtomic();
        m_object_cache.endAtomic();
        if (m_gc0) {
            m_gc0->endAtomic();
        }
        Memspace::endAtomic();
    }

    void Fixture::cancelAtomic(AtomicContext *)
    {
        const DetachGuard pass(*this);
        m_atomic_contexts.pop_back();
        if (m_gc0) {
            m_gc0->cancelAtomic();
        }
        // The handlers, the object cache and the handles let go of the section's content before
        // the memspace is put back, so that none of them keeps a view of what is being undone.
        runAll(m_rollback_handlers);
        runAll(m_detach_handlers);
        m_object_cache.detach();
        detachHandles();
        m_object_cache.cancelAtomic();
        // Returns the objects that the section touched. GC0 detaches just those, so that their
        // next use reads the restored content.
        const std::vector<vtypeless *> touched = Memspace::cancelAtomic();
        if (m_gc0) {
            m_gc0->detachAllOf(touched);
        }
        // Begun first and therefore cancelled last, once nothing above it still works on the
        // section's allocations.
        m_meta_allocator->cancelAtomic();
    }

    void Fixture::detach()
    {
        const DetachGuard pass(*this);
        // True because the fixture stays open after a detach.
        runCloseHandlers(true);
        runAll(m_detach_handlers);
        if (m_gc0) {
            m_gc0->detach();
        }
        m_object_cache.detach();
        detachHandles();
        Memspace::detach();
    }

    void Fixture::beginLocked(std::uint32_t id)
    {
        m_mutation_log.beginLocked(id);
        for (const auto &log : m_mutation_handlers) {
            log->beginLocked(id);
        }
    }

    bool Fixture::endLocked(std::uint32_t id)
    {
        bool dirty = m_mutation_log.endLocked(id);
        for (auto it = m_mutation_handlers.begin(); it != m_mutation_handlers.end();) {
            // endLocked stands on the left so that it is called even when dirty is already true.
            // The other way round, the short circuit would leave later logs with the section still
            // open.
            dirty = (*it)->endLocked(id) || dirty;
            if (it->use_count() == 1) {
                // A count of 1 means the fixture holds the last reference. The log's marks are
                // merged into the fixture's own log before it goes, so outer sections still learn
                // of those changes.
                m_mutation_log.add(**it);
                it = m_mutation_handlers.erase(it);
            } else {
                ++it;
            }
        }
        return dirty;
    }

    void Fixture::endAllLocked(const std::function<void(std::uint32_t)> &f)
    {
        m_mutation_log.endAllLocked(f);
        for (auto it = m_mutation_handlers.begin(); it != m_mutation_handlers.end();) {
            (*it)->endAllLocked(f);
            // An abandoned log is dropped without the merge done in endLocked, since no section is
            // left that could ask for its marks.
            it = it->use_count() == 1 ? m_mutation_handlers.erase(it) : it + 1;
        }
    }

    swine_ptr<Fixture> Fixture::getSnapshot(Snapshot &snapshot, std::optional<std::uint64_t> state_num) const
    {
        std::optional<std::uint32_t> state;
        if (state_num) {
            // State numbers have 32 bits. Without this test the cast would turn a request for
            // 4294967296 into one for state 0.
            if (*state_num > std::numeric_limits<std::uint32_t>::max()) {
                THROWF(InputException) << "Requested state number is not available (" << getPrefix().getName()
                                       << "): " << *state_num;
            }
            state = static_cast<std::uint32_t>(*state_num);
        }
        std::shared_ptr<Prefix> prefix = getPrefix().getSnapshot(state);
        auto meta_allocator = std::make_shared<MetaAllocator>(prefix, m_meta_allocator->getSlabRecyclerPtr());
        // The snapshot shares this fixture's object list and slab recycler, and its mutation log
        // starts with 0 open sections whatever is open here.
        swine_ptr<Fixture> result =
            make_swine<Fixture>(snapshot, m_object_cache.getSharedObjectList(), prefix, meta_allocator, 0);
        const PrefixName name(prefix->getName());
        result->initMaskingState(snapshot.getDataMaskingState(name));
        result->initFilterState(snapshot.getDataFilterState(name));
        return result;
    }

    namespace
    {
        // what names the state in the message.
        template <typename StateT>
        void installState(std::shared_ptr<StateT> &installed, std::shared_ptr<StateT> state, const char *what)
        {
            // Absent states and the one already installed are accepted quietly, so repeating the
            // setup is harmless. Replacing one state by another is refused, and the comparison is
            // by pointer, not by content.
            if (!state || state == installed) {
                return;
            }
            if (installed) {
                THROWF(InternalException) << what << " state is already initialized for fixture";
            }
            installed = std::move(state);
        }
    }

    void Fixture::initMaskingState(std::shared_ptr<DataMaskingState> state)
    {
        installState(m_masking_state, std::move(state), "Data masking");
    }

    void Fixture::initFilterState(std::shared_ptr<DataFilterState> state)
    {
        installState(m_filter_state, std::move(state), "Data filter");
    }

    std::uint32_t Fixture::makeRelative(Address address, std::uint32_t slot_num) const
    {
        // The offset counts from the start of the slot's slab: with the slab at 8192, address 8300
        // gives 108, and makeAbsolute turns 108 back into 8300. The address must lie in that slab,
        // and the offset must fit 32 bits to survive the cast.
        return static_cast<std::uint32_t>(address - m_slot_allocator->getSlot(slot_num).getAddress());
    }

    Address Fixture::makeAbsolute(std::uint64_t offset, std::uint32_t slot_num) const
    {
        return m_slot_allocator->getSlot(slot_num).getAddress() + static_cast<std::uint32_t>(offset);
    }

    void Fixture::forAllSlabs(const std::function<void(const SlabAllocator &, std::uint32_t)> &f) const
    {
        m_meta_allocator->forAllSlabs(f);
    }

    bool Fixture::onCacheFlushed(bool) const
    {
        // False tells the caller that nothing was cleaned up because a commit is under way. A
        // closed fixture has nothing to clean and returns true.
        if (m_commit_pending.load(std::memory_order_acquire)) {
            return false;
        }
        if (!isClosed()) {
            getPrefix().cleanup();
        }
        return true;
    }

    void Fixture::runCloseHandlers(bool for_commit)
    {
        for (const CloseHandler &handler : m_close_handlers) {
            handler(for_commit);
        }
    }

    void Fixture::commitHandles()
    {
        m_string_pool.commit();
        m_object_catalogue.commit();
    }

    void Fixture::detachHandles()
    {
        m_string_pool.detach();
        m_object_catalogue.detach();
    }

    namespace
    {
        // A strong reference; InputException "Object no longer available" for an empty or
        // expired one.
        swine_ptr<Fixture> lockFixture(Fixture *fixture)
        {
            // An empty reference is caught here, before safe_lock_weak is given the pointer.
            if (!fixture) {
                THROWF(InputException) << "Object no longer available";
            }
            return swine_ptr<Fixture>::safe_lock_weak(fixture);
        }
    }

    bool is_same(const weak_swine_ptr<Fixture> &a, const weak_swine_ptr<Fixture> &b)
    {
        // The same non-null pointer settles it without taking strong references. Otherwise both
        // sides are locked and the fixtures themselves compared, so two different objects can
        // still be equal, while two empty references throw instead of matching.
        if (a.get() && a.get() == b.get()) {
            return true;
        }
        return *lockFixture(a.get()) == *lockFixture(b.get());
    }

    bool is_same(const weak_swine_ptr<Fixture> &a, const swine_ptr<Fixture> &b)
    {
        if (a.get() && a.get() == b.get()) {
            return true;
        }
        return *lockFixture(a.get()) == *lockFixture(b.get());
    }

    bool is_same(const swine_ptr<Fixture> &a, const weak_swine_ptr<Fixture> &b) { return is_same(b, a); }

}
