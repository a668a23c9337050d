// The API mutex in the tests. Every path that maps pages runs under it, so the main thread holds
// it for the whole run (ApiMutexEnvironment.cpp), as a module call would. A test whose threads map
// pages lets go of it on the main thread (ApiMutexReleased) before it takes any lock that the
// threads take, and each thread takes it around its mappings (ApiMutexHold), so that no two
// threads take the two in opposite orders.
#pragma once

#include <bindings/python/PyToolkit.hpp>

namespace hvk::testing
{

    // Holds the API mutex for its lifetime.
    class ApiMutexHold
    {
    public:
        ApiMutexHold() { python::PyToolkit::m_api_mutex.lock(); }
        ~ApiMutexHold() { python::PyToolkit::m_api_mutex.unlock(); }
        ApiMutexHold(const ApiMutexHold &) = delete;
        ApiMutexHold &operator=(const ApiMutexHold &) = delete;
    };

    // For its lifetime the calling thread holds the API mutex at no level; it takes back the
    // levels it held at the end.
    class ApiMutexReleased
    {
    public:
        ApiMutexReleased()
        {
            for (; python::PyToolkit::m_api_mutex.heldByThisThread(); ++m_levels) {
                python::PyToolkit::m_api_mutex.unlock();
            }
        }
        ~ApiMutexReleased()
        {
            for (; m_levels > 0; --m_levels) {
                python::PyToolkit::m_api_mutex.lock();
            }
        }
        ApiMutexReleased(const ApiMutexReleased &) = delete;
        ApiMutexReleased &operator=(const ApiMutexReleased &) = delete;

    private:
        int m_levels = 0;
    };

}
