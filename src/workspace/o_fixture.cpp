/*
 * Copies the root record out of the prefix and refuses a copy whose fixed fields do not fit, so
 * read never returns an ill-formed one.
 */
#include <workspace/o_fixture.hpp>

#include <core/memory/Memspace.hpp>
#include <core/memory/MetaAllocator.hpp>
#include <core/vspace/safe_buf_t.hpp>
#include <core/vspace/v_object.hpp>

namespace hvk
{

    o_fixture o_fixture::read(const std::shared_ptr<Prefix> &prefix, MetaAllocator &allocator, bool check)
    {
        Memspace memspace(Memspace::tag_from_reference(), prefix, allocator);
        const mptr root(memspace, allocator.getFirstAddress());
        // The result is a copy by value, so it stays usable after the local memspace is gone.
        o_fixture result = check ? *v_object<o_fixture>(tag_verified(), root) : *v_object<o_fixture>(root);
        if (!result.isWellFormed()) {
            safe_buf_t::m_bad_address();
        }
        return result;
    }

    bool o_fixture::isWellFormed() const
    {
        if (loadUnaligned<std::uint16_t>(m_bytes, 0) != 0 || getUUID() == 0) {
            return false;
        }
        const Slot pool = getSlot(c_pool_slot);
        const Slot types = getSlot(c_type_slot);
        // Both slabs must be non-empty and start at different addresses.
        if (pool.m_size == 0 || types.m_size == 0 || pool.m_address == types.m_address) {
            return false;
        }
        // Checks slots 3 to 8; a single non-zero address or size in them is enough to reject the
        // record.
        for (std::uint32_t n = c_type_slot + 1; n <= c_slot_count; ++n) {
            const Slot slot = getSlot(n);
            if (slot.m_address != 0 || slot.m_size != 0) {
                return false;
            }
        }
        return true;
    }

}
