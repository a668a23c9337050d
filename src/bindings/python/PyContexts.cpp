#include <bindings/python/PyContexts.hpp>

#include <utility>

#include <bindings/python/PyToolkit.hpp>
#include <core/exception/ThrowIt.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    namespace
    {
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

}
