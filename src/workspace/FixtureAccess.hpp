// checkAccessType / assureAccessType: the refusal of read-write use of a fixture opened
// read-only. No access asked, or read-only, is granted to every fixture.
#pragma once

#include <optional>

#include <core/memory/AccessOptions.hpp>

namespace hvk
{

    class Fixture;

    // False only when read-write is asked of a fixture that is not read-write.
    bool checkAccessType(const Fixture &fixture, AccessType access);
    bool checkAccessType(const Fixture &fixture, std::optional<AccessType> access);
    // AccessTypeException "Unable to update the read-only prefix: " + the prefix's name when
    // checkAccessType is false.
    void assureAccessType(const Fixture &fixture, std::optional<AccessType> access);

}
