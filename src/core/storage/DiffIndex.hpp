// DiffIndex: for every logical page, the states at which diffs of it were written and the storage
// pages that hold them. A sparse index (SparseIndex.hpp) whose items carry a chain: DI_Item is the
// first diff's SI_Item plus a 20-byte array: byte 0 the used length L (0-19), then packed pairs
// (state - item state as u32, storage page - item storage page as u64), oldest first, so a page
// changed in consecutive states costs one tree item per chain of up to 10 diffs. Stored as
// DI_CompressedItem: the 12-byte SI_CompressedItem, then the array verbatim (32 bytes).
// Not thread-safe (lookups sort nodes of a read-write tree): one operation at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include <core/storage/SparseIndex.hpp>

namespace hvk
{

    // The pairs of an item, read against its own state and storage page.
    class DI_ItemIterator
    {
    public:
        DI_ItemIterator() = default;
        DI_ItemIterator(std::uint32_t base_state, std::uint64_t base_storage, const std::uint8_t *begin,
                        const std::uint8_t *end)
            : m_base_state(base_state), m_base_storage(base_storage), m_cursor(begin), m_end(end)
        {
        }

        // The next pair; false at the end. A pair running past the array raises the decode error.
        bool next(std::uint32_t &state_num, std::uint64_t &storage_page_num);
        bool next(std::uint32_t &state_num);
        // Empties the iterator.
        void reset() { m_cursor = nullptr; }
        bool isEmpty() const { return m_cursor == nullptr; }

    private:
        std::uint32_t m_base_state = 0;
        std::uint64_t m_base_storage = 0;
        const std::uint8_t *m_cursor = nullptr;
        const std::uint8_t *m_end = nullptr;
    };

#pragma pack(push, 1)
    struct DI_Item
    {
        static constexpr std::uint32_t c_diff_size = 20;

        using ConstIterator = DI_ItemIterator;

        SI_Item m_si;
        std::uint8_t m_diff[c_diff_size] = {};

        DI_Item() = default;
        explicit DI_Item(const SI_Item &si) : m_si(si) {}
        DI_Item(const SI_Item &si, const std::uint8_t (&diff)[c_diff_size]) : m_si(si)
        {
            std::memcpy(m_diff, diff, c_diff_size);
        }

        ConstIterator beginDiff() const;
        // The greatest chain state not above the state; 0 when the item's own state is above it.
        std::uint32_t findLower(std::uint32_t state_num) const;
        // The smallest chain state not below the state; 0 when none.
        std::uint32_t findUpper(std::uint32_t state_num) const;
    };

    class DI_CompressedItem
    {
    public:
        DI_CompressedItem() = default;
        explicit DI_CompressedItem(const DI_Item &item) : m_si(item.m_si)
        {
            std::memcpy(m_diff, item.m_diff, sizeof(m_diff));
        }
        static DI_CompressedItem key(const SI_Key &key);

        const SI_CompressedItem &si() const { return m_si; }
        DI_Item uncompress(std::uint32_t base) const { return DI_Item(m_si.uncompress(base), m_diff); }
        // Turns the numbers into deltas from the item's own and tells whether the pair fits;
        // they stay as they were when it does not.
        bool beginAppend(std::uint32_t &state_num, std::uint64_t &storage_page_num) const;
        // Writes the pair of deltas after the used bytes. Requires: beginAppend accepted them.
        void append(std::uint32_t state_delta, std::uint64_t storage_delta);

    private:
        SI_CompressedItem m_si;
        std::uint8_t m_diff[DI_Item::c_diff_size] = {};
    };
#pragma pack(pop)
    static_assert(sizeof(DI_Item) == 40);
    static_assert(sizeof(DI_CompressedItem) == 32);

    inline const SI_Item &siPart(const DI_Item &item) { return item.m_si; }
    inline const SI_CompressedItem &siPart(const DI_CompressedItem &item) { return item.si(); }

    class DiffIndex : public SparseIndexBase<DI_Item, DI_CompressedItem, SI_CompressedItemCompT>
    {
        using base = SparseIndexBase<DI_Item, DI_CompressedItem, SI_CompressedItemCompT>;

    public:
        using base::base;

        // Records a diff at the storage page; spill: its bytes run on into the next storage page.
        void insert(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num, bool spill);
        // The newest diff state of the page not above the state; 0 when none.
        std::uint32_t findLower(std::uint64_t page_num, std::uint32_t state_num);
        // The chain holding the page's oldest diff state not below the state; all zero when none.
        DI_Item findUpper(std::uint64_t page_num, std::uint32_t state_num);
        // None while no diff is recorded.
        std::optional<std::uint64_t> getNextStoragePageNum() const;
    };

}
