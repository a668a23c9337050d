/*
 * Tracks live instances and decides when their records are dropped. add enters an instance in the
 * live map and, where it belongs to an atomic section, in a frame. tryRemove takes it out and,
 * when a drop is due, runs it, queues it behind a running one or defers it. commitAllOf merges
 * deferred and unreferenced records into the in-memory list and rewrites the persistent vector
 * from it, which collect later works through and empties. Atomic sections nest as a stack of
 * frames, and work on a record goes through a table of operations indexed by type id.
 */
#include <workspace/GC0.hpp>

#include <algorithm>
#include <optional>

#include <core/exception/ThrowIt.hpp>
#include <core/utils/ProcessTimer.hpp>
#include <core/vspace/mptr.hpp>
#include <core/vspace/v_object.hpp>
#include <core/vspace/vtypeless.hpp>
#include <object_model/object/MemoRecordHead.hpp>
#include <object_model/object/o_object_base.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk
{

    using object_model::StorageClass;
    using object_model::TypedAddress;

    namespace
    {
        // A child of the timer when there is one.
        void childTimer(std::optional<ProcessTimer> &child, const char *name, ProcessTimer *parent)
        {
            if (parent) {
                child.emplace(name, parent);
            }
        }

        void *instanceOf(vtypeless *handle) { return static_cast<void *>(handle); }

        // how many handles ahead a long walk fetches the table slots
        constexpr std::size_t c_lookahead = 8;
    }

    // While the flag is set, tryRemove defers drops instead of running them. It is a plain bool
    // and not a count, so one context at a time: the first one destroyed ends the window.
    GC0::CommitContext::CommitContext(GC0 &gc0) : m_gc0(gc0) { m_gc0.m_commit_pending = true; }

    GC0::CommitContext::~CommitContext() { m_gc0.m_commit_pending = false; }

    void GC0::CommitContext::commitAllOf(const std::vector<vtypeless *> &handles, ProcessTimer *timer)
    {
        m_gc0.commitAllOf(handles, timer);
    }

    GC0::GC0(const swine_ptr<Fixture> &fixture) : m_shared(getGlobalSharedState()) { init(fixture); }

    GC0::GC0(const swine_ptr<Fixture> &fixture, Address address, bool read_only)
        : has_fixture(fixture, address), m_shared(getGlobalSharedState()), m_read_only(read_only)
    {
        // Seeds the in-memory list from the persistent one, with no holders yet. Without this, the
        // next rewrite in commitAllOf would lose the records that were already listed.
        if (!m_read_only) {
            for (auto it = begin(), last = end(); it != last; ++it) {
                m_listed.emplace((*it).m_value, nullptr);
            }
        }
    }

    std::shared_ptr<GC0_SharedState> GC0::getGlobalSharedState()
    {
        static const std::shared_ptr<GC0_SharedState> shared = std::make_shared<GC0_SharedState>();
        return shared;
    }

    GCOps_ID GC0::registerOps(const GC_Ops &ops, StorageClass storage_class, GC0_SharedState::TypeInfo info)
    {
        GC0_SharedState &shared = *getGlobalSharedState();
        // The id is the index the new entry gets in both vectors, so they must grow together: with
        // two types registered, the next id is 2.
        const auto id = static_cast<GCOps_ID>(shared.m_ops.size());
        shared.m_ops.push_back(ops);
        shared.m_types.push_back(info);
        shared.m_by_class[storage_class] = id;
        // Kept apart because a later type of the same class overwrites the entry in m_by_class. If
        // immutable type 4 and then mutable type 5 share a class, the two maps hold 5 and 4, and
        // opsForRecord chooses between them.
        if (info.m_immutable) {
            shared.m_immutable_by_class[storage_class] = id;
        }
        return id;
    }

    void GC0::add(void *instance, GCOps_ID id, bool created)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_live.set(instance, id);
        const GC_Ops &ops = m_shared->m_ops[id];
        if (ops.flushOp) {
            m_flush.set(instance, id);
        }
        // With no open frame and no listed record to match, the typed address is not needed and
        // the record is not asked for it.
        if (m_frames.empty() && m_listed.empty()) {
            return;
        }
        const auto typed = ops.getTypedAddress(instance);
        // a listed record no instance held: this one holds it now
        if (const auto listed = m_listed.find(toTypedAddress(typed).m_value);
            listed != m_listed.end() && !listed->second) {
            list(listed->first, instance);
        }
        if (m_frames.empty()) {
            return;
        }
        const UniqueAddress unique = typed.first;
        if (created) {
            makeInInnermostFrame(instance, unique);
        } else if (const auto made = m_made.find(unique); made != m_made.end()) {
            // The stored depth is 1-based, hence the minus one: a record made at depth 2 belongs
            // to m_frames[1]. The instance joins that frame even when a deeper section is open,
            // because the cancel of that frame is what removes the record.
            m_frames[made->second - 1].m_instances.push_back(instance);
        }
    }

    void GC0::makeInInnermostFrame(void *instance, UniqueAddress unique)
    {
        m_frames.back().m_instances.push_back(instance);
        m_frames.back().m_records.push_back(unique);
        m_made[unique] = m_frames.size();
    }

    void GC0::leaveFrames(void *instance)
    {
        for (Frame &frame : m_frames) {
            // The slot is nulled, and cancelAtomic skips nulls. A pointer left behind could match
            // a new instance placed at the same address, and a cancel would then mark the wrong
            // one dead.
            std::replace(frame.m_instances.begin(), frame.m_instances.end(), instance, static_cast<void *>(nullptr));
        }
    }

    void GC0::list(std::uint64_t typed, void *instance)
    {
        // An existing entry is left alone, so listing a record again does not force a rewrite. A
        // null instance keeps the holder already known; a different instance replaces it, and the
        // old holder's way back is removed to keep both maps in step.
        const auto [entry, added] = m_listed.try_emplace(typed, instance);
        m_list_changed |= added;
        if (!instance) {
            return;
        }
        if (entry->second && entry->second != instance) {
            m_listed_by.erase(entry->second);
        }
        entry->second = instance;
        m_listed_by[instance] = typed;
    }

    void GC0::unlistHeldBy(void *instance)
    {
        const auto held = m_listed_by.find(instance);
        if (held == m_listed_by.end()) {
            return;
        }
        const std::uint64_t typed = held->second;
        m_listed_by.erase(held);
        m_listed.erase(typed);
        m_list_changed = true;
        if (!m_frames.empty()) {
            // Noted in the innermost frame alone; endAtomic hands the note outwards, so the cancel
            // of an enclosing section still finds it.
            m_frames.back().m_unlisted.push_back(typed);
        }
    }

    // Works in two phases: under the mutex it unregisters the instance and decides what becomes of
    // the record, then it locks the fixture and drops with the mutex released. Waiting for a
    // commit while holding the mutex could deadlock, since commitAllOf needs that mutex too.
    bool GC0::tryRemove(void *instance, bool no_drop)
    {
        const GC_Ops *ops = nullptr;
        std::optional<std::pair<UniqueAddress, StorageClass>> due;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            const InstanceMap::Entry *entry = m_live.find(instance);
            if (!entry) {
                return false;
            }
            const GCOps_ID id = entry->m_id;
            ops = &m_shared->m_ops[id];
            // the instance leaves whatever the checks below throw
            struct Leave
            {
                GC0 &m_gc0;
                void *m_instance;
                bool m_flushed;
                // Runs at the end of the enclosing block, before the lock_guard declared earlier
                // lets go, so the maps still change under the mutex. The id was copied out because
                // the entry is gone afterwards.
                ~Leave()
                {
                    if (!m_gc0.m_frames.empty()) {
                        m_gc0.leaveFrames(m_instance);
                    }
                    try {
                        // dropped, deferred (listed again at commit), referenced or destroyed
                        m_gc0.unlistHeldBy(m_instance);
                    } catch (...) {
                        // out of memory for the frame's note: a cancel leaves the record unlisted
                    }
                    if (m_flushed) {
                        m_gc0.m_flush.erase(m_instance);
                    }
                    m_gc0.m_live.erase(m_instance);
                }
            } leave{*this, instance, ops->flushOp != nullptr};
            if (!m_read_only && ops->hasRefsOp && ops->dropOp && !no_drop && !ops->hasRefsOp(instance)) {
                due = ops->getTypedAddress(instance);
                if (m_commit_pending) {
                    // Keyed by address, so a record deferred twice stays one entry. The caller
                    // gets false because nothing has been dropped yet.
                    m_deferred.insert_or_assign(due->first, due->second);
                    return false;
                }
                // inside another drop: queued behind it, unless it is the queued one now run
                if (m_dropping) {
                    // A match means this is the temporary instance drainDrops opened for the
                    // queued record, so its drop goes ahead; resetting m_draining tells drainDrops
                    // that it has begun. An empty m_draining differs from every address, so other
                    // drops are queued.
                    if (m_draining != due->first) {
                        m_queue.push_back({due->first, due->second, id});
                        return false;
                    }
                    m_draining.reset();
                }
            }
        }
        if (!due) {
            return false;
        }
        const swine_ptr<Fixture> fixture = getFixture();
        std::optional<FixtureLock> lock;
        try {
            // collect, and the outermost drop, hold the fixture's lock for all their drops
            if (!m_collecting && !m_dropping) {
                // Locking a shared_mutex again on a thread that already holds it is undefined
                // behaviour, so a drop running under an earlier lock must not take another.
                lock.emplace(fixture);
            }
        } catch (const InputException &) {
            // a read-only section: the record waits in the list for the next collection
            const std::lock_guard<std::mutex> guard(m_mutex);
            m_deferred.insert_or_assign(due->first, due->second);
            return false;
        }
        // Dropping one record can bring instances of others into tryRemove, which locks the
        // non-recursive collector mutex, so that mutex must be free here.
        runDrop([&] { ops->dropOp(instance); });
        return true;
    }

    // Say A holds the last reference to B, and B to C. Dropping A queues B; the loop takes B,
    // finds the queue used up and resets it, and dropping B then queues C at index 0 for the next
    // pass. The stack stays flat and the vector does not grow with the chain.
    void GC0::drainDrops() noexcept
    {
        try {
            const swine_ptr<Fixture> fixture = getFixture();
            for (;;) {
                QueuedDrop next;
                {
                    const std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_queue_head == m_queue.size()) {
                        break;
                    }
                    // Copied out, because the drop below may push to m_queue and reallocate it.
                    next = m_queue[m_queue_head++];
                    // a chain queues one drop at a time: the queue stays short
                    if (m_queue_head == m_queue.size()) {
                        m_queue.clear();
                        m_queue_head = 0;
                    }
                }
                m_draining = next.m_address;
                try {
                    m_shared->m_ops[next.m_id].dropByAddr(fixture, next.m_address.getAddress());
                } catch (const BadAddressException &) {
                    // not begun: the record is gone already (queued twice)
                    if (!m_draining) {
                        throw;
                    }
                } catch (...) {
                    // not begun (its record could not be opened): deferred with the rest
                    if (m_draining) {
                        const std::lock_guard<std::mutex> lock(m_mutex);
                        m_deferred.insert_or_assign(next.m_address, next.m_class);
                    }
                    throw;
                }
                m_draining.reset();
            }
        } catch (...) {
            // what is left waits for the next collection
        }
        // Reached after success and failure alike; after success the queue is empty and this just
        // clears the drop state.
        endDrops();
    }

    void GC0::endDrops() noexcept
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        try {
            // Entries before m_queue_head have been taken already: with five queued and a head of
            // 2, entries 2, 3 and 4 are deferred.
            for (std::size_t i = m_queue_head; i < m_queue.size(); ++i) {
                m_deferred.insert_or_assign(m_queue[i].m_address, m_queue[i].m_class);
            }
        } catch (...) {
            // out of memory: the records left stay, unreferenced, taking room
        }
        m_queue.clear();
        m_queue_head = 0;
        m_draining.reset();
        m_dropping = false;
    }

    std::optional<GCOps_ID> GC0::erase(void *instance)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        std::optional<GCOps_ID> result;
        m_live.erase(instance);
        unlistHeldBy(instance);
        if (const InstanceMap::Entry *entry = m_flush.find(instance)) {
            // Read before the erase that removes the entry. The returned id lets moveFrom carry
            // membership of the flush set over to the new collector.
            result = entry->m_id;
            m_flush.erase(instance);
        }
        leaveFrames(instance);
        return result;
    }

    void GC0::moveFrom(GC0 &other, void *instance, GCOps_ID id)
    {
        // A move onto itself would lock the same mutex twice, here and inside erase.
        if (&other == this) {
            return;
        }
        const std::lock_guard<std::mutex> lock(m_mutex);
        const std::optional<GCOps_ID> flush = other.erase(instance);
        m_live.set(instance, id);
        if (flush) {
            m_flush.set(instance, *flush);
        }
        // its record here was made inside the innermost open section: a cancel kills it
        if (!m_frames.empty()) {
            makeInInnermostFrame(instance, m_shared->m_ops[id].getTypedAddress(instance).first);
        }
    }

    std::size_t GC0::size() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_live.size();
    }

    void GC0::commitAll()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // The mutex is held across the calls, so a commitOp must not come back into add or
        // tryRemove of this collector.
        m_live.forEach([&](void *instance, GCOps_ID id) { m_shared->m_ops[id].commitOp(instance); });
    }

    void GC0::detachAll()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_live.forEach([&](void *instance, GCOps_ID id) { m_shared->m_ops[id].detachOp(instance); });
    }

    void GC0::detachAllOf(const std::vector<vtypeless *> &handles)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (vtypeless *handle : handles) {
            if (const InstanceMap::Entry *entry = m_live.find(instanceOf(handle))) {
                m_shared->m_ops[entry->m_id].detachOp(entry->m_instance);
            }
        }
    }

    void GC0::flushAllOf(const std::vector<vtypeless *> &handles, ProcessTimer *timer)
    {
        std::optional<ProcessTimer> child;
        childTimer(child, "GC0::flushAllOf", timer);
        // The instances due are gathered under the mutex and flushed after it is released, so a
        // flushOp may itself call into the collector.
        std::vector<std::pair<void *, GCOps_ID>> due;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_flush.empty()) {
                return;
            }
            for (vtypeless *handle : handles) {
                if (const InstanceMap::Entry *entry = m_flush.find(instanceOf(handle))) {
                    due.emplace_back(entry->m_instance, entry->m_id);
                }
            }
        }
        for (const auto &[instance, id] : due) {
            m_shared->m_ops[id].flushOp(instance, false);
        }
    }

    void GC0::commitAllOf(const std::vector<vtypeless *> &handles, ProcessTimer *timer)
    {
        std::optional<ProcessTimer> child;
        childTimer(child, "GC0::commitAllOf", timer);
        const std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::pair<std::uint64_t, void *>> unreferenced;
        std::vector<void *> referenced;
        for (std::size_t i = 0; i < handles.size(); ++i) {
            // With 20 handles, the pass for handle 0 prefetches the slot of handle 8 and the pass
            // for handle 11 that of handle 19; the last eight passes have nothing left to fetch.
            if (i + c_lookahead < handles.size()) {
                m_live.prefetch(instanceOf(handles[i + c_lookahead]));
            }
            const InstanceMap::Entry *entry = m_live.find(instanceOf(handles[i]));
            if (!entry) {
                continue;
            }
            void *const instance = entry->m_instance;
            const GC_Ops &ops = m_shared->m_ops[entry->m_id];
            // the counts are read while the record is still mapped
            if (ops.hasRefsOp && !ops.hasRefsOp(instance)) {
                unreferenced.emplace_back(object_model::toTypedAddress(ops.getTypedAddress(instance)).m_value,
                                          instance);
            } else if (!m_listed_by.empty()) {
                // Gathered only when some listed record has a holder; otherwise unlistHeldBy would
                // find nothing to do.
                referenced.push_back(instance);
            }
            ops.commitOp(instance);
        }
        if (m_read_only) {
            return;
        }
        for (void *instance : referenced) {
            unlistHeldBy(instance);
        }
        for (const auto &[typed, instance] : unreferenced) {
            list(typed, instance);
        }
        for (const auto &[address, storage_class] : m_deferred) {
            // Listed without a holder, because the instance left when the drop was deferred.
            list(object_model::toTypedAddress({address, storage_class}).m_value, nullptr);
        }
        m_deferred.clear();
        if (m_list_changed) {
            // The vector is rewritten whole: emptied, then filled at index 0, 1, 2 and so on, in
            // key order. The qualified v_bvector::size() is needed because size() of this class
            // counts live instances instead.
            pop_back(v_bvector::size());
            for (const auto &entry : m_listed) {
                setItem(v_bvector::size(), TypedAddress{entry.first});
            }
            m_list_changed = false;
        }
        v_bvector::commit();
    }

    const GC_Ops *GC0::opsForRecord(Fixture &fixture, TypedAddress typed) const
    {
        const GC0_SharedState &shared = *m_shared;
        const auto found = shared.m_by_class.find(typed.getType());
        if (found == shared.m_by_class.end()) {
            return nullptr;
        }
        GCOps_ID id = found->second;
        std::uint64_t size = 0;
        try {
            // A listed address may no longer name an allocation in the type's realm, so this is
            // asked before the record is read. A null result makes collect pass over the entry.
            if (!fixture.isAddressValid(typed.getAddress(), shared.m_types[id].m_realm, &size)) {
                return nullptr;
            }
        } catch (const BadAddressException &) {
            // outside every slab of the prefix
            return nullptr;
        }
        // The record's head is read only when an immutable type with another id shares the class,
        // and only when the allocation is at least as large as o_object_base, so the read stays
        // inside it.
        if (const auto immutable = shared.m_immutable_by_class.find(typed.getType());
            immutable != shared.m_immutable_by_class.end() && immutable->second != id &&
            size >= sizeof(object_model::o_object_base)) {
            if (object_model::mapMemoRecordHead<0>(fixture, typed.getAddress(), size)->isImmutable()) {
                id = immutable->second;
            }
        }
        return &shared.m_ops[id];
    }

    void GC0::collect()
    {
        // The drops below go by address, so an instance still alive could be left over a freed
        // record.
        if (size() != 0) {
            THROWF(InternalException) << "GC0::collect: cannot collect while there are still live instances";
        }
        swine_ptr<Fixture> fixture;
        try {
            fixture = getFixture();
        } catch (const InternalException &) {
            THROWF(InternalException) << "GC0::collect: cannot collect without a valid fixture";
        }
        // nothing listed: the fixture is not locked, so the open marks nothing updated
        if (m_read_only || (m_deferred.empty() && v_bvector::size() == 0)) {
            return;
        }
        const FixtureLock lock(fixture);
        m_collecting = true;
        // Clears the flag on every way out, including an exception from a drop. Left set, it would
        // make later drops in tryRemove run without the fixture's lock.
        struct Collecting
        {
            bool &m_flag;
            ~Collecting() { m_flag = false; }
        } collecting{m_collecting};
        // Both sources are copied before the first drop, because a drop can insert into m_deferred
        // and invalidate iterators over it.
        std::vector<TypedAddress> listed;
        for (const auto &[address, storage_class] : m_deferred) {
            listed.push_back(object_model::toTypedAddress({address, storage_class}));
        }
        const auto deferred = listed.size();
        for (auto it = begin(), last = end(); it != last; ++it) {
            listed.push_back(*it);
        }
        for (const TypedAddress &typed : listed) {
            // Looked up right before each drop and not for the whole list up front, since an
            // earlier drop in this loop may have freed this record as well.
            if (const GC_Ops *ops = opsForRecord(*fixture, typed)) {
                try {
                    ops->dropByAddr(fixture, typed.getAddress());
                } catch (const BadAddressException &) {
                    // an allocation that holds no record of the type
                }
            }
        }
        m_deferred.clear();
        // With 2 deferred and 3 listed records the sizes are 2 and 5, so the vector is emptied;
        // with none listed it is empty already and is not touched.
        if (listed.size() > deferred) {
            pop_back(v_bvector::size());
        }
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_listed.clear();
        m_listed_by.clear();
        m_list_changed = false;
    }

    void GC0::beginAtomic()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            // Committed before the frame is pushed, so the instances alive now are settled outside
            // the section that a cancel undoes.
            m_live.forEach([&](void *instance, GCOps_ID id) { m_shared->m_ops[id].commitOp(instance); });
        }
        m_frames.emplace_back();
    }

    void GC0::endAtomic()
    {
        if (m_frames.empty()) {
            return;
        }
        Frame frame = std::move(m_frames.back());
        m_frames.pop_back();
        if (m_frames.empty()) {
            m_made.clear();
            return;
        }
        // Ending an inner section is not final: what it made and unlisted passes to the enclosing
        // frame, whose cancel has to undo it too.
        Frame &outer = m_frames.back();
        outer.m_instances.insert(outer.m_instances.end(), frame.m_instances.begin(), frame.m_instances.end());
        outer.m_records.insert(outer.m_records.end(), frame.m_records.begin(), frame.m_records.end());
        outer.m_unlisted.insert(outer.m_unlisted.end(), frame.m_unlisted.begin(), frame.m_unlisted.end());
        for (const UniqueAddress &unique : frame.m_records) {
            // The ended frame is popped already, so a record made at depth 3 now gets depth 2, the
            // frame that has just taken it over.
            m_made[unique] = m_frames.size();
        }
    }

    void GC0::cancelAtomic()
    {
        if (m_frames.empty()) {
            return;
        }
        const Frame frame = std::move(m_frames.back());
        m_frames.pop_back();
        std::vector<std::pair<void *, GCOps_ID>> flush;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            for (const UniqueAddress &unique : frame.m_records) {
                m_made.erase(unique);
            }
            for (void *instance : frame.m_instances) {
                if (!instance) {
                    continue;
                }
                const InstanceMap::Entry *entry = m_live.find(instance);
                if (!entry) {
                    continue;
                }
                // Marked dead while the entry still supplies its type id, then removed from both
                // maps. When the dead instance goes away later, tryRemove finds no entry, returns
                // false and drops nothing.
                m_shared->m_ops[entry->m_id].markDeadOp(instance);
                m_flush.erase(instance);
                m_live.erase(instance);
            }
            // the rollback brought back the listed records dropped inside the frame
            for (const std::uint64_t typed : frame.m_unlisted) {
                // Entered without a holder, since the instance has left; a newly added entry also
                // sets m_list_changed, so the next commit writes the record back to the list.
                list(typed, nullptr);
            }
            // What remains in the flush set survived the cancel but may hold changes buffered
            // inside the section. The entries are copied so that the reverting flushOp runs with
            // the mutex released.
            m_flush.forEach([&](void *instance, GCOps_ID id) { flush.emplace_back(instance, id); });
        }
        for (const auto &[instance, id] : flush) {
            m_shared->m_ops[id].flushOp(instance, true);
        }
    }

}
