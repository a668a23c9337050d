// AtomicContext: one atomic section. It groups the changes of every open read-write prefix so
// that they are applied (approve) or rolled back (cancel) as a whole: it holds the process-wide
// atomic mutex for its whole life, records the Python objects whose stored data it saw modified
// and, at its end, drives every read-write fixture through its atomic hooks and makes the
// recorded objects read their data again. Sections nest; an approved inner section hands its
// records to its parent. One execution (thread, interpreter thread state and asyncio task) owns
// the open sections at a time.
// Thread-safety: the atomic mutex serialises sections, autocommit cycles, commits and the
// mutating calls of other executions; it is recursive and always taken with the interpreter
// lock released. The owner identity and depth are guarded by their own mutex, with an atomic
// mirror of the depth for a lock-free first test. A context's records are touched only by its
// owner, under the API mutex and the interpreter lock.
// A context belongs to the thread that opened it, which owns its lock: approve, cancel and
// close refuse any other thread (InputException "hvk.atomic section belongs to another thread:
// close or cancel it on the thread that opened it").
// Invariant: a context is active exactly while its lock owns the atomic mutex; while active it
// is on the workspace's stack and on the stack of every read-write fixture, and it counts in
// the owner's depth. Approve and cancel always finish: afterwards the context is inactive and
// on no stack, even when they raise.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <bindings/python/TypeId.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/memory/Address.hpp>

namespace hvk
{

    class Workspace;

    class AtomicContext
    {
    public:
        using Lock = std::unique_lock<std::recursive_mutex>;
        using TypeId = bindings::TypeId;
        // Makes the stored object behind a Python object drop its cached data.
        using DetachFunction = void (*)(PyObject *object);

        enum class OwnerRelation : int
        {
            // no section is open
            NONE = 0,
            // the caller owns the open sections
            OWNER = 1,
            // the owner runs on the caller's thread and thread state, in another asyncio task
            // (or the caller is in none)
            OTHER_TASK = 2,
            // another thread or thread state owns the sections
            OTHER_THREAD = 3,
        };

        struct ExecutionIdentity
        {
            pthread_t m_thread{};
            PyThreadState *m_thread_state = nullptr;
            python::shared_py_object m_task;
        };

        // Opens a section: claims the owner identity, lets every read-write fixture flush and
        // close its handlers (outermost section only) and join it, and pushes it on the
        // workspace's stack. On a failure all that was taken is given back and the error passes.
        // InternalException "hvk atomic owner changed during nested atomic operation" when
        // another execution owns the open sections.
        // Requires: the lock owns the atomic mutex; the caller holds the API mutex and the
        // interpreter lock.
        AtomicContext(std::shared_ptr<Workspace> workspace, Lock lock);
        // An active context is cancelled; a failure is swallowed.
        // Requires: the context is inactive, or this is the thread that opened it.
        ~AtomicContext();
        AtomicContext(const AtomicContext &) = delete;
        AtomicContext &operator=(const AtomicContext &) = delete;

        // Keeps the section's changes (in the parent's care when nested). InternalException
        // "atomic 'approve' failed: operation already completed" when inactive. Should a step
        // fail, the section is cancelled instead and the first error passes.
        // Requires: the API mutex and the interpreter lock, as for every call below.
        void approve();
        // Rolls the section's changes back. InternalException "atomic 'cancel' failed: operation
        // already completed" when inactive. Every step runs even when one fails; the first
        // error then passes.
        void cancel();
        // Approves an active context; nothing otherwise.
        void close();
        bool isActive() const noexcept { return m_lock.owns_lock(); }
        // The thread that opened the context; read by any thread.
        std::thread::id getThread() const noexcept { return m_thread; }
        // The refusal of approve, cancel and close on another thread than the context's.
        void assertOwnThread() const;

        // Records the object under the address in the prefix of that UUID unless one is
        // recorded there (the first wins): prefixes of one layout hand out the same addresses.
        void add(std::uint64_t uuid, Address address, PyObject *object);
        // Moves what the other context recorded under the source prefix's address here, under
        // the target's.
        void moveFrom(AtomicContext &other, std::uint64_t source_uuid, Address source, std::uint64_t target_uuid,
                      Address target);
        std::size_t size() const noexcept { return m_records.size(); }

        // Blocks until the atomic mutex is free or held by this thread.
        static Lock lock() { return Lock(m_atomic_mutex); }
        // An empty lock when another thread holds the mutex.
        static Lock tryLock() { return Lock(m_atomic_mutex, std::try_to_lock); }

        // Claim and release of the owner identity, one level of depth each.
        static void beginActiveOwner();
        static void endActiveOwner() noexcept;

        // This thread, its thread state (when it has one) and, under the interpreter lock, the
        // running asyncio task; Python errors on the way are cleared and leave the task empty.
        static ExecutionIdentity getCurrentExecutionIdentity();
        static bool isSameExecution(const ExecutionIdentity &a, const ExecutionIdentity &b) noexcept;
        static bool isInAsyncTask();
        // InputException "hvk.atomic is synchronous; use hvk.async_atomic() inside asyncio tasks".
        static void assertSyncAtomicAllowed();
        // InputException "hvk.async_atomic requires a running asyncio task".
        static void assertAsyncAtomicAllowed();

        static OwnerRelation getOwnerRelation();
        static bool isOwnedByCurrentExecution() { return getOwnerRelation() == OwnerRelation::OWNER; }
        // OTHER_THREAD waits (interpreter lock let go when held) until the other execution's
        // outermost section ends; OTHER_TASK with raise sets the Python RuntimeError "hvk.async_atomic
        // is active in another asyncio task; use hvk.async_atomic() to serialize halvek mutations"
        // and throws InputException with the same text.
        static void waitIfBlockedByOwnerRelation(OwnerRelation relation, bool raise);
        static void waitIfBlockedByActiveOwner(bool raise) { waitIfBlockedByOwnerRelation(getOwnerRelation(), raise); }

        // The depth of the owner's mutating API calls on this thread; objects are recorded only
        // inside one.
        static bool isMutatingApiAtomicOwner() noexcept { return m_mutating_api_atomic_owner_depth != 0; }
        static void enterMutatingApiAtomicOwner() noexcept { ++m_mutating_api_atomic_owner_depth; }
        static void exitMutatingApiAtomicOwner() noexcept { --m_mutating_api_atomic_owner_depth; }

        // Sets the detach entry of a kind of stored object and returns the one it replaces. The
        // table starts with the entries of the module's records (python::addDetachEntries); a
        // kind without a record registers its own.
        static DetachFunction registerDetachFunctions(TypeId type_id, DetachFunction function);
        // InternalException "Unable to detach object of TypeID: " + the number for a kind without
        // an entry.
        static void detachObject(TypeId type_id, PyObject *object);

    private:
        // Raises this thread's mutating-API depth to 1 for an approve or cancel when it is 0.
        class MutatingScope;

        // Each record holds a reference that also counts as an external one of a memo object.
        using Record = python::basic_shared_py_object<PyObject *, true>;

        // A record's place: the UUID of its prefix and its address there.
        struct RecordKey
        {
            std::uint64_t m_uuid;
            std::uint64_t m_address;

            bool operator==(const RecordKey &) const = default;
        };

        struct RecordKeyHash
        {
            std::size_t operator()(const RecordKey &key) const noexcept
            {
                return std::hash<std::uint64_t>()(key.m_address ^ (key.m_uuid * 0x9E3779B97F4A7C15ull));
            }
        };

        void detachRecords();
        // The end of approve and cancel: the owner claim and the mutex go.
        void release() noexcept;
        // Cancel's steps; returns the first failure.
        std::exception_ptr rollback() noexcept;

        static std::recursive_mutex m_atomic_mutex;
        static std::mutex m_owner_state_mutex;
        static ExecutionIdentity m_owner_identity;
        static int m_active_depth;
        static std::atomic<int> m_active_depth_fast;
        static thread_local int m_mutating_api_atomic_owner_depth;

        std::shared_ptr<Workspace> m_workspace;
        AtomicContext *const m_parent;
        std::unordered_map<RecordKey, Record, RecordKeyHash> m_records;
        Lock m_lock;
        const std::thread::id m_thread = std::this_thread::get_id();
    };

}
