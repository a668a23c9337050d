// o_optional_item<T>: one cell of a limited matrix: the stored bytes of T followed by a u8 set
// flag, no padding (7 bytes for a 6-byte T). Flag 1: the cell holds an item; 0: it is empty,
// and a cell of all-zero bytes is empty, so cells exposed by a block vector's growth are.
// A packed value of alignment 1, copied by bytes; not thread-safe.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <type_traits>

namespace hvk
{

#pragma pack(push, 1)
    template <typename T> struct o_optional_item
    {
        static_assert(std::is_trivially_copyable_v<T> && alignof(T) == 1, "a cell item is packed stored bytes");

        T m_item;
        std::uint8_t m_set;

        bool isSet() const { return m_set != 0; }

        // The item; std::runtime_error "o_optional_item: item not set" for an empty cell.
        T &get()
        {
            requireSet();
            return m_item;
        }
        const T &get() const
        {
            requireSet();
            return m_item;
        }

    private:
        void requireSet() const
        {
            if (!isSet()) {
                throw std::runtime_error("o_optional_item: item not set");
            }
        }
    };
#pragma pack(pop)

}
