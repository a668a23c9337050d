/*
 * Finds a registered object by type and predicate and hands it out once its lock is free. Two
 * levels of locking work together: m_mutex guards the lists, entries and counts, while the lock of
 * each Entry is what holders keep and waiters wait on. A selection probes the list under a shared
 * hold, leaves that hold, and then either takes the lock or waits for a busy entry and probes
 * again. LockObject ties a lock to its count through onLockTaken and onLockReleased.
 */
#include "ResourceManager.hpp"

#include <random>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    namespace
    {
        // Any uniform choice serves: only which resources are free can be seen.
        std::uint32_t draw()
        {
            // One generator per thread needs no synchronisation; being default-seeded, it gives
            // each thread the same sequence.
            thread_local std::minstd_rand random;
            return static_cast<std::uint32_t>(random());
        }

        struct AcceptAll
        {
            bool operator()(const ResourcePtr &) const { return true; }
        };
    }

    ResourceManager::LockObject::LockObject(ResourceManager &manager, const ResourcePtr &resource, Entry &entry,
                                            bool exclusive)
        : m_manager(manager), m_resource(resource), m_lock(entry.m_mutex), m_exclusive(exclusive)
    {
        if (exclusive) {
            m_lock.uniqueLock();
        } else {
            m_lock.lock();
        }
        // Counted only once the lock is held, so a waiter never appears as a holder. If this
        // raises, the destructor does not run, but the member m_lock still lets go.
        manager.onLockTaken(entry, exclusive);
    }

    // The body runs before m_lock is destroyed, so the count is updated while the lock is still
    // held. The other way round, an exclusive holder that came next could have its count cleared.
    ResourceManager::LockObject::~LockObject() { m_manager.onLockReleased(m_resource, m_exclusive); }

    ResourceManager::~ResourceManager() = default;

    ResourceManager::Entry *ResourceManager::findEntry(const ResourcePtr &resource) const
    {
        const auto it = m_entries.find(resource);
        return it == m_entries.end() ? nullptr : it->second.get();
    }

    ResourceManager::Entry &ResourceManager::entryOf(const ResourcePtr &resource)
    {
        progressive_mutex::scoped_lock hold(m_mutex);
        hold.lock();
        for (;;) {
            if (Entry *entry = findEntry(resource)) {
                return *entry;
            }
            // A successful upgrade goes straight to making the entry without another lookup, so it
            // must mean that no other writer came in since findEntry.
            if (hold.upgradeToUniqueLock()) {
                break;
            }
            // another thread is on its way to the unique hold and may make the entry: wait for
            // the unique hold and look again
            hold.lock();
        }
        auto made = std::make_unique<Entry>();
        // The Entry lives on the heap, so this reference survives the move into the map and later
        // rehashes.
        Entry &entry = *made;
        m_entries.emplace(resource, std::move(made));
        return entry;
    }

    progressive_mutex &ResourceManager::getResourceMutex(const ResourcePtr &resource)
    {
        // Holds taken directly on this mutex are not counted in m_locks, so a probe does not see
        // them.
        return entryOf(resource).m_mutex;
    }

    void ResourceManager::addNewResource(const ResourcePtr &resource)
    {
        progressive_mutex::scoped_lock hold(m_mutex);
        hold.uniqueLock();
        Entry *entry = findEntry(resource);
        // An entry may exist unlisted, made by an earlier lock request or left by deleteResource;
        // it is then reused with its lock and count.
        if (entry && entry->m_listed) {
            return;
        }
        if (!entry) {
            auto made = std::make_unique<Entry>();
            entry = made.get();
            m_entries.emplace(resource, std::move(made));
        }
        m_resources[resource.type()].push_back({resource, entry});
        // Set after push_back, so that if the insertion raises the resource still counts as
        // unlisted.
        entry->m_listed = true;
    }

    void ResourceManager::deleteResource(const ResourcePtr &resource)
    {
        progressive_mutex::scoped_lock hold(m_mutex);
        hold.uniqueLock();
        Entry *entry = findEntry(resource);
        if (!entry || !entry->m_listed) {
            return;
        }
        // The find cannot miss: m_listed is set only after a push under this type, and the
        // per-type vectors are never removed from the map.
        std::vector<Listed> &listed = m_resources.find(resource.type())->second;
        for (auto it = listed.begin(); it != listed.end(); ++it) {
            if (it->m_resource == resource) {
                // Erasing shifts the later elements, which keeps registration order but means that
                // a Listed pointer is good only while the manager mutex is held.
                listed.erase(it);
                break;
            }
        }
        entry->m_listed = false;
    }

    std::size_t ResourceManager::count(std::type_index type) const
    {
        progressive_mutex::scoped_lock hold(m_mutex);
        hold.lock();
        const auto it = m_resources.find(type);
        return it == m_resources.end() ? 0 : it->second.size();
    }

    template <typename PredicateT>
    ResourceManager::Probe ResourceManager::probe(std::type_index type, const PredicateT &predicate,
                                                  bool throw_if_none) const
    {
        Probe found;
        const auto it = m_resources.find(type);
        const std::size_t n = it == m_resources.end() ? 0 : it->second.size();
        // true when the resource at c is accepted and free
        const auto look = [&](std::size_t c) {
            const Listed &listed = it->second[c];
            if (!predicate(listed.m_resource)) {
                return false;
            }
            // The count is read instead of trying the lock, so probing never blocks on a resource.
            if (listed.m_entry->m_locks == 0) {
                found.m_free = &listed;
                return true;
            }
            // A later busy match replaces an earlier one, so the caller waits on the last one
            // tried.
            found.m_busy = listed.m_entry;
            return false;
        };
        if (n == 1) {
            look(0);
        } else if (n > 1) {
            // random steps from a random start until half are tried, then one by one
            std::vector<bool> tried(n);
            std::size_t tried_count = 0;
            std::size_t c = draw() % n;
            std::size_t step_bound = n;
            // With n = 5 the steps are random until 2 are tried; after one more random step the
            // bound is 1 and c moves on by one, wrapping at 5, so every index is reached and the
            // loop ends.
            while (tried_count < n) {
                // Random steps can land on an index again; the mark keeps the predicate to one
                // call per resource and the count right.
                if (!tried[c]) {
                    tried[c] = true;
                    ++tried_count;
                    if (look(c)) {
                        return found;
                    }
                }
                if (step_bound < 2) {
                    c = (c + 1) % n;
                } else {
                    // The step is 1 to step_bound; a step of n comes back to the same index.
                    c = (c + draw() % step_bound + 1) % n;
                    if (tried_count >= n / 2) {
                        step_bound = 1;
                    }
                }
            }
        }
        // A locked match is not a missing one: this raises only when the predicate accepted
        // nothing.
        if (!found.m_free && !found.m_busy && throw_if_none) {
            THROWF(InternalException) << "Match criteria did not match any available resource for type: "
                                      << type.name();
        }
        return found;
    }

    void ResourceManager::awaitFree(Entry &entry)
    {
        // The exclusive hold is gained only when no holder is left and is let go of on return. It
        // reserves nothing, so callers must probe again.
        progressive_mutex::scoped_lock wait(entry.m_mutex);
        wait.uniqueLock();
    }

    ResourceManager::LockPtr ResourceManager::selectUnique(std::type_index type, const Predicate &predicate,
                                                           bool throw_if_none)
    {
        for (;;) {
            Entry *busy = nullptr;
            {
                progressive_mutex::scoped_lock hold(m_mutex);
                hold.lock();
                // The predicate runs under the shared manager hold, so it must not call anything
                // here that needs the unique one, such as addNewResource.
                const Probe found = probe(type, predicate, throw_if_none);
                if (found.m_free) {
                    // entries outlive the hold; the lock is taken without it
                    const ResourcePtr resource = found.m_free->m_resource;
                    Entry &entry = *found.m_free->m_entry;
                    // The resource and entry are taken out first, because the Listed may move once
                    // other threads can change the list. The hold must go before the lock object
                    // is made, since its constructor takes the manager mutex uniquely.
                    hold.release();
                    return std::make_unique<UniqueLockObject>(*this, resource, entry);
                }
                if (!found.m_busy) {
                    return nullptr;
                }
                busy = found.m_busy;
            }
            // Waited for outside the block above: the holder needs the manager mutex to uncount
            // itself, so waiting under the shared hold would deadlock.
            awaitFree(*busy);
        }
    }

    void *ResourceManager::selectFree(std::type_index type, bool throw_if_none)
    {
        for (;;) {
            Entry *busy = nullptr;
            {
                progressive_mutex::scoped_lock hold(m_mutex);
                hold.lock();
                const Probe found = probe(type, AcceptAll(), throw_if_none);
                if (found.m_free) {
                    // No lock is taken for the caller, so another thread may lock the resource
                    // straight after.
                    return found.m_free->m_resource.get();
                }
                if (!found.m_busy) {
                    return nullptr;
                }
                busy = found.m_busy;
            }
            awaitFree(*busy);
        }
    }

    ResourceManager::LockPtr ResourceManager::lockShared(const ResourcePtr &resource)
    {
        // entryOf lets go of the manager mutex before the lock object waits. The resource need not
        // be listed; an entry is made for it if there is none.
        return std::make_unique<LockObject>(*this, resource, entryOf(resource), false);
    }

    ResourceManager::LockPtr ResourceManager::lockExclusive(const ResourcePtr &resource)
    {
        return std::make_unique<UniqueLockObject>(*this, resource, entryOf(resource));
    }

    std::uint32_t ResourceManager::getLocks(const ResourcePtr &resource, progressive_mutex::scoped_lock &) const
    {
        const Entry *entry = findEntry(resource);
        return entry ? entry->m_locks : 0;
    }

    void ResourceManager::onLockTaken(Entry &entry, bool exclusive)
    {
        progressive_mutex::scoped_lock hold(m_mutex);
        hold.uniqueLock();
        // An exclusive holder may overwrite the count, because earlier LockObjects uncounted
        // themselves before letting go of the lock. Shared holders add up: 0, 1, 2.
        entry.m_locks = exclusive ? c_exclusive : entry.m_locks + 1;
    }

    void ResourceManager::onLockReleased(const ResourcePtr &resource, bool exclusive)
    {
        progressive_mutex::scoped_lock hold(m_mutex);
        hold.uniqueLock();
        Entry *entry = findEntry(resource);
        if (!entry) {
            return;
        }
        // A shared release lowers only a count that stands for shared holders, so a stray call
        // changes neither 0 nor c_exclusive.
        if (exclusive) {
            entry->m_locks = 0;
        } else if (entry->m_locks != 0 && entry->m_locks != c_exclusive) {
            --entry->m_locks;
        }
    }

}
