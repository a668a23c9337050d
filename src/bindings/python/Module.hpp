// createModule: the start-up of the extension module. It makes the module "halvek" with its
// function table and the type ObjectId, the sub-module "types" holding the given static types,
// readied and added under their tp_name, the read-only sections' context variable, and the
// exception types BadPrefixError, ClassNotFoundError and ReferenceError of the type registry
// (which it makes on first use), and registers the module's exit handler with the interpreter's,
// so that a workspace left open is closed while the interpreter still runs. It opens
// no file and starts no thread.
// Not thread-safe: runs on the importing thread, under the global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace hvk::python
{

    // A new reference to the module, or null with a Python error set: a RuntimeError naming
    // the type or exception type that could not be added, or the registry's failure. Whatever
    // failed, nothing is left half made: a later call starts again.
    PyObject *createModule(std::span<PyTypeObject *const> types) noexcept;

}
