// How module functions read a prefix from their arguments: an optional prefix name keyword
// resolved to an open fixture of a snapshot, a prefix argument resolved to an open fixture or
// to a storage of its file, and a prefix specification (a name, or a (name, uuid) descriptor)
// reduced to its name.
// Requires: the interpreter's global lock; the fixture lookups also the API lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <core/storage/BDevStorage.hpp>
#include <core/storage/StorageOptions.hpp>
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

    // None or null: the head workspace's current fixture; a str: its open fixture of that name,
    // empty when none is open. InputException "Invalid argument type: expected prefix name
    // string" for anything else.
    swine_ptr<Fixture> tryFindPrefixFromArgs(PyObject *prefix);
    // A new read-only storage on the file the head workspace's catalogue holds for the named
    // prefix. InputException as above for a name that is no str; PrefixNotFoundException
    // "Prefix does not exist: " + name.
    std::unique_ptr<BDevStorage> getPrefixStorage(PyObject *name, std::optional<std::uint64_t> meta_io_step_size,
                                                  StorageFlags options);

    // The text of a str, or of the str first item of a (str, int) pair; none for anything else,
    // and for a str with no UTF-8 form (its error cleared).
    std::optional<std::string> tryExtractPrefixName(PyObject *object);

}
