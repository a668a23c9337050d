// o_micro_array<T, with_offset>: a small stored array of fixed-size items: a packed u32
// count, in the form with offset a packed u32 offset whose meaning belongs to the owner, then
// count items of sizeof(T) bytes. A size walk counts the items, it does not read them.
// Items are packed types (alignment 1), so they may be used in place. An overlay; not
// thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <core/serialization/base.hpp>
#include <core/serialization/packed_int.hpp>

namespace hvk
{

#pragma pack(push, 1)
    // Nothing but packed integers precedes the items, so where they start depends on the stored
    // values and is worked out again on each access. The count therefore has to be in place before
    // begin() or end() is used.
    template <typename T, bool with_offset = false>
    class o_micro_array : public o_base<o_micro_array<T, with_offset>, 0, false>
    {
        // Items are copied with memcpy and can start at any address, since the packed integers
        // before them vary in length.
        static_assert(std::is_trivially_copyable_v<T> && alignof(T) == 1, "micro-array items are packed values");

        using packed_t = o_packed_int<std::uint32_t>;

    public:
        using Members =
            std::conditional_t<with_offset, Foundation::Chain<packed_t, packed_t>, Foundation::Chain<packed_t>>;

        // One inner tuple per entry of Members, in the same order; the one-argument overload
        // serves the form without offset.
        static auto memberArgs(std::uint32_t count) { return std::make_tuple(std::make_tuple(count)); }
        static auto memberArgs(std::uint32_t count, std::uint32_t offset)
        {
            return std::make_tuple(std::make_tuple(count), std::make_tuple(offset));
        }

        // Writes the count only; the caller fills the items.
        explicit o_micro_array(std::uint32_t count)
            requires(!with_offset)
        {
            // size(), begin() and end() work from here on, but the item bytes must still be
            // written before they are read.
            this->arrangeMembers(count);
        }

        o_micro_array(const T *first, const T *last)
            requires(!with_offset)
        {
            copyItems(this->arrangeMembers(count(first, last)), first, last);
        }

        o_micro_array(const std::vector<T> &items, std::uint32_t offset)
            requires with_offset
        {
            const T *first = items.data();
            const T *last = first + items.size();
            copyItems(this->arrangeMembers(count(first, last), offset), first, last);
        }

        // Each constructor has a measure overload taking the same arguments, because
        // serial::emplaceBack passes one argument list to both. For 200 items of 4 bytes the count
        // packs into 2 bytes, giving 2 + 800 = 802.
        static std::uint64_t measure(std::uint32_t count)
            requires(!with_offset)
        {
            return o_micro_array::walkMembers(Foundation::Meter(0), count) + count * sizeof(T);
        }
        static std::uint64_t measure(std::uint32_t count, std::uint32_t offset)
            requires with_offset
        {
            return o_micro_array::walkMembers(Foundation::Meter(0), count, offset) + count * sizeof(T);
        }
        static std::uint64_t measure(const T *first, const T *last)
            requires(!with_offset)
        {
            return measure(count(first, last));
        }
        static std::uint64_t measure(const std::vector<T> &items, std::uint32_t offset)
            requires with_offset
        {
            return measure(static_cast<std::uint32_t>(items.size()), offset);
        }

        template <typename Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            const auto walk = o_micro_array::walkMembers(o_micro_array::sizeOfMembers(buf));
            // value() decodes without a bound, so the walk over the members has to come first. The
            // count is widened before multiplying: 0x40000000 items of 4 bytes make 2^32, which
            // would wrap to 0 in 32 bits.
            return walk.addCounted(std::uint64_t(packed_t::__const_ref(walk.start()).value()) * sizeof(T));
        }

        std::uint32_t size() const { return countField().value(); }
        const T *begin() const { return reinterpret_cast<const T *>(start() + itemsOffset()); }
        const T *end() const { return begin() + size(); }
        T *begin() { return const_cast<T *>(std::as_const(*this).begin()); }
        T *end() { return begin() + size(); }

    private:
        // The range must hold fewer than 2^32 items, as the stored count is a u32.
        static std::uint32_t count(const T *first, const T *last) { return static_cast<std::uint32_t>(last - first); }

        void copyItems(std::uint64_t items_offset, const T *first, const T *last)
        {
            // An empty vector may give a null data pointer, which memcpy must not receive even for
            // zero bytes.
            if (first != last) {
                std::memcpy(reinterpret_cast<std::uint8_t *>(this) + items_offset, first, (last - first) * sizeof(T));
            }
        }

        const std::uint8_t *start() const { return reinterpret_cast<const std::uint8_t *>(this); }
        const packed_t &countField() const { return this->getDynFirst(Foundation::Type<packed_t>(), 0); }

        std::uint64_t itemsOffset() const
        {
            // Takes the lengths from the stored bytes: count 200 is stored as 81 48 and offset 5
            // as 05, so the items start at byte 3.
            const packed_t &count_field = countField();
            std::uint64_t offset = count_field.sizeOf();
            if constexpr (with_offset) {
                offset += this->getDynAfter(count_field, Foundation::Type<packed_t>(), 0).sizeOf();
            }
            return offset;
        }
    };
#pragma pack(pop)

    // Count and offset are members: no fixed part.
    static_assert(detail::fixedSize<o_micro_array<std::uint8_t>>() == 0);
    static_assert(detail::fixedSize<o_micro_array<std::uint8_t, true>>() == 0);

}
