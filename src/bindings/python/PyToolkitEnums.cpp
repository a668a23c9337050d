/*
 * Builds Python objects for enum values and their reprs, either from object model data or from
 * serialized bytes. The make methods forward to the PyEnumValue helpers, while the deserialize
 * methods wrap the decoded result in a shared_py_object.
 */
#include <bindings/python/PyToolkit.hpp>

#include <bindings/python/shared_py_object.hpp>
#include <bindings/python/types/PyEnumValue.hpp>
#include <object_model/enum/EnumValue.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    shared_py_object PyToolkit::makeEnumValue(const object_model::EnumValue &value) { return makePyEnumValue(value); }

    shared_py_object PyToolkit::makeEnumValueRepr(const std::shared_ptr<object_model::EnumTypeDef> &type_def,
                                                  const std::string &name)
    {
        return makePyEnumValueRepr(type_def, name);
    }

    shared_py_object PyToolkit::deserializeEnumValue(const swine_ptr<Fixture> &fixture,
                                                     const std::vector<std::uint8_t> &bytes)
    {
        // A full enum value is decoded against the workspace of the fixture, whereas the repr
        // variant below is given the fixture itself, so the two calls are not interchangeable.
        return shared_py_object(object_model::EnumValue::deserialize(fixture->getWorkspace(), bytes));
    }

    shared_py_object PyToolkit::deserializeEnumValueRepr(const swine_ptr<Fixture> &fixture,
                                                         const std::vector<std::uint8_t> &bytes)
    {
        return shared_py_object(object_model::EnumValueRepr::deserialize(fixture, bytes));
    }

}
