// swine_ptr / weak_swine_ptr: strong and weak reference-counted pointers whose counters live
// in the same heap block as the object, directly in front of it, so that the raw address of
// the object is enough to find its counters again (safe_lock_weak, and the weak references
// that persistent handles keep as a bare memspace pointer to their fixture).
// Block: [padding to the object's alignment] [atomic strong count] [atomic weak count] [object].
// Thread-safety: every counter operation is atomic, so copies, locks and releases of pointers
// to one block may run on any threads; one pointer value is used by one thread at a time.
// Invariants: while the strong count is above zero the object is alive and the weak count
// holds one unit on behalf of the strong side; the object is destroyed exactly once, when the
// strong count falls to zero; the block is released exactly once, when the weak count falls
// to zero, which only happens after the object was destroyed. A zero strong count never
// becomes positive again. A non-empty swine_ptr always stands for one strong reference.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include <core/exception/ThrowIt.hpp>

namespace hvk
{

    template <typename T, typename CounterT = std::uint64_t> class swine_ptr;
    template <typename T, typename CounterT = std::uint64_t> class weak_swine_ptr;
    template <typename T, typename CounterT = std::uint64_t, typename... Args>
    swine_ptr<T, CounterT> make_swine(Args &&...args);

    template <typename T, typename CounterT> class swine_ptr
    {
    public:
        swine_ptr() = default;
        swine_ptr(const swine_ptr &other) noexcept : m_block(other.m_block)
        {
            if (m_block) {
                m_block->m_strong.fetch_add(1, std::memory_order_relaxed);
            }
        }
        swine_ptr(swine_ptr &&other) noexcept : m_block(std::exchange(other.m_block, nullptr)) {}
        ~swine_ptr() { releaseStrong(m_block); }

        // The new reference is taken before the old one is released, so assigning a pointer
        // to itself or to another pointer of the same block never destroys the object.
        swine_ptr &operator=(const swine_ptr &other) noexcept
        {
            swine_ptr(other).swap(*this);
            return *this;
        }
        swine_ptr &operator=(swine_ptr &&other) noexcept
        {
            swine_ptr(std::move(other)).swap(*this);
            return *this;
        }

        T *get() const { return m_block ? objectOf(m_block) : nullptr; }
        T *operator->() const { return objectOf(m_block); }
        T &operator*() const { return *objectOf(m_block); }
        explicit operator bool() const { return m_block != nullptr; }
        // The number of strong references to the block, 0 when empty.
        CounterT use_count() const { return m_block ? m_block->m_strong.load(std::memory_order_relaxed) : 0; }

        // A new strong pointer to the object at this address.
        // Requires: the caller holds a weak reference to the object's block.
        // InputException "Object no longer available" when the object has been destroyed.
        static swine_ptr safe_lock_weak(T *object)
        {
            swine_ptr result = tryLock(blockOf(object));
            if (!result) {
                THROWF_COLD(InputException, "Object no longer available");
            }
            return result;
        }

        // Adds one weak reference held by the caller as the bare object address, which it
        // returns (null and nothing added when empty); give it back with release_weak.
        T *take_weak() const
        {
            if (!m_block) {
                return nullptr;
            }
            m_block->m_weak.fetch_add(1, std::memory_order_relaxed);
            return objectOf(m_block);
        }

        // Releases one weak reference taken by take_weak (or held by a weak_swine_ptr);
        // nothing for null. May release the block.
        static void release_weak(const T *object) noexcept
        {
            if (object) {
                releaseWeak(blockOf(object));
            }
        }

    private:
        friend class weak_swine_ptr<T, CounterT>;
        template <typename U, typename C, typename... Args> friend swine_ptr<U, C> make_swine(Args &&...);

        struct Counters
        {
            std::atomic<CounterT> m_strong;
            std::atomic<CounterT> m_weak;
        };
        static_assert(std::atomic<CounterT>::is_always_lock_free);
        static_assert(sizeof(Counters) == 2 * sizeof(CounterT));

        // Both the object and the counters in front of it are aligned when the object's offset
        // is the counters' size rounded up to the object's alignment.
        static constexpr std::size_t OBJECT_OFFSET = (sizeof(Counters) + alignof(T) - 1) / alignof(T) * alignof(T);
        static constexpr std::size_t COUNTERS_OFFSET = OBJECT_OFFSET - sizeof(Counters);
        static constexpr std::size_t BLOCK_SIZE = OBJECT_OFFSET + sizeof(T);
        static constexpr std::align_val_t BLOCK_ALIGN{alignof(T) > alignof(Counters) ? alignof(T) : alignof(Counters)};

        // Adopts one strong reference already counted in the block.
        explicit swine_ptr(Counters *block) : m_block(block) {}

        void swap(swine_ptr &other) noexcept { std::swap(m_block, other.m_block); }

        static void *objectSpace(Counters *block) { return reinterpret_cast<std::byte *>(block) + sizeof(Counters); }
        static T *objectOf(Counters *block) { return std::launder(static_cast<T *>(objectSpace(block))); }

        static Counters *blockOf(const T *object)
        {
            auto *bytes = reinterpret_cast<std::byte *>(const_cast<T *>(object));
            return std::launder(reinterpret_cast<Counters *>(bytes - sizeof(Counters)));
        }

        // A block with both counts at zero and room for the object; released by releaseBlock.
        static Counters *allocBlock()
        {
            auto *raw = static_cast<std::byte *>(::operator new(BLOCK_SIZE, BLOCK_ALIGN));
            return ::new (raw + COUNTERS_OFFSET) Counters{{0}, {0}};
        }

        static void releaseBlock(Counters *block) noexcept
        {
            block->~Counters();
            ::operator delete(reinterpret_cast<std::byte *>(block) - COUNTERS_OFFSET, BLOCK_SIZE, BLOCK_ALIGN);
        }

        // One more strong reference unless the object is already gone (then empty); a zero
        // count is never raised.
        static swine_ptr tryLock(Counters *block)
        {
            CounterT strong = block->m_strong.load(std::memory_order_relaxed);
            while (strong != 0) {
                if (block->m_strong.compare_exchange_weak(strong, strong + 1, std::memory_order_acq_rel,
                                                          std::memory_order_relaxed)) {
                    return swine_ptr(block);
                }
            }
            return swine_ptr();
        }

        static void releaseStrong(Counters *block) noexcept
        {
            if (!block || block->m_strong.fetch_sub(1, std::memory_order_acq_rel) != 1) {
                return;
            }
            objectOf(block)->~T();
            // the unit held on behalf of the strong side
            releaseWeak(block);
        }

        static void releaseWeak(Counters *block) noexcept
        {
            if (block->m_weak.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                releaseBlock(block);
            }
        }

        Counters *m_block = nullptr;
    };

    // Builds T in a new block from the arguments. The counts become one only after T's
    // constructor returned, so no lock can reach a half-built object; when the constructor
    // throws, the block is released and the exception propagates.
    template <typename T, typename CounterT, typename... Args> swine_ptr<T, CounterT> make_swine(Args &&...args)
    {
        using PtrT = swine_ptr<T, CounterT>;
        auto *block = PtrT::allocBlock();
        try {
            ::new (PtrT::objectSpace(block)) T(std::forward<Args>(args)...);
        } catch (...) {
            PtrT::releaseBlock(block);
            throw;
        }
        block->m_weak.store(1, std::memory_order_relaxed);
        block->m_strong.store(1, std::memory_order_release);
        return PtrT(block);
    }

    // Holds the object's address, not the block's: a weak pointer to a fixture has the bit
    // pattern of a pointer to the fixture's memspace part.
    template <typename T, typename CounterT> class weak_swine_ptr
    {
    public:
        using StrongT = swine_ptr<T, CounterT>;

        weak_swine_ptr() = default;
        weak_swine_ptr(const StrongT &strong) noexcept : m_object(strong.take_weak()) {}
        weak_swine_ptr(const weak_swine_ptr &other) noexcept : m_object(other.m_object)
        {
            if (m_object) {
                StrongT::blockOf(m_object)->m_weak.fetch_add(1, std::memory_order_relaxed);
            }
        }
        weak_swine_ptr(weak_swine_ptr &&other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
        ~weak_swine_ptr() { StrongT::release_weak(m_object); }

        weak_swine_ptr &operator=(const weak_swine_ptr &other) noexcept
        {
            weak_swine_ptr(other).swap(*this);
            return *this;
        }
        weak_swine_ptr &operator=(weak_swine_ptr &&other) noexcept
        {
            weak_swine_ptr(std::move(other)).swap(*this);
            return *this;
        }

        // A strong pointer while the object lives, else empty.
        StrongT lock() const { return m_object ? StrongT::tryLock(StrongT::blockOf(m_object)) : StrongT(); }

        // Whether the object is gone (or the pointer empty): one load, no count taken. Only
        // the holder's own guarantee (a lock the destroyer also takes) keeps the answer true.
        bool expired() const
        {
            return !m_object || StrongT::blockOf(m_object)->m_strong.load(std::memory_order_acquire) == 0;
        }

        // The object's address (null when empty), valid for identity and safe_lock_weak.
        T *get() const { return m_object; }

    private:
        void swap(weak_swine_ptr &other) noexcept { std::swap(m_object, other.m_object); }

        T *m_object = nullptr;
    };

}
