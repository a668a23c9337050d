// MemLock: what a user of the page layer holds on mapped bytes: a pointer to the first mapped
// byte inside a page lock's data and a shared reference that keeps that page lock alive (its
// data never reallocates, so the pointer stays valid while the reference is held).
// A plain value, not synchronised; its owner protects it. Two MemLocks on one page lock may
// mark it dirty from different threads (the page lock's flag word is atomic).
// Invariant: m_buffer is null exactly when m_lock is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>

#include <core/memory/ResourceLock.hpp>

namespace hvk
{

    class MemLock
    {
    public:
        void *m_buffer = nullptr;
        std::shared_ptr<ResourceLock> m_lock;

        MemLock() = default;
        MemLock(void *buffer, std::shared_ptr<ResourceLock> lock);
        MemLock(const MemLock &) = default;
        MemLock(MemLock &&other) noexcept;
        MemLock &operator=(const MemLock &) = default;
        MemLock &operator=(MemLock &&other) noexcept;

        // Marks the page lock dirty; returns the buffer to write through. Requires: a lock.
        void *modify();
        // Records [ptr, ptr + count) as written and marks the page lock dirty.
        // Requires: a lock; ptr inside the mapped bytes.
        void modify(const void *ptr, std::size_t count);
        // Drops the reference; the MemLock is empty afterwards.
        void release();
        // Makes a held page lock forget its unwritten changes, then as release.
        void discard();

        // A MemLock on the same page lock, offset bytes further.
        MemLock getSubrange(std::uint64_t offset) const;

        bool operator==(const MemLock &other) const { return m_buffer == other.m_buffer && m_lock == other.m_lock; }
        bool operator!=(const MemLock &other) const { return !(*this == other); }

        // The page lock's shared owners; 0 when empty.
        long use_count() const { return m_lock.use_count(); }
        std::shared_ptr<ResourceLock> lock() const { return m_lock; }

        // Diagnostics: "buffer: " and each byte in decimal on standard output, one line.
        static void printBuffer(const std::uint8_t *bytes, std::size_t length);
        // Diagnostics: each byte in hexadecimal followed by a space; the stream ends decimal.
        static void showBytes(std::ostream &os, const std::uint8_t *bytes, std::size_t length);
    };

}
