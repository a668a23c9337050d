#include <bindings/python/AtomicMutationApiScope.hpp>

#include <bindings/python/DroppedContexts.hpp>
#include <bindings/python/PyToolkit.hpp>

namespace hvk::python
{

    AtomicMutationApiScope::AtomicMutationApiScope()
    {
        using OwnerRelation = AtomicContext::OwnerRelation;
        DroppedContexts::endBeforeEntry();
        const OwnerRelation relation = AtomicContext::getOwnerRelation();
        switch (relation) {
        case OwnerRelation::OTHER_TASK:
            AtomicContext::waitIfBlockedByOwnerRelation(relation, true);
            break;
        case OwnerRelation::OWNER:
            AtomicContext::enterMutatingApiAtomicOwner();
            m_owner = true;
            break;
        case OwnerRelation::NONE:
        case OwnerRelation::OTHER_THREAD:
            // inside another halvek call (user code run by it) the API mutex held keeps commits
            // and other threads' sections out already, and whoever holds the atomic mutex may be
            // waiting for it
            if (PyToolkit::m_api_mutex.heldByThisThread()) {
                break;
            }
            // uncontended, the mutex is had without handing the interpreter lock over and back
            m_lock = AtomicContext::tryLock();
            if (!m_lock.owns_lock()) {
                const WithGIL_Unlocked unlocked;
                m_lock = AtomicContext::lock();
            }
            break;
        }
    }

    AtomicMutationApiScope::~AtomicMutationApiScope()
    {
        if (m_owner) {
            AtomicContext::exitMutatingApiAtomicOwner();
        }
    }

}
