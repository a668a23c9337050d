// object_model::ClassFactory: the per-prefix registry of stored classes, a fixture resource
// catalogued under "hvk::object_model::ClassFactory". Until classes land it holds its root
// record only: no class is stored or cached, and its flush, rollback and snapshot copy have
// nothing to carry.
// Thread-safety: none of its own; callers hold the API lock.
#pragma once

#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/ResourceRecord.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::object_model
{

    class ClassFactory : public ResourceRecord
    {
    public:
        // A new factory in the fixture. Requires: a writable fixture.
        explicit ClassFactory(const swine_ptr<Fixture> &fixture) : ResourceRecord(*fixture) {}
        // The factory stored at the address (verified, see ResourceRecord).
        ClassFactory(const swine_ptr<Fixture> &fixture, Address address) : ResourceRecord(mptr(*fixture, address)) {}

        void flush() {}
        void rollback() const { detach(); }
        // Binds the classes that the other factory (a head's) has resolved to this one (a
        // snapshot's); none are cached yet.
        void initWith(const ClassFactory &) {}
    };

}
