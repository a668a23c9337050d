/*
 * Records at which states a page was diffed and finds the nearest such state on either side of a
 * given one. An insert first tries to extend the page's chain that starts at or below the state,
 * and starts a new tree item when the pair does not fit. Lookups let the tree pick an item and
 * then walk its pairs with DI_ItemIterator. The walk relies on a page's states being inserted in
 * ascending order, and a state of 0 stands for no result.
 */
#include <core/storage/DiffIndex.hpp>

#include <core/memory/Settings.hpp>
#include <core/serialization/packed_int.hpp>

namespace hvk
{

    namespace
    {
        using packed_u32 = o_packed_int<std::uint32_t>;
        using packed_u64 = o_packed_int<std::uint64_t>;

        // The length byte counts the pair bytes but not itself, so 19 is the largest value a
        // 20-byte array can hold. Anything above is rejected before it can place the end outside
        // the array.
        const std::uint8_t *pairsEnd(const std::uint8_t *diff)
        {
            if (diff[0] >= DI_Item::c_diff_size) {
                Settings::m_decode_error();
            }
            return diff + 1 + diff[0];
        }
    }

    bool DI_ItemIterator::next(std::uint32_t &state_num, std::uint64_t &storage_page_num)
    {
        if (!m_cursor || m_cursor >= m_end) {
            return false;
        }
        // Both deltas count from the item's first diff, not from the pair before, so no running
        // sum is kept.
        state_num = m_base_state + packed_u32::read(m_cursor, m_end);
        storage_page_num = m_base_storage + packed_u64::read(m_cursor, m_end);
        return true;
    }

    bool DI_ItemIterator::next(std::uint32_t &state_num)
    {
        std::uint64_t storage_page_num = 0;
        return next(state_num, storage_page_num);
    }

    DI_Item::ConstIterator DI_Item::beginDiff() const
    {
        return ConstIterator(m_si.m_state_num, m_si.m_storage_page_num, m_diff + 1, pairsEnd(m_diff));
    }

    // Stops at the first state above the limit, which is right only while the pairs ascend. With
    // item state 5 and deltas 2 and 4 the chain is 5, 7, 9, and a limit of 8 gives 7.
    std::uint32_t DI_Item::findLower(std::uint32_t state_num) const
    {
        if (m_si.m_state_num > state_num) {
            return 0;
        }
        std::uint32_t result = m_si.m_state_num;
        ConstIterator it = beginDiff();
        std::uint32_t state = 0;
        while (it.next(state) && state <= state_num) {
            result = state;
        }
        return result;
    }

    // In a chain of 5, 7, 9 a request for 8 gives 9 and one for 10 gives 0.
    std::uint32_t DI_Item::findUpper(std::uint32_t state_num) const
    {
        if (m_si.m_state_num >= state_num) {
            return m_si.m_state_num;
        }
        ConstIterator it = beginDiff();
        std::uint32_t state = 0;
        while (it.next(state)) {
            if (state >= state_num) {
                return state;
            }
        }
        return 0;
    }

    DI_CompressedItem DI_CompressedItem::key(const SI_Key &key)
    {
        DI_CompressedItem item;
        item.m_si = SI_CompressedItem::key(key);
        return item;
    }

    // The sum includes the length byte. With 17 bytes used, a 2-byte pair makes 1 + 17 + 2 = 20
    // and fits; with 18 used it does not. The deltas are unsigned, so neither number may be below
    // the item's own.
    bool DI_CompressedItem::beginAppend(std::uint32_t &state_num, std::uint64_t &storage_page_num) const
    {
        const std::uint32_t state_delta = state_num - m_si.getStateNum();
        const std::uint64_t storage_delta = storage_page_num - m_si.getStoragePageNum();
        if (1 + std::uint64_t(m_diff[0]) + packed_u32::measure(state_delta) + packed_u64::measure(storage_delta) >
            DI_Item::c_diff_size) {
            return false;
        }
        state_num = state_delta;
        storage_page_num = storage_delta;
        return true;
    }

    void DI_CompressedItem::append(std::uint32_t state_delta, std::uint64_t storage_delta)
    {
        std::uint8_t *cursor = m_diff + 1 + m_diff[0];
        std::uint8_t *const end = m_diff + DI_Item::c_diff_size;
        packed_u32::write(cursor, state_delta, end);
        packed_u64::write(cursor, storage_delta, end);
        m_diff[0] = static_cast<std::uint8_t>(cursor - m_diff - 1);
    }

    void DiffIndex::insert(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num, bool spill)
    {
        if (!tree().empty()) {
            tree_t::tree_iterator node;
            const DI_CompressedItem *found = tree().lower_equal_bound(SI_Key{page_num, state_num}, node);
            if (found && tree_t::nodeOf(*node).uncompress(*found).m_si.m_page_num == page_num) {
                // beginAppend overwrites its arguments with deltas, so it gets copies; the
                // absolute numbers are still needed for update or for a new item.
                std::uint32_t state_delta = state_num;
                std::uint64_t storage_delta = storage_page_num;
                if (found->beginAppend(state_delta, storage_delta)) {
                    // The index is taken first because found points into the node as it was before
                    // modifyNode. Only the pair array changes afterwards, so the item keeps its
                    // key and its place in the tree.
                    const std::size_t position = tree_t::nodeOf(*node).positionOf(found);
                    auto &writable = tree_t::modifyNode(*node);
                    const_cast<DI_CompressedItem &>(writable.at(position)).append(state_delta, storage_delta);
                    update(page_num, state_num, storage_page_num + (spill ? 1 : 0));
                    return;
                }
            }
        }
        base::insert(DI_Item(SI_Item(page_num, state_num, storage_page_num)));
        // A spilling diff at storage page 40 also occupies 41, so the next free page must be at
        // least 42.
        if (spill && storage_page_num + 1 >= base::getNextStoragePageNum()) {
            setNextStoragePageNum(storage_page_num + 2);
        }
    }

    std::uint32_t DiffIndex::findLower(std::uint64_t page_num, std::uint32_t state_num)
    {
        const auto chain = find(page_num, state_num);
        if (!chain || chain->m_si.m_state_num == 0 || chain->m_si.m_state_num > state_num) {
            return 0;
        }
        return chain->findLower(state_num);
    }

    // A chain that starts at or before the state may still reach past it, so it is tried before
    // the following item. With a chain 5, 7, 9 and a next item at 12, state 8 gives the first
    // chain and state 10 the item at 12.
    DI_Item DiffIndex::findUpper(std::uint64_t page_num, std::uint32_t state_num)
    {
        if (empty()) {
            return {};
        }
        const SI_Key key{page_num, state_num};
        const auto lower = tree().findLower(key);
        if (!lower.isNull()) {
            const DI_Item chain = lower.uncompressed();
            if (chain.m_si.m_page_num == page_num && chain.findUpper(state_num) != 0) {
                return chain;
            }
        }
        const auto upper = tree().upper_equal_bound(key);
        if (upper && upper->m_si.m_page_num == page_num) {
            return *upper;
        }
        return {};
    }

    std::optional<std::uint64_t> DiffIndex::getNextStoragePageNum() const
    {
        if (empty()) {
            return std::nullopt;
        }
        return base::getNextStoragePageNum();
    }

}
