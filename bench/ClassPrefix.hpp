// ClassPrefix: a prefix "bench" in a temporary directory, opened with the object model (without
// lock files or background threads), and plain Python classes with a memo decoration whose
// classes its class factory makes. The interpreter runs in the constructing thread, holding its
// lock. Derived benchmarks drop what they hold of the prefix before it closes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <bindings/python/MemoType.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/ObjectModel.hpp>
#include <object_model/class/Class.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/Workspace.hpp>

#include "TempDir.hpp"

namespace hvk::bench
{

    class ClassPrefix
    {
    public:
        ClassPrefix()
        {
            if (!Py_IsInitialized()) {
                Py_InitializeEx(0);
            }
            m_workspace = std::make_unique<Workspace>(
                m_dir.root(), std::optional<std::uint64_t>(), std::optional<std::uint64_t>(),
                std::optional<std::uint64_t>(), std::optional<std::uint32_t>(), object_model::initializer(),
                std::shared_ptr<Config>(), LockFlags{.skip_lock = true});
            m_workspace->stopThreads();
            m_fixture = m_workspace->open("bench", AccessType::READ_WRITE);
        }
        ClassPrefix(const ClassPrefix &) = delete;
        ClassPrefix &operator=(const ClassPrefix &) = delete;

        ~ClassPrefix()
        {
            m_fixture = {};
            m_workspace->close(false);
        }

        object_model::ClassFactory &factory() const { return object_model::getClassFactory(*m_fixture); }

        // The memo type, wrapped with no keywords, of a new class of the name in module "bench".
        static object_model::TypeObjectSharedPtr makeType(const std::string &name)
        {
            PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
            PyImport_AddModule("bench");
            const std::string source = "type('" + name + "', (object,), {'__module__': 'bench'})";
            python::shared_py_object cls(PyRun_String(source.c_str(), Py_eval_input, globals, globals));
            python::shared_py_object args(cls ? PyTuple_Pack(1, cls.get()) : nullptr);
            return object_model::TypeObjectSharedPtr(
                reinterpret_cast<PyTypeObject *>(args ? python::tryWrapPyClass(args.get(), nullptr) : nullptr));
        }

        // The type's class, made by the factory.
        std::shared_ptr<object_model::Class> makeClass(PyTypeObject *type) const
        {
            const FixtureLock lock(m_fixture);
            return factory().getOrCreateType(type);
        }

    private:
        TempDir m_dir;
        std::unique_ptr<Workspace> m_workspace;

    public:
        swine_ptr<Fixture> m_fixture;
    };

}
