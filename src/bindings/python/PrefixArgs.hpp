// How module functions read a prefix from their arguments: an optional prefix name keyword
// resolved to an open fixture of a snapshot, and a prefix specification (a name, or a
// (name, uuid) descriptor) reduced to its name.
// Requires: the interpreter's global lock; the fixture lookups also the API lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

#include <core/memory/swine_ptr.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/Snapshot.hpp>

namespace hvk::python
{

    // The arguments parsed as "|s" with the one keyword: the open fixture of the name
    // (InputException "Prefix with name " + name + " not found" when it is not open), else the
    // snapshot's current one. InputException "Invalid argument type" when they do not parse
    // (the parser's error cleared). Without a snapshot: the head workspace.
    swine_ptr<Fixture> getPrefixFromArgs(Snapshot &snapshot, PyObject *args, PyObject *kwargs, const char *keyword);
    swine_ptr<Fixture> getPrefixFromArgs(PyObject *args, PyObject *kwargs, const char *keyword);

    // The text of a str, or of the str first item of a (str, int) pair; none for anything else,
    // and for a str with no UTF-8 form (its error cleared).
    std::optional<std::string> tryExtractPrefixName(PyObject *object);

}
