#include "support/AllocationCounter.hpp"

#include <cstdlib>
#include <new>

namespace
{
    thread_local std::uint64_t *t_count = nullptr;

    void *allocate(std::size_t size)
    {
        if (t_count) {
            ++*t_count;
        }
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

namespace hvk::test
{

    AllocationCounter::AllocationCounter() { t_count = &m_count; }
    AllocationCounter::~AllocationCounter() { t_count = nullptr; }

}

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return tryAllocate(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return tryAllocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
