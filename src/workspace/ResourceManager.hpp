// ResourceManager: a fixture's registry of its per-prefix service objects (collector, class and
// enum factories, tag index and the like), found again by type with select<T> (raises when
// there is none) and trySelect<T> (null). Each resource has a reader/writer lock with a count
// of its holders; a selection waits until a matching resource is free.
// The manager does not own the resources (the fixture keeps them alive); it keeps their
// addresses. Thread-safe: the manager mutex guards the maps for the length of each call and is
// never held while waiting for a resource's lock; a resource's lock is taken before the
// manager mutex. select and trySelect return after the lock is let go of: callers rely on the
// locks around them while they use the resource.
// Invariants: a resource is listed under its type at most once, in registration order; its
// entry (lock and count) once made stays until the manager goes, so that a lock held across
// deleteResource stays valid and exclusive; the count is 0 free, n shared holders, or
// c_exclusive, and changes only under the manager mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <core/utils/progressive_mutex.hpp>

namespace hvk
{

    // A resource as the registry knows it: the type it is registered under and its address.
    class ResourcePtr
    {
    public:
        ResourcePtr(std::type_index type, void *resource) : m_type(type), m_resource(resource) {}

        std::type_index type() const { return m_type; }
        void *get() const { return m_resource; }

        friend bool operator==(const ResourcePtr &, const ResourcePtr &) = default;

    private:
        std::type_index m_type;
        void *m_resource;
    };

}

template <> struct std::hash<hvk::ResourcePtr>
{
    std::size_t operator()(const hvk::ResourcePtr &ptr) const noexcept
    {
        return std::hash<std::type_index>()(ptr.type()) + std::hash<void *>()(ptr.get());
    }
};

namespace hvk
{

    class ResourceManager
    {
        struct Entry;

    public:
        static constexpr std::uint32_t c_exclusive = 0xFFFFFFFF;

        // A hold on one resource's lock, counted while it lives. Destroying it updates the count,
        // then lets go of the lock.
        // Requires: it does not outlive its manager.
        class LockObject
        {
        public:
            // Takes the hold on the entry's lock (waiting for it) and counts it.
            LockObject(ResourceManager &manager, const ResourcePtr &resource, Entry &entry, bool exclusive);
            LockObject(const LockObject &) = delete;
            LockObject &operator=(const LockObject &) = delete;
            virtual ~LockObject();

            const ResourcePtr &getResource() const { return m_resource; }
            bool isExclusive() const { return m_exclusive; }

        private:
            ResourceManager &m_manager;
            const ResourcePtr m_resource;
            progressive_mutex::scoped_lock m_lock;
            const bool m_exclusive;
        };

        // The exclusive form.
        class UniqueLockObject : public LockObject
        {
        public:
            UniqueLockObject(ResourceManager &manager, const ResourcePtr &resource, Entry &entry)
                : LockObject(manager, resource, entry, true)
            {
            }
        };

        using LockPtr = std::unique_ptr<LockObject>;
        using Predicate = std::function<bool(const ResourcePtr &)>;

        ResourceManager() = default;
        ResourceManager(const ResourceManager &) = delete;
        ResourceManager &operator=(const ResourceManager &) = delete;
        // Requires: no LockObject of this manager is alive.
        virtual ~ResourceManager();

        // Lists the resource under its type; a resource already listed stays as it is.
        void addNewResource(const ResourcePtr &resource);
        // Takes the resource off its type's list; locks held on it stay valid.
        void deleteResource(const ResourcePtr &resource);
        // The number of resources listed under the type.
        std::size_t count(std::type_index type) const;

        // An exclusive lock on a free resource of the type that the predicate accepts, waiting
        // while every accepted one is locked; null when none is accepted and throw_if_none is
        // false. InternalException "Match criteria did not match any available resource for
        // type: " + the type's mangled name when none is accepted and throw_if_none is set.
        LockPtr selectUnique(std::type_index type, const Predicate &predicate, bool throw_if_none);

        // The resource of type T, once it is free; raises as selectUnique when there is none.
        template <typename T> T &select() { return *static_cast<T *>(selectFree(typeid(T), true)); }
        // The same, or null when there is none.
        template <typename T> T *trySelect() { return static_cast<T *>(selectFree(typeid(T), false)); }

        // A shared hold (waits while an exclusive one is held) and an exclusive one (waits
        // until no other hold is left) on the resource's lock.
        LockPtr lockShared(const ResourcePtr &resource);
        LockPtr lockExclusive(const ResourcePtr &resource);

        // The resource's lock, made on first request.
        progressive_mutex &getResourceMutex(const ResourcePtr &resource);
        // The manager mutex, for a caller of getLocks to hold.
        progressive_mutex &getMutex() const { return m_mutex; }
        // The resource's lock count, 0 for a resource never locked. Takes no lock.
        // Requires: held holds the manager mutex.
        std::uint32_t getLocks(const ResourcePtr &resource, progressive_mutex::scoped_lock &held) const;
        // What a LockObject's destruction does to the count: 0 after an exclusive hold, one
        // shared holder fewer otherwise (never below 0).
        void onLockReleased(const ResourcePtr &resource, bool exclusive);

    private:
        struct Entry
        {
            progressive_mutex m_mutex;
            // guarded by the manager mutex, as is m_listed
            std::uint32_t m_locks = 0;
            bool m_listed = false;
        };

        struct Listed
        {
            ResourcePtr m_resource;
            Entry *m_entry;
        };

        // What one look at a type's list found: a free accepted resource, else a locked one.
        struct Probe
        {
            const Listed *m_free = nullptr;
            Entry *m_busy = nullptr;
        };

        // Requires: the manager mutex held. Raises or finds nothing as selectUnique does.
        template <typename PredicateT>
        Probe probe(std::type_index type, const PredicateT &predicate, bool throw_if_none) const;
        // selectUnique's wait for a free resource, which is not locked: the selection of
        // select and trySelect, whose lock would be let go of at once.
        void *selectFree(std::type_index type, bool throw_if_none);
        // Requires: the manager mutex held.
        Entry *findEntry(const ResourcePtr &resource) const;
        Entry &entryOf(const ResourcePtr &resource);
        // Waits until the entry's lock has no holder.
        static void awaitFree(Entry &entry);
        void onLockTaken(Entry &entry, bool exclusive);

        mutable progressive_mutex m_mutex;
        std::unordered_map<std::type_index, std::vector<Listed>> m_resources;
        std::unordered_map<ResourcePtr, std::unique_ptr<Entry>> m_entries;
    };

}
