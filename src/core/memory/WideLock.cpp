/*
 * Loads a multi-page range into one buffer and flushes it in two parts, split at wholePageSize.
 * The bytes before the split go to storage, in full or through writeDiffs; those after it are
 * copied into the residual by resLockFlush. Nothing here writes the tail to storage: that is left
 * to the residual's own flush, which therefore has to come after the copy. tryFlush handles both
 * parts, flushResidual only the tail.
 */
#include <core/memory/WideLock.hpp>

#include <algorithm>
#include <cstring>

#include <core/memory/DiffRangeView.hpp>
#include <core/memory/diffs.hpp>
#include <core/storage/BaseStorage.hpp>

namespace hvk
{

    WideLock::WideLock(StorageContext context, Address address, std::uint64_t size, AccessFlags access_options,
                       std::uint32_t read_state_num, std::uint32_t state_num, std::shared_ptr<DP_Lock> res_lock,
                       std::shared_ptr<ResourceLock> cow_lock)
        : DP_Lock(tag_derived(), context, address, size, access_options, read_state_num, state_num,
                  std::move(cow_lock)),
          m_res_lock(std::move(res_lock))
    {
        if (!access_options[AccessOptions::read]) {
            return;
        }
        const std::uint64_t whole = wholePageSize();
        m_context.m_storage->read(address, read_state_num, whole, m_data.data(), access_options);
        // The tail comes from the residual's buffer because that lock, not storage, is where this
        // class keeps its latest bytes.
        if (m_res_lock) {
            std::memcpy(m_data.data() + whole, m_res_lock->getBuffer(), size - whole);
        }
        // Keeps the content as read, as a base for later diffs. It is taken after the tail was
        // copied in, so it covers the entire range.
        if (!access_options[AccessOptions::unique] && !access_options[AccessOptions::create] && !m_cow_lock) {
            m_cow_data = m_data;
        }
    }

    WideLock::WideLock(std::shared_ptr<WideLock> source, std::uint32_t state_num, AccessFlags access_options,
                       std::shared_ptr<DP_Lock> res_lock)
        : DP_Lock(std::move(source), state_num, access_options), m_res_lock(std::move(res_lock))
    {
    }

    std::uint64_t WideLock::wholePageSize() const
    {
        // Without a residual the size is returned unrounded. With one, a size of 10000 and pages
        // of 4096 give 8192, leaving a tail of 1808 bytes.
        if (!m_res_lock) {
            return size();
        }
        const std::uint64_t page_size = getPageSize();
        return size() / page_size * page_size;
    }

    bool WideLock::getDiffs(const std::uint8_t *&base, const std::uint8_t *page, std::uint64_t length,
                            std::vector<std::uint16_t> &result)
    {
        // The page's own base is saved before the cursor moves. The cursor moves even when
        // overflow declines the page, so it stays in step with the caller's pages. m_cow_zero is a
        // marker recognised by its address and is not advanced.
        const std::uint8_t *page_base = base;
        if (base != &m_cow_zero) {
            base += length;
        }
        if (m_dirty_ranges.isOverflow()) {
            return false;
        }
        // Dirty ranges are 16-bit offsets that all end below c_range_limit (setDirty overflows
        // the rest), so the view is clipped there and a page past it has none in view.
        constexpr std::uint64_t c_range_limit = 0xFFFF;
        // With 4096-byte pages, the page at 61440 sees ranges up to 65535, and the page at 65536
        // gets an empty view and relies on comparison alone.
        const std::uint64_t offset = static_cast<std::uint64_t>(page - m_data.data());
        const DiffRangeView view =
            offset < c_range_limit ? DiffRangeView(m_dirty_ranges, static_cast<std::uint16_t>(offset),
                                                   static_cast<std::uint16_t>(std::min(offset + length, c_range_limit)))
                                   : DiffRangeView();
        if (page_base == &m_cow_zero) {
            return hvk::getDiffs(page, length, result, 0, {}, view);
        }
        return hvk::getDiffs(page_base, page, length, result, 0, {}, view);
    }

    bool WideLock::writeDiffs(std::vector<std::uint16_t> &diffs)
    {
        // This cursor is advanced by getDiffs, so the loop must call it exactly once per page, in
        // ascending order.
        const std::uint8_t *base = getCowPtr();
        if (!base || m_dirty_ranges.isOverflow()) {
            return false;
        }
        BaseStorage &storage = *m_context.m_storage;
        const std::uint64_t page_size = getPageSize();
        const std::uint64_t whole = wholePageSize();
        // the declined pages from the first byte on, written in full once a page succeeds
        std::uint64_t pending = 0;
        bool any_succeeded = false;
        for (std::uint64_t offset = 0; offset < whole; offset += page_size) {
            const std::uint8_t *page = m_data.data() + offset;
            if (!getDiffs(base, page, page_size, diffs)) {
                // Until one page succeeds, declined pages are only counted, so that a flush in
                // which all decline leaves storage untouched.
                if (any_succeeded) {
                    storage.write(m_address + offset, m_state_num, page_size, page);
                } else {
                    pending += page_size;
                }
                continue;
            }
            // The pending pages always form a run from the first byte. If pages 0 and 1 decline
            // and page 2 succeeds, 8192 bytes are written here in one call, before page 2's diffs.
            if (pending) {
                storage.write(m_address, m_state_num, pending, m_data.data());
                pending = 0;
            }
            any_succeeded = true;
            // An empty list means the page equals its base and needs no write. Against the zero
            // base the list opens with two zeros, so even an all-zero page is recorded. If storage
            // refuses the diffs, the page is written in full.
            if (!diffs.empty() && !storage.tryWriteDiffs(m_address + offset, m_state_num, page_size, page, diffs,
                                                         MAX_DIFF_CHAIN_LENGTH)) {
                storage.write(m_address + offset, m_state_num, page_size, page);
            }
        }
        return pending == 0;
    }

    bool WideLock::tryFlush(FlushMethod method)
    {
        // Reports success without writing, so true does not prove that the lock is clean.
        if (m_access_options[AccessOptions::no_flush]) {
            return true;
        }
        std::vector<std::uint16_t> diffs;
        // Passes repeat until beginFlush refuses. A declined diff flush leaves before guard.end
        // and before the residual is touched.
        while (beginFlush()) {
            FlushGuard guard(*this);
            if (method == FlushMethod::full) {
                m_context.m_storage->write(m_address, m_state_num, wholePageSize(), m_data.data());
            } else if (!writeDiffs(diffs)) {
                return false;
            }
            if (m_res_lock) {
                resLockFlush();
            }
            guard.end(true);
        }
        return true;
    }

    void WideLock::resLockFlush()
    {
        const std::uint64_t whole = wholePageSize();
        // Marked before its bytes change, so the residual never holds new bytes while still
        // counted as clean.
        m_res_lock->setDirty();
        std::memcpy(m_res_lock->getBuffer(), m_data.data() + whole, size() - whole);
        if (m_dirty_ranges.empty()) {
            return;
        }
        const Address res_address = m_res_lock->getAddress();
        // After an overflow the single ranges are not known, so the entire residual is marked.
        if (m_dirty_ranges.isOverflow()) {
            m_res_lock->setDirty(res_address, res_address + m_res_lock->size());
            return;
        }
        for (const auto &[begin, end] : m_dirty_ranges.getData()) {
            // Ranges are clipped to the tail and shifted to the residual's start: with whole at
            // 8192, the range 8000 to 8300 becomes 0 to 108.
            if (end > whole) {
                m_res_lock->setDirty(res_address + (std::max<std::uint64_t>(begin, whole) - whole),
                                     res_address + (end - whole));
            }
        }
    }

    void WideLock::flushResidual()
    {
        // beginFlush is tested last, so the flushing bit is not taken when there is nothing to
        // hand over.
        if (!m_res_lock || m_access_options[AccessOptions::no_flush] || !beginFlush()) {
            return;
        }
        FlushGuard guard(*this);
        resLockFlush();
        // Unlike tryFlush this passes false, because the whole pages are still unwritten.
        guard.end(false);
    }

    void WideLock::rebase(const LockRebaseMap &map)
    {
        if (m_res_lock) {
            __rebase(m_res_lock, map);
        }
    }

    void WideLock::updateStateNum(std::uint32_t state_num, std::shared_ptr<DP_Lock> res_lock)
    {
        // The residual is replaced along with the state number. Passing null drops it, and
        // wholePageSize then counts the full size as whole pages.
        DP_Lock::updateStateNum(state_num);
        m_res_lock = std::move(res_lock);
    }

}
