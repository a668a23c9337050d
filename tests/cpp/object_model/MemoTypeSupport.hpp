// makeMemoType: real memo types for the tests of classes and their users, built over a fresh
// class straight from the kind's slot table and registered with a decoration of the test's
// choosing (flag words the wrapping function would refuse included).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include <bindings/python/Memo.hpp>
#include <bindings/python/MemoType.hpp>
#include <bindings/python/MemoTypeDecoration.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <object_model/ClassFactory.hpp>

namespace hvk::test
{

    // The memo type of a new class type(name, (base or object,), {"__module__": module}) (the
    // module made when missing), its decoration from memo, the Python source of a dict with the
    // optional keys "type_id", "prefix", "file" (str), "init_vars" (list of str), "flags" (int)
    // and "singleton" (bool); the plain class itself when memo is empty. A Python error is
    // printed and gives a null type. Requires: the global lock.
    inline object_model::TypeObjectSharedPtr makeMemoType(const std::string &name, const std::string &module,
                                                          const std::string &memo, PyTypeObject *base = nullptr)
    {
        using python::PyTypeManager;
        PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyObject *module_object = PyImport_AddModule(module.c_str());
        PyDict_SetItemString(globals, "_base", base ? reinterpret_cast<PyObject *>(base) : Py_None);
        const std::string source = "type('" + name + "', (_base or object,), {'__module__': '" + module + "'})";
        python::shared_py_object cls(PyRun_String(source.c_str(), Py_eval_input, globals, globals));
        python::shared_py_object decoration(memo.empty() ? nullptr
                                                         : PyRun_String(memo.c_str(), Py_eval_input, globals, globals));
        if (!cls || !module_object || (!memo.empty() && !decoration)) {
            PyErr_Print();
            return {};
        }
        if (memo.empty()) {
            return object_model::TypeObjectSharedPtr(reinterpret_cast<PyTypeObject *>(cls.release()));
        }
        const auto text = [&](const char *key) -> const char * {
            PyObject *value = PyDict_GetItemString(decoration.get(), key);
            return value ? PyUnicode_AsUTF8(value) : nullptr;
        };
        std::vector<std::string> init_vars;
        if (PyObject *names = PyDict_GetItemString(decoration.get(), "init_vars")) {
            for (Py_ssize_t i = 0; i < PyList_Size(names); ++i) {
                init_vars.emplace_back(PyUnicode_AsUTF8(PyList_GetItem(names, i)));
            }
        }
        PyObject *flags = PyDict_GetItemString(decoration.get(), "flags");
        const auto flag_word = static_cast<std::uint16_t>(flags ? PyLong_AsLong(flags) : 0);
        PyObject *singleton = PyDict_GetItemString(decoration.get(), "singleton");
        auto *type_class = reinterpret_cast<PyTypeObject *>(cls.get());
        const std::string type_name = python::getMemoTypeName(module_object, type_class);
        const char *pooled_name = PyTypeManager::getPooledString(type_name);
        object_model::TypeObjectSharedPtr type(
            flag_word & 4 ? python::PyMemoType_FromSpec<python::MemoImmutableRecord>(type_class, pooled_name, singleton == Py_True)
                          : python::PyMemoType_FromSpec<python::MemoRecord>(type_class, pooled_name,
                                                                            singleton == Py_True));
        if (!type) {
            PyErr_Print();
            return {};
        }
        Py_INCREF(module_object);
        python::PyToolkit::getTypeManager().addMemoType(
            type.get(), text("type_id"),
            python::MemoTypeDecoration(module_object, PrefixName(text("prefix")),
                                       PyTypeManager::getPooledString(text("type_id")),
                                       PyTypeManager::getPooledString(text("file")), std::move(init_vars),
                                       object_model::MemoFlags::fromValue(flag_word), nullptr, {}));
        return type;
    }

    // Registers a memo type again under its name variants (the type id given), its decoration
    // kept. Requires: the global lock; a registered memo type.
    inline void registerMemoType(PyTypeObject *type, const char *type_id)
    {
        python::PyTypeManager &manager = python::PyToolkit::getTypeManager();
        const python::MemoTypeDecoration &old = manager.getMemoTypeDecoration(type);
        PyObject *module = old.getModule();
        Py_XINCREF(module);
        python::MemoTypeDecoration again(module, old.getPrefixName(), old.getTypeId(), old.getFile(), old.getInitVars(),
                                         old.getFlags(), nullptr, {});
        manager.addMemoType(type, type_id, std::move(again));
    }

}
