/*
 * Moves a page's bytes between the storage and memory at a given state number. Construction reads
 * them and may keep a copy as diff base; tryFlush() later compares against a base to write only
 * the differences, or writes the page whole. updateStateNum() and __rebase() let versions be
 * carried forward or replaced without reading again.
 */
#include <core/memory/DP_Lock.hpp>

#include <algorithm>

#include <core/storage/BaseStorage.hpp>

namespace hvk
{

    // Bytes read at state 5 for a lock at state 7 are later written at 7, the larger of the two.
    DP_Lock::DP_Lock(tag_derived, StorageContext context, Address address, std::uint64_t size,
                     AccessFlags access_options, std::uint32_t read_state_num, std::uint32_t state_num,
                     std::shared_ptr<ResourceLock> cow_lock)
        : ResourceLock(context, address, size, access_options, std::move(cow_lock)),
          m_state_num(std::max(read_state_num, state_num))
    {
    }

    DP_Lock::DP_Lock(StorageContext context, Address address, std::uint64_t size, AccessFlags access_options,
                     std::uint32_t read_state_num, std::uint32_t state_num, std::shared_ptr<ResourceLock> cow_lock)
        : DP_Lock(tag_derived(), context, address, size, access_options, read_state_num, state_num,
                  std::move(cow_lock))
    {
        if (!access_options[AccessOptions::read]) {
            return;
        }
        m_context.m_storage->read(address, read_state_num, size, m_data.data(), access_options);
        if (!access_options[AccessOptions::create] && !access_options[AccessOptions::unique] && !m_cow_lock) {
            m_cow_data = m_data;
        }
    }

    DP_Lock::DP_Lock(std::shared_ptr<DP_Lock> source, std::uint32_t state_num, AccessFlags access_options)
        : ResourceLock(std::move(source), access_options), m_state_num(state_num)
    {
    }

    bool DP_Lock::tryFlush(FlushMethod method)
    {
        // Reported as success, so a caller that joins several results is not failed by a lock that
        // is not to be written.
        if (m_access_options[AccessOptions::no_flush]) {
            return true;
        }
        std::vector<std::uint16_t> diffs;
        // The loop asks again after each write and ends once beginFlush() finds nothing more to
        // flush.
        while (beginFlush()) {
            FlushGuard guard(*this);
            BaseStorage &storage = *m_context.m_storage;
            if (method == FlushMethod::full) {
                storage.write(m_address, m_state_num, size(), m_data.data());
            } else {
                const std::uint8_t *base = getCowPtr();
                // Without a base, or when getDiffs() declines, the return skips guard.end(true),
                // and the lock stays dirty for a later full flush.
                if (!base || !getDiffs(base, diffs)) {
                    return false;
                }
                // No differences means nothing to write, and the lock still ends clean.
                if (!diffs.empty() && !storage.tryWriteDiffs(m_address, m_state_num, size(), m_data.data(), diffs,
                                                             MAX_DIFF_CHAIN_LENGTH)) {
                    return false;
                }
            }
            guard.end(true);
        }
        return true;
    }

    void DP_Lock::flush() { tryFlush(FlushMethod::full); }

    void DP_Lock::updateStateNum(std::uint32_t state_num)
    {
        m_cow_lock.reset();
        m_access_options.set(AccessOptions::create, false);
        // The lock must be clean at this point: unwritten changes would become part of the base
        // and be absent from later diffs.
        m_cow_data = m_data;
        m_state_num = state_num;
        setDirty();
    }

    void __rebase(std::shared_ptr<DP_Lock> &lock, const LockRebaseMap &map)
    {
        // Looked up once, so a replacement that is itself a key in the map is not followed
        // further.
        const auto it = map.find(lock.get());
        if (it != map.end()) {
            lock = it->second;
        }
    }

}
