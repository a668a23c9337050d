// EnumTest: the fixture of the enum tests: real prefixes in a fresh folder, opened by
// workspaces that run the object-model set-up (collector, factories) with their threads
// stopped, and helpers that create enums under a fixture lock and hold the interpreter's lock
// for language objects.
#pragma once

#include "workspace/WorkspaceTestSupport.hpp"

#include <memory>
#include <string>
#include <vector>

#include <bindings/python/PyEnumToolkit.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <object_model/ObjectModel.hpp>
#include <object_model/enum/Enum.hpp>
#include <object_model/enum/EnumFactory.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::test
{

    class EnumTest : public WorkspaceTest
    {
    protected:
        void TearDown() override
        {
            python::PyEnumToolkit::clearEnumTypeDefs();
            WorkspaceTest::TearDown();
        }

        std::unique_ptr<Workspace> openWorkspace() const
        {
            auto workspace = std::make_unique<Workspace>(m_root, std::nullopt, std::nullopt, std::nullopt,
                                                         std::nullopt, object_model::initializer());
            workspace->stopThreads();
            return workspace;
        }

        static object_model::EnumFactory &factoryOf(const swine_ptr<Fixture> &fixture)
        {
            return fixture->getResourceManager().select<object_model::EnumFactory>();
        }

        // The enum of the definition, created when missing, under a fixture lock.
        static object_model::EnumFactory::EnumPtr makeEnum(const swine_ptr<Fixture> &fixture,
                                                           const object_model::EnumFullDef &def)
        {
            FixtureLock lock(fixture);
            return factoryOf(fixture).getOrCreateEnum(def);
        }

        // The Python tuple's items as text: ("EnumValue", name, uid) or ("EnumValueRepr", type, name).
        static std::vector<std::string> itemsOf(PyObject *object)
        {
            std::vector<std::string> items;
            python::GIL_Lock gil;
            for (Py_ssize_t i = 0; object && i < PyTuple_Size(object); ++i) {
                PyObject *text = PyObject_Str(PyTuple_GetItem(object, i));
                items.emplace_back(PyUnicode_AsUTF8(text));
                Py_DECREF(text);
            }
            return items;
        }

        static void drop(PyObject *object)
        {
            python::GIL_Lock gil;
            Py_XDECREF(object);
        }
    };

}
