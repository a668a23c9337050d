/*
 * Opens, ends and drops atomic and locked sections for Python and C++ callers, and runs the
 * commit. An opening call checks its form, takes the section's mutex, then the API lock, and moves
 * the mutex into the new context, which holds it from then on. Waiting is done with the
 * interpreter lock released; a caller already inside a halvek call only tries the mutex and is
 * refused if it is busy. Ending a section goes through the context's own thread, and a record
 * dropped elsewhere while open is handed to that thread. Commit takes the same atomic mutex, but
 * only for its own duration.
 */
#include <bindings/python/PyContexts.hpp>

#include <thread>
#include <utility>

#include <bindings/python/DroppedContexts.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>
#include <core/exception/ThrowIt.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    namespace
    {
        // The leading space matters, because the text is appended to the call's name:
        // busy("hvk.commit") reads "hvk.commit cannot wait inside another halvek call: the store
        // is busy".
        constexpr const char *c_busy = " cannot wait inside another halvek call: the store is busy";

        // A caller that holds the API mutex runs inside another halvek call.
        bool insideHalvekCall() noexcept { return PyToolkit::m_api_mutex.heldByThisThread(); }

        [[noreturn]] void busy(const char *name) { THROWF_COLD(InputException, name, c_busy); }

        AtomicContext::Lock lockAtomic(const char *name)
        {
            // at once when free or held by this thread (the mutex is recursive)
            AtomicContext::Lock lock = AtomicContext::tryLock();
            // Trying first lets a nested section on the owning thread pass even inside another
            // halvek call, where the check below would refuse it.
            if (lock.owns_lock()) {
                return lock;
            }
            if (insideHalvekCall()) {
                busy(name);
            }
            // The holder of the mutex may need the interpreter lock to reach its end, so waiting
            // with that lock held could block both threads for good. The returned lock is built
            // before this guard ends, so the interpreter lock is taken back after the atomic
            // mutex, as the lock order asks.
            const WithGIL_Unlocked unlocked;
            return AtomicContext::lock();
        }

        // Takes the hold on the locked section's mutexes. Unlike lockAtomic it makes no first try
        // outside a halvek call: it goes straight to the waiting form, with the interpreter lock
        // released even if the section is free.
        LockedContext::SectionHold holdSection()
        {
            if (insideHalvekCall()) {
                LockedContext::SectionHold hold = LockedContext::tryHoldSection();
                if (!hold.owns_lock()) {
                    busy("hvk.locked");
                }
                return hold;
            }
            const WithGIL_Unlocked unlocked;
            return LockedContext::holdSection();
        }

        const char *atomicName(bool async) { return async ? "hvk.async_atomic" : "hvk.atomic"; }

        // The atomic mutex of a section of either form, after the form's check.
        AtomicContext::Lock lockSection(bool async)
        {
            // The check comes before the mutex, so a call of the wrong form is refused at once
            // instead of first waiting for another thread's section.
            if (async) {
                AtomicContext::assertAsyncAtomicAllowed();
            } else {
                AtomicContext::assertSyncAtomicAllowed();
            }
            return lockAtomic(atomicName(async));
        }

        // The C++ counterpart of beginAtomicAs: the caller supplies the workspace and owns the
        // context, and refusals leave as C++ exceptions, since no runSafe turns them into Python
        // errors.
        std::unique_ptr<AtomicContext> openAtomic(const std::shared_ptr<Workspace> &workspace, bool async)
        {
            AtomicContext::Lock lock = lockSection(async);
            const auto api = PyToolkit::lockPyApi();
            return std::make_unique<AtomicContext>(workspace, std::move(lock));
        }

        // On false a TypeError is already set, so the caller has to return null without calling
        // further into Python.
        bool noArguments(Py_ssize_t count, const char *text)
        {
            if (count != 0) {
                PyErr_SetString(PyExc_TypeError, text);
                return false;
            }
            return true;
        }

        // A new record of the type with its context made in place from the workspace and the
        // lock; a failure drops the record (and gives the lock back).
        template <typename Record, typename Lock> shared_py_object makeContext(PyTypeObject &type, Lock lock)
        {
            std::shared_ptr<Workspace> workspace = PyToolkit::m_py_workspace.getWorkspaceSharedPtr();
            // A failed allocation gives an empty object with Python's error set. It is returned as
            // it is, and the lock, still owned by the parameter, is released on the way out.
            shared_py_object object(type.tp_alloc(&type, 0));
            if (object) {
                reinterpret_cast<Record *>(object.get())->makeNew(std::move(workspace), std::move(lock));
            }
            return object;
        }

        PyObject *beginAtomicAs(Py_ssize_t count, bool async)
        {
            if (!noArguments(count, "beginAtomic requires no arguments")) {
                return nullptr;
            }
            return runSafe([async] {
                // The mutex is taken before the API lock, never after it. Until makeContext moves
                // it into the record, this local owns it, so an exception in between releases it.
                AtomicContext::Lock lock = lockSection(async);
                const auto api = PyToolkit::lockPyApi();
                return makeContext<PyAtomicContext>(PyAtomicType, std::move(lock));
            });
        }

        // The context of a record made by its begin_ call; TypeError "Invalid argument type" for
        // one made by calling the type.
        template <typename Record> auto *contextOf(PyObject *self)
        {
            auto &record = *reinterpret_cast<Record *>(self);
            if (!record.hasExt()) {
                PyErr_SetString(PyExc_TypeError, "Invalid argument type");
                // The cast gives this null the same pointer type as the return below, which the
                // deduced return type requires.
                return static_cast<decltype(&record.modifyExt())>(nullptr);
            }
            return &record.modifyExt();
        }

        // close or cancel, refused before the API lock on another thread than the context's:
        // the lock may wait there for the end of this very section
        template <void (AtomicContext::*End)()> PyObject *atomicEnd(PyObject *self, PyObject *)
        {
            return runSafe([self]() -> PyObject * {
                AtomicContext *context = contextOf<PyAtomicContext>(self);
                if (!context) {
                    return nullptr;
                }
                context->assertOwnThread();
                const auto api = PyToolkit::lockPyApi();
                (context->*End)();
                Py_RETURN_NONE;
            });
        }

        PyObject *lockedClose(PyObject *self, PyObject *)
        {
            return runSafe([self]() -> PyObject * {
                LockedContext *context = contextOf<PyLockedContext>(self);
                if (!context) {
                    return nullptr;
                }
                context->assertOwnThread();
                const auto api = PyToolkit::lockPyApi();
                // The record keeps its context after close, so a second close gets this far and is
                // refused here rather than ending the section twice.
                if (!context->isOpen()) {
                    THROWF(InputException) << "locked context already closed";
                }
                context->close();
                Py_RETURN_NONE;
            });
        }

        PyObject *lockedMutationLog(PyObject *self, PyObject *)
        {
            return runLocked([self]() -> shared_py_object {
                const LockedContext *context = contextOf<PyLockedContext>(self);
                if (!context) {
                    return {};
                }
                const LockedContext::Report &report = context->getMutationLog();
                // The list starts with empty slots that the loop fills by index. A report holding
                // ("ab", 7) becomes [("ab", 7)], and an empty report an empty list.
                shared_py_object list(PyList_New(static_cast<Py_ssize_t>(report.size())));
                for (std::size_t i = 0; list && i < report.size(); ++i) {
                    // The prefix is passed with its length, so zero bytes inside it survive. Bytes
                    // that are not valid UTF-8 make the call fail, and the partly filled list is
                    // then dropped with Python's error left set.
                    PyObject *entry = Py_BuildValue("(s#K)", report[i].first.data(),
                                                    static_cast<Py_ssize_t>(report[i].first.size()),
                                                    static_cast<unsigned long long>(report[i].second));
                    if (!entry) {
                        return {};
                    }
                    // The list takes over the reference to the entry, so the entry must not be
                    // released here.
                    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry);
                }
                return list;
            });
        }

        // The two overloads give deallocContext one question to ask of either kind of context.
        bool isOpen(const AtomicContext &context) noexcept { return context.isActive(); }
        bool isOpen(const LockedContext &context) noexcept { return context.isOpen(); }

        // The context goes (an active atomic section is cancelled, an open locked one ends
        // unreported), then the record; a Python error pending stays, which ending the context
        // must not clear. Requires: the API mutex; the context's own thread unless it is done.
        template <typename Record> void endContext(PyObject *self) noexcept
        {
            PyObject *error_type = nullptr;
            PyObject *error_value = nullptr;
            PyObject *error_traceback = nullptr;
            PyErr_Fetch(&error_type, &error_value, &error_traceback);
            reinterpret_cast<Record *>(self)->destroy();
            // The context lives inside the record's memory, so it has to be destroyed before that
            // memory is freed.
            Py_TYPE(self)->tp_free(self);
            PyErr_Restore(error_type, error_value, error_traceback);
        }

        // An open context dropped on another thread is handed over to its own. The API mutex
        // is taken without waiting for another thread's atomic sections: this may be one.
        template <typename Record> void deallocContext(PyObject *self) noexcept
        {
            // Once the toolkit is no longer valid, neither the API mutex nor the context is
            // touched, and the record's memory is not freed.
            if (!PyToolkit::isValid()) {
                return;
            }
            const PyToolkit::SafeRLock api = PyToolkit::lockPyApiMutex();
            const Record &record = *reinterpret_cast<const Record *>(self);
            // All three conditions are needed: a record with no context, or with a closed one, can
            // be freed on whichever thread drops it. For example, a section opened on thread A and
            // dropped on B is handed over if still open, but freed on B if A had closed it.
            if (record.hasExt() && isOpen(record.ext()) && record.ext().getThread() != std::this_thread::get_id()) {
                // The record's memory stays allocated, since tp_free has not run; endContext frees
                // it later on the owning thread.
                DroppedContexts::handOver(record.ext().getThread(), self, &endContext<Record>);
                return;
            }
            endContext<Record>(self);
        }
    }

    // Each instance of atomicEnd is a separate function with the signature Python expects. The
    // all-null entry marks the end of the table.
    PyMethodDef PyAtomic_methods[] = {
        {"close", atomicEnd<&AtomicContext::close>, METH_NOARGS, "Close/commit atomic operation"},
        {"cancel", atomicEnd<&AtomicContext::cancel>, METH_NOARGS, "Cancel/rollback atomic operation"},
        {nullptr, nullptr, 0, nullptr},
    };

    PyMethodDef PyLocked_methods[] = {
        {"close", lockedClose, METH_NOARGS, "Close/exit the locked context"},
        {"get_mutation_log", lockedMutationLog, METH_NOARGS, "Retrieve state numbers of all modified prefixes"},
        {nullptr, nullptr, 0, nullptr},
    };

    void PyAtomic_dealloc(PyObject *self) noexcept { deallocContext<PyAtomicContext>(self); }

    void PyLocked_dealloc(PyObject *self) noexcept { deallocContext<PyLockedContext>(self); }

    PyObject *PyAPI_beginAtomic(PyObject *, PyObject *const *, Py_ssize_t count)
    {
        return beginAtomicAs(count, false);
    }

    PyObject *PyAPI_beginAsyncAtomic(PyObject *, PyObject *const *, Py_ssize_t count)
    {
        return beginAtomicAs(count, true);
    }

    PyObject *PyAPI_beginLocked(PyObject *, PyObject *const *, Py_ssize_t count)
    {
        if (!noArguments(count, "beginLocked allows no arguments")) {
            return nullptr;
        }
        return runSafe([] {
            // The hold comes before the API lock, following the lock order, and then moves into
            // the record, so the section outlasts this call.
            LockedContext::SectionHold hold = holdSection();
            const auto api = PyToolkit::lockPyApi();
            return makeContext<PyLockedContext>(PyLockedType, std::move(hold));
        });
    }

    PyObject *PyAPI_inAsyncTask(PyObject *, PyObject *const *, Py_ssize_t count)
    {
        if (!noArguments(count, "_in_async_task requires no arguments")) {
            return nullptr;
        }
        return runSafe([] { return PyBool_FromLong(AtomicContext::isInAsyncTask() ? 1 : 0); });
    }

    std::unique_ptr<AtomicContext> beginAtomic(const std::shared_ptr<Workspace> &workspace)
    {
        return openAtomic(workspace, false);
    }

    std::unique_ptr<AtomicContext> beginAsyncAtomic(const std::shared_ptr<Workspace> &workspace)
    {
        return openAtomic(workspace, true);
    }

    std::unique_ptr<LockedContext> beginLocked(const std::shared_ptr<Workspace> &workspace)
    {
        LockedContext::SectionHold hold = holdSection();
        const auto api = PyToolkit::lockPyApi();
        return std::make_unique<LockedContext>(workspace, std::move(hold));
    }

    AtomicContext::Lock lockForCommit()
    {
        // An atomic context of this thread that was dropped elsewhere may still be active. Ending
        // it first keeps the owner check below from refusing the commit because of a section the
        // caller no longer has.
        DroppedContexts::endBeforeEntry();
        const AtomicContext::OwnerRelation relation = AtomicContext::getOwnerRelation();
        // This refusal has to be explicit: the atomic mutex is recursive, so lockAtomic would
        // succeed at once for the owner and the commit would run in the middle of its section.
        if (relation == AtomicContext::OwnerRelation::OWNER) {
            THROWF(InputException) << "hvk.commit cannot run inside an active hvk.atomic";
        }
        AtomicContext::waitIfBlockedByOwnerRelation(relation, true);
        // Another thread can take the mutex after the wait above has ended, so this may wait
        // again, or raise the busy error inside another halvek call.
        return lockAtomic("hvk.commit");
    }

    bool commit(Workspace &workspace)
    {
        // Locals are destroyed in reverse order, so the API lock is released before the atomic
        // mutex, and both are held until the workspace's commit has returned.
        const AtomicContext::Lock lock = lockForCommit();
        const auto api = PyToolkit::lockPyApi();
        return workspace.commit();
    }

}
