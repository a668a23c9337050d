// getPrefixFromArgs: the prefix a call names by an optional keyword, for the calls that act on
// one prefix of a snapshot (its current prefix when none is named).
// Requires: the interpreter's global lock and the API lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <core/memory/swine_ptr.hpp>

namespace hvk
{
    class Fixture;
    class Snapshot;
}

namespace hvk::python
{

    // Parses "|s" with the one keyword: the open fixture of the name given (InputException
    // "Prefix with name " + name + " not found"), else the snapshot's current fixture.
    // InputException "Invalid argument type" when the arguments do not parse (the parser's
    // error cleared).
    swine_ptr<Fixture> getPrefixFromArgs(Snapshot &snapshot, PyObject *args, PyObject *kwargs, const char *keyword);

}
