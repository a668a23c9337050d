// The extension module's entry point, built into the module alone.
#include <bindings/python/Module.hpp>
#include <bindings/python/Types.hpp>

PyMODINIT_FUNC PyInit_halvek() { return hvk::python::createModule(hvk::python::staticTypes()); }
