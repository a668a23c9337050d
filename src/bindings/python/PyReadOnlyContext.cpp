/*
 * Tracks read-only sections per Python context and answers how many are active in the current one.
 * Entering a section puts a capsule with a set flag into the context variable's tuple; closing
 * resets the variable by its token and clears the flag, so that copied contexts notice too. The
 * depth function is installed as ReadOnlyContext's provider and counts set flags, with a
 * per-thread cache that the shared generation invalidates. initReadOnlyContextSupport has to run
 * before the first section is entered.
 */
#include <bindings/python/PyReadOnlyContext.hpp>

#include <atomic>
#include <cstdint>
#include <utility>

#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>
#include <core/exception/ThrowIt.hpp>
#include <workspace/ReadOnlyContext.hpp>

namespace hvk::python
{

    namespace
    {
        // Python compares this name when a capsule is checked, so creation and every read must use
        // the same one.
        constexpr const char *STATE_CAPSULE = "halvek.ReadOnlyState";

        // The context variable of the sections; made by initReadOnlyContextSupport.
        PyObject *s_context_ids = nullptr;
        // Advanced by every begin and close, so that no thread's cached depth outlives a change.
        std::atomic<std::uint64_t> s_generation = 0;

        // The depth last counted on this thread, for the context of one thread state at one
        // context version and generation. Thread-state ids start at 1: 0 is nothing cached.
        struct DepthCache
        {
            std::uint64_t m_thread_state_id = 0;
            std::uint64_t m_context_version = 0;
            std::uint64_t m_generation = 0;
            unsigned m_depth = 0;
        };
        thread_local DepthCache t_depth_cache;

        // The flag of a section's capsule; null for anything else.
        unsigned char *flagOf(PyObject *item) noexcept
        {
            // The validity test comes first because it sets no Python error, whereas
            // PyCapsule_GetPointer raises on a foreign object.
            return PyCapsule_IsValid(item, STATE_CAPSULE)
                       ? static_cast<unsigned char *>(PyCapsule_GetPointer(item, STATE_CAPSULE))
                       : nullptr;
        }

        bool isActiveState(PyObject *item) noexcept
        {
            const unsigned char *flag = flagOf(item);
            return flag && *flag == 1;
        }

        // Runs when the last reference to the capsule goes. The flag therefore lives as long as
        // any context's tuple still holds the capsule, even long after the section has ended.
        void freeFlag(PyObject *capsule) noexcept { delete flagOf(capsule); }

        // The variable's value in the current context; empty, with the Python error cleared,
        // when it cannot be read.
        shared_py_object currentIds() noexcept
        {
            // On success the value is a new reference, which the returned holder takes over. The
            // variable has a default, so a context that never entered a section yields the empty
            // tuple.
            PyObject *value = nullptr;
            if (PyContextVar_Get(s_context_ids, nullptr, &value) < 0) {
                PyErr_Clear();
                return {};
            }
            return shared_py_object(value);
        }

        // A new tuple of the active section capsules of ids (a tuple), leaving out skipped and
        // adding added at the end when given; null with the Python error when it cannot be made.
        shared_py_object activeStates(PyObject *ids, PyObject *skipped, PyObject *added)
        {
            // A tuple's size is fixed when it is made, so the items are counted first. Both loops
            // must apply the same test, or a slot would stay null or be written past the end.
            Py_ssize_t count = added ? 1 : 0;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(ids); ++i) {
                PyObject *item = PyTuple_GET_ITEM(ids, i);
                count += item != skipped && isActiveState(item);
            }
            shared_py_object states(PyTuple_New(count));
            if (!states) {
                return {};
            }
            Py_ssize_t at = 0;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(ids); ++i) {
                PyObject *item = PyTuple_GET_ITEM(ids, i);
                if (item != skipped && isActiveState(item)) {
                    // PyTuple_SET_ITEM steals a reference while item is only borrowed from ids, so
                    // a new reference is taken and given away.
                    PyTuple_SET_ITEM(states.get(), at++, shared_py_object::fromBorrowed(item).release());
                }
            }
            if (added) {
                PyTuple_SET_ITEM(states.get(), at, shared_py_object::fromBorrowed(added).release());
            }
            return states;
        }

        // Compares by identity and in order, which runs no Python code and so cannot raise.
        bool sameStates(PyObject *first, PyObject *second) noexcept
        {
            if (PyTuple_GET_SIZE(first) != PyTuple_GET_SIZE(second)) {
                return false;
            }
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(first); ++i) {
                if (PyTuple_GET_ITEM(first, i) != PyTuple_GET_ITEM(second, i)) {
                    return false;
                }
            }
            return true;
        }

        // The variable's value restored when a section closed lacks the sections entered after
        // it that are still active when it closes out of order: they are put back.
        void keepLaterSections(PyObject *before, PyObject *closed)
        {
            // Sections A and B are open and A closes first: before is (A, B), the reset restored
            // (), kept is (B), so the variable is set to (B). Closing B first restores (A), kept
            // is (A) as well, and nothing is set.
            const shared_py_object restored = currentIds();
            if (!before || !restored || !PyTuple_Check(before) || !PyTuple_Check(restored.get())) {
                return;
            }
            // The closing section's flag is still 1 at this point, since end() runs later, so it
            // has to be left out by identity.
            const shared_py_object kept = activeStates(before, closed, nullptr);
            // Closed capsules are dropped before comparing. After A closed out of order, closing B
            // restores (A) with a cleared flag; both lists are empty, and the stale capsule may
            // stay because it counts as 0.
            const shared_py_object restored_active = activeStates(restored.get(), nullptr, nullptr);
            if (!kept || !restored_active) {
                PyErr_Clear();
                return;
            }
            if (!sameStates(kept.get(), restored_active.get())) {
                const shared_py_object token(PyContextVar_Set(s_context_ids, kept.get()));
                if (!token) {
                    PyErr_Clear();
                }
            }
        }

        unsigned countActive(PyObject *ids) noexcept
        {
            if (!ids || !PyTuple_Check(ids)) {
                return 0;
            }
            unsigned depth = 0;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(ids); ++i) {
                depth += isActiveState(PyTuple_GET_ITEM(ids, i));
            }
            return depth;
        }

        // Returns the number of active sections in the context this thread is running, counted
        // afresh only when the cached answer may be outdated.
        unsigned readOnlyDepthFromPythonContext() noexcept
        {
            // a thread without the interpreter lock runs in no Python context
            if (!s_context_ids || !PyToolkit::isValid() || !PyGILState_Check()) {
                return 0;
            }
            const PyThreadState *state = PyThreadState_Get();
            const std::uint64_t generation = s_generation.load();
            DepthCache &cache = t_depth_cache;
            // The context version alone is not enough: a section ended from another context clears
            // its flag without touching this thread's context. The generation covers that case.
            if (cache.m_thread_state_id == state->id && cache.m_context_version == state->context_ver &&
                cache.m_generation == generation) {
                return cache.m_depth;
            }
            const unsigned depth = countActive(currentIds().get());
            // The generation stored is the one read before counting, so a change made in between
            // leaves an entry that no longer matches and is counted again.
            cache = {state->id, state->context_ver, generation, depth};
            return depth;
        }

        // Drops the Python error of the step that failed, so that the InputException stands alone.
        [[noreturn]] void refuseEnter()
        {
            PyErr_Clear();
            THROWF_COLD(InputException, "unable to enter read_only context");
        }

        PyObject *PyAPI_PyReadOnly_close(PyObject *self, PyObject *)
        {
            return runLocked([self]() -> PyObject * {
                // a record made by calling the type holds no section
                auto *record = reinterpret_cast<PyReadOnlyObject *>(self);
                if (record->hasExt()) {
                    record->modifyExt().close();
                }
                Py_RETURN_NONE;
            });
        }

        PyMethodDef read_only_methods[] = {
            {"close", PyAPI_PyReadOnly_close, METH_NOARGS, "Close/exit the read-only context"},
            {nullptr, nullptr, 0, nullptr},
        };

        PyTypeObject makeReadOnlyType()
        {
            PyTypeObject type{};
            Py_SET_REFCNT(reinterpret_cast<PyObject *>(&type), 1);
            type.tp_name = "halvek.ReadOnlyContext";
            type.tp_basicsize = sizeof(PyReadOnlyObject);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_doc = "halvek read-only context";
            type.tp_dealloc = deallocWrapper<PyReadOnlyObject, true>;
            type.tp_methods = read_only_methods;
            // Calling the type from Python only allocates zeroed memory and constructs no
            // PyReadOnlyContext, so it enters no section; PyAPI_beginReadOnly does the
            // construction itself.
            type.tp_new = PyType_GenericNew;
            return type;
        }
    }

    PyTypeObject PyReadOnlyType = makeReadOnlyType();

    // Every step that can refuse comes before the members, the total and the generation change.
    // Setting the variable is the last of them, so a refusal has nothing to undo.
    PyReadOnlyContext::PyReadOnlyContext()
    {
        if (!s_context_ids) {
            THROWF(InternalException) << "read_only context support is not initialized";
        }
        auto *flag = new unsigned char(1);
        shared_py_object capsule(PyCapsule_New(flag, STATE_CAPSULE, freeFlag));
        if (!capsule) {
            // Without a capsule no destructor will free the flag. From here on the capsule owns
            // it, and the later refusals free it by dropping the capsule.
            delete flag;
            refuseEnter();
        }
        const shared_py_object current = currentIds();
        if (!current || !PyTuple_Check(current.get())) {
            refuseEnter();
        }
        // Closed sections are pruned on the way: with A closed and B open, (A, B) becomes (B,
        // new), so the tuple does not grow with stale capsules.
        const shared_py_object ids = activeStates(current.get(), nullptr, capsule.get());
        // A failed tuple leaves the token empty too, so one test covers both failures.
        shared_py_object token(ids ? PyContextVar_Set(s_context_ids, ids.get()) : nullptr);
        if (!token) {
            refuseEnter();
        }
        m_token = std::move(token);
        m_capsule = std::move(capsule);
        m_active = true;
        ReadOnlyContext::enterExternal();
        ++s_generation;
    }

    PyReadOnlyContext::~PyReadOnlyContext()
    {
        if (!m_active) {
            return;
        }
        PyObject *type = nullptr;
        PyObject *value = nullptr;
        PyObject *traceback = nullptr;
        // A destructor can run while an exception is propagating. The error is set aside because
        // the calls below clear the error indicator, and it is put back at the end.
        PyErr_Fetch(&type, &value, &traceback);
        try {
            close();
        } catch (...) {
        }
        PyErr_Clear();
        // Still active means that close() threw before it reached end(), because the variable
        // could not be reset here.
        if (m_active) {
            // dropped in another context than its own: it ends there too
            m_token.reset();
            try {
                end();
            } catch (...) {
            }
        }
        PyErr_Restore(type, value, traceback);
    }

    void PyReadOnlyContext::close()
    {
        if (!m_active) {
            return;
        }
        // Read before the reset, which would otherwise hide the sections entered after this one.
        const shared_py_object before = currentIds();
        // Python refuses a token that was made in another context. Nothing has changed at that
        // point, so the section stays active and can still be closed where it was entered.
        if (PyContextVar_Reset(s_context_ids, m_token.get()) < 0) {
            PyErr_Clear();
            THROWF(InputException) << "unable to close read_only context";
        }
        m_token.reset();
        // Has to come before end(), which releases the capsule that is used here to recognise the
        // closing section.
        keepLaterSections(before.get(), m_capsule.get());
        end();
    }

    // The flag is cleared while m_capsule still guarantees that its memory exists; only then is
    // the reference dropped.
    void PyReadOnlyContext::end()
    {
        // context copies still holding the capsule stop counting it
        *flagOf(m_capsule.get()) = 0;
        m_capsule.reset();
        m_active = false;
        // Advanced after the flag is cleared, so that a depth counted from the old flag cannot be
        // cached under the new generation.
        ++s_generation;
        ReadOnlyContext::exitExternal();
    }

    int initReadOnlyContextSupport() noexcept
    {
        if (s_context_ids) {
            return 0;
        }
        const shared_py_object empty(PyTuple_New(0));
        // On failure the pointer stays null, so a later call tries again and the constructor keeps
        // refusing sections until one succeeds.
        s_context_ids = empty ? PyContextVar_New("halvek_read_only_context_ids", empty.get()) : nullptr;
        if (!s_context_ids) {
            return -1;
        }
        // Installed only once the variable exists, since the depth is read from it.
        ReadOnlyContext::setDepthProvider(readOnlyDepthFromPythonContext);
        return 0;
    }

    PyObject *PyAPI_beginReadOnly(PyObject *, PyObject *const *, Py_ssize_t count)
    {
        if (count != 0) {
            PyErr_SetString(PyExc_TypeError, "begin_read_only requires no arguments");
            return nullptr;
        }
        return runLocked([]() -> shared_py_object {
            shared_py_object section(PyReadOnlyType.tp_alloc(&PyReadOnlyType, 0));
            if (section) {
                // The section is entered here, by the constructor. If it throws, the holder drops
                // the new record and no object reaches Python.
                reinterpret_cast<PyReadOnlyObject *>(section.get())->makeNew();
            }
            return section;
        });
    }

    PyObject *PyAPI_inReadOnly(PyObject *, PyObject *const *, Py_ssize_t count)
    {
        if (count != 0) {
            PyErr_SetString(PyExc_TypeError, "_in_read_only requires no arguments");
            return nullptr;
        }
        if (ReadOnlyContext::isActive()) {
            Py_RETURN_TRUE;
        }
        Py_RETURN_FALSE;
    }

}
