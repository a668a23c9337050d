// InterProcessLock: keeps other processes from taking a lock file while this one holds it,
// through the InterProcessLock class of the Python package fasteners. Owned by one file
// object, never copied. Each operation takes the interpreter's global lock for its own
// calls, so a lock can be made, queried and destroyed on any thread.
// Invariant: a constructed lock holds the package's lock object and has taken the lock;
// nothing gives it back but the destructor.
#pragma once

#include <cstdint>
#include <string>

#include <bindings/python/shared_py_object.hpp>

namespace hvk
{

    // What the opener of a lock file asks for.
    struct LockFlags
    {
        // Wait for the lock instead of failing at once.
        bool blocking = false;
        // The longest wait, passed to the package unchanged.
        std::int32_t timeout = 0;
        // Kept with the flags; the lock does not read it.
        bool relock_on_removed_lock = false;
        // Remove the lock file before taking the lock.
        bool force_unlock = false;
        // Set by the file layer for files it opens without a lock; the lock does not read it.
        bool skip_lock = false;
    };

    class InterProcessLock
    {
    public:
        // Takes the lock on the file at path, or throws InternalException.
        // Requires: the interpreter is initialised.
        InterProcessLock(const std::string &path, const LockFlags &flags);
        // Gives the lock back; makes no Python call once the interpreter is finalising.
        ~InterProcessLock();
        InterProcessLock(const InterProcessLock &) = delete;
        InterProcessLock &operator=(const InterProcessLock &) = delete;

        // Takes the lock through the package's acquire, or throws InternalException.
        void assureLocked();
        // Whether the lock file is present.
        bool isLocked() const;

    private:
        python::shared_py_object m_lock_object;
        LockFlags m_flags;
        std::string m_path;
    };

    // The keyword arguments of acquire: {"blocking": bool, "timeout": int}; empty, with the
    // Python error set, when the dictionary cannot be made.
    // Requires: the global lock is held.
    python::shared_py_object getKwargs(const LockFlags &flags);

}
