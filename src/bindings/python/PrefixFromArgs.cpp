/*
 * Parses one optional prefix name and resolves it against the given snapshot, falling back to the
 * current fixture; a parser error is cleared first, because the InputException takes its place.
 */
#include <bindings/python/PrefixFromArgs.hpp>

#include <core/exception/ThrowIt.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/Snapshot.hpp>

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

}
