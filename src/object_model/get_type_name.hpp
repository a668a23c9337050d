// object_model::get_type_name: the fully qualified name of a type as the platform's demangler
// prints it ("hvk::UniqueAddress", "unsigned long const*"), or the raw mangled name when it
// does not demangle. Computed once per type on first use (safe under concurrent first calls)
// and kept for the life of the process: every call for one type returns the same string.
// The names key the object catalogue and the serialisation type registry.
#pragma once

#include <string>
#include <typeinfo>

namespace hvk::object_model
{

    // The demangled form of a mangled type name, or the mangled name itself when it does not
    // demangle.
    std::string demangleTypeName(const char *mangled);

    template <typename T> const std::string &get_type_name()
    {
        static const std::string name = demangleTypeName(typeid(T).name());
        return name;
    }

}
