/*
 * Turns a dict key into the form the target fixture knows by finding enum values of another prefix
 * in it, alone or nested in tuples, and replacing them. migratedKey hands a key of another type
 * straight back; migrated asks needsMigration first and rebuilds only what holds such a value;
 * migratedValue does the replacement in the way KeyUse selects. A null item passes up through the
 * tuple levels, so one value that cannot be found voids the whole key.
 */
#include <bindings/python/collections/PyDictKey.hpp>

#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/Types.hpp>
#include <object_model/enum/Enum.hpp>
#include <object_model/enum/EnumFactory.hpp>
#include <object_model/enum/EnumValue.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::python
{

    namespace
    {
        using object_model::EnumFactory;
        using object_model::EnumValue;

        bool isEnumValue(PyObject *key) noexcept { return Py_TYPE(key) == &PyEnumValueType; }

        EnumFactory &enumsOf(Fixture &fixture) { return fixture.getResourceManager().select<EnumFactory>(); }

        // Whether the key is, or a tuple holds at any depth, an enum value of another prefix.
        bool needsMigration(Fixture &fixture, PyObject *key)
        {
            if (isEnumValue(key)) {
                return enumsOf(fixture).isMigrateRequired(PyToolkit::extractEnumValue(key));
            }
            if (PyTuple_Check(key)) {
                for (Py_ssize_t i = 0, size = PyTuple_GET_SIZE(key); i < size; ++i) {
                    if (needsMigration(fixture, PyTuple_GET_ITEM(key, i))) {
                        return true;
                    }
                }
            }
            return false;
        }

        // The fixture's value of the value's name in its enum of the same definition.
        shared_py_object migratedValue(const swine_ptr<Fixture> &fixture, const EnumValue &value, KeyUse use)
        {
            EnumFactory &enums = enumsOf(*fixture);
            // STORE alone takes the lock and goes through the migrating call; the path below only
            // looks things up.
            if (use == KeyUse::STORE) {
                const FixtureLock lock(fixture);
                return shared_py_object(enums.migrateEnumLangValue(value));
            }
            // Held until the function returns, as source_enum is read from this fixture.
            const swine_ptr<Fixture> source = value.lockFixture();
            const auto source_enum = enumsOf(*source).getEnumByUID(value.getUID());
            const auto found = enums.tryGetExistingEnum(source_enum->getEnumDef());
            return shared_py_object(found ? found->tryGetLangValue(value.getName()) : nullptr);
        }

        shared_py_object migrated(const swine_ptr<Fixture> &fixture, PyObject *key, KeyUse use)
        {
            // Asked again at each level, so an untouched part is kept: in (1, (A, 2)) with only A
            // foreign, 1 and 2 stay the same objects while both tuples are rebuilt.
            if (!needsMigration(*fixture, key)) {
                return shared_py_object::fromBorrowed(key);
            }
            if (isEnumValue(key)) {
                return migratedValue(fixture, PyToolkit::extractEnumValue(key), use);
            }
            // needsMigration is true only for an enum value or a tuple, and the enum value has
            // returned above, so the unchecked tuple macros are valid from here.
            const Py_ssize_t size = PyTuple_GET_SIZE(key);
            std::vector<shared_py_object> items;
            items.reserve(static_cast<std::size_t>(size));
            for (Py_ssize_t i = 0; i < size; ++i) {
                items.push_back(migrated(fixture, PyTuple_GET_ITEM(key, i), use));
                if (!items.back()) {
                    return {};
                }
            }
            return PyToolkit::makeTuple(items);
        }
    }

    shared_py_object migratedKey(const swine_ptr<Fixture> &fixture, PyObject *key, KeyUse use)
    {
        // the common keys without a look at the fixture
        if (!isEnumValue(key) && !PyTuple_Check(key)) {
            return shared_py_object::fromBorrowed(key);
        }
        return migrated(fixture, key, use);
    }

}
