// Items for the tests of sorted arrays, their iterators and sequences.
// Kinds: the item types of one test table, each made from a u64 (items and keys may be made
// differently, so that the tag rule's equivalent values meet in either role).
// UnalignedItems: items copied to an odd byte offset, as they lie in stored blocks.
// IdItem: an item searched by a narrower key (its identity) but ordered whole.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <core/collections/full_text/TagAddress.hpp>
#include <core/memory/Address.hpp>

namespace hvk::testing
{

    constexpr std::uint64_t c_passive_mark = std::uint64_t(0x1000) << 50;

    struct IntegerKind
    {
        using item_type = std::uint64_t;
        static constexpr const char *name = "u64";
        static item_type item(std::uint64_t v) { return v; }
        static item_type key(std::uint64_t v) { return v; }
        static std::uint64_t value(item_type item) { return item; }
    };

    struct AddressKind
    {
        using item_type = UniqueAddress;
        static constexpr const char *name = "UniqueAddress";
        static item_type item(std::uint64_t v) { return UniqueAddress::fromValue(v); }
        static item_type key(std::uint64_t v) { return UniqueAddress::fromValue(v); }
        static std::uint64_t value(item_type item) { return item.getValue(); }
    };

    // Stored items are passive tags, keys plain values.
    struct PassiveItemTagKind
    {
        using item_type = TagAddress;
        static constexpr const char *name = "TagAddress, passive items";
        static item_type item(std::uint64_t v) { return TagAddress(c_passive_mark | v); }
        static item_type key(std::uint64_t v) { return TagAddress(v); }
        static std::uint64_t value(item_type item) { return item.m_value & ~c_passive_mark; }
    };

    // Stored items are plain values, keys passive tags.
    struct PassiveKeyTagKind
    {
        using item_type = TagAddress;
        static constexpr const char *name = "TagAddress, passive keys";
        static item_type item(std::uint64_t v) { return TagAddress(v); }
        static item_type key(std::uint64_t v) { return TagAddress(c_passive_mark | v); }
        static std::uint64_t value(item_type item) { return item.m_value; }
    };

    template <typename T> class UnalignedItems
    {
    public:
        explicit UnalignedItems(const std::vector<T> &items) : m_bytes(1 + items.size() * sizeof(T))
        {
            if (!items.empty()) {
                std::memcpy(m_bytes.data() + 1, static_cast<const void *>(items.data()), items.size() * sizeof(T));
            }
        }

        const T *begin() const { return reinterpret_cast<const T *>(m_bytes.data() + 1); }
        const T *end() const { return begin() + (m_bytes.size() - 1) / sizeof(T); }
        const T *at(std::size_t index) const { return begin() + index; }

    private:
        std::vector<std::uint8_t> m_bytes;
    };

    // Ordered by identity, then key; a bare UniqueAddress compares with the identity alone.
    struct IdItem
    {
        std::uint64_t m_key;
        UniqueAddress m_id;

        struct Comp
        {
            bool operator()(const IdItem &a, const IdItem &b) const
            {
                return a.m_id != b.m_id ? a.m_id < b.m_id : a.m_key < b.m_key;
            }
            bool operator()(const IdItem &a, UniqueAddress id) const { return a.m_id < id; }
            bool operator()(UniqueAddress id, const IdItem &a) const { return id < a.m_id; }
        };
    };

}
