#include <bindings/python/runSafe.hpp>

#include <exception>

#include <bindings/python/PermissionException.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <core/exception/Exceptions.hpp>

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
            PyErr_SetString(PyExc_RuntimeError, e.getDesc().c_str());
        } catch (const std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
        }
    }

}
