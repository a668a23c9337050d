/*
 * Looks up members by name in the stored class of a memo type and pairs each with that class's
 * UID. Both lookups go through getClass, which finds or creates the class on first use and then
 * answers from m_class. Binding a type touches no prefix, so errors about the prefix surface at
 * the first lookup.
 */
#include <object_model/class/ClassFields.hpp>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <core/exception/ThrowIt.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::object_model
{

    using python::PyToolkit;

    ClassFields::ClassFields(PyTypeObject *type) { init(type); }

    void ClassFields::init(PyTypeObject *type)
    {
        // Checked before anything is assigned, so a rejected type leaves the earlier binding
        // intact.
        if (!type || !PyToolkit::isAnyMemoType(type)) {
            THROWF(InputException) << "Expected Memo type object";
        }
        m_type = TypeObjectSharedPtr::fromBorrowed(type);
        m_class.reset();
    }

    const Class &ClassFields::getClass() const
    {
        if (!m_class) {
            Workspace &workspace = PyToolkit::m_py_workspace.getWorkspace();
            const swine_ptr<Fixture> fixture =
                workspace.getFixture(PyToolkit::getFixtureUUID(m_type.get()), AccessType::READ_ONLY);
            ClassFactory &factory = getClassFactory(*fixture);
            std::shared_ptr<Class> type = factory.tryGetExistingType(m_type.get());
            // Tests the fixture's own access type, not the READ_ONLY requested above.
            if (!type && fixture->getAccessType() == AccessType::READ_WRITE) {
                // a class made here is a mutation of the prefix
                const FixtureLock lock(fixture);
                type = factory.getOrCreateType(m_type.get());
            } else if (!type) {
                type = factory.getOrCreateType(m_type.get());
            }
            // Reached only on success; after a throw m_class stays empty and the next call
            // retries.
            m_class = std::move(type);
        }
        return *m_class;
    }

    ClassFields::Field ClassFields::get(std::string_view name) const
    {
        const Class &type = getClass();
        // The UID is one less than the class ref: ref 6 gives 5.
        return {type.getUID(), type.getMember(name)};
    }

    std::optional<ClassFields::Field> ClassFields::try_get(std::string_view name) const
    {
        const Class &type = getClass();
        std::optional<Class::Member> member = type.tryGetMember(name);
        if (!member) {
            return std::nullopt;
        }
        return Field(type.getUID(), std::move(*member));
    }

}
