// VObjectCache: a fixture's cache of persistent structures opened into sizeable in-memory
// objects (posting lists, nested tag indexes, field masks), so that one address has one live
// object, which takes part in the fixture's commits, detaches and atomic operations.
// The cache holds its objects weakly: the strong reference that keeps each alive is its slot
// in the workspace's FixedObjectList, shared by the caches of every fixture. When that ring is
// full, pull first evicts a quarter of its capacity plus one; an evicted object lives on only
// while a user holds it, and a later lookup of its expired entry opens the structure again.
//
// A cached type T offers:
//   - a constructor from the arguments given to pull / findOrPull;
//   - getAddress(): the u64 address of its stored root, read once after construction and used
//     as the entry's key (callers look the structure up by that same address);
//   - commit() and detach() (detach is called only on entries pulled with with_detach true).
// An object's destructor must not call into the cache that held it.
//
// Thread-safety: none of its own, by design; every caller (module calls and both workspace
// threads) holds the module's recursive API mutex, which also guards the shared ring. The
// commit and detach functions of an entry reach the object through a raw pointer and hold no
// reference to it; that is safe only because, under that mutex, the cache finds the entry alive
// (and holds it) immediately before each call.
// Invariants: every entry has a commit function; an entry's slot is where the ring stored its
// object, but after an eviction the ring may have given that slot to another object, so a slot
// is released only while it still holds the entry's own object; every address in an atomic set
// was pulled or found inside that operation.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <core/vspace/FixedObjectList.hpp>

namespace hvk
{

    class Memspace;

    class VObjectCache
    {
    public:
        VObjectCache(Memspace &memspace, FixedObjectList &shared_list);
        VObjectCache(const VObjectCache &) = delete;
        VObjectCache &operator=(const VObjectCache &) = delete;

        // Builds a new T from args, holds it in the ring and enters it under its address,
        // replacing any entry there (whose slot is left alone). with_detach gives the entry a
        // detach function, so that detach() keeps it; without one detach() drops it.
        template <typename T, typename... Args> std::shared_ptr<T> pull(bool with_detach, Args &&...args);
        // The live object cached under the address, else pull.
        // Requires: the address was pulled as a T.
        template <typename T, typename... Args>
        std::shared_ptr<T> findOrPull(std::uint64_t address, bool with_detach, Args &&...args);
        // The live object cached under the address, or null.
        // Requires: the address was pulled as a T.
        template <typename T> std::shared_ptr<T> tryFind(std::uint64_t address);

        // Drops the address's entry, and its ring slot when that still holds the entry's object.
        void erase(std::uint64_t address);
        // Calls the commit function of every live entry; drops expired entries.
        void commit();
        // Calls the detach function of every live entry that has one; drops the other entries,
        // releasing the ring slots of the live ones.
        void detach();
        // commit, then opens an atomic set.
        void beginAtomic();
        // Closes the innermost atomic set, handing its addresses to the enclosing one.
        // InternalException "endAtomic without beginAtomic" when none is open.
        void endAtomic();
        // Closes the innermost atomic set and erases each of its addresses.
        // InternalException "cancelAtomic without beginAtomic" when none is open.
        void cancelAtomic();

        FixedObjectList &getSharedObjectList() const { return m_shared_list; }
        // Where the callers build the structures they pull.
        Memspace &getMemspace() const { return m_memspace; }

    private:
        // Calls the object's commit or detach.
        using ObjectCall = void (*)(void *object);

        struct Entry
        {
            std::weak_ptr<void> m_object;
            // The object's address: the argument of the calls, and how its ring slot is known.
            void *m_address = nullptr;
            ObjectCall m_commit = nullptr;
            ObjectCall m_detach = nullptr;
            std::uint32_t m_slot = 0;
        };

        Memspace &m_memspace;
        FixedObjectList &m_shared_list;
        std::unordered_map<std::uint64_t, Entry> m_entries;
        // One set per open atomic operation, innermost last.
        std::vector<std::unordered_set<std::uint64_t>> m_atomic_stack;

        // The live object of the address (recorded in the innermost atomic set), or null;
        // an expired entry met here is dropped. While the ring slot still holds the object,
        // its reference is shared (one count increment) instead of locking the weak one.
        std::shared_ptr<void> tryFindAlive(std::uint64_t address)
        {
            const auto it = m_entries.find(address);
            if (it == m_entries.end()) {
                return {};
            }
            // An object made by pull keeps its address while the entry's weak reference lives,
            // so the slot holding that address holds this object.
            const std::shared_ptr<void> &held = m_shared_list.reference(it->second.m_slot);
            if (held.get() != it->second.m_address) {
                return lockOrDrop(it);
            }
            if (!m_atomic_stack.empty()) {
                recordAtomic(address);
            }
            return held;
        }
        // tryFindAlive of an entry whose object left the ring.
        std::shared_ptr<void> lockOrDrop(std::unordered_map<std::uint64_t, Entry>::iterator it);
        void recordAtomic(std::uint64_t address);
        void releaseSlot(const Entry &entry, const void *object);
    };

    template <typename T, typename... Args> std::shared_ptr<T> VObjectCache::pull(bool with_detach, Args &&...args)
    {
        if (m_shared_list.full()) {
            m_shared_list.eraseItems(m_shared_list.size() / 4 + 1);
        }
        std::shared_ptr<T> object = std::make_shared<T>(std::forward<Args>(args)...);
        const std::uint64_t address = object->getAddress();
        // Made before the append, so that a failure here leaves nothing in the ring.
        Entry &entry = m_entries[address];
        entry.m_object = object;
        entry.m_address = object.get();
        entry.m_slot = m_shared_list.append(object);
        entry.m_commit = [](void *object) { static_cast<T *>(object)->commit(); };
        entry.m_detach = with_detach ? [](void *object) { static_cast<T *>(object)->detach(); } : ObjectCall{};
        recordAtomic(address);
        return object;
    }

    template <typename T, typename... Args>
    std::shared_ptr<T> VObjectCache::findOrPull(std::uint64_t address, bool with_detach, Args &&...args)
    {
        if (std::shared_ptr<void> found = tryFindAlive(address)) {
            return std::static_pointer_cast<T>(std::move(found));
        }
        return pull<T>(with_detach, std::forward<Args>(args)...);
    }

    template <typename T> std::shared_ptr<T> VObjectCache::tryFind(std::uint64_t address)
    {
        return std::static_pointer_cast<T>(tryFindAlive(address));
    }

}
