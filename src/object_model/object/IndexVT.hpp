// object_model::IndexVT: the indexed value table of a memo object record: a u16 version, then
// a packed count n and n XValue entries sorted by field index, at most one per index. The
// table never changes size once written: set overwrites the class and value of one entry in
// place, and a removed member stays as a DELETED entry.
// An overlay on mapped record bytes; not thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

#include <core/serialization/base.hpp>
#include <core/serialization/micro_array.hpp>
#include <object_model/value/XValue.hpp>

namespace hvk::object_model
{

#pragma pack(push, 1)
    class IndexVT : public o_base<IndexVT, 0, true>
    {
        using entries_t = o_micro_array<XValue>;

    public:
        using Members = Foundation::Chain<entries_t>;

        static auto memberArgs(const XValue *first, const XValue *last)
        {
            return std::make_tuple(std::make_tuple(first, last));
        }

        // Requires: [first, last) sorted by field index, one entry per index.
        IndexVT(const XValue *first, const XValue *last) { arrangeMembers(first, last); }

        static std::uint64_t measure(const XValue *first, const XValue *last)
        {
            return walkMembers(Foundation::Meter(sizeof(IndexVT)), first, last);
        }

        std::uint32_t size() const { return entries().size(); }
        const XValue *begin() const { return entries().begin(); }
        const XValue *end() const { return entries().end(); }

        // Whether the field index has an entry, and its position.
        bool find(std::uint32_t index, std::uint32_t &pos) const
        {
            const XValue *first = begin();
            const XValue *last = end();
            const XValue *it = std::lower_bound(first, last, index);
            if (it == last || it->getIndex() != index) {
                return false;
            }
            pos = static_cast<std::uint32_t>(it - first);
            return true;
        }

        // Whether the field index has an entry, and its class and value.
        bool find(std::uint32_t index, std::pair<StorageClass, std::uint64_t> &out) const
        {
            std::uint32_t pos;
            if (!find(index, pos)) {
                return false;
            }
            const XValue &entry = begin()[pos];
            const std::uint64_t value = entry.m_value;
            out = {entry.getStorageClass(), value};
            return true;
        }

        // Requires: pos < size(). The entry's field index stays.
        void set(std::uint32_t pos, StorageClass storage_class, std::uint64_t value)
        {
            XValue &entry = mutableEntries().begin()[pos];
            entry.m_storage_class = static_cast<std::uint8_t>(storage_class);
            entry.m_value = value;
        }

        bool operator==(const IndexVT &other) const
        {
            const std::uint64_t n = sizeOf();
            return n == other.sizeOf() && std::memcmp(this, &other, n) == 0;
        }

    private:
        const entries_t &entries() const { return getDynFirst(Foundation::Type<entries_t>(), 0); }
        entries_t &mutableEntries() { return getDynFirst(Foundation::Type<entries_t>(), 0); }
    };
#pragma pack(pop)

    static_assert(sizeof(IndexVT) == 2);

}
