/*
 * Pairs a raw pointer into a page lock's data with a shared reference to that lock, and passes
 * writes and discards on to the lock.
 */
#include <core/memory/MemLock.hpp>

#include <iostream>
#include <utility>

namespace hvk
{

    MemLock::MemLock(void *buffer, std::shared_ptr<ResourceLock> lock) : m_buffer(buffer), m_lock(std::move(lock)) {}

    // Exchange nulls other's raw pointer, which a plain move would leave set beside an emptied
    // lock.
    MemLock::MemLock(MemLock &&other) noexcept
        : m_buffer(std::exchange(other.m_buffer, nullptr)), m_lock(std::move(other.m_lock))
    {
    }

    MemLock &MemLock::operator=(MemLock &&other) noexcept
    {
        if (this != &other) {
            m_buffer = std::exchange(other.m_buffer, nullptr);
            m_lock = std::move(other.m_lock);
        }
        return *this;
    }

    void *MemLock::modify()
    {
        m_lock->setDirty();
        return m_buffer;
    }

    void MemLock::modify(const void *ptr, std::size_t count)
    {
        // The lock records addresses, not pointers. The range is half-open: begin 4096 with count
        // 8 gives 4096 up to but excluding 4104.
        const Address begin = m_lock->getAddressOf(ptr);
        m_lock->setDirty(begin, begin + count);
    }

    void MemLock::release()
    {
        m_lock.reset();
        m_buffer = nullptr;
    }

    void MemLock::discard()
    {
        if (m_lock) {
            // This acts on the shared page lock, so other MemLocks on it lose their unwritten
            // changes too.
            m_lock->discard();
        }
        release();
    }

    MemLock MemLock::getSubrange(std::uint64_t offset) const
    {
        // Copying m_lock adds an owner, so the result stays usable after this MemLock is released.
        return MemLock(static_cast<std::uint8_t *>(m_buffer) + offset, m_lock);
    }

    void MemLock::printBuffer(const std::uint8_t *bytes, std::size_t length)
    {
        std::cout << "buffer: ";
        for (std::size_t i = 0; i < length; ++i) {
            std::cout << static_cast<unsigned>(bytes[i]) << ' ';
        }
        std::cout << std::endl;
    }

    void MemLock::showBytes(std::ostream &os, const std::uint8_t *bytes, std::size_t length)
    {
        os << std::hex;
        for (std::size_t i = 0; i < length; ++i) {
            os << static_cast<unsigned>(bytes[i]) << ' ';
        }
        os << std::dec;
    }

}
