/*
 * Decides whether a requested access fits the mode a fixture was opened in; the optional overload
 * and the throwing form both rest on the one plain check.
 */
#include <workspace/FixtureAccess.hpp>

#include <core/exception/ThrowIt.hpp>
#include <workspace/Fixture.hpp>

namespace hvk
{

    bool checkAccessType(const Fixture &fixture, AccessType access)
    {
        return access != AccessType::READ_WRITE || fixture.getAccessType() == AccessType::READ_WRITE;
    }

    bool checkAccessType(const Fixture &fixture, std::optional<AccessType> access)
    {
        // Dereferencing selects the plain overload, so this does not recurse.
        return !access || checkAccessType(fixture, *access);
    }

    void assureAccessType(const Fixture &fixture, std::optional<AccessType> access)
    {
        if (!checkAccessType(fixture, access)) {
            THROWF(AccessTypeException) << "Unable to update the read-only prefix: " << fixture.tryGetPrefixName();
        }
    }

}
