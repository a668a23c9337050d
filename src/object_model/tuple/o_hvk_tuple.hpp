// object_model::o_hvk_tuple: the stored record of a persistent tuple: the 12-byte object base
// (u16 version 0, the object header, u16 flags whose bits 0-13 hold the instance id), then the
// item count as a packed integer and the count's 9-byte typed items (an o_micro_array).
// 12 + (packed width of n) + 9n bytes; a new record's items are zero until written. An overlay of alignment 1; not thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>

#include <core/serialization/Foundation.hpp>
#include <core/serialization/base.hpp>
#include <core/serialization/micro_array.hpp>
#include <object_model/object/o_object_base.hpp>
#include <object_model/set/o_typed_item.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class o_hvk_tuple : public hvk::detail::OverlayPlacement<o_hvk_tuple>
    {
    public:
        using Items = o_micro_array<o_typed_item>;
        static constexpr std::uint64_t c_base_size = sizeof(o_object_base);

        // The base (counts 0, instance id 0), the count and items of class UNDEFINED (0), which
        // hold nothing to release.
        explicit o_hvk_tuple(std::uint32_t count)
        {
            o_object_base::__new(m_base);
            Items &items = Items::__new(m_base + c_base_size, count);
            std::fill(items.begin(), items.end(), o_typed_item{});
        }

        static std::uint64_t measure(std::uint32_t count) { return c_base_size + Items::measure(count); }

        // The stored size of the record at the buffer's begin; the buffer's handler runs when the
        // base or the items pass its end.
        template <typename Buf> static std::uint64_t safeSizeOf(Buf buf)
        {
            Foundation::buffer_t<Buf> rest = buf;
            Foundation::require(rest, c_base_size);
            Foundation::advance(rest, c_base_size);
            return c_base_size + Items::safeSizeOf(rest);
        }

        std::uint64_t sizeOf() const { return c_base_size + items().sizeOf(); }

        o_object_header &header() { return o_object_base::__ref(m_base).getHeader(); }
        const Items &items() const { return Items::__const_ref(m_base + c_base_size); }
        Items &items() { return Items::__ref(m_base + c_base_size); }
        std::uint32_t size() const { return items().size(); }

    private:
        std::uint8_t m_base[c_base_size];
    };
#pragma pack(pop)

}
