// object_model::PosVT: the positional value table of a memo object record: a u16 version,
// the slot count n and the first field index as packed integers, n storage classes, then n
// u64 values. Slot i holds the member at field index (first index + i); UNDEFINED marks an
// empty slot, DELETED a removed member. The table never changes size once written: set
// overwrites one slot in place.
// PosVT::Data is the table's contents in memory, one storage class and one value per slot.
// An overlay on mapped record bytes; not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include <core/serialization/base.hpp>
#include <core/serialization/micro_array.hpp>
#include <core/serialization/unaligned.hpp>
#include <object_model/value/StorageClass.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class PosVT : public o_base<PosVT, 0, true>
    {
        using classes_t = o_micro_array<StorageClass, true>;
        using packed_t = o_packed_int<std::uint32_t>;

    public:
        // Invariant: both vectors have one entry per slot.
        struct Data
        {
            std::vector<StorageClass> m_types;
            std::vector<std::uint64_t> m_values;

            Data() = default;
            // count empty slots (UNDEFINED, 0).
            explicit Data(std::size_t count) : m_types(count, StorageClass::UNDEFINED), m_values(count, 0) {}

            void clear()
            {
                m_types.clear();
                m_values.clear();
            }
            bool empty() const { return m_types.empty(); }
            std::size_t size() const { return m_types.size(); }
        };

        using Members = Foundation::Chain<classes_t>;

        static auto memberArgs(const Data &data, std::uint32_t first_index)
        {
            return std::make_tuple(std::make_tuple(std::cref(data.m_types), first_index));
        }

        PosVT(const Data &data, std::uint32_t first_index)
        {
            const std::uint64_t values_offset = arrangeMembers(data, first_index);
            if (!data.m_values.empty()) {
                std::memcpy(bytes() + values_offset, data.m_values.data(), data.m_values.size() * sizeof(std::uint64_t));
            }
        }

        static std::uint64_t measure(const Data &data, std::uint32_t first_index)
        {
            return walkMembers(Foundation::Meter(sizeof(PosVT)), data, first_index) +
                   data.m_values.size() * sizeof(std::uint64_t);
        }

        template <typename Buf> static std::uint64_t safeSizeOf(const Buf &buf)
        {
            const auto walk = walkMembers(sizeOfMembers(buf));
            const std::uint32_t count = packed_t::__const_ref(walk.start() + sizeof(PosVT)).value();
            return walk.addCounted(std::uint64_t(count) * sizeof(std::uint64_t));
        }

        std::uint32_t size() const { return layout().m_count; }
        // The first field index.
        std::uint32_t offset() const { return layout().m_first; }

        // The u64 values, unaligned: read and write them with loadUnaligned / storeUnaligned.
        const std::uint8_t *values() const
        {
            const Layout at = layout();
            return bytes() + at.m_classes + at.m_count;
        }

        // Whether the field index has a slot, and which.
        bool find(std::uint32_t index, std::uint32_t &pos) const { return layout().find(index, pos); }

        // Whether the field index has a slot, and its class and value.
        bool find(std::uint32_t index, std::pair<StorageClass, std::uint64_t> &out) const
        {
            const Layout at = layout();
            std::uint32_t pos;
            if (!at.find(index, pos)) {
                return false;
            }
            const std::uint8_t *classes = bytes() + at.m_classes;
            out = {static_cast<StorageClass>(classes[pos]),
                   loadUnaligned<std::uint64_t>(classes + at.m_count, pos * sizeof(std::uint64_t))};
            return true;
        }

        // Requires: pos < size().
        void set(std::uint32_t pos, StorageClass storage_class, std::uint64_t value)
        {
            const Layout at = layout();
            std::uint8_t *classes = bytes() + at.m_classes;
            classes[pos] = static_cast<std::uint8_t>(storage_class);
            storeUnaligned(classes + at.m_count, pos * sizeof(std::uint64_t), value);
        }

        bool operator==(const PosVT &other) const
        {
            const std::uint64_t n = sizeOf();
            return n == other.sizeOf() && std::memcmp(this, &other, n) == 0;
        }

    private:
        static_assert(sizeof(StorageClass) == 1);

        // The slot count, the first field index and the classes' offset, decoded in one pass
        // over the walked record's bytes.
        struct Layout
        {
            std::uint32_t m_count;
            std::uint32_t m_first;
            std::uint32_t m_classes;

            bool find(std::uint32_t index, std::uint32_t &pos) const
            {
                if (index < m_first || index - m_first >= m_count) {
                    return false;
                }
                pos = index - m_first;
                return true;
            }
        };
        Layout layout() const
        {
            const std::uint8_t *count = bytes() + sizeof(PosVT);
            if (count[0] < 0x80 && count[1] < 0x80) [[likely]] {
                // both one byte long, as for any table below 128 slots from an index below 128
                return {count[0], count[1], sizeof(PosVT) + 2};
            }
            return wideLayout();
        }
        // kept out of line, so that layout's one-byte path inlines
        [[gnu::noinline]] Layout wideLayout() const
        {
            const std::uint8_t *count = bytes() + sizeof(PosVT);
            const std::uint8_t *first = count + packed_t::safeSizeOf(count);
            const std::uint8_t *classes = first + packed_t::safeSizeOf(first);
            return {packed_t::__const_ref(count).value(), packed_t::__const_ref(first).value(),
                    static_cast<std::uint32_t>(classes - bytes())};
        }
    };
#pragma pack(pop)

    static_assert(sizeof(PosVT) == 2);

}
