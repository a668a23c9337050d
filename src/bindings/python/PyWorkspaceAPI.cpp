/*
 * Turns Python calls into operations on the process's workspace holder. An entry parses its
 * arguments into borrowed pointers and plain values, then runs its body through runLocked, or
 * through runSafe where the body must order or release the locks itself, as commit, wait and the
 * thread stop do. Opening a prefix starts a workspace with default settings when none is held. The
 * waits register a callback on a fixture, which later wakes a blocked thread or completes an
 * asyncio future. Closing stops the background threads before the workspace goes, and the exit
 * handler shares that path after ending what was left open.
 */
#include <bindings/python/PyWorkspaceAPI.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <bindings/python/PyContexts.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/runSafe.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/AccessOptions.hpp>
#include <object_model/object/ObjectInitializerManager.hpp>
#include <workspace/AtomicContext.hpp>
#include <workspace/Config.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/PrefixName.hpp>

namespace hvk::python
{

    namespace
    {
        // Returns null so that an entry can raise and return in one statement; readSize drops the
        // result and answers false instead.
        PyObject *invalidArgument(const char *name)
        {
            PyErr_Format(PyExc_TypeError, "Invalid argument type: %s", name);
            return nullptr;
        }

        // The four keys every configuration holds, in order, with their defaults: the caller's
        // values where it gives them, unchecked; other keys are dropped. Null with a Python error.
        shared_py_object makeConfig(PyObject *given)
        {
            struct Key
            {
                // The default is a function, not a ready object: the table is static, while each
                // configuration needs a new reference made with the interpreter running.
                const char *m_name;
                PyObject *(*m_default)();
            };
            // A caller's {"autocommit": False} gives cache_size 2147483648, lang_cache_size 1024,
            // autocommit False and autocommit_interval 367.
            static const Key keys[] = {
                {"cache_size", [] { return PyLong_FromLongLong(2147483648LL); }},
                {"lang_cache_size", [] { return PyLong_FromLong(1024); }},
                {"autocommit", [] { return Py_NewRef(Py_True); }},
                {"autocommit_interval", [] { return PyLong_FromLong(367); }},
            };
            shared_py_object config(PyDict_New());
            if (!config) {
                return {};
            }
            for (const Key &key : keys) {
                // The lookup lends its reference and the default hands over a new one. Py_NewRef
                // evens this out, so held owns one reference either way and drops it after the
                // dictionary has taken its own.
                PyObject *value = given ? PyDict_GetItemString(given, key.m_name) : nullptr;
                shared_py_object held(value ? Py_NewRef(value) : key.m_default());
                if (!held || PyDict_SetItemString(config.get(), key.m_name, held.get()) < 0) {
                    return {};
                }
            }
            return config;
        }

        // An optional unsigned size: absent or None gives none.
        bool readSize(PyObject *object, const char *name, std::optional<std::uint64_t> &size)
        {
            if (!object || object == Py_None) {
                return true;
            }
            // Python's bool is a subclass of int, so True passes here and reads as 1.
            if (!PyLong_Check(object)) {
                invalidArgument(name);
                return false;
            }
            // The value returned on failure is also a valid size, 18446744073709551615, so only
            // the error indicator tells them apart. A negative or larger number leaves
            // OverflowError set.
            const unsigned long long value = PyLong_AsUnsignedLongLong(object);
            if (PyErr_Occurred()) {
                return false;
            }
            size = value;
            return true;
        }

        PyWorkspace &holder() { return PyToolkit::m_py_workspace; }

        // What a blocked wait shares with its callback, which keeps it alive past a timeout.
        struct WaitState
        {
            std::mutex m_mutex;
            std::condition_variable m_reached_cv;
            // Guarded by m_mutex, and never set back to false. The waiter tests this flag and not
            // the notification itself, so a state reached before the wait begins is still seen.
            bool m_reached = false;
        };

        class WaitCallback : public StateReachedCallbackBase
        {
        public:
            explicit WaitCallback(std::shared_ptr<WaitState> state) : m_state(std::move(state)) {}

            void execute() override
            {
                {
                    // The lock ends before the notification, so the woken thread does not run
                    // straight into a mutex still held here.
                    const std::lock_guard lock(m_state->m_mutex);
                    m_state->m_reached = true;
                }
                m_state->m_reached_cv.notify_all();
            }

        private:
            std::shared_ptr<WaitState> m_state;
        };

        // Hands None to an asyncio future on its loop's thread once the state is reached. It may
        // run, and be destroyed, on a workspace thread: every touch of the future takes the
        // global lock, and once the interpreter is gone the reference is only forgotten.
        class AsyncWaitCallback : public StateReachedCallbackBase
        {
        public:
            // Takes a new reference to future. Requires: the global lock.
            explicit AsyncWaitCallback(PyObject *future) : m_future(Py_NewRef(future)) {}
            ~AsyncWaitCallback() override
            {
                // Null once execute has run, so the reference is given up in one place only. A
                // callback destroyed without having run still releases its future here.
                if (m_future) {
                    const auto gil = PyToolkit::ensureLocked();
                    if (gil) {
                        Py_DECREF(m_future);
                    }
                }
            }
            AsyncWaitCallback(const AsyncWaitCallback &) = delete;
            AsyncWaitCallback &operator=(const AsyncWaitCallback &) = delete;

            void execute() override
            {
                const auto gil = PyToolkit::ensureLocked();
                if (!gil) {
                    // Clearing the pointer without a release keeps the destructor from trying
                    // again.
                    m_future = nullptr;
                    return;
                }
                // Asyncio futures are not thread-safe, so set_result is not called here but queued
                // on the future's own loop with call_soon_threadsafe. If get_loop or the attribute
                // lookup fails, the later steps are skipped and the error is cleared below.
                shared_py_object loop(PyObject_CallMethod(m_future, "get_loop", nullptr));
                shared_py_object set_result(loop ? PyObject_GetAttrString(m_future, "set_result") : nullptr);
                if (set_result) {
                    shared_py_object done(
                        PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "OO", set_result.get(), Py_None));
                }
                // a closed loop or a future already done has nobody to tell
                PyErr_Clear();
                // Done while the global lock is still held; the destructor then finds null and
                // needs no lock.
                Py_CLEAR(m_future);
            }

        private:
            PyObject *m_future;
        };

        bool checkState(long state)
        {
            if (state < 1) {
                PyErr_SetString(PyExc_ValueError, "state number have to be greater than 0");
                return false;
            }
            // Zero and negatives are already refused, so the cast cannot wrap. Where long has 64
            // bits, 4294967295 passes and 4294967296 is refused; callers rely on this when they
            // narrow the state to 32 bits.
            if (static_cast<unsigned long>(state) > UINT32_MAX) {
                PyErr_SetString(PyExc_ValueError, "state number exceeds maximum allowed value");
                return false;
            }
            return true;
        }
    }

    PyObject *PyAPI_init(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"path", "config", "lock_flags", nullptr};
        PyObject *path = nullptr;
        PyObject *config = nullptr;
        PyObject *lock_flags = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:init", const_cast<char **>(keywords), &path, &config,
                                         &lock_flags)) {
            return nullptr;
        }
        std::string root;
        // None stands for an absent path and leaves the root empty. The two dictionaries have no
        // such case: None given for either raises TypeError.
        if (path && path != Py_None) {
            if (!PyUnicode_Check(path)) {
                return invalidArgument("path");
            }
            // The text belongs to the str object and is copied into root below. Null means the
            // string has no UTF-8 form, such as one with a lone surrogate, and the Python error is
            // already set.
            const char *text = PyUnicode_AsUTF8(path);
            if (!text) {
                return nullptr;
            }
            root = text;
        }
        if (config && !PyDict_Check(config)) {
            return invalidArgument("config");
        }
        if (lock_flags && !PyDict_Check(lock_flags)) {
            return invalidArgument("flags");
        }
        shared_py_object stored = makeConfig(config);
        if (!stored) {
            return nullptr;
        }
        return runLocked([&]() -> PyObject * {
            holder().initWorkspace(root, stored.get(), lock_flags);
            Py_RETURN_NONE;
        });
    }

    PyObject *PyAPI_open(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"prefix_name", "open_mode",         "autocommit",        "slab_size",
                                         "lock_flags",  "meta_io_step_size", "page_io_step_size", nullptr};
        const char *name = nullptr;
        const char *mode = nullptr;
        PyObject *autocommit = nullptr;
        PyObject *slab_size = nullptr;
        PyObject *lock_flags = nullptr;
        PyObject *meta_io_step_size = nullptr;
        PyObject *page_io_step_size = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|sOOOOO:open", const_cast<char **>(keywords), &name, &mode,
                                         &autocommit, &slab_size, &lock_flags, &meta_io_step_size,
                                         &page_io_step_size)) {
            return nullptr;
        }
        // the workspace's autocommit thread decides; a given value is only read for its truth
        if (autocommit && PyObject_IsTrue(autocommit) < 0) {
            return nullptr;
        }
        // A size left out stays without a value and is passed on that way, so choosing one is left
        // to the workspace.
        std::optional<std::uint64_t> slab;
        std::optional<std::uint64_t> meta_step;
        std::optional<std::uint64_t> page_step;
        if (!readSize(slab_size, "slab_size", slab)) {
            return nullptr;
        }
        if (lock_flags && !PyDict_Check(lock_flags)) {
            return invalidArgument("lock_flags");
        }
        if (!readSize(meta_io_step_size, "meta_io_step_size", meta_step) ||
            !readSize(page_io_step_size, "page_io_step_size", page_step)) {
            return nullptr;
        }
        return runLocked([&]() -> PyObject * {
            // The mode and the name are read before a workspace may be started, so an exception
            // from either does not leave a new one behind.
            const AccessType access = mode ? parseAccessType(mode) : AccessType::READ_WRITE;
            const PrefixName prefix(name);
            if (!holder().hasWorkspace()) {
                // a workspace made here holds the default configuration
                shared_py_object config = makeConfig(nullptr);
                if (!config) {
                    return nullptr;
                }
                // This workspace stays held even if the open below fails, and a later init then
                // raises "halvek already initialized".
                holder().initWorkspace("", config.get(), nullptr);
            }
            std::optional<LockFlags> flags;
            // Flags left out are passed on as no value, which differs from an empty dictionary:
            // that one is still read through getLockFlags.
            if (lock_flags) {
                flags = getLockFlags(Config(lock_flags));
            }
            holder().getWorkspace().open(prefix, access, slab, flags, meta_step, page_step);
            Py_RETURN_NONE;
        });
    }

    PyObject *PyAPI_commit(PyObject *, PyObject *args)
    {
        const char *name = nullptr;
        if (!PyArg_ParseTuple(args, "|s:commit", &name)) {
            return nullptr;
        }
        return runSafe([name]() -> PyObject * {
            // The atomic lock is taken before the API lock and, by the order of declaration,
            // released after it. This order is why the body runs in runSafe and takes its locks
            // itself.
            const AtomicContext::Lock atomic = lockForCommit();
            const auto api = PyToolkit::lockPyApi();
            Workspace &workspace = holder().getWorkspace();
            if (name) {
                workspace.commit(PrefixName(name));
            } else {
                workspace.commit();
            }
            Py_RETURN_NONE;
        });
    }

    namespace
    {
        // Stops the threads, then closes the workspace; a failure of a background thread is
        // raised once everything is closed.
        PyObject *closeWorkspace()
        {
            PyObject *type = nullptr;
            PyObject *value = nullptr;
            PyObject *traceback = nullptr;
            // Runs in a frame of its own, so a failure becomes a Python error and the close below
            // still happens. The global lock is let go because a background thread may need it to
            // finish, as an asyncio callback does; waiting with it held could hang.
            const int stopped = runSafe<-1>([]() -> int {
                const WithGIL_Unlocked unlocked;
                holder().stopThreads();
                return 0;
            });
            if (stopped < 0) {
                // Takes the error off the thread and owns its three references, so the close below
                // does not run with an exception pending.
                PyErr_Fetch(&type, &value, &traceback);
            }
            PyObject *result = runLocked([]() -> PyObject * {
                {
                    // the workspace closes without the global lock, which its fixtures may need
                    const WithGIL_Unlocked unlocked;
                    // With no workspace held this still succeeds, so closing twice is not an
                    // error.
                    holder().close();
                }
                Py_RETURN_NONE;
            });
            if (type) {
                Py_XDECREF(result);
                // Gives the three references back and replaces an error the close itself may have
                // set: the thread's failure is the one reported. The result may be null then,
                // hence the XDECREF above.
                PyErr_Restore(type, value, traceback);
                return nullptr;
            }
            return result;
        }

        // True when the sections open belong to this thread (its own task or another one).
        bool sectionsOnThisThread()
        {
            // Any other relation answers false, so sections held by another thread do not stop
            // this one from closing the workspace.
            const AtomicContext::OwnerRelation relation = AtomicContext::getOwnerRelation();
            return relation == AtomicContext::OwnerRelation::OWNER ||
                   relation == AtomicContext::OwnerRelation::OTHER_TASK;
        }
    }

    PyObject *PyAPI_close(PyObject *, PyObject *args)
    {
        const char *name = nullptr;
        if (!PyArg_ParseTuple(args, "|s:close", &name)) {
            return nullptr;
        }
        if (name) {
            // Closing one prefix needs a workspace and raises "halvek not initialized" without
            // one, unlike closing the whole.
            return runLocked([name]() -> PyObject * {
                holder().getWorkspace().close(PrefixName(name));
                Py_RETURN_NONE;
            });
        }
        // the open section would be left over a closed workspace, its changes lost
        if (runSafe<-1>([]() -> int {
                // Asked before closeWorkspace begins, so a refused close leaves the background
                // threads running.
                if (sectionsOnThisThread()) {
                    THROWF(InputException) << "hvk.close cannot run inside an active hvk.atomic";
                }
                return 0;
            }) < 0) {
            return nullptr;
        }
        return closeWorkspace();
    }

    PyObject *closeAtExit(PyObject *, PyObject *)
    {
        if (runLocked<-1>([]() -> int {
                // sections left open end as a dropped context does, a failure swallowed (the
                // section ends anyway); another thread's stay its own
                if (holder().hasWorkspace() && sectionsOnThisThread()) {
                    // The current context is asked for anew on each pass, as ending one may bring
                    // up another. The loop relies on cancel ending its section even when it
                    // throws; otherwise the same context would come back forever.
                    while (AtomicContext *context = holder().getWorkspace().currentAtomicContext()) {
                        try {
                            context->cancel();
                        } catch (...) {
                        }
                    }
                }
                // what pending objects hold goes while the interpreter can take it back
                object_model::ObjectInitializerManager::instance().closeAll();
                return 0;
            }) < 0) {
            // A failure up to here skips the close, and a workspace still held is then left to the
            // holder's destructor.
            return nullptr;
        }
        return closeWorkspace();
    }

    PyObject *PyAPI_drop(PyObject *, PyObject *args)
    {
        const char *name = nullptr;
        int flag = 1;
        if (!PyArg_ParseTuple(args, "s|p", &name, &flag)) {
            // Replaces the parser's own message with a fixed one.
            PyErr_SetString(PyExc_TypeError, "Invalid argument type");
            return nullptr;
        }
        // the flag has no effect: a missing prefix is never an error
        return runLocked([name]() -> PyObject * {
            holder().getWorkspace().drop(PrefixName(name), true);
            Py_RETURN_NONE;
        });
    }

    PyObject *PyAPI_refresh(PyObject *, PyObject *)
    {
        return runLocked([]() -> PyObject * { return PyBool_FromLong(holder().getWorkspace().refresh()); });
    }

    PyObject *PyAPI_getConfig(PyObject *, PyObject *)
    {
        // The caller gets a shallow copy, so adding or replacing keys in it does not alter the
        // configuration held.
        return runLocked([]() -> PyObject * { return PyDict_Copy(holder().getConfig().getRawConfig()); });
    }

    PyObject *PyAPI_clearCache(PyObject *, PyObject *)
    {
        return runLocked([]() -> PyObject * {
            holder().getWorkspace().clearCache();
            Py_RETURN_NONE;
        });
    }

    PyObject *PyAPI_getStateNum(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"prefix", "finalized", nullptr};
        const char *name = nullptr;
        int finalized = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|sp:get_state_num", const_cast<char **>(keywords), &name,
                                         &finalized)) {
            return nullptr;
        }
        return runLocked([name, finalized]() -> PyObject * {
            Workspace &workspace = holder().getWorkspace();
            swine_ptr<Fixture> fixture = name ? workspace.findFixture(PrefixName(name)) : workspace.getCurrentFixture();
            // Refreshed before the number is read, so that the answer takes in an update already
            // waiting.
            fixture->refreshIfUpdated();
            return PyLong_FromUnsignedLong(fixture->getPrefix().getStateNum(finalized != 0));
        });
    }

    PyObject *PyAPI_wait(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"prefix", "state", "timeout", nullptr};
        const char *name = nullptr;
        long state = 0;
        long timeout = 0;
        // The state is checked only after parsing succeeded, which keeps the parser's error from
        // being overwritten.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sl|l:wait", const_cast<char **>(keywords), &name, &state,
                                         &timeout) ||
            !checkState(state)) {
            return nullptr;
        }
        // Zero passes this check and means a wait without limit.
        if (timeout < 0) {
            PyErr_SetString(PyExc_ValueError, "timeout have to be a positive integer");
            return nullptr;
        }
        // Run in runSafe, since the API lock has to be released halfway, before the thread blocks.
        return runSafe([name, state, timeout]() -> PyObject * {
            auto waiting = std::make_shared<WaitState>();
            {
                // Declared outside the inner block so that the lock outlives it. It is acquired
                // without the global lock, because the thread holding the API lock may itself be
                // waiting for the global one.
                PyToolkit::SafeRLock api;
                {
                    const WithGIL_Unlocked unlocked;
                    api = PyToolkit::lockApi();
                }
                swine_ptr<Fixture> fixture =
                    holder().getWorkspace().getFixture(PrefixName(name), AccessType::READ_ONLY);
                // A prefix already open for writing comes back with that access, and is refused
                // before a callback is registered.
                if (fixture->getAccessType() != AccessType::READ_ONLY) {
                    throw std::runtime_error("wait() not supported for read-write prefix");
                }
                fixture->registerPrefixStateReachedCallback(static_cast<std::uint32_t>(state),
                                                            std::make_unique<WaitCallback>(waiting));
            }
            bool reached = false;
            {
                // Declared before the mutex lock and so destroyed after it: the mutex is free
                // again before this thread queues for the global lock, and the callback is never
                // held up by that.
                const WithGIL_Unlocked unlocked;
                std::unique_lock lock(waiting->m_mutex);
                const auto is_reached = [&waiting] { return waiting->m_reached; };
                // Both forms test the flag before sleeping and after each wake-up, so a spurious
                // wake-up does not end the wait. A timeout of 250 gives up after 250 milliseconds
                // and the answer is False if the flag is still unset.
                if (timeout == 0) {
                    waiting->m_reached_cv.wait(lock, is_reached);
                } else {
                    waiting->m_reached_cv.wait_for(lock, std::chrono::milliseconds(timeout), is_reached);
                }
                reached = waiting->m_reached;
            }
            return PyBool_FromLong(reached);
        });
    }

    PyObject *PyAPI_asyncWait(PyObject *, PyObject *args, PyObject *kwargs)
    {
        static const char *keywords[] = {"future", "prefix", "state", nullptr};
        PyObject *future = nullptr;
        const char *name = nullptr;
        int state = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Osi:async_wait", const_cast<char **>(keywords), &future, &name,
                                         &state) ||
            !checkState(state)) {
            return nullptr;
        }
        return runLocked([future, name, state]() -> PyObject * {
            // Looks only among open prefixes, where the blocking wait would open one.
            swine_ptr<Fixture> fixture = holder().getWorkspace().tryFindFixture(PrefixName(name));
            if (!fixture) {
                throw std::runtime_error("async_wait() requires prefix to be opened");
            }
            // The callback takes its own reference to the future while the global lock is held.
            // The object's type is not checked; one without get_loop or set_result is simply never
            // told.
            fixture->registerPrefixStateReachedCallback(static_cast<std::uint32_t>(state),
                                                        std::make_unique<AsyncWaitCallback>(future));
            Py_RETURN_NONE;
        });
    }

    PyObject *PyAPI_setCacheSize(PyObject *, PyObject *args)
    {
        return runLocked([args]() -> PyObject * {
            Py_ssize_t size = 0;
            if (!PyArg_ParseTuple(args, "n", &size)) {
                PyErr_SetString(PyExc_TypeError, "Invalid argument type");
                return nullptr;
            }
            // Tested before the cast to unsigned, which would turn -1 into 18446744073709551615.
            if (size < 0) {
                PyErr_SetString(PyExc_ValueError, "cache size must not be negative");
                return nullptr;
            }
            holder().getWorkspace().setCacheSize(static_cast<std::uint64_t>(size));
            Py_RETURN_NONE;
        });
    }

}
