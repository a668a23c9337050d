/*
 * Admits one mutation of a fixture, running both of its checks before the lock is taken.
 */
#include <workspace/FixtureLock.hpp>

#include <core/exception/ThrowIt.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/ReadOnlyContext.hpp>

namespace hvk
{

    FixtureLock::FixtureLock(const swine_ptr<Fixture> &fixture) : m_fixture(fixture)
    {
        if (ReadOnlyContext::isActive()) {
            THROWF(InputException) << "halvek read_only context forbids mutation";
        }
        if (m_fixture->getAccessType() != AccessType::READ_WRITE) {
            THROWF(InputException) << "Cannot modify read-only prefix: " << m_fixture->tryGetPrefixName();
        }
        m_lock = std::shared_lock<std::shared_mutex>(m_fixture->getCommitMutex());
        // If this throws, the members already built are destroyed, which gives the shared lock
        // back.
        m_fixture->onUpdated();
    }

}
