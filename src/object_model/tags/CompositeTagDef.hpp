// object_model::CompositeTagDef: an ordered composite of tag objects (at least two), kept by
// strong reference. Two composites are equal when they hold the same objects (identity) in the
// same order; the hash folds the objects' pointers in order.
// Not thread-safe; made and dropped under the global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <bindings/python/shared_py_object.hpp>

namespace hvk::object_model
{

    class CompositeTagDef
    {
    public:
        explicit CompositeTagDef(std::vector<python::shared_py_object> &&items) : m_items(std::move(items)) {}

        const std::vector<python::shared_py_object> &getItems() const { return m_items; }
        std::size_t size() const { return m_items.size(); }

        bool operator==(const CompositeTagDef &other) const
        {
            if (m_items.size() != other.m_items.size()) {
                return false;
            }
            for (std::size_t i = 0; i < m_items.size(); ++i) {
                if (m_items[i].get() != other.m_items[i].get()) {
                    return false;
                }
            }
            return true;
        }
        bool operator!=(const CompositeTagDef &other) const { return !(*this == other); }

        std::uint64_t getHash() const
        {
            std::uint64_t hash = HASH_BASIS;
            for (const auto &item : m_items) {
                hash = hashStep(hash, item.get());
            }
            return hash;
        }

        // One step of the hash over a component's pointer.
        static constexpr std::uint64_t hashStep(std::uint64_t hash, const void *item)
        {
            return (hash ^ reinterpret_cast<std::uintptr_t>(item)) * HASH_PRIME;
        }

        static constexpr std::uint64_t HASH_BASIS = 0x14650FB0739D0383ull;
        static constexpr std::uint64_t HASH_PRIME = 0x100000001B3ull;

    private:
        std::vector<python::shared_py_object> m_items;
    };

}
