// What the morphing-index tests share: items made from numbers, the items an index walks in
// either direction, and an owner that keeps the index's pair as a record would, storing it
// after every operation and reopening the index from it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <core/collections/b_index/mb_index.hpp>
#include <core/memory/Address.hpp>
#include <object_model/object/KV_Index.hpp>
#include <object_model/set/CollectionIndex.hpp>

namespace hvk::testing
{

    template <typename T> T itemOf(std::uint64_t value);
    template <> inline UniqueAddress itemOf<UniqueAddress>(std::uint64_t value) { return UniqueAddress::fromValue(value); }
    template <> inline std::uint64_t itemOf<std::uint64_t>(std::uint64_t value) { return value; }
    // The object model's items: the number is the part the order looks at, the rest differs.
    template <> inline object_model::XValue itemOf<object_model::XValue>(std::uint64_t value)
    {
        return object_model::XValue(static_cast<std::uint32_t>(value), 3, value * 10 + 1);
    }
    template <> inline object_model::o_typed_item itemOf<object_model::o_typed_item>(std::uint64_t value)
    {
        return {4, value};
    }
    template <> inline object_model::o_pair_item itemOf<object_model::o_pair_item>(std::uint64_t value)
    {
        return {{5, value}, {6, value * 10 + 1}};
    }

    // The number an item was made from.
    inline std::uint64_t valueOf(const UniqueAddress &item) { return item.getValue(); }
    inline std::uint64_t valueOf(std::uint64_t item) { return item; }
    inline std::uint64_t valueOf(const object_model::XValue &item) { return item.getIndex(); }
    inline std::uint64_t valueOf(const object_model::o_typed_item &item) { return item.m_value; }
    inline std::uint64_t valueOf(const object_model::o_pair_item &item) { return item.m_first.m_value; }

    template <typename T> std::vector<T> itemsOf(const std::vector<std::uint64_t> &values)
    {
        std::vector<T> items;
        for (const std::uint64_t value : values) {
            items.push_back(itemOf<T>(value));
        }
        return items;
    }

    // The items in ascending order (direction > 0) or descending.
    template <typename Index> auto walkJoined(const Index &index, int direction = 1)
    {
        std::vector<typename Index::joinable_const_iterator::value_type> items;
        for (auto it = index.beginJoin(direction); !it.isEnd(); direction > 0 ? ++it : --it) {
            items.push_back(*it);
        }
        return items;
    }

    // The numbers of the items, ascending.
    template <typename Index> std::vector<std::uint64_t> valuesOf(const Index &index)
    {
        std::vector<std::uint64_t> values;
        for (const auto &item : walkJoined(index)) {
            values.push_back(valueOf(item));
        }
        return values;
    }

    // Keeps (address value, form) as an owner's record does.
    template <typename Index> struct IndexOwner
    {
        using addr_type = decltype(std::declval<const Index &>().getAddress());

        explicit IndexOwner(Memspace &memspace) : m_memspace(memspace), m_index(std::make_unique<Index>(memspace)) {}

        Index &operator*() { return *m_index; }
        Index *operator->() { return m_index.get(); }

        void store()
        {
            m_address = m_index->getAddress();
            m_type = m_index->getIndexType();
        }

        // The in-memory index dropped and made again from the stored pair.
        void reopen()
        {
            m_index.reset();
            m_index = std::make_unique<Index>(m_memspace, m_address, m_type);
        }

        Memspace &m_memspace;
        std::unique_ptr<Index> m_index;
        addr_type m_address{};
        bindex::type m_type = bindex::type::empty;
    };

}
