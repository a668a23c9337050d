// AtomicMutationApiScope: the guard of every mutating Python call against atomic sections. Made
// before the call takes the API mutex: outside any section, or while another thread owns them,
// it holds the atomic mutex for the call (so the call waits for that thread's outermost section
// to end), unless the call comes from user code inside another halvek call, whose hold of the
// API mutex serves instead (the mutex would come after the API mutex there); inside the caller's own sections it marks the call as the owner's mutating call, so
// that the objects it modifies are recorded by the innermost section. A call from another
// asyncio task of the owner's thread is refused.
// Made and destroyed on one thread, which holds the interpreter lock.
#pragma once

#include <workspace/AtomicContext.hpp>

namespace hvk::python
{

    class AtomicMutationApiScope
    {
    public:
        // RuntimeError (set) and InputException "hvk.async_atomic is active in another asyncio task;
        // use hvk.async_atomic() to serialize halvek mutations" from another task of the owner.
        AtomicMutationApiScope();
        ~AtomicMutationApiScope();
        AtomicMutationApiScope(const AtomicMutationApiScope &) = delete;
        AtomicMutationApiScope &operator=(const AtomicMutationApiScope &) = delete;

    private:
        AtomicContext::Lock m_lock;
        bool m_owner = false;
    };

}
