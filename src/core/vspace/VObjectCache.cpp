/*
 * Keeps a weakly held object per storage address and drives commit, detach and rollback over these
 * entries. Lookups and pulls note their address in the innermost atomic set, if one is open.
 * Ending an operation passes that set outward, while cancelling erases its addresses, so later
 * lookups build those objects afresh. Each beginAtomic needs one matching endAtomic or
 * cancelAtomic.
 */
#include <core/vspace/VObjectCache.hpp>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    VObjectCache::VObjectCache(Memspace &memspace, FixedObjectList &shared_list)
        : m_memspace(memspace), m_shared_list(shared_list)
    {
        m_entries.max_load_factor(1.0f);
    }

    // Reached once the ring slot no longer holds the object, so only a user's reference can keep
    // it alive. A survivor is returned without being put back in the ring.
    std::shared_ptr<void> VObjectCache::lockOrDrop(std::unordered_map<std::uint64_t, Entry>::iterator it)
    {
        std::shared_ptr<void> object = it->second.m_object.lock();
        if (!object) {
            m_entries.erase(it);
            return {};
        }
        recordAtomic(it->first);
        return object;
    }

    void VObjectCache::recordAtomic(std::uint64_t address)
    {
        if (!m_atomic_stack.empty()) {
            m_atomic_stack.back().insert(address);
        }
    }

    void VObjectCache::releaseSlot(const Entry &entry, const void *object)
    {
        if (m_shared_list.at(entry.m_slot) == object) {
            m_shared_list.eraseAt(entry.m_slot);
        }
    }

    void VObjectCache::erase(std::uint64_t address)
    {
        // A miss is normal here: cancelAtomic may pass an address whose entry expired and was
        // dropped earlier.
        const auto it = m_entries.find(address);
        if (it == m_entries.end()) {
            return;
        }
        // Held until the entry is gone, so the object is destroyed last.
        const std::shared_ptr<void> object = it->second.m_object.lock();
        if (object) {
            releaseSlot(it->second, object.get());
        }
        m_entries.erase(it);
    }

    void VObjectCache::commit()
    {
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (const std::shared_ptr<void> object = it->second.m_object.lock()) {
                // The call must not add entries to this cache, since a rehash would invalidate the
                // iterator.
                it->second.m_commit(it->second.m_address);
                ++it;
            } else {
                it = m_entries.erase(it);
            }
        }
    }

    void VObjectCache::detach()
    {
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            const std::shared_ptr<void> object = it->second.m_object.lock();
            if (object && it->second.m_detach) {
                it->second.m_detach(it->second.m_address);
                ++it;
                continue;
            }
            if (object) {
                releaseSlot(it->second, object.get());
            }
            it = m_entries.erase(it);
        }
    }

    void VObjectCache::beginAtomic()
    {
        // Cancelling drops objects found inside the operation, including ones changed before it,
        // so those earlier changes are committed first.
        commit();
        m_atomic_stack.emplace_back();
    }

    void VObjectCache::endAtomic()
    {
        if (m_atomic_stack.empty()) {
            THROWF(InternalException) << "endAtomic without beginAtomic";
        }
        std::unordered_set<std::uint64_t> innermost = std::move(m_atomic_stack.back());
        m_atomic_stack.pop_back();
        if (!m_atomic_stack.empty()) {
            // With inner {1, 2} and outer {2, 3} the outer set becomes {1, 2, 3}, so cancelling
            // the outer operation also drops what the inner one touched.
            m_atomic_stack.back().merge(innermost);
        }
    }

    void VObjectCache::cancelAtomic()
    {
        if (m_atomic_stack.empty()) {
            THROWF(InternalException) << "cancelAtomic without beginAtomic";
        }
        const std::unordered_set<std::uint64_t> innermost = std::move(m_atomic_stack.back());
        m_atomic_stack.pop_back();
        for (const std::uint64_t address : innermost) {
            erase(address);
        }
    }

}
