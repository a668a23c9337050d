#include <bindings/python/PrefixArgs.hpp>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <core/exception/ThrowIt.hpp>
#include <workspace/PrefixName.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    swine_ptr<Fixture> getPrefixFromArgs(Snapshot &snapshot, PyObject *args, PyObject *kwargs, const char *keyword)
    {
        const char *keywords[] = {keyword, nullptr};
        const char *name = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|s", const_cast<char **>(keywords), &name)) {
            PyErr_Clear();
            THROWF(InputException) << "Invalid argument type";
        }
        return name ? snapshot.findFixture(PrefixName(name)) : snapshot.getCurrentFixture();
    }

    swine_ptr<Fixture> getPrefixFromArgs(PyObject *args, PyObject *kwargs, const char *keyword)
    {
        return getPrefixFromArgs(PyToolkit::m_py_workspace.getWorkspace(), args, kwargs, keyword);
    }

    std::optional<std::string> tryExtractPrefixName(PyObject *object)
    {
        if (PyTuple_Check(object) && PyTuple_GET_SIZE(object) == 2 && PyLong_Check(PyTuple_GET_ITEM(object, 1))) {
            object = PyTuple_GET_ITEM(object, 0);
        }
        if (!PyUnicode_Check(object)) {
            return std::nullopt;
        }
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(object, &size);
        if (!text) {
            PyErr_Clear();
            return std::nullopt;
        }
        return std::string(text, static_cast<std::size_t>(size));
    }

}
