/*
 * Carries an atomic section from its opening to its end. The constructor claims the owner identity
 * and joins the workspace's stack. approve and cancel first end the sections still open inside,
 * then detach the recorded objects and end or cancel the section in the workspace, and last give
 * back the claim and the mutex. The owner identity and depth are shared by the whole process, so
 * getOwnerRelation can tell a caller whether to go on, wait or be refused. The identity includes
 * the asyncio task because tasks of one loop share a thread, and a recursive mutex cannot tell
 * them apart.
 */
#include <workspace/AtomicContext.hpp>

#include <array>
#include <exception>
#include <utility>

#include <bindings/python/DetachEntries.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <core/exception/ThrowIt.hpp>
#include <workspace/Workspace.hpp>

namespace hvk
{

    using python::PyToolkit;
    using python::shared_py_object;

    std::recursive_mutex AtomicContext::m_atomic_mutex;
    std::mutex AtomicContext::m_owner_state_mutex;
    // Holds an execution only while m_active_depth is above 0; endActiveOwner empties it when the
    // depth returns to 0.
    AtomicContext::ExecutionIdentity AtomicContext::m_owner_identity;
    int AtomicContext::m_active_depth = 0;
    std::atomic<int> AtomicContext::m_active_depth_fast = 0;
    thread_local int AtomicContext::m_mutating_api_atomic_owner_depth = 0;

    namespace
    {
        constexpr const char *c_other_task_text =
            "hvk.async_atomic is active in another asyncio task; use hvk.async_atomic() to serialize halvek mutations";

        // Made on first use with the entries of the module's records.
        python::DetachTable &detachTable()
        {
            // The lambda runs once even when several threads arrive together. Callers get a
            // reference, so registerDetachFunctions changes this very table.
            static python::DetachTable table = [] {
                python::DetachTable entries{};
                python::addDetachEntries(entries);
                return entries;
            }();
            return table;
        }

        // The thread state of this thread, also while it runs without the interpreter lock.
        PyThreadState *currentThreadState() noexcept
        {
            if (!Py_IsInitialized()) {
                return nullptr;
            }
            // PyThreadState_Get aborts the process when no thread state is current, so it is
            // called only under the interpreter lock. The other call gives null for a thread
            // Python has never seen.
            return PyGILState_Check() ? PyThreadState_Get() : PyGILState_GetThisThreadState();
        }

        // The running asyncio task, or empty (outside a task, or without the interpreter lock).
        // No task runs before asyncio is imported or without a running loop, which current_task
        // would report by raising.
        shared_py_object currentTask()
        {
            if (!Py_IsInitialized() || !PyGILState_Check()) {
                return {};
            }
            // kept for the process, as the interpreter keeps its interned names
            static PyObject *const name = PyUnicode_InternFromString("asyncio");
            // Looks the module up among those already imported and imports nothing itself, so a
            // program without asyncio stays without it.
            const shared_py_object module(name ? PyImport_GetModule(name) : nullptr);
            if (!module) {
                PyErr_Clear();
                return {};
            }
            shared_py_object task;
            // _get_running_loop answers None when no loop runs, where get_running_loop would
            // raise.
            const shared_py_object get_loop(PyObject_GetAttrString(module.get(), "_get_running_loop"));
            const shared_py_object loop(get_loop ? PyObject_CallNoArgs(get_loop.get()) : nullptr);
            if (loop && loop.get() != Py_None) {
                const shared_py_object current_task(PyObject_GetAttrString(module.get(), "current_task"));
                if (current_task) {
                    task = shared_py_object(PyObject_CallNoArgs(current_task.get()));
                    // A plain loop callback runs under a loop but in no task, and current_task
                    // then gives None. It becomes empty here, so that callers can test the result
                    // as a bool.
                    if (task.get() == Py_None) {
                        task.reset();
                    }
                }
            }
            PyErr_Clear();
            return task;
        }
    }

    namespace
    {
        // Ends the sections opened inside the context and still open, innermost first, the way
        // the context ends (approved or cancelled): each would otherwise end the context's own
        // atomic state in its place, or reach the context after it is gone.
        void endInner(Workspace &workspace, const AtomicContext *context, bool approve)
        {
            // The top of the stack is read afresh on each turn, because ending a section takes it
            // off. With sections A, B and C open and A ending, C ends first, then B, and the loop
            // stops at A. When approving, C's records pass to B and B's to A.
            for (AtomicContext *inner = workspace.currentAtomicContext(); inner && inner != context;
                 inner = workspace.currentAtomicContext()) {
                approve ? inner->approve() : inner->cancel();
            }
        }
    }

    class AtomicContext::MutatingScope
    {
    public:
        // Remembers whether this scope raised the depth, so that only that scope lowers it. When
        // an outer approve ends an inner section, the inner scope finds 1 and leaves it, and the
        // outer one sets it back to 0.
        MutatingScope() noexcept : m_raised(m_mutating_api_atomic_owner_depth == 0)
        {
            if (m_raised) {
                m_mutating_api_atomic_owner_depth = 1;
            }
        }
        ~MutatingScope()
        {
            if (m_raised) {
                m_mutating_api_atomic_owner_depth = 0;
            }
        }
        MutatingScope(const MutatingScope &) = delete;
        MutatingScope &operator=(const MutatingScope &) = delete;

    private:
        const bool m_raised;
    };

    AtomicContext::AtomicContext(std::shared_ptr<Workspace> workspace, Lock lock)
        : m_workspace(std::move(workspace)), m_parent(m_workspace->currentAtomicContext()), m_lock(std::move(lock))
    {
        // Stays outside the try: when it throws, no depth was counted and there is no claim to
        // give back. The destructor does not run for a constructor that throws, so on either
        // failure m_lock frees the mutex as a member.
        beginActiveOwner();
        try {
            if (!m_parent) {
                m_workspace->preAtomic();
            }
            m_workspace->beginAtomic(this);
        } catch (...) {
            endActiveOwner();
            throw;
        }
    }

    AtomicContext::~AtomicContext()
    {
        if (isActive()) {
            try {
                cancel();
            } catch (...) {
            }
        }
    }

    void AtomicContext::assertOwnThread() const
    {
        // A std::recursive_mutex may be unlocked only by the thread that locked it, so approve,
        // cancel and close check this before they change anything.
        if (m_thread != std::this_thread::get_id()) {
            THROWF(InputException) << "hvk.atomic section belongs to another thread: close or cancel it on the thread "
                                      "that opened it";
        }
    }

    void AtomicContext::approve()
    {
        assertOwnThread();
        if (!isActive()) {
            THROWF(InternalException) << "atomic 'approve' failed: operation already completed";
        }
        {
            const MutatingScope scope;
            try {
                // Must come before detachRecords: the inner sections hand their records to this
                // one, which then detaches them too.
                endInner(*m_workspace, this, true);
                m_workspace->detach();
                detachRecords();
            } catch (...) {
                // nothing half approved: the section is cancelled, the first error passes
                const std::exception_ptr error = std::current_exception();
                // The error that rollback returns is dropped, as the one already caught came
                // first.
                rollback();
                release();
                std::rethrow_exception(error);
            }
            try {
                // A failure from here on does not go through rollback: the records are dropped
                // without reaching the parent, and the claim and mutex are given back before the
                // error passes.
                m_workspace->endAtomic(this);
            } catch (...) {
                m_records.clear();
                release();
                throw;
            }
            if (m_parent) {
                for (auto &[key, record] : m_records) {
                    // A key the parent already holds keeps the parent's object. try_emplace then
                    // leaves this record unmoved, and the clear below lets it go.
                    m_parent->m_records.try_emplace(key, std::move(record));
                }
            }
            m_records.clear();
        }
        release();
    }

    void AtomicContext::cancel()
    {
        assertOwnThread();
        if (!isActive()) {
            THROWF(InternalException) << "atomic 'cancel' failed: operation already completed";
        }
        std::exception_ptr error;
        {
            const MutatingScope scope;
            try {
                endInner(*m_workspace, this, false);
            } catch (...) {
                // Kept for later, so that a failing inner section does not stop this one from
                // rolling back.
                error = std::current_exception();
            }
            const std::exception_ptr rolled_back = rollback();
            if (!error) {
                error = rolled_back;
            }
        }
        release();
        if (error) {
            std::rethrow_exception(error);
        }
    }

    void AtomicContext::close()
    {
        assertOwnThread();
        if (isActive()) {
            approve();
        }
    }

    void AtomicContext::add(std::uint64_t uuid, Address address, PyObject *object)
    {
        // Puts an empty record in place first and fills it only when the key is new, so a repeated
        // add leaves the first object alone.
        const auto [it, added] = m_records.try_emplace(RecordKey{uuid, address.m_value});
        if (added) {
            it->second = Record::fromBorrowed(object);
        }
    }

    void AtomicContext::moveFrom(AtomicContext &other, std::uint64_t source_uuid, Address source,
                                 std::uint64_t target_uuid, Address target)
    {
        // by node, so that a move within one context keeps no iterator across a rehash
        auto node = other.m_records.extract(RecordKey{source_uuid, source.m_value});
        if (node.empty()) {
            return;
        }
        node.key() = RecordKey{target_uuid, target.m_value};
        // an address recorded here already keeps its object; the node's goes with it
        m_records.insert(std::move(node));
    }

    void AtomicContext::detachRecords()
    {
        if (m_records.empty()) {
            return;
        }
        const python::PyTypeManager &manager = PyToolkit::getTypeManager();
        std::exception_ptr error;
        // One failing object does not keep the others from being detached. An object can be
        // detached more than once: again by rollback when approve fails here, and again by the
        // parent after a nested approve. Detach functions must bear that.
        for (const auto &[key, record] : m_records) {
            try {
                detachObject(manager.getTypeId(record.get()), record.get());
            } catch (...) {
                if (!error) {
                    error = std::current_exception();
                }
            }
        }
        if (error) {
            std::rethrow_exception(error);
        }
    }

    std::exception_ptr AtomicContext::rollback() noexcept
    {
        std::exception_ptr error;
        try {
            detachRecords();
        } catch (...) {
            error = std::current_exception();
        }
        m_records.clear();
        // Has a try of its own, so that the workspace cancels the section even when detaching
        // failed.
        try {
            m_workspace->cancelAtomic(this);
        } catch (...) {
            if (!error) {
                error = std::current_exception();
            }
        }
        return error;
    }

    void AtomicContext::release() noexcept
    {
        // The claim goes before the mutex. In the other order, a waiting thread could take the
        // mutex, still find the old owner in beginActiveOwner and be refused.
        endActiveOwner();
        m_lock.unlock();
    }

    void AtomicContext::beginActiveOwner()
    {
        // declared first, so that a refused caller's task goes after the owner-state mutex
        ExecutionIdentity caller = getCurrentExecutionIdentity();
        const std::lock_guard guard(m_owner_state_mutex);
        // The mutex alone does not keep out a second task on the owner's thread, as it is
        // recursive. With task A at depth 1, task B gets the lock but fails the comparison here,
        // before the depth is raised.
        if (m_active_depth == 0) {
            m_owner_identity = std::move(caller);
        } else if (!isSameExecution(caller, m_owner_identity)) {
            THROWF(InternalException) << "hvk atomic owner changed during nested atomic operation";
        }
        ++m_active_depth;
        m_active_depth_fast.store(m_active_depth, std::memory_order_release);
    }

    void AtomicContext::endActiveOwner() noexcept
    {
        // the owner's task is let go after the owner-state mutex: its release may run Python code
        shared_py_object task;
        const std::lock_guard guard(m_owner_state_mutex);
        if (--m_active_depth == 0) {
            // The move leaves the stored task empty, so the assignment below drops no Python
            // reference under the mutex.
            task = std::move(m_owner_identity.m_task);
            m_owner_identity = {};
        }
        m_active_depth_fast.store(m_active_depth, std::memory_order_release);
    }

    AtomicContext::ExecutionIdentity AtomicContext::getCurrentExecutionIdentity()
    {
        return {pthread_self(), currentThreadState(), currentTask()};
    }

    bool AtomicContext::isSameExecution(const ExecutionIdentity &a, const ExecutionIdentity &b) noexcept
    {
        // Tasks are compared by address, and two empty ones match. The owner's identity holds a
        // reference to its task, so no new task can take that address while the section is open.
        return pthread_equal(a.m_thread, b.m_thread) != 0 && a.m_thread_state == b.m_thread_state &&
               a.m_task.get() == b.m_task.get();
    }

    bool AtomicContext::isInAsyncTask() { return static_cast<bool>(currentTask()); }

    void AtomicContext::assertSyncAtomicAllowed()
    {
        // A loop callback that runs outside a task passes, as currentTask is empty there.
        if (isInAsyncTask()) {
            THROWF(InputException) << "hvk.atomic is synchronous; use hvk.async_atomic() inside asyncio tasks";
        }
    }

    void AtomicContext::assertAsyncAtomicAllowed()
    {
        if (!isInAsyncTask()) {
            THROWF(InputException) << "hvk.async_atomic requires a running asyncio task";
        }
    }

    AtomicContext::OwnerRelation AtomicContext::getOwnerRelation()
    {
        if (m_active_depth_fast.load(std::memory_order_acquire) == 0) {
            return OwnerRelation::NONE;
        }
        const pthread_t thread = pthread_self();
        PyThreadState *const thread_state = currentThreadState();
        shared_py_object owner_task;
        {
            const std::lock_guard guard(m_owner_state_mutex);
            // The last section may have ended between the lock-free test and taking the mutex, so
            // the depth is read again.
            if (m_active_depth == 0) {
                return OwnerRelation::NONE;
            }
            if (pthread_equal(thread, m_owner_identity.m_thread) == 0 ||
                thread_state != m_owner_identity.m_thread_state) {
                return OwnerRelation::OTHER_THREAD;
            }
            // An owner outside a task is matched by thread and thread state alone; the caller's
            // own task is not looked at.
            if (!m_owner_identity.m_task) {
                return OwnerRelation::OWNER;
            }
            // the owner's thread runs without the interpreter lock in no task
            if (!PyGILState_Check()) {
                return OwnerRelation::OTHER_TASK;
            }
            // A reference of its own keeps the task alive once the mutex is released. currentTask
            // runs Python code, which may let another thread have the interpreter lock; were the
            // mutex still held, that thread could block on it while holding the interpreter lock,
            // and neither would go on.
            owner_task = shared_py_object::fromBorrowed(m_owner_identity.m_task.get());
        }
        return currentTask().get() == owner_task.get() ? OwnerRelation::OWNER : OwnerRelation::OTHER_TASK;
    }

    void AtomicContext::waitIfBlockedByOwnerRelation(OwnerRelation relation, bool raise)
    {
        switch (relation) {
        case OwnerRelation::NONE:
        case OwnerRelation::OWNER:
            return;
        case OwnerRelation::OTHER_THREAD:
            if (PyToolkit::isValid() && PyGILState_Check()) {
                // The owner needs the interpreter lock to finish its section, so waiting with it
                // held would block both for good.
                const python::WithGIL_Unlocked unlocked;
                // Taken and let go at once: this only waits and reserves nothing, so another
                // section may be open by the time the call returns.
                lock().unlock();
            } else {
                lock().unlock();
            }
            return;
        case OwnerRelation::OTHER_TASK:
            // Waiting is no use here: the owner is on this same thread, so the recursive mutex
            // would be granted at once. Without raise the call returns and the caller must deal
            // with the relation itself.
            if (raise) {
                PyErr_SetString(PyExc_RuntimeError, c_other_task_text);
                THROWF(InputException) << c_other_task_text;
            }
            return;
        }
    }

    AtomicContext::DetachFunction AtomicContext::registerDetachFunctions(TypeId type_id, DetachFunction function)
    {
        const auto index = static_cast<std::size_t>(type_id);
        if (index >= bindings::TYPE_ID_SLOTS) {
            THROWF(InternalException) << "Unable to detach object of TypeID: " << index;
        }
        // A null function empties the slot, after which detachObject throws for that type id.
        return std::exchange(detachTable()[index], function);
    }

    void AtomicContext::detachObject(TypeId type_id, PyObject *object)
    {
        const auto index = static_cast<std::size_t>(type_id);
        // The range test comes first, so that a type id beyond the table is never used as an
        // index.
        if (index >= bindings::TYPE_ID_SLOTS || !detachTable()[index]) {
            THROWF(InternalException) << "Unable to detach object of TypeID: " << index;
        }
        detachTable()[index](object);
    }

}
