/*
 * Answers the storage calls without touching a file; the page size given at construction is all it
 * keeps.
 */
#include "Storage0.hpp"

#include <cstring>

namespace hvk
{

    Storage0::Storage0(std::uint64_t page_size) : BaseStorage(AccessType::READ_WRITE), m_page_size(page_size) {}

    void Storage0::read(Address, std::uint32_t, std::uint64_t size, void *buffer, AccessFlags) const
    {
        // The buffer must hold size bytes; address, state and flags play no part.
        std::memset(buffer, 0, size);
    }

    void Storage0::write(Address, std::uint32_t, std::uint64_t, const void *) {}

    bool Storage0::tryWriteDiffs(Address, std::uint32_t, std::uint64_t, const void *, const std::vector<std::uint16_t> &,
                                 std::uint32_t)
    {
        // False tells the caller that nothing was stored as a diff.
        return false;
    }

    std::uint32_t Storage0::findMutation(std::uint64_t, std::uint32_t state_num) const { return state_num; }

    bool Storage0::tryFindMutation(std::uint64_t, std::uint32_t state_num, std::uint32_t &mutation_id) const
    {
        mutation_id = state_num;
        return true;
    }

    std::uint64_t Storage0::getPageSize() const { return m_page_size; }

    // Stays 1 whatever states were passed to write.
    std::uint32_t Storage0::getMaxStateNum() const { return 1; }

    bool Storage0::flush(ProcessTimer *) { return false; }

    void Storage0::close() {}

}
