// object_model::XValuesVector: the pending member values of an object under construction, one
// XValue per write. Writes are appended without search; the unsorted tail is merged into the
// sorted part once it holds the sort threshold of entries, before a remove and on
// sortAndMerge, the newest write of an index winning. A write with a mask (the 3-bit slots of
// a PACK_2 value) replaces only the masked bits of the value at its index; mask 0 is the whole
// value. A packed value only ever gets masked writes and a regular one whole writes.
// Not thread-safe: owned by one initializer.
// Invariant: the first sorted-count entries are sorted by index with no index twice; masks has
// one entry per tail entry.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <object_model/value/XValue.hpp>

namespace hvk::object_model
{

    class XValuesVector
    {
    public:
        explicit XValuesVector(std::uint32_t sort_threshold);

        // Appends the write; merges the tail once it holds the sort threshold of entries.
        void push_back(const XValue &value, std::uint64_t mask)
        {
            m_values.push_back(value);
            pushMask(mask);
        }

        // The same write, the entry built in place.
        void push_back(std::uint32_t index, StorageClass storage_class, std::uint64_t value, std::uint64_t mask)
        {
            m_values.emplace_back(index, std::uint8_t(storage_class), value);
            pushMask(mask);
        }

        // Merges the tail into the sorted part; should it fail (memory), nothing changes.
        void sortValues();
        // sortValues when the tail is not empty.
        void sortAndMerge()
        {
            if (m_sorted_count != m_values.size()) {
                sortValues();
            }
        }

        // The value of the index as the writes so far make it, without sorting.
        bool tryGetAt(std::uint32_t index, std::pair<StorageClass, std::uint64_t> &out) const;

        // Drops the value (mask 0) or its bits under the mask, erasing a value with no bit left;
        // true when something was removed.
        bool remove(std::uint32_t index, std::uint64_t mask);

        // Keeps the reserved room.
        void clear();

        bool empty() const { return m_values.empty(); }
        std::size_t size() const { return m_values.size(); }
        // The entries; sorted and one per index after sortAndMerge.
        XValue *begin() { return m_values.data(); }
        XValue *end() { return m_values.data() + m_values.size(); }

    private:
        // A masked index met while merging the tail: its newest masked entry and the bits the
        // entries met so far have decided.
        struct MaskedIndex
        {
            std::uint32_t m_index;
            std::uint32_t m_position;
            std::uint64_t m_mask;
        };

        std::vector<XValue> m_values;
        std::uint32_t m_sort_threshold;
        std::vector<std::uint64_t> m_masks;
        std::uint32_t m_sorted_count = 0;
        // Scratch room of sortValues, reserved with the values so that merges do not allocate.
        std::vector<MaskedIndex> m_masked;
        std::vector<std::uint64_t> m_order;
        std::vector<XValue> m_merged;

        // The mask of the entry just appended; merges once the tail is long enough.
        void pushMask(std::uint64_t mask)
        {
            try {
                m_masks.push_back(mask);
            } catch (...) {
                m_values.pop_back();
                throw;
            }
            if (m_masks.size() >= m_sort_threshold) {
                sortValues();
            }
        }

        // Whether the tail holds whole writes only, in rising index order from above the sorted
        // part's last: already what the merge would make of it.
        bool extendsSortedPart() const;
        const XValue *sortedEnd() const { return m_values.data() + m_sorted_count; }
    };

}
