// tree_ptr_set<AddressT>: the three links at the start of every tree node and every tree head,
// stored as u64 addresses in this order: parent (bytes 0-7), left (8-15), right (16-23); 0 means
// none. A link names a record in the memspace of the record that holds it. In a head the links
// are the header's: parent = the root (0 when empty), left = the leftmost node, right = the
// rightmost node (both the head's own address when empty); the root's parent is the head.
// AddressT is the type the links are handed out as (Address, or a plain u64 for some kinds);
// the stored form is the same. An overlay of alignment 1, so every field is copied by bytes.
// Not thread-safe: guarded by whoever maps the record.
#pragma once

#include <cstdint>
#include <cstring>

#include <core/memory/Address.hpp>
#include <core/serialization/base.hpp>

namespace hvk
{

#pragma pack(push, 1)
    template <typename AddressT = Address> class tree_ptr_set : public o_fixed<tree_ptr_set<AddressT>>
    {
    public:
        // Byte offsets of the links in the record.
        static constexpr unsigned c_parent = 0;
        static constexpr unsigned c_left = 8;
        static constexpr unsigned c_right = 16;

        // All three links 0.
        tree_ptr_set() { std::memset(m_bytes, 0, sizeof(m_bytes)); }

        AddressT getParent() const { return AddressT(get(c_parent)); }
        AddressT getLeft() const { return AddressT(get(c_left)); }
        AddressT getRight() const { return AddressT(get(c_right)); }
        void setParent(std::uint64_t address) { set(c_parent, address); }
        void setLeft(std::uint64_t address) { set(c_left, address); }
        void setRight(std::uint64_t address) { set(c_right, address); }

        // The link at a byte offset (c_parent, c_left or c_right).
        std::uint64_t get(unsigned offset) const
        {
            std::uint64_t address;
            std::memcpy(&address, m_bytes + offset, sizeof(address));
            return address;
        }
        void set(unsigned offset, std::uint64_t address) { std::memcpy(m_bytes + offset, &address, sizeof(address)); }

    private:
        std::uint8_t m_bytes[24];
    };
#pragma pack(pop)

    static_assert(sizeof(tree_ptr_set<>) == 24 && sizeof(tree_ptr_set<std::uint64_t>) == 24);

}
