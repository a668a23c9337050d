#include <bindings/python/PyContexts.hpp>

#include <utility>

#include <bindings/python/PyToolkit.hpp>
#include <core/exception/ThrowIt.hpp>
#include <workspace/ReadOnlyContext.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    namespace
    {
        // The read-only depth of the current Python context; made by ReadOnlySection::init.
        PyObject *s_read_only_depth = nullptr;

        unsigned readOnlyDepth()
        {
            // a thread without the interpreter lock runs in no Python context
            if (!s_read_only_depth || !PyToolkit::isValid() || !PyGILState_Check()) {
                return 0;
            }
            PyObject *value = nullptr;
            if (PyContextVar_Get(s_read_only_depth, nullptr, &value) < 0) {
                PyErr_Clear();
                return 0;
            }
            const shared_py_object held(value);
            const long depth = held ? PyLong_AsLong(held.get()) : 0;
            if (depth < 0) {
                PyErr_Clear();
                return 0;
            }
            return static_cast<unsigned>(depth);
        }

        AtomicContext::Lock lockAtomic()
        {
            const WithGIL_Unlocked unlocked;
            return AtomicContext::lock();
        }

        std::unique_ptr<AtomicContext> openAtomic(const std::shared_ptr<Workspace> &workspace)
        {
            AtomicContext::Lock lock = lockAtomic();
            const auto api = PyToolkit::lockPyApi();
            return std::make_unique<AtomicContext>(workspace, std::move(lock));
        }

        void checkNoArguments(PyObject *args)
        {
            if (args && (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 0)) {
                THROWF(InputException) << "beginAtomic requires no arguments";
            }
        }
    }

    std::unique_ptr<AtomicContext> beginAtomic(const std::shared_ptr<Workspace> &workspace, PyObject *args)
    {
        checkNoArguments(args);
        AtomicContext::assertSyncAtomicAllowed();
        return openAtomic(workspace);
    }

    std::unique_ptr<AtomicContext> beginAsyncAtomic(const std::shared_ptr<Workspace> &workspace, PyObject *args)
    {
        checkNoArguments(args);
        AtomicContext::assertAsyncAtomicAllowed();
        return openAtomic(workspace);
    }

    std::unique_ptr<LockedContext> beginLocked(const std::shared_ptr<Workspace> &workspace)
    {
        LockedContext::SectionHold hold = [] {
            const WithGIL_Unlocked unlocked;
            return LockedContext::holdSection();
        }();
        const auto api = PyToolkit::lockPyApi();
        return std::make_unique<LockedContext>(workspace, std::move(hold));
    }

    bool commit(Workspace &workspace)
    {
        const AtomicContext::OwnerRelation relation = AtomicContext::getOwnerRelation();
        if (relation == AtomicContext::OwnerRelation::OWNER) {
            THROWF(InputException) << "hvk.commit cannot run inside an active hvk.atomic";
        }
        AtomicContext::waitIfBlockedByOwnerRelation(relation, true);
        const AtomicContext::Lock lock = lockAtomic();
        const auto api = PyToolkit::lockPyApi();
        return workspace.commit();
    }

    void ReadOnlySection::init()
    {
        if (s_read_only_depth) {
            return;
        }
        const shared_py_object zero(PyLong_FromLong(0));
        s_read_only_depth = zero ? PyContextVar_New("hvk_read_only_depth", zero.get()) : nullptr;
        if (!s_read_only_depth) {
            PyErr_Clear();
            THROWF(InternalException) << "Unable to create the read-only context variable";
        }
        ReadOnlyContext::setDepthProvider(readOnlyDepth);
    }

    ReadOnlySection::ReadOnlySection()
    {
        init();
        const shared_py_object depth(PyLong_FromUnsignedLong(readOnlyDepth() + 1UL));
        m_token = shared_py_object(depth ? PyContextVar_Set(s_read_only_depth, depth.get()) : nullptr);
        if (!m_token) {
            PyErr_Clear();
            THROWF(InternalException) << "Unable to enter the read-only context";
        }
        ReadOnlyContext::enterExternal();
    }

    ReadOnlySection::~ReadOnlySection()
    {
        try {
            exit();
        } catch (...) {
        }
    }

    void ReadOnlySection::exit()
    {
        if (!m_token) {
            return;
        }
        ReadOnlyContext::exitExternal();
        if (PyContextVar_Reset(s_read_only_depth, m_token.get()) < 0) {
            PyErr_Clear();
        }
        m_token.reset();
    }

}
