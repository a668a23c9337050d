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

        std::uint32_t size() const { return classes().size(); }
        // The first field index.
        std::uint32_t offset() const
        {
            const std::uint8_t *at = bytes() + sizeof(PosVT);
            return packed_t::__const_ref(at + packed_t::safeSizeOf(at)).value();
        }

        // The u64 values, unaligned: read and write them with loadUnaligned / storeUnaligned.
        const std::uint8_t *values() const { return reinterpret_cast<const std::uint8_t *>(classes().end()); }

        // Whether the field index has a slot, and which.
        bool find(std::uint32_t index, std::uint32_t &pos) const
        {
            const std::uint32_t first = offset();
            if (index < first || index - first >= size()) {
                return false;
            }
            pos = index - first;
            return true;
        }

        // Whether the field index has a slot, and its class and value.
        bool find(std::uint32_t index, std::pair<StorageClass, std::uint64_t> &out) const
        {
            std::uint32_t pos;
            if (!find(index, pos)) {
                return false;
            }
            out = {classes().begin()[pos], loadUnaligned<std::uint64_t>(values(), pos * sizeof(std::uint64_t))};
            return true;
        }

        // Requires: pos < size().
        void set(std::uint32_t pos, StorageClass storage_class, std::uint64_t value)
        {
            classes_t &table = mutableClasses();
            table.begin()[pos] = storage_class;
            storeUnaligned(reinterpret_cast<std::uint8_t *>(table.end()), pos * sizeof(std::uint64_t), value);
        }

        bool operator==(const PosVT &other) const
        {
            const std::uint64_t n = sizeOf();
            return n == other.sizeOf() && std::memcmp(this, &other, n) == 0;
        }

    private:
        const classes_t &classes() const { return getDynFirst(Foundation::Type<classes_t>(), 0); }
        classes_t &mutableClasses() { return getDynFirst(Foundation::Type<classes_t>(), 0); }
    };
#pragma pack(pop)

    static_assert(sizeof(PosVT) == 2);

}
