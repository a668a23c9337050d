// EnumTest: the fixture of the enum tests: real prefixes in a fresh folder, opened by
// workspaces that run the object-model set-up (collector, factories) with their threads
// stopped, and helpers that create enums under a fixture lock, register Enum objects with the
// type manager and hold the interpreter's lock for language objects.
#pragma once

#include "workspace/WorkspaceTestSupport.hpp"

#include <memory>
#include <string>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/types/PyEnumData.hpp>
#include <bindings/python/types/PyEnumValue.hpp>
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

        // Registers an Enum object of the definition with the type manager, for the whole
        // process: each test registers names of its own.
        static void registerEnum(std::shared_ptr<object_model::EnumTypeDef> type_def)
        {
            python::GIL_Lock gil;
            python::shared_py_object object = python::allocateStatic(python::PyEnumType);
            reinterpret_cast<python::PyEnumRecord *>(object.get())->makeNew(std::move(type_def));
            python::PyToolkit::getTypeManager().addEnum(object.get());
        }

        // The language object's content as text: {"EnumValue", name, 64-bit UID} or
        // {"EnumValueRepr", enum name, value name}; empty for another object.
        static std::vector<std::string> itemsOf(PyObject *object)
        {
            if (const object_model::EnumValue *value = python::enumValueOf(object)) {
                return {"EnumValue", value->getName(), std::to_string(value->getUID().asULong())};
            }
            if (const object_model::EnumValueRepr *repr = python::enumValueReprOf(object)) {
                return {"EnumValueRepr", repr->getEnumTypeDef()->getName(), repr->getName()};
            }
            return {};
        }

        static void drop(PyObject *object)
        {
            python::GIL_Lock gil;
            Py_XDECREF(object);
        }
    };

}
