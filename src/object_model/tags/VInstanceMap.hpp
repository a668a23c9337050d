// object_model::VInstanceMap<T>: the composite map of a tag index: a persistent b-index from a
// component key (TagAddress) to the root address of a nested index T, the nested indexes
// opened through the fixture's object cache (one open object per index) and tracked here
// weakly by address. T is made from (Memspace &, args...) and opened from (mptr, args...), the
// args being those every call takes; T::destroy frees all of a nested index's storage.
// Not thread-safe; callers hold the API lock.
// Invariant: a tracked address is a value of the map or an index being replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <core/collections/b_index/v_bindex.hpp>
#include <core/collections/full_text/TagAddress.hpp>
#include <core/collections/full_text/key_value.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/Memspace.hpp>
#include <core/vspace/VObjectCache.hpp>
#include <core/vspace/mptr.hpp>

namespace hvk::object_model
{

    template <typename T> class VInstanceMap
    {
    public:
        using entry_type = key_value<TagAddress, Address>;
        using map_type = v_bindex<entry_type>;

        // A new, empty map in the memspace.
        VInstanceMap(Memspace &memspace, VObjectCache &cache) : m_map(memspace), m_cache(cache) {}
        // The map whose head is at the mptr's address.
        VInstanceMap(const mptr &ptr, VObjectCache &cache) : m_map(ptr), m_cache(cache) {}

        Address getAddress() const { return m_map.getAddress(); }
        std::uint64_t size() const { return m_map.size(); }

        // The root address filed under the key.
        std::optional<Address> find(TagAddress key) const
        {
            entry_type entry(key, Address(0));
            if (!m_map.findOne(entry)) {
                return std::nullopt;
            }
            return entry.m_value;
        }

        // A new nested index filed under the key; one filed there before is destroyed.
        template <typename... Args> std::shared_ptr<T> insert(TagAddress key, Args &&...args)
        {
            std::shared_ptr<T> created = m_cache.pull<T>(true, m_map.getMemspace(), std::forward<Args>(args)...);
            const entry_type entry(key, Address(created->getAddress()));
            entry_type old;
            if (m_map.updateExisting(entry, &old)) {
                destroyValue(old.m_value, std::forward<Args>(args)...);
            } else {
                m_map.insert(entry);
            }
            m_tracked[created->getAddress()] = created;
            return created;
        }

        // The nested index at the address, opened when not open.
        template <typename... Args> std::shared_ptr<T> open(Address address, Args &&...args) const
        {
            std::shared_ptr<T> index = m_cache.findOrPull<T>(address, true, mptr(m_map.getMemspace(), address),
                                                               std::forward<Args>(args)...);
            m_tracked[address] = index;
            return index;
        }

        // Destroys the nested index filed under the key and drops the key; false when absent.
        template <typename... Args> bool erase(TagAddress key, Args &&...args)
        {
            auto it = m_map.find(key);
            if (it == m_map.end()) {
                return false;
            }
            const Address address = (*it).m_value;
            destroyValue(address, std::forward<Args>(args)...);
            it = m_map.find(key);
            m_map.erase(it);
            return true;
        }

        // Frees all storage of the nested index at the address, open or not, and forgets it.
        template <typename... Args> void destroyValue(Address address, Args &&...args)
        {
            std::shared_ptr<T> index = open(address, std::forward<Args>(args)...);
            index->destroy();
            m_cache.erase(address);
            m_tracked.erase(address);
        }

        // The live tracked index at the address, or null (an expired entry goes).
        std::shared_ptr<T> tryFindTracked(Address address) const
        {
            const auto found = m_tracked.find(address);
            if (found == m_tracked.end()) {
                return nullptr;
            }
            std::shared_ptr<T> index = found->second.lock();
            if (!index) {
                m_tracked.erase(found);
            }
            return index;
        }

        // f on every live tracked index; expired entries go.
        template <typename F> void forEachTracked(F &&f) const
        {
            for (auto it = m_tracked.begin(); it != m_tracked.end();) {
                if (std::shared_ptr<T> index = it->second.lock()) {
                    f(*index);
                    ++it;
                } else {
                    it = m_tracked.erase(it);
                }
            }
        }

        // The key whose value is the address, found by a walk from the first entry.
        std::optional<TagAddress> findKeyOf(Address address) const
        {
            for (auto it = m_map.begin(), end = m_map.end(); it != end; ++it) {
                if ((*it).m_value == address) {
                    return (*it).m_key;
                }
            }
            return std::nullopt;
        }

        void commit() const { m_map.commit(); }
        void detach() const { m_map.detach(); }
        // Frees the map's own storage (the nested indexes are the caller's).
        void destroy() { m_map.destroy(); }

    private:
        map_type m_map;
        VObjectCache &m_cache;
        mutable std::unordered_map<std::uint64_t, std::weak_ptr<T>> m_tracked;
    };

}
