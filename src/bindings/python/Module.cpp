#include <bindings/python/Module.hpp>

#include <stdexcept>
#include <string>

#include <bindings/python/PyAPI.hpp>
#include <bindings/python/PyReadOnlyContext.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/PyWorkspaceAPI.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/collections/PyIndex.hpp>

namespace hvk::python
{

    namespace
    {
        PyModuleDef halvek_module = {
            PyModuleDef_HEAD_INIT, "halvek", nullptr, -1, moduleFunctions(), nullptr, nullptr, nullptr, nullptr,
        };

        PyModuleDef types_module = {
            PyModuleDef_HEAD_INIT, "halvek.types", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
        };

        // Adds a new reference to the object under the name; the module owns it from then on.
        bool addObject(PyObject *module, const char *name, PyObject *object) noexcept
        {
            Py_INCREF(object);
            if (PyModule_AddObject(module, name, object) < 0) {
                Py_DECREF(object);
                return false;
            }
            return true;
        }

        void initPyType(PyObject *module, PyTypeObject *type)
        {
            const std::string message = std::string("Initialization of type ") + type->tp_name + " failed";
            if (PyType_Ready(type) < 0 || !addObject(module, type->tp_name, reinterpret_cast<PyObject *>(type))) {
                throw std::runtime_error(message);
            }
        }

        void initPyError(PyObject *module, PyObject *error, const char *name)
        {
            if (!addObject(module, name, error)) {
                throw std::runtime_error(std::string("Initialization of error ") + name + " failed");
            }
        }

        PyMethodDef close_at_exit = {"_close_at_exit", closeAtExit, METH_NOARGS, nullptr};

        // The module's exit handler runs among the interpreter's, while the final commit of an
        // open prefix can still reach the Python objects it needs.
        bool registerCloseAtExit() noexcept
        {
            const shared_py_object exit_handlers(PyImport_ImportModule("atexit"));
            if (!exit_handlers) {
                return false;
            }
            const shared_py_object close(PyCFunction_New(&close_at_exit, nullptr));
            if (!close) {
                return false;
            }
            const shared_py_object done(PyObject_CallMethod(exit_handlers.get(), "register", "O", close.get()));
            return static_cast<bool>(done);
        }
    }

    PyObject *createModule(std::span<PyTypeObject *const> types) noexcept
    {
        // The one owner of the module: every failure below releases it once, with the
        // sub-module and all that was added to either. Its functions refer back to it, so its
        // dictionary is emptied first: nothing waits for the collector.
        shared_py_object module(PyModule_Create2(&halvek_module, PYTHON_API_VERSION));
        if (!module) {
            return nullptr;
        }
        const auto fail = [&module]() -> PyObject * {
            PyObject *type = nullptr;
            PyObject *value = nullptr;
            PyObject *traceback = nullptr;
            PyErr_Fetch(&type, &value, &traceback);
            PyDict_Clear(PyModule_GetDict(module.get()));
            PyErr_Restore(type, value, traceback);
            return nullptr;
        };
        PyObject *types_submodule = PyModule_Create2(&types_module, PYTHON_API_VERSION);
        if (!types_submodule) {
            return fail();
        }
        if (PyModule_AddObject(module.get(), "types", types_submodule) < 0) {
            Py_DECREF(types_submodule);
            return fail();
        }
        if (initReadOnlyContextSupport() < 0) {
            return fail();
        }
        bindIndexToolkit();
        try {
            for (PyTypeObject *type : types) {
                initPyType(types_submodule, type);
            }
            // pickling finds an ObjectId's type by its tp_name
            if (PyType_Ready(&ObjectIdType) < 0 ||
                !addObject(module.get(), "ObjectId", reinterpret_cast<PyObject *>(&ObjectIdType))) {
                throw std::runtime_error("Initialization of type halvek.ObjectId failed");
            }
            const PyTypeManager &manager = PyToolkit::getTypeManager();
            initPyError(module.get(), manager.getBadPrefixError(), "BadPrefixError");
            initPyError(module.get(), manager.getClassNotFoundError(), "ClassNotFoundError");
            initPyError(module.get(), manager.getReferenceError(), "ReferenceError");
        } catch (const std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            return fail();
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
            return fail();
        }
        if (!registerCloseAtExit()) {
            return fail();
        }
        return module.release();
    }

}
