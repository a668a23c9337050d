/*
 * Keeps a map from page number to a page lock and a pointer to the bytes in that lock's buffer.
 * Mapping a range and updating a page both go through getPage, which makes the page on first use.
 * The locks share one context and so one dirty cache, which the callback form of flushDirty
 * drains; commit itself writes nothing.
 */
#include <core/dram/DRAM_Prefix.hpp>

#include <cstring>
#include <stdexcept>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    // m_context points at the two members built before it, so their declaration order matters;
    // m_pages comes last and is destroyed before them.
    DRAM_Prefix::DRAM_Prefix(std::uint64_t page_size)
        : Prefix("/sys/DRAM"), m_page_size(page_size), m_storage(page_size), m_dirty_cache(page_size),
          m_context{&m_dirty_cache, &m_storage}
    {
        m_pages.max_load_factor(1.0);
    }

    DRAM_Prefix::~DRAM_Prefix() { close(); }

    DRAM_Prefix &DRAM_Prefix::operator=(const DRAM_Prefix &other)
    {
        if (other.m_page_size != m_page_size) {
            THROWF(InternalException) << "DRAM_Prefix: page size mismatch";
        }
        for (const auto &[page_num, page] : other.m_pages) {
            std::memcpy(update(page_num, false), page.m_data, m_page_size);
        }
        for (auto it = m_pages.begin(); it != m_pages.end();) {
            if (other.m_pages.count(it->first) == 0) {
                // The flag is cleared before the lock is dropped, so a page the other prefix lacks
                // is not left marked as changed.
                it->second.m_lock->resetDirtyFlag();
                it = m_pages.erase(it);
            } else {
                ++it;
            }
        }
        return *this;
    }

    DRAM_Prefix::MemoryPage &DRAM_Prefix::getPage(std::uint64_t page_num, bool *created)
    {
        auto it = m_pages.find(page_num);
        if (created) {
            *created = it == m_pages.end();
        }
        if (it == m_pages.end()) {
            auto lock =
                std::make_shared<DP_Lock>(m_context, page_num * m_page_size, m_page_size, AccessFlags{}, 0, 0, nullptr);
            // The pointer has to be read before the lock is moved into the map entry.
            std::uint8_t *data = lock->getBuffer();
            it = m_pages.emplace(page_num, MemoryPage{std::move(lock), data}).first;
        }
        return it->second;
    }

    MemLock DRAM_Prefix::mapRange(Address address, std::uint64_t size, AccessFlags options)
    {
        const std::uint64_t page_num = address / m_page_size;
        const std::uint64_t offset = address % m_page_size;
        // A range may reach its page's end but not cross it: with 4096-byte pages, address 8292 is
        // offset 100 of page 2, so 3996 bytes pass and 3997 throw.
        if (offset + size > m_page_size) {
            THROWF(InternalException) << "DRAM_Prefix: invalid range requested (@" << address << ", size = " << size
                                      << ")";
        }
        bool created = false;
        MemoryPage &page = getPage(page_num, &created);
        if (!created && options[AccessOptions::write]) {
            page.m_lock->setDirty();
        }
        return MemLock(page.m_data + offset, page.m_lock);
    }

    std::uint32_t DRAM_Prefix::getStateNum(bool) const { return 0; }

    std::uint32_t DRAM_Prefix::commit(ProcessTimer *) { return getStateNum(false); }

    void DRAM_Prefix::close(ProcessTimer *)
    {
        for (auto &[page_num, page] : m_pages) {
            page.m_lock->resetDirtyFlag();
        }
        m_pages.clear();
    }

    std::shared_ptr<Prefix> DRAM_Prefix::getSnapshot(std::optional<std::uint32_t>) const
    {
        // The cast is needed because shared_from_this yields a pointer to const in a const method.
        return std::const_pointer_cast<DRAM_Prefix>(shared_from_this());
    }

    std::uint64_t DRAM_Prefix::getDirtySize() const
    {
        throw std::runtime_error("DRAM_Prefix::getDirtySize operation not supported");
    }

    std::uint64_t DRAM_Prefix::flushDirty(std::uint64_t)
    {
        throw std::runtime_error("DRAM_Prefix::flushDirty operation not supported");
    }

    // The returned pointer outlives the adding of other pages, since a rehash does not move a
    // lock's buffer; it must not be used after close drops the page.
    std::uint8_t *DRAM_Prefix::update(std::uint64_t page_num, bool mark_dirty)
    {
        MemoryPage &page = getPage(page_num);
        if (mark_dirty) {
            page.m_lock->setDirty();
        }
        return page.m_data;
    }

    void DRAM_Prefix::flushDirty(const PageCallback &callback) const { m_dirty_cache.flushDirty(callback); }

}
