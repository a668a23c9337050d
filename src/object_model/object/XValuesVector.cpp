/*
 * Buffers member writes and resolves them into one entry per index, with later writes overriding
 * earlier ones bit by bit. Appends put a value in m_values and its mask in m_masks; sortValues
 * folds this tail into the sorted front, and remove forces that first. tryGetAt works out the same
 * result without changing the buffer. The mask of tail entry i sits at i - m_sorted_count, so both
 * vectors and the count must change together.
 */
#include <object_model/object/XValuesVector.hpp>

#include <algorithm>

namespace hvk::object_model
{

    namespace
    {
        constexpr std::size_t c_reserved = 128;

        // The value with the bits under mask taken from source.
        std::uint64_t withBits(std::uint64_t value, std::uint64_t source, std::uint64_t mask)
        {
            // In binary, value 101, source 010 and mask 011 give 110.
            return (value & ~mask) | (source & mask);
        }

        // A write's reach: its mask, or every bit for a whole write.
        std::uint64_t reach(std::uint64_t mask) { return mask ? mask : ~std::uint64_t(0); }
    }

    XValuesVector::XValuesVector(std::uint32_t sort_threshold) : m_sort_threshold(sort_threshold)
    {
        m_values.reserve(c_reserved);
        m_masks.reserve(c_reserved);
        m_masked.reserve(c_reserved);
        m_order.reserve(c_reserved);
        // m_values and m_merged trade buffers at the end of a full merge, so both need the room.
        m_merged.reserve(c_reserved);
    }

    void XValuesVector::sortValues()
    {
        const std::uint32_t sorted = m_sorted_count;
        const std::uint32_t total = static_cast<std::uint32_t>(m_values.size());
        // A tail of 6 and 9 after a last sorted index of 5 is already in place, so counting it as
        // sorted is enough.
        if (extendsSortedPart()) {
            m_masks.clear();
            m_sorted_count = total;
            return;
        }
        // All the room first, so that nothing below fails.
        m_masked.reserve(total - sorted);
        m_order.reserve(total - sorted);
        m_merged.reserve(total);

        // Newest to oldest: each masked index's newest entry gathers the older entries' bits
        // that no newer write decided.
        m_masked.clear();
        // Take two writes to one index: an older 0x5 under mask 0x7 and a newer 0x10 under mask
        // 0x38. The newer is recorded first, then takes the older one's bits under 0x7 and becomes
        // 0x15 with mask 0x3F.
        for (std::uint32_t i = total; i-- > sorted;) {
            const std::uint64_t mask = m_masks[i - sorted];
            if (mask == 0 && m_masked.empty()) {
                // No newer masked write this whole one could give bits to.
                continue;
            }
            const std::uint32_t index = m_values[i].getIndex();
            auto known = std::find_if(m_masked.begin(), m_masked.end(),
                                      [index](const MaskedIndex &m) { return m.m_index == index; });
            if (known == m_masked.end()) {
                // A newest whole write is not recorded. Older masked writes of its index may still
                // gather among themselves, but the merge replaces them with the whole one.
                if (mask != 0) {
                    m_masked.push_back({index, i, mask});
                }
                continue;
            }
            XValue &newest = m_values[known->m_position];
            newest.m_value = withBits(newest.m_value, m_values[i].m_value, reach(mask) & ~known->m_mask);
            known->m_mask |= reach(mask);
        }

        // The sorted value keeps the bits no tail write decided.
        const XValue *sorted_begin = m_values.data();
        for (const MaskedIndex &m : m_masked) {
            const XValue *it = std::lower_bound(sorted_begin, sortedEnd(), m.m_index);
            if (it != sortedEnd() && it->getIndex() == m.m_index) {
                XValue &newest = m_values[m.m_position];
                // A sorted value 0x1C0 combined with 0x15 under mask 0x3F gives 0x1D5. A mask of
                // all ones leaves nothing of the sorted value.
                newest.m_value = withBits(it->m_value, newest.m_value, m.m_mask);
            }
        }

        // The tail in index order by keys of (index, position), so that equal indexes keep
        // their order; then a merge with the sorted part in which a later entry of an index
        // replaces the earlier one.
        m_order.clear();
        for (std::uint32_t i = sorted; i < total; ++i) {
            m_order.push_back((std::uint64_t(m_values[i].getIndex()) << 32) | i);
        }
        std::sort(m_order.begin(), m_order.end());
        m_merged.clear();
        std::uint32_t last_index = 0;
        auto emit = [&](const XValue &value, std::uint32_t index) {
            // The emptiness check keeps the initial last_index of 0 from matching a real index 0.
            if (!m_merged.empty() && last_index == index) {
                m_merged.back() = value;
            } else {
                m_merged.push_back(value);
                last_index = index;
            }
        };
        std::uint32_t a = 0;
        auto b = m_order.begin();
        while (a < sorted || b != m_order.end()) {
            const std::uint32_t index_a = a < sorted ? m_values[a].getIndex() : 0;
            // On equal indexes the sorted entry goes first, so that emit lets the tail's entry
            // overwrite it.
            if (b == m_order.end() || (a < sorted && index_a <= (*b >> 32))) {
                emit(m_values[a++], index_a);
            } else {
                emit(m_values[std::uint32_t(*b)], std::uint32_t(*b >> 32));
                ++b;
            }
        }
        m_values.swap(m_merged);
        m_masks.clear();
        m_sorted_count = static_cast<std::uint32_t>(m_values.size());
    }

    bool XValuesVector::extendsSortedPart() const
    {
        std::uint32_t previous = m_sorted_count > 0 ? m_values[m_sorted_count - 1].getIndex() : 0;
        for (std::size_t i = m_sorted_count; i < m_values.size(); ++i) {
            const std::uint32_t index = m_values[i].getIndex();
            // An equal index also fails, since it must replace an entry rather than follow it; i >
            // 0 admits index 0 as the very first entry.
            if (m_masks[i - m_sorted_count] != 0 || (i > 0 && index <= previous)) {
                return false;
            }
            previous = index;
        }
        return true;
    }

    bool XValuesVector::tryGetAt(std::uint32_t index, std::pair<StorageClass, std::uint64_t> &out) const
    {
        bool found = false;
        std::uint64_t gathered = 0;
        for (std::size_t i = m_values.size(); i-- > m_sorted_count;) {
            const XValue &entry = m_values[i];
            if (entry.getIndex() != index) {
                continue;
            }
            const std::uint64_t mask = m_masks[i - m_sorted_count];
            // The newest write supplies the storage class and a starting value; older ones only
            // fill bits not yet in gathered.
            if (!found) {
                out = {entry.getStorageClass(), std::uint64_t(entry.m_value)};
                found = true;
            } else {
                out.second = withBits(out.second, entry.m_value, reach(mask) & ~gathered);
            }
            gathered |= reach(mask);
            // A whole write, or masks that together cover all 64 bits, ends the search, as nothing
            // older can change the result.
            if (gathered == ~std::uint64_t(0)) {
                return true;
            }
        }
        const XValue *it = std::lower_bound(m_values.data(), sortedEnd(), index);
        if (it == sortedEnd() || it->getIndex() != index) {
            return found;
        }
        if (!found) {
            out = {it->getStorageClass(), std::uint64_t(it->m_value)};
        } else {
            out.second = withBits(it->m_value, out.second, gathered);
        }
        return true;
    }

    bool XValuesVector::remove(std::uint32_t index, std::uint64_t mask)
    {
        // Merging leaves one entry per index and no tail, so a single erase removes the index and
        // lowering the count keeps the invariant.
        sortAndMerge();
        auto it = std::lower_bound(m_values.begin(), m_values.end(), index);
        if (it == m_values.end() || it->getIndex() != index) {
            return false;
        }
        // Removing mask 0x28 from 0x2D leaves 0x05 and the entry stays; removing 0x7 next leaves 0
        // and the entry is erased. If no bit under the mask is set, nothing changes and the result
        // is false.
        if (mask != 0) {
            const std::uint64_t value = it->m_value;
            if ((value & mask) == 0) {
                return false;
            }
            it->m_value = value & ~mask;
            if ((value & ~mask) != 0) {
                return true;
            }
        }
        m_values.erase(it);
        --m_sorted_count;
        return true;
    }

    void XValuesVector::clear()
    {
        // The scratch vectors may keep old entries, since sortValues empties them before use.
        m_values.clear();
        m_masks.clear();
        m_sorted_count = 0;
    }

}
