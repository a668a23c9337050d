/*
 * Resolves a tag object to its (prefix UUID, address) pair and hashes it. Plain tags carry the
 * pair from construction; type tags look up their class in the asking prefix, and getLongAddress
 * keeps that answer in the members.
 */
#include <object_model/tags/TagDef.hpp>

#include <memory>

#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    TagDef::TagDef(PyTypeObject *memo_type, type_as_tag)
        : m_type_as_tag(true), m_object(python::shared_py_object::fromBorrowed(reinterpret_cast<PyObject *>(memo_type)))
    {
    }

    TagDef::TagDef(std::uint64_t fixture_uuid, std::uint64_t address, PyObject *object)
        : m_fixture_uuid(fixture_uuid), m_address(address), m_object(python::shared_py_object::fromBorrowed(object))
    {
    }

    std::pair<std::uint64_t, std::uint64_t> TagDef::getLongAddress(ClassFactory &class_factory)
    {
        // a type's class is another in every prefix: the last resolution serves its own prefix only
        if (m_type_as_tag && (m_address == 0 || m_fixture_uuid != class_factory.getFixture()->getUUID())) {
            auto *type = reinterpret_cast<PyTypeObject *>(m_object.get());
            std::shared_ptr<Class> type_class = class_factory.tryGetExistingType(type);
            if (!type_class) {
                // The lock is taken just for a missing class, since getOrCreateType may create it
                // in the fixture.
                FixtureLock lock(class_factory.getFixture());
                type_class = class_factory.getOrCreateType(type);
            }
            m_address = type_class->getMembersMatrix().getAddress();
            m_fixture_uuid = type_class->getFixture()->getUUID();
        }
        return {m_fixture_uuid, m_address};
    }

    std::uint64_t TagDef::getHash() const
    {
        if (m_type_as_tag) {
            // The pointer, not the pair: getLongAddress changes the pair from prefix to prefix,
            // while equal tags must keep equal hashes.
            return reinterpret_cast<std::uintptr_t>(m_object.get());
        }
        return m_fixture_uuid ^ m_address;
    }

}
