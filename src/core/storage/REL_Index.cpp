/*
 * Gives data pages relative numbers and translates both ways by finding the run a page belongs to
 * and adding its offset within that run. The newest run's start and the highest number are cached,
 * so numbering a page touches the tree only when a run opens. commit() writes the cached numbers
 * into the tree head's header; opening an existing index or refreshing reads them back.
 */
#include <core/storage/REL_Index.hpp>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    namespace
    {
        constexpr std::uint64_t c_header_offset = o_sgb_tree_head<o_rel_index_header>::c_fixed_size;
    }

    std::ostream &operator<<(std::ostream &os, const REL_Item &item)
    {
        return os << "REL_Item(" << item.m_rel_page_num << ", " << item.m_storage_page_num << ")";
    }

    std::ostream &operator<<(std::ostream &os, const REL_CompressedItem &item)
    {
        const std::uint64_t storage_page_num = item.m_storage_page_num;
        // Shows only the low 32 bits of the relative number; the node's header holds the high
        // ones.
        return os << "REL_CompressedItem{ rel_page_num=" << item.m_rel_low << ", storage_page_num=" << storage_page_num
                  << " }";
    }

    std::ostream &operator<<(std::ostream &os, const REL_BlockHeader &header)
    {
        return os << "BlockHeader{ first_page_num=" << header.getFirstPageNum() << " }";
    }

    REL_Index::REL_Index(Memspace &memspace, std::uint64_t node_size, AccessType access_type)
        : m_tree(memspace, node_size, access_type)
    {
    }

    REL_Index::REL_Index(const mptr &ptr, std::uint64_t node_size, AccessType access_type)
        : m_tree(ptr, node_size, access_type)
    {
        readNumbers();
    }

    std::uint64_t REL_Index::readField(std::uint32_t offset) const
    {
        std::uint64_t value = 0;
        const Address at = m_tree.getAddress() + c_header_offset + offset;
        std::memcpy(&value, m_tree.getMemspace().getPrefix().mapRange(at, sizeof(value), AccessOptions::read).m_buffer,
                    sizeof(value));
        return value;
    }

    void REL_Index::writeField(std::uint32_t offset, std::uint64_t value)
    {
        const Address at = m_tree.getAddress() + c_header_offset + offset;
        MemLock lock =
            m_tree.getMemspace().getPrefix().mapRange(at, sizeof(value), {AccessOptions::read, AccessOptions::write});
        std::memcpy(lock.m_buffer, &value, sizeof(value));
        lock.modify(lock.m_buffer, sizeof(value));
    }

    void REL_Index::readNumbers()
    {
        m_run_storage_page_num = readField(o_rel_index_header::c_run_storage);
        m_run_rel_page_num = readField(o_rel_index_header::c_run_rel);
        m_max_rel_page_num = readField(o_rel_index_header::c_max_rel);
    }

    std::uint64_t REL_Index::assignRelative(std::uint64_t storage_page_num, bool first_of_run)
    {
        // Asking again for the newest run's start adds no second item. In a new index numbering
        // begins at 1: a run at storage page 16 stores (1, 16), page 17 gets 2, and after page 79
        // a run at 112 stores (65, 112).
        if (first_of_run && storage_page_num != m_run_storage_page_num) {
            ++m_max_rel_page_num;
            m_tree.insert(REL_Item{m_max_rel_page_num, storage_page_num, {}});
            m_run_storage_page_num = storage_page_num;
            m_run_rel_page_num = m_max_rel_page_num;
        }
        const std::uint64_t result = storage_page_num - m_run_storage_page_num + m_run_rel_page_num;
        m_max_rel_page_num = std::max(m_max_rel_page_num, result);
        return result;
    }

    void REL_Index::addMapping(std::uint64_t storage_page_num, std::uint64_t rel_page_num, std::uint64_t count)
    {
        // Replaces the highest number instead of taking a maximum, so mappings must come in
        // ascending order with a count of at least 1.
        m_max_rel_page_num = rel_page_num + count - 1;
        // An equal distance from the newest run's start in both numberings means the pages
        // continue that run. Without the empty test, the initial zeros would match any mapping of
        // equal numbers.
        if (!m_tree.empty() && storage_page_num - m_run_storage_page_num == rel_page_num - m_run_rel_page_num) {
            return;
        }
        m_tree.insert(REL_Item{rel_page_num, storage_page_num, {}});
        m_run_storage_page_num = storage_page_num;
        m_run_rel_page_num = rel_page_num;
    }

    std::uint64_t REL_Index::getAbsolute(std::uint64_t rel_page_num)
    {
        const auto run = m_tree.empty() ? std::nullopt : m_tree.lower_equal_bound(rel_page_num);
        if (!run) {
            THROWF(InternalException) << "REL_Index: page lookup failed on: " << rel_page_num;
        }
        // With runs (1, 16) and (65, 112), page 70 gives 70 - 65 + 112 = 117. Numbers past the
        // highest one handed out are not rejected.
        return rel_page_num - run->m_rel_page_num + run->m_storage_page_num;
    }

    std::uint64_t REL_Index::getRelative(std::uint64_t storage_page_num)
    {
        const auto run = m_tree.empty() ? std::nullopt : m_tree.lower_equal_bound(REL_StoragePageNum{storage_page_num});
        if (!run) {
            THROWF(InternalException) << "REL_Index: page lookup failed on: " << storage_page_num;
        }
        // The page must belong to the data area: one in the gap between two runs would be counted
        // on from the earlier run.
        return storage_page_num - run->m_storage_page_num + run->m_rel_page_num;
    }

    void REL_Index::commit()
    {
        // The fields go first, since the tree's commit drops the head's mapping.
        writeField(o_rel_index_header::c_run_storage, m_run_storage_page_num);
        writeField(o_rel_index_header::c_run_rel, m_run_rel_page_num);
        writeField(o_rel_index_header::c_max_rel, m_max_rel_page_num);
        m_tree.commit();
    }

    void REL_Index::refresh()
    {
        // Detached first so that the numbers come from a new mapping; uncommitted ones are lost.
        m_tree.detach();
        readNumbers();
    }

}
