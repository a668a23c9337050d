/*
 * Gives the defaults that an implementation may override and the raising forms of its lookups:
 * findFixture and both getFixture overloads leave the work to the virtual try methods and turn a
 * null result into an InputException.
 */
#include <workspace/Snapshot.hpp>

#include <core/exception/ThrowIt.hpp>
#include <workspace/Fixture.hpp>

namespace hvk
{

    Snapshot::~Snapshot() = default;

    std::shared_ptr<DataMaskingState> Snapshot::getDataMaskingState(const PrefixName &) const { return nullptr; }

    std::shared_ptr<DataFilterState> Snapshot::getDataFilterState(const PrefixName &) const { return nullptr; }

    Snapshot &Snapshot::getHeadWorkspace() { return *this; }

    std::optional<AccessType> Snapshot::tryGetAccessType() const { return std::nullopt; }

    swine_ptr<Fixture> Snapshot::findFixture(const PrefixName &name) const
    {
        swine_ptr<Fixture> fixture = tryFindFixture(name);
        if (!fixture) {
            THROWF(InputException) << "Prefix with name " << name << " not found";
        }
        return fixture;
    }

    swine_ptr<Fixture> Snapshot::getFixture(const PrefixName &name, std::optional<AccessType> access)
    {
        // Only a null result gets the message below; an exception raised while opening passes
        // through unchanged.
        swine_ptr<Fixture> fixture = tryGetFixture(name, access);
        if (!fixture) {
            THROWF(InputException) << "Prefix: " << name << " not found";
        }
        return fixture;
    }

    swine_ptr<Fixture> Snapshot::getFixture(std::uint64_t uuid, std::optional<AccessType> access)
    {
        // A UUID of 0 is passed on as it is; in Workspace it gives the current fixture or raises
        // there, so it never comes back null.
        swine_ptr<Fixture> fixture = tryGetFixture(uuid, access);
        if (!fixture) {
            THROWF(InputException) << "Prefix: " << uuid << " not found";
        }
        return fixture;
    }

}
