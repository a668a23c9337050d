#include <bindings/python/runSafe.hpp>

#include <exception>
#include <string_view>

#include <bindings/python/PermissionException.hpp>
#include <bindings/python/PyTypeManager.hpp>

namespace hvk::python
{

    namespace
    {
        // One of the module's exception types; RuntimeError when the registry cannot be made.
        PyObject *moduleError(PyObject *(PyTypeManager::*get)() const noexcept) noexcept
        {
            try {
                return (PyToolkit::getTypeManager().*get)();
            } catch (...) {
                PyErr_Clear();
                return PyExc_RuntimeError;
            }
        }
    }

    void setPyErrorFromException() noexcept
    {
        // What the body threw wins over a Python error it left pending.
        PyErr_Clear();
        try {
            throw;
        } catch (const PermissionException &e) {
            PyErr_SetString(PyExc_PermissionError, e.what());
        } catch (const BadAddressException &e) {
            PyErr_SetString(moduleError(&PyTypeManager::getReferenceError), e.what());
        } catch (const ClassNotFoundException &e) {
            PyErr_SetString(moduleError(&PyTypeManager::getClassNotFoundError), e.what());
        } catch (const IndexException &e) {
            PyErr_SetString(PyExc_IndexError, e.what());
        } catch (const AbstractException &e) {
            setPyErrorFromDesc(PyExc_RuntimeError, e);
        } catch (const std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
        }
    }

    void setPyErrorFromDesc(PyObject *type, const AbstractException &e) noexcept
    {
        std::string_view text = e.getDesc();
        if (text.ends_with('\n')) {
            text.remove_suffix(1);
        }
        // a text that is not UTF-8 leaves the decoding error, as PyErr_SetString does
        if (PyObject *value = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))) {
            PyErr_SetObject(type, value);
            Py_DECREF(value);
        }
    }

}
