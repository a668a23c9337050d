// object_model::InitializerClassPort: what an object initializer asks of a stored class it
// holds only by pointer: the class's fixture, and the class of the same language type in
// another prefix. The class code registers the one implementation at start-up
// (setInitializerClassPort); initializers call it through getInitializerClassPort.
// Thread-safety: registered before any initializer needs it, then only read; the calls run
// under the API lock like every initializer operation.
#pragma once

#include <memory>

#include <core/memory/swine_ptr.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::object_model
{

    class Class;

    class InitializerClassPort
    {
    public:
        virtual ~InitializerClassPort() = default;

        // The class's fixture while it is open, else null.
        virtual swine_ptr<Fixture> tryGetFixture(const Class &cls) const = 0;

        // The class of cls's language type in the target prefix, made there when missing;
        // null when the target holds it as a singleton whose instance exists.
        virtual std::shared_ptr<Class> classIn(const Class &cls, const swine_ptr<Fixture> &target) const = 0;
    };

    // Replaces the registered port (null: none). The port must outlive its registration.
    void setInitializerClassPort(const InitializerClassPort *port);

    // InternalException "ObjectInitializer: no class port registered" when none is.
    const InitializerClassPort &getInitializerClassPort();

}
