/*
 * Resolves prefix arguments in three ways: to an open fixture, to a new storage on the prefix's
 * file, or to the bare name. The two fixture lookups differ on a name that is not open:
 * getPrefixFromArgs throws, tryFindPrefixFromArgs returns empty. Python errors are cleared before
 * a C++ exception is thrown or nothing is returned, so no stale error is left behind.
 */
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
        // The name stays null when the optional argument was not given, which selects the current
        // fixture.
        return name ? snapshot.findFixture(PrefixName(name)) : snapshot.getCurrentFixture();
    }

    swine_ptr<Fixture> getPrefixFromArgs(PyObject *args, PyObject *kwargs, const char *keyword)
    {
        return getPrefixFromArgs(PyToolkit::m_py_workspace.getWorkspace(), args, kwargs, keyword);
    }

    namespace
    {

        // The text is copied into the result because PyUnicode_AsUTF8 returns a buffer that
        // belongs to the str object.
        std::string prefixNameOf(PyObject *object)
        {
            const char *name = PyUnicode_Check(object) ? PyUnicode_AsUTF8(object) : nullptr;
            if (!name) {
                PyErr_Clear();
                THROWF(InputException) << "Invalid argument type: expected prefix name string";
            }
            return name;
        }

    }

    swine_ptr<Fixture> tryFindPrefixFromArgs(PyObject *prefix)
    {
        Workspace &workspace = PyToolkit::m_py_workspace.getWorkspace();
        if (!prefix || prefix == Py_None) {
            return workspace.getCurrentFixture();
        }
        return workspace.tryFindFixture(PrefixName(prefixNameOf(prefix)));
    }

    std::unique_ptr<BDevStorage> getPrefixStorage(PyObject *name, std::optional<std::uint64_t> meta_io_step_size,
                                                  StorageFlags options)
    {
        const std::string file = PyToolkit::m_py_workspace.getWorkspace().getFixtureCatalog().getPrefixFileName(
            PrefixName(prefixNameOf(name)));
        return std::make_unique<BDevStorage>(file, AccessType::READ_ONLY, LockFlags{}, meta_io_step_size, options);
    }

    std::optional<std::string> tryExtractPrefixName(PyObject *object)
    {
        // ("main", 7) is reduced to "main", while ("main", 7, 1) stays a tuple, fails the str test
        // below and gives nothing.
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
