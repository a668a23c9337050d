/*
 * Sets up or opens the second DRAM space and holds one relative page index over it. The creating
 * constructor writes a root record with the index address; the opening one goes through refresh,
 * which reads that address back and makes the index object. Until that succeeds m_rel_index stays
 * null, which commit and tryBegin accept.
 */
#include <core/storage/ExtSpace.hpp>

#include <cstring>

namespace hvk
{

    ExtSpace::ExtSpace(tag_create, const DRAM_Pair &dram_pair)
        : m_dram_pair(dram_pair), m_memspace(DRAMSpace::create(dram_pair)), m_access_type(AccessType::READ_WRITE)
    {
        const std::uint64_t page_size = m_memspace->getPageSize();
        // The root has to be the first allocation, made before the index allocates anything,
        // because tryOpenRoot finds it again through firstAlloc.
        const Address root = m_memspace->alloc(page_size);
        m_rel_index = std::make_unique<REL_Index>(*m_memspace, page_size, AccessType::READ_WRITE);
        MemLock lock = m_memspace->getPrefix().mapRange(root, page_size, {AccessOptions::read, AccessOptions::write});
        auto *bytes = static_cast<std::uint8_t *>(lock.m_buffer);
        std::memset(bytes, 0, page_size);
        const auto size = static_cast<std::uint32_t>(page_size);
        const std::uint64_t index = m_rel_index->getAddress();
        std::memcpy(bytes + c_root_size, &size, sizeof(size));
        std::memcpy(bytes + c_root_rel_index, &index, sizeof(index));
        lock.modify(bytes, page_size);
    }

    ExtSpace::ExtSpace(const DRAM_Pair &dram_pair, AccessType access_type)
        : m_dram_pair(dram_pair), m_memspace(DRAMSpace::tryCreate(dram_pair)), m_access_type(access_type)
    {
        refresh();
    }

    Address ExtSpace::tryOpenRoot() const { return m_memspace ? Address(m_dram_pair.second->firstAlloc()) : Address(0); }

    Address ExtSpace::relIndexAddress() const
    {
        // An empty DRAM space holds no root to map yet, so 0 stands for "no index" and
        // tryOpenPrimaryREL_Index turns it into null.
        if (!m_memspace || m_dram_pair.first->empty()) {
            return 0;
        }
        std::uint64_t address = 0;
        const MemLock root =
            m_memspace->getPrefix().mapRange(tryOpenRoot() + c_root_rel_index, sizeof(address), AccessOptions::read);
        std::memcpy(&address, root.m_buffer, sizeof(address));
        return address;
    }

    std::unique_ptr<REL_Index> ExtSpace::tryOpenPrimaryREL_Index(AccessType access_type) const
    {
        const Address address = relIndexAddress();
        if (address == 0) {
            return nullptr;
        }
        return std::make_unique<REL_Index>(mptr(*m_memspace, address), m_memspace->getPageSize(), access_type);
    }

    std::unique_ptr<REL_Index::const_iterator> ExtSpace::tryBegin() const
    {
        if (!m_rel_index) {
            return nullptr;
        }
        return std::make_unique<REL_Index::const_iterator>(m_rel_index->cbegin());
    }

    void ExtSpace::commit()
    {
        if (m_rel_index) {
            m_rel_index->commit();
        }
    }

    void ExtSpace::refresh()
    {
        if (m_rel_index) {
            m_rel_index->refresh();
        } else {
            // This may yield null again while the space is still empty; each later refresh
            // retries, and once an index exists it is only refreshed, so pointers from
            // getREL_Index stay valid.
            m_rel_index = tryOpenPrimaryREL_Index(m_access_type);
        }
    }

}
