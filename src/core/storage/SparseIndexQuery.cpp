/*
 * Walks the stored states of one page upwards to a given state. The constructor takes the base and
 * the first diff chain after it; next then moves a cursor made of the chain, an iterator and the
 * last state handed out. An empty iterator marks a chain not yet entered, whose head is itself a
 * version. Counting repeats the walk on cursors of its own and stops as soon as the answer is
 * known.
 */
#include <core/storage/SparseIndexQuery.hpp>

#include <algorithm>

namespace hvk
{

    SparseIndexQuery::SparseIndexQuery(SparseIndex &sparse_index, DiffIndex &diff_index, std::uint64_t page_num,
                                       std::uint32_t state_num)
        : m_page_num(page_num), m_state_num(state_num), m_diff_index(diff_index)
    {
        if (const auto base = sparse_index.find(page_num, state_num)) {
            m_base = *base;
        }
        // States up to the base count as handed out, so next returns later ones only. firstChain
        // reads m_base, which must be set by now.
        m_last_state_num = m_base.m_state_num;
        m_chain = firstChain();
        if (m_base.m_state_num == 0 && (m_chain.m_si.m_state_num == 0 || m_chain.m_si.m_state_num > m_state_num)) {
            m_has_versions = false;
        }
    }

    DI_Item SparseIndexQuery::firstChain()
    {
        const std::uint32_t base = m_base.m_state_num;
        // With base 5 and state 9 the search starts at 6. With the base at the state itself it
        // starts at 1, but next and lessThanFrom then stop before they look at the chain.
        return m_diff_index.findUpper(m_page_num, base != 0 && base < m_state_num ? base + 1 : 1);
    }

    bool SparseIndexQuery::next(std::uint32_t &state_num, std::uint64_t &storage_page_num)
    {
        if (m_last_state_num >= m_state_num) {
            return false;
        }
        for (std::uint32_t first = m_chain.m_si.m_state_num; first != 0; first = m_chain.m_si.m_state_num) {
            if (first > m_state_num) {
                return false;
            }
            // The head's state and page come from the chain item, the later ones from the
            // iterator. A head at or below the last state is passed over, and only the diffs
            // behind it are tried.
            if (m_it.isEmpty()) {
                m_it = m_chain.beginDiff();
                if (first > m_last_state_num) {
                    state_num = first;
                    storage_page_num = m_chain.m_si.m_storage_page_num;
                    m_last_state_num = first;
                    return true;
                }
            }
            std::uint32_t state = 0;
            std::uint64_t storage = 0;
            while (m_it.next(state, storage)) {
                if (state <= m_last_state_num) {
                    continue;
                }
                if (state > m_state_num) {
                    return false;
                }
                state_num = state;
                storage_page_num = storage;
                m_last_state_num = state;
                return true;
            }
            // Without the reset the next chain would look entered already and its head would be
            // skipped.
            m_it.reset();
            m_chain = m_diff_index.findUpper(m_page_num, m_last_state_num + 1);
        }
        return false;
    }

    bool SparseIndexQuery::lessThanFrom(std::uint32_t n, DI_Item &chain, DI_Item::ConstIterator &it,
                                        std::uint32_t &last)
    {
        if (last >= m_state_num) {
            return true;
        }
        if (n == 0) {
            return false;
        }
        for (;;) {
            const std::uint32_t first = chain.m_si.m_state_num;
            if (first == 0 || first > m_state_num) {
                return true;
            }
            std::uint32_t version = 0;
            if (it.isEmpty()) {
                it = chain.beginDiff();
                if (first > last) {
                    version = first;
                }
            }
            std::uint32_t state = 0;
            while (version == 0 && it.next(state)) {
                if (state <= last) {
                    continue;
                }
                if (state > m_state_num) {
                    return true;
                }
                version = state;
            }
            if (version == 0) {
                it.reset();
                chain = m_diff_index.findUpper(m_page_num, last + 1);
                continue;
            }
            last = version;
            if (--n == 0) {
                return false;
            }
        }
    }

    bool SparseIndexQuery::lessThan(std::uint32_t n)
    {
        const std::uint32_t base = m_base.m_state_num != 0 ? 1 : 0;
        if (n <= base) {
            return false;
        }
        DI_Item chain = firstChain();
        DI_Item::ConstIterator it;
        std::uint32_t last = m_base.m_state_num;
        // With base 5, state 9 and diffs at 7 and 9, lessThan(3) looks for two diffs, finds both
        // and gives false; lessThan(4) runs out of diffs and gives true.
        return lessThanFrom(n - base, chain, it, last);
    }

    bool SparseIndexQuery::leftLessThan(std::uint32_t n)
    {
        // lessThanFrom moves the cursors it is given, so it gets copies and next goes on from
        // where it was.
        DI_Item chain = m_chain;
        DI_Item::ConstIterator it = m_it;
        std::uint32_t last = m_last_state_num;
        return lessThanFrom(n, chain, it, last);
    }

    bool SparseIndexQuery::empty() { return !m_has_versions || lessThan(1); }

    bool tryFindMutation(SparseIndex &sparse_index, DiffIndex &diff_index, std::uint64_t page_num,
                         std::uint32_t state_num, std::uint32_t &mutation_id)
    {
        mutation_id = diff_index.findLower(page_num, state_num);
        if (const auto base = sparse_index.find(page_num, state_num); base && base->m_state_num != 0) {
            // Either index may hold the newer state: a diff at 7 and a base at 5 give 7, a diff at
            // 3 and a base at 5 give 5.
            mutation_id = std::max(mutation_id, base->m_state_num);
            return true;
        }
        return mutation_id != 0;
    }

}
