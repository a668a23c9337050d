/*
 * Turns the Python list of (callable, field names) pairs into Migration objects and runs their
 * callables. Parsing checks each pair's shape before taking a reference, and reports bad input as
 * a C++ exception, whereas exec reports failure the Python way, with null and the error set.
 */
#include <bindings/python/Migration.hpp>

#include <bindings/python/PyToolkit.hpp>
#include <core/exception/ThrowIt.hpp>

namespace hvk::python
{

    Migration::Migration(PyObject *callable, std::vector<std::string> field_names)
        : m_callable(callable), m_field_names(std::move(field_names))
    {
    }

    Migration::~Migration()
    {
        if (!PyToolkit::isValid()) {
            // a finished interpreter must not be touched
            m_callable.release();
        }
    }

    PyObject *Migration::exec(PyObject *memo_object) const
    {
        shared_py_object args(PyTuple_Pack(1, memo_object));
        shared_py_object kwargs(PyDict_New());
        // Whichever allocation failed has set the Python error, and the other object is released
        // on return.
        if (!args || !kwargs) {
            return nullptr;
        }
        return PyObject_Call(m_callable.get(), args.get(), kwargs.get());
    }

    namespace
    {
        [[noreturn]] void expectedTuples() { THROWF_COLD(InputException, "Expected list of tuples"); }

        std::vector<std::string> fieldNamesOf(PyObject *list)
        {
            std::vector<std::string> names;
            const Py_ssize_t size = PyList_GET_SIZE(list);
            names.reserve(static_cast<std::size_t>(size));
            for (Py_ssize_t i = 0; i < size; ++i) {
                PyObject *name = PyList_GET_ITEM(list, i);
                Py_ssize_t length = 0;
                const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &length) : nullptr;
                if (!text) {
                    // A str that fails to encode leaves a Python error pending; it is cleared so
                    // that the exception alone reports the failure.
                    PyErr_Clear();
                    THROWF(InputException) << "Expected list of strings";
                }
                names.emplace_back(text, static_cast<std::size_t>(length));
            }
            return names;
        }
    }

    std::vector<Migration> extractMigrations(PyObject *migrations)
    {
        std::vector<Migration> result;
        if (!migrations || migrations == Py_None) {
            return result;
        }
        if (!PyList_Check(migrations)) {
            expectedTuples();
        }
        const Py_ssize_t size = PyList_GET_SIZE(migrations);
        result.reserve(static_cast<std::size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject *item = PyList_GET_ITEM(migrations, i);
            // [(f, ["a", "b"])] passes and gives one migration with two fields; (f,) or a list in
            // place of the tuple is refused.
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
                expectedTuples();
            }
            PyObject *callable = PyTuple_GET_ITEM(item, 0);
            PyObject *fields = PyTuple_GET_ITEM(item, 1);
            if (!PyCallable_Check(callable) || !PyList_Check(fields)) {
                expectedTuples();
            }
            // Names are read before the callable's count is raised: if this throws, no extra
            // reference is left behind.
            std::vector<std::string> names = fieldNamesOf(fields);
            Py_INCREF(callable);
            // The migration takes over the reference added above, as the list only lent the
            // callable.
            result.emplace_back(callable, std::move(names));
        }
        return result;
    }

}
