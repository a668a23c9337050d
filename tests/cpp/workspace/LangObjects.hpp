// LangObjectsTest: a fixture for the language cache's tests. Holds the global lock for the
// whole test, makes fresh Python objects (instances of a plain class, or of one whose finaliser
// calls a cache), watches whether they still live through weak references, and drops what it
// made when the test ends.
#pragma once

#include "bindings/python/EmbeddedPython.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <workspace/LangCache.hpp>

namespace hvk::test
{

    // A new class whose instances, when finalised, call the function of def (a new reference).
    inline PyObject *finalisingType(PyMethodDef &def)
    {
        PyObject *globals = PyDict_New();
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        PyObject *callable = PyCFunction_New(&def, nullptr);
        PyDict_SetItemString(globals, "finalise", callable);
        Py_DECREF(callable);
        PyObject *result = PyRun_String("class Finalising:\n    def __del__(self):\n        finalise()\n",
                                        Py_file_input, globals, globals);
        Py_XDECREF(result);
        PyObject *type = PyDict_GetItemString(globals, "Finalising");
        Py_XINCREF(type);
        Py_DECREF(globals);
        return type;
    }

    class LangObjectsTest : public EmbeddedPythonTest
    {
    protected:
        void SetUp() override
        {
            m_gil = python::PyToolkit::ensureLocked();
            m_type = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s()N", "Item", PyDict_New());
            ASSERT_NE(m_type, nullptr);
        }

        void TearDown() override
        {
            for (PyObject *object : m_owned) {
                Py_DECREF(object);
            }
            Py_DECREF(m_type);
            touched_cache = nullptr;
            m_gil.reset();
        }

        // A new object; the test holds one reference to it until it ends.
        PyObject *held()
        {
            PyObject *object = PyObject_CallNoArgs(m_type);
            m_owned.push_back(object);
            return object;
        }

        // A new object and a weak reference (kept by the test) that tells whether it lives.
        // The caller owns the object's reference.
        PyObject *watched(PyObject *&weak)
        {
            PyObject *object = PyObject_CallNoArgs(m_type);
            weak = PyWeakref_NewRef(object, nullptr);
            m_owned.push_back(weak);
            return object;
        }

        // A new class whose instances, when finalised, count themselves and call the cache
        // touched_cache points to (when set), counting the calls that threw. They touch an
        // address no test caches (not a multiple of 8), so they change no test's entries.
        static PyObject *touchingType()
        {
            static PyMethodDef touch_def = {"touch", touch, METH_NOARGS, nullptr};
            finalised = failed_touches = 0;
            return finalisingType(touch_def);
        }

        static inline LangCache *touched_cache = nullptr;
        static inline int finalised = 0;
        static inline int failed_touches = 0;

        static bool alive(PyObject *weak) { return PyWeakref_GetObject(weak) != Py_None; }

        // True when get returned the object; drops the reference get gave.
        static bool gives(PyObject *got, PyObject *object)
        {
            Py_XDECREF(got);
            return got == object;
        }

        std::unique_ptr<python::GIL_Lock> m_gil;
        PyObject *m_type = nullptr;
        std::vector<PyObject *> m_owned;

    private:
        static PyObject *touch(PyObject *, PyObject *)
        {
            ++finalised;
            if (touched_cache) {
                try {
                    Py_XDECREF(touched_cache->get(1, 4));
                    touched_cache->erase(3, 4, false, false);
                } catch (...) {
                    ++failed_touches;
                }
            }
            Py_RETURN_NONE;
        }
    };


}
