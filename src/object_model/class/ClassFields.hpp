// object_model::ClassFields: the members of a memo type's stored class, named across the prefix
// as (class UID, member), as the tag layer names a field. Bound to the type at construction or
// by init; the class is resolved on first use, in the prefix the type belongs to, opened
// read-only through the process's workspace, and kept from then on.
// Not thread-safe: callers hold the API lock (and the global lock, for the type's reference).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>

namespace hvk::object_model
{

    class ClassFields
    {
    public:
        using Field = std::pair<std::uint32_t, Class::Member>;

        ClassFields() = default;
        // InputException "Expected Memo type object" unless the type is a memo type.
        explicit ClassFields(PyTypeObject *type);

        // Binds the type (as the constructor does), forgetting a class resolved before.
        void init(PyTypeObject *type);

        // (UID, member of the name); the class's getMember(name) error without one.
        Field get(std::string_view name) const;
        std::optional<Field> try_get(std::string_view name) const;

    private:
        // The type's class, made when missing in a read-write prefix (AccessTypeException
        // "Unable to update the read-only prefix: " + name in a read-only one); InputException
        // "Prefix: " + UUID + " not found" when the workspace has no prefix of the UUID.
        const Class &getClass() const;

        TypeObjectSharedPtr m_type;
        mutable std::shared_ptr<Class> m_class;
    };

}
