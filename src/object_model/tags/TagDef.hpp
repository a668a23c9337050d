// object_model::TagDef: a tag object: a prefix UUID and an address naming a tag, or a memo type
// used as a tag, which is resolved in each prefix that asks to the address of its class's
// members matrix there (a key apart from the class record's, the type tag of its instances);
// the class is created there when missing. A type tag belongs to no prefix: it keeps only its
// last resolution, and hashes and compares by its type object. Holds a strong reference to the
// Python object it wraps (the memo type of a type used as a tag).
// Not thread-safe; callers hold the API lock and the global lock.
// Invariant: a type tag's UUID and address are 0 or those of its class in one prefix.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <utility>

#include <bindings/python/shared_py_object.hpp>

namespace hvk::object_model
{

    class ClassFactory;

    class TagDef
    {
    public:
        struct type_as_tag
        {
        };

        // A memo type used as a tag (takes a reference to it).
        TagDef(PyTypeObject *memo_type, type_as_tag);
        // The tag at the address of the prefix (takes a reference to the object).
        TagDef(std::uint64_t fixture_uuid, std::uint64_t address, PyObject *object);

        // (UUID, address); a type tag's in the factory's prefix.
        std::pair<std::uint64_t, std::uint64_t> getLongAddress(ClassFactory &class_factory);
        std::uint64_t getAddress(ClassFactory &class_factory) { return getLongAddress(class_factory).second; }
        // 0 for a type tag.
        std::uint64_t tryGetFixtureUUID() const { return m_type_as_tag ? 0 : m_fixture_uuid; }
        bool isTypeAsTag() const { return m_type_as_tag; }
        PyObject *getObject() const { return m_object.get(); }

        // Type tags by their type object, before and after resolution; other tags by UUID and
        // address. A type tag never equals another kind of tag.
        bool operator==(const TagDef &other) const
        {
            if (m_type_as_tag || other.m_type_as_tag) {
                return m_type_as_tag == other.m_type_as_tag && m_object.get() == other.m_object.get();
            }
            return m_address == other.m_address && m_fixture_uuid == other.m_fixture_uuid;
        }
        bool operator!=(const TagDef &other) const { return !(*this == other); }
        // A type used as a tag: the type object's pointer; else UUID ^ address.
        std::uint64_t getHash() const;

    private:
        std::uint64_t m_fixture_uuid = 0;
        std::uint64_t m_address = 0;
        bool m_type_as_tag = false;
        python::shared_py_object m_object;
    };

}
