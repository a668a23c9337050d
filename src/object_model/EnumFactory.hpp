// object_model::EnumFactory: the per-prefix registry of stored enums, a fixture resource
// catalogued under "hvk::object_model::EnumFactory". Until enums land it holds its root record
// only.
// Thread-safety: none of its own; callers hold the API lock.
#pragma once

#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/ResourceRecord.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::object_model
{

    class EnumFactory : public ResourceRecord
    {
    public:
        // A new factory in the fixture. Requires: a writable fixture.
        explicit EnumFactory(const swine_ptr<Fixture> &fixture) : ResourceRecord(*fixture) {}
        // The factory stored at the address (verified, see ResourceRecord).
        EnumFactory(const swine_ptr<Fixture> &fixture, Address address) : ResourceRecord(mptr(*fixture, address)) {}
    };

}
