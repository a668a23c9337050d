/*
 * Keeps one process-wide, non-owning pointer that the setter overwrites and the getter
 * dereferences, throwing while it is null, so registration must precede first use.
 */
#include <object_model/object/InitializerClassPort.hpp>

#include <core/exception/ThrowIt.hpp>

namespace hvk::object_model
{

    namespace
    {
        const InitializerClassPort *g_port = nullptr;
    }

    void setInitializerClassPort(const InitializerClassPort *port) { g_port = port; }

    const InitializerClassPort &getInitializerClassPort()
    {
        if (!g_port) {
            THROWF(InternalException) << "ObjectInitializer: no class port registered";
        }
        return *g_port;
    }

}
