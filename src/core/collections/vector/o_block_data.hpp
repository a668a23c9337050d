// o_block_data<T>: one block of a block vector: items of sizeof(T) bytes end to end, no header,
// no padding. A data block holds the vector's items, a pointer block (T = u64) the addresses of
// its children, 0 for none. Its size is not stored: the vector's geometry and block class fix
// it, and the allocator records it. Built zero-filled over the bytes measured for it.
// Items are copied by bytes (bvector_item); the overlay is never read as a T array, and it is
// no copyable value, so handles take its size from the allocator.
// An overlay of alignment 1; not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include <core/serialization/base.hpp>

namespace hvk
{

    // How a block vector stores an item: its bytes unchanged, except for the slot table's
    // (u8, u32) pair, whose u8 goes to byte 0 and u32 to bytes 4..7 (bytes 1..3 keep what the
    // block holds: zeros), so no padding byte of the in-memory pair reaches storage.
    template <typename T> struct bvector_item
    {
        static_assert(std::is_trivially_copyable_v<T>, "items are copied by bytes");

        static T load(const std::uint8_t *at)
        {
            T item;
            std::memcpy(static_cast<void *>(&item), at, sizeof(T));
            return item;
        }
        static void store(std::uint8_t *at, const T &item)
        {
            std::memcpy(at, static_cast<const void *>(&item), sizeof(T));
        }
    };

    template <> struct bvector_item<std::pair<unsigned char, unsigned int>>
    {
        using item_type = std::pair<unsigned char, unsigned int>;
        static_assert(sizeof(item_type) == 8);

        static item_type load(const std::uint8_t *at)
        {
            item_type item{at[0], 0};
            std::memcpy(&item.second, at + 4, sizeof(item.second));
            return item;
        }
        static void store(std::uint8_t *at, const item_type &item)
        {
            at[0] = item.first;
            std::memcpy(at + 4, &item.second, sizeof(item.second));
        }
    };

#pragma pack(push, 1)
    template <typename T> class o_block_data : public detail::OverlayPlacement<o_block_data<T>>
    {
    public:
        explicit o_block_data(std::uint64_t bytes) { std::memset(static_cast<void *>(this), 0, bytes); }
        // Not a value (never copied, never trivially), so handles size it by its allocation.
        o_block_data(const o_block_data &) = delete;
        o_block_data &operator=(const o_block_data &) = delete;
        ~o_block_data() {}

        static std::uint64_t measure(std::uint64_t bytes) { return bytes; }

        const std::uint8_t *bytes() const { return reinterpret_cast<const std::uint8_t *>(this); }
        std::uint8_t *bytes() { return reinterpret_cast<std::uint8_t *>(this); }
    };
#pragma pack(pop)

}
