/*
 * Counts heap allocations through a thread-local pointer that a living AllocationCounter aims at
 * its own total. Each allocation calls count(), which adds one if the pointer is set. The calls
 * come from a sanitizer's malloc hook or from the replaced operators new, depending on the build.
 */
#include "support/AllocationCounter.hpp"

#include <cstddef>

namespace
{
    // Null while the thread has no counter. It points into the counter object, so that object must
    // be destroyed on the thread that made it.
    thread_local std::uint64_t *t_count = nullptr;

    // Runs inside every counted allocation, so it must not allocate itself.
    void count()
    {
        if (t_count) {
            ++*t_count;
        }
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

// Under a sanitizer its own allocator serves operator new; a hook on it counts, so that the
// sanitizer keeps checking that every allocation is released by its matching form.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, std::size_t),
                                                         void (*free_hook)(const volatile void *));

namespace
{
    // The variable exists so that its initializer installs the hooks during static initialization.
    const int c_hooks_installed = __sanitizer_install_malloc_and_free_hooks(
        [](const volatile void *, std::size_t) { count(); }, [](const volatile void *) {});
}

#else

#include <cstdlib>
#include <new>

namespace
{
    void *allocate(std::size_t size)
    {
        count();
        // malloc(0) may return null, which would look like a failure, so an empty request asks for
        // one byte.
        if (void *p = std::malloc(size ? size : 1)) {
            return p;
        }
        throw std::bad_alloc();
    }

    void *tryAllocate(std::size_t size) noexcept
    {
        try {
            return allocate(size);
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
}

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return tryAllocate(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return tryAllocate(size); }
// Every replaced form of new takes its memory from malloc, so each matching delete can pass it to
// free and ignore the size.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

#endif

namespace hvk::test
{

    AllocationCounter::AllocationCounter() { t_count = &m_count; }
    AllocationCounter::~AllocationCounter() { t_count = nullptr; }

}
