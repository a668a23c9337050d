/*
 * Maps, shares and releases the bytes behind a persistent handle, with one atomic state word
 * telling whether a mapping exists and whether it was written. Mapping, detaching, size lookup and
 * the source side of a copy go through SpinSection, which takes a bit in that word while the lock
 * or size is touched and then publishes the new bits in one store. Moving, reset, creation and
 * freeing skip it and rely on one thread owning the handle. Handles that write also enter the
 * memspace's modified list, and copies and moves keep that list in step.
 */
#include "vtypeless.hpp"

#include <utility>

#include <core/memory/Allocator.hpp>
#include <core/memory/Prefix.hpp>
#include <core/vspace/MappedAddress.hpp>

namespace hvk
{

    namespace
    {
        // One step of a spin wait: lets a sibling hardware thread run.
        inline void relax()
        {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }

    // A caller whose goal is met returns without the bit, so held() is false. The goal is read
    // again on each pass: a thread that waited while another mapped the handle sees c_mapped set
    // and does not map it a second time.
    vtypeless::SpinSection::SpinSection(const vtypeless &handle, std::uint16_t goal_mask, std::uint16_t goal_value,
                                        std::uint16_t on_failure) noexcept
        : m_state(handle.m_state), m_on_failure(on_failure)
    {
        for (;;) {
            std::uint16_t state = m_state.load(std::memory_order_acquire);
            if (goal_mask != 0 && (state & goal_mask) == goal_value) {
                return;
            }
            if (state & c_spin) {
                relax();
                continue;
            }
            // The weak exchange may fail without cause, or another thread may win; either way the
            // loop reads the word anew. Acquire pairs with the release store in finish, so the
            // winner sees the lock and size the previous holder left.
            if (m_state.compare_exchange_weak(state, state | c_spin, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
                m_held = true;
                return;
            }
        }
    }

    void vtypeless::SpinSection::finish(std::uint16_t set, std::uint16_t clear) noexcept
    {
        if (!m_held) {
            return;
        }
        // while the spin bit is held no other thread changes the state word (they only try to
        // take the bit), so a store lets it go
        const std::uint16_t state = m_state.load(std::memory_order_relaxed);
        // After a read mapping 0x10 becomes (0x10 & ~0x10) | 0x1 = 0x1. When mapForWrite fails on
        // a handle that was mapped, the destructor clears both bits and 0x11 becomes 0.
        m_state.store(static_cast<std::uint16_t>((state & ~(c_spin | clear)) | set), std::memory_order_release);
        m_held = false;
    }

    vtypeless::vtypeless(Memspace &memspace, Address address, AccessFlags access_mode)
        : m_address(address), m_memspace(&memspace), m_access_mode(access_mode)
    {
    }

    vtypeless::vtypeless(Memspace &memspace, Address address, MemLock mem_lock, std::uint16_t state,
                         AccessFlags access_mode)
        : m_address(address), m_memspace(&memspace), m_state(state), m_access_mode(access_mode),
          m_mem_lock(std::move(mem_lock))
    {
    }

    vtypeless::vtypeless(const vtypeless &other) { copyFrom(other); }

    vtypeless::vtypeless(vtypeless &&other) noexcept { moveFrom(other); }

    vtypeless &vtypeless::operator=(const vtypeless &other)
    {
        // Copying a handle onto itself would unlist it first and so lose its entry while the
        // modified bit stays set.
        if (this != &other) {
            copyFrom(other);
        }
        return *this;
    }

    vtypeless &vtypeless::operator=(vtypeless &&other) noexcept
    {
        if (this != &other) {
            moveFrom(other);
        }
        return *this;
    }

    void vtypeless::takeValue(const vtypeless &other)
    {
        m_address = other.m_address;
        m_memspace = other.m_memspace;
        m_access_mode = other.m_access_mode;
        m_size = other.m_size;
        // In a copy the source has its spin bit set, so 0x13 must arrive here as 0x3. Nobody would
        // ever clear a spin bit carried over, and a section that needs it would wait forever.
        m_state.store(other.m_state.load(std::memory_order_relaxed) & ~c_spin, std::memory_order_release);
    }

    void vtypeless::copyFrom(const vtypeless &other)
    {
        // Must come first: unlist finds the list through the old m_memspace, which takeValue
        // overwrites.
        unlist();
        SpinSection spin(other, 0, 0);
        // listed before anything is taken, so that a failure leaves this handle empty of it
        if (other.isListed() && (other.m_state.load(std::memory_order_relaxed) & c_modified)) {
            other.m_memspace->getModifiedHandles().addCopy(other, *this);
        }
        takeValue(other);
        m_mem_lock = other.m_mem_lock;
    }

    void vtypeless::moveFrom(vtypeless &other) noexcept
    {
        // the source is the mover's own, as an assigned handle is: no spin bit is taken
        unlist();
        takeValue(other);
        m_mem_lock = std::move(other.m_mem_lock);
        if (other.isListed()) {
            // takeValue has set m_memspace to the source's, and the source keeps its own until
            // below, so both handles name the list in which the entry changes hands.
            m_memspace->getModifiedHandles().replace(other, *this);
        }
        other.m_address = 0;
        other.m_memspace = nullptr;
        other.m_state.store(other.m_state.load(std::memory_order_relaxed) & ~(c_mapped | c_modified),
                            std::memory_order_release);
    }

    void vtypeless::detach() const
    {
        SpinSection spin(*this, c_mapped | c_modified, 0);
        if (spin.held()) {
            m_mem_lock = MemLock();
            spin.leave(0, c_mapped | c_modified);
        }
    }

    void vtypeless::reset()
    {
        unlist();
        m_mem_lock.release();
        m_address = 0;
        m_memspace = nullptr;
        m_state.store(0, std::memory_order_release);
        m_size.reset();
    }

    std::uint32_t vtypeless::recordSize(std::uint32_t fixed_size, std::uint8_t realm) const
    {
        // A cached size wins even over fixed_size, and a fixed size is returned without being
        // cached.
        if (!m_size) {
            if (fixed_size != 0) {
                return fixed_size;
            }
            m_size = static_cast<std::uint32_t>(m_memspace->getAllocator().getAllocSize(m_address, realm));
        }
        return *m_size;
    }

    std::uint32_t vtypeless::lookupSize(std::uint32_t fixed_size, std::uint8_t realm) const
    {
        SpinSection spin(*this, 0, 0);
        return recordSize(fixed_size, realm);
    }

    void vtypeless::mapForRead(std::uint32_t size, std::uint32_t fixed_size, std::uint8_t realm) const
    {
        SpinSection spin(*this, c_mapped, c_mapped);
        if (!spin.held()) {
            return;
        }
        const std::uint32_t mapped_size = size != 0 ? size : recordSize(fixed_size, realm);
        m_mem_lock = m_memspace->getPrefix().mapRange(m_address, mapped_size, m_access_mode | AccessOptions::read);
        spin.leave(c_mapped, 0);
    }

    void vtypeless::mapForWrite(std::uint32_t fixed_size, std::uint8_t realm)
    {
        // a failure after the read mapping is gone leaves the handle unmapped
        SpinSection spin(*this, c_modified, c_modified, c_mapped | c_modified);
        if (!spin.held()) {
            return;
        }
        m_mem_lock.release();
        const std::uint32_t size = recordSize(fixed_size, realm);
        // The new lock stays local until the handle is listed. If the mapping or the listing
        // throws, m_mem_lock is still empty, which matches the mapped bit that the spin section
        // clears on its way out.
        MemLock mem_lock = m_memspace->getPrefix().mapRange(
            m_address, size, m_access_mode | AccessFlags{AccessOptions::read, AccessOptions::write});
        mem_lock.modify();
        m_memspace->collectModified(this);
        m_mem_lock = std::move(mem_lock);
        spin.leave(c_mapped | c_modified, 0);
    }

    void vtypeless::mapNew(std::uint64_t size, AccessFlags access_mode)
    {
        m_mem_lock = m_memspace->getPrefix().mapRange(m_address, size, access_mode | AccessOptions::write);
        m_mem_lock.modify();
        // a handle reused for the new record must not keep the size of the one it named before
        m_size.reset();
        m_state.store(c_mapped | c_modified, std::memory_order_release);
        m_access_mode = access_mode - AccessOptions::write;
        m_memspace->collectModified(this);
    }

    void vtypeless::adoptMapped(Memspace &memspace, MappedAddress &&mapped)
    {
        unlist();
        m_memspace = &memspace;
        mapped.m_mem_lock.modify();
        m_address = mapped.m_address;
        m_mem_lock = std::move(mapped.m_mem_lock);
        m_size.reset();
        m_state.store(c_mapped | c_modified, std::memory_order_release);
        m_access_mode = {};
        m_memspace->collectModified(this);
    }

    void vtypeless::freeRecord()
    {
        unlist();
        m_mem_lock.release();
        // The mapping is given up before the bytes are freed, and m_address is cleared only
        // afterwards, as free needs it.
        m_memspace->free(m_address);
        m_address = 0;
        m_state.store(0, std::memory_order_release);
        m_size.reset();
    }

}
