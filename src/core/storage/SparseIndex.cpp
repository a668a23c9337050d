/*
 * Packs a page, state and storage page into the 12-byte form kept in the sparse index's nodes, and
 * prints both forms.
 */
#include <core/storage/SparseIndex.hpp>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    SI_CompressedItem::SI_CompressedItem(std::uint64_t page_num, std::uint32_t state_num,
                                         std::uint64_t storage_page_num)
    {
        if (storage_page_num > c_max_storage_page_num) {
            THROWF(InputException) << "storage page number " << storage_page_num << " is too large";
        }
        // The shift drops page bits 24 and up, which the node base supplies again: page 0x1000005,
        // state 7 and storage page 0x200000003 leave page bits 5, state 7, high byte 2 and m_low
        // 3.
        m_word = (page_num << 40) | (std::uint64_t(state_num) << 8) | (storage_page_num >> 32);
        m_low = static_cast<std::uint32_t>(storage_page_num);
    }

    // Storage page 0 is only filler, as the comparers ignore those bits.
    SI_CompressedItem SI_CompressedItem::key(const SI_Key &key) { return SI_CompressedItem(key.first, key.second, 0); }

    std::ostream &operator<<(std::ostream &os, const SI_Item &item)
    {
        return os << "SI_Item(" << item.m_page_num << ", " << item.m_state_num << ", " << item.m_storage_page_num
                  << ")";
    }

    std::ostream &operator<<(std::ostream &os, const SI_CompressedItem &item)
    {
        return os << "CompressedItem(" << item.getPageLow() << ", " << item.getStateNum() << ", "
                  << item.getStoragePageNum() << ")";
    }

}
