/*
 * Exposes a join query to Python as an object that can be iterated, counted and tested for truth.
 * PyAPI_join checks the keywords, then joinIn builds the shared join and puts it in a new Python
 * object, which the slots read through joinOf.
 */
#include <bindings/python/iter/PyJoinIterable.hpp>

#include <memory>
#include <utility>

#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/StringArgument.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/iter/PyJoinIterator.hpp>
#include <bindings/python/runSafe.hpp>
#include <workspace/Snapshot.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    namespace
    {
        // The cast is valid only for objects of this type, whose instance size is set to that of
        // the record.
        JoinIterableRecord &joinOf(PyObject *self) { return *reinterpret_cast<JoinIterableRecord *>(self); }

        PyObject *iter(PyObject *self)
        {
            // the pass the pool holds weakly: a copy of it would never be detached
            return runLocked([self] { return makeJoinIterator(joinOf(self).ext().iter()); });
        }

        Py_ssize_t length(PyObject *self)
        {
            return runLocked<-1>([self] {
                const object_model::JoinIterable &join = joinOf(self).ext();
                // a join without a product counts 0 without asking for its prefix
                join.getFixture();
                return static_cast<Py_ssize_t>(join.getSize());
            });
        }

        int isTrue(PyObject *self)
        {
            // Asks empty() instead of counting; the interpreter prefers nb_bool to the length for
            // truth tests.
            return runLocked<-1>([self] { return joinOf(self).ext().empty() ? 0 : 1; });
        }
    }

    PyObject *PyAPI_join(PyObject *, PyObject *args, PyObject *kwargs)
    {
        // The lookup returns a borrowed reference. kwargs is null when no keyword was given, so
        // passing this check also proves it non-null for the prefix lookup.
        PyObject *on = kwargs ? PyDict_GetItemString(kwargs, "on") : nullptr;
        if (!on) {
            PyErr_SetString(PyExc_TypeError, "join() missing 1 required keyword argument: 'on'");
            return nullptr;
        }
        const char *prefix = nullptr;
        // A missing prefix and an explicit None both leave the name null.
        if (PyObject *prefix_arg = PyDict_GetItemString(kwargs, "prefix"); prefix_arg && prefix_arg != Py_None) {
            prefix = parseStringLikeArgument(prefix_arg, "join", "prefix");
            if (!prefix) {
                return nullptr;
            }
        }
        return runLocked([args, on, prefix] {
            return joinIn(PyToolkit::m_py_workspace.getWorkspace(), &PyTuple_GET_ITEM(args, 0),
                          static_cast<std::size_t>(PyTuple_GET_SIZE(args)), on, nullptr, prefix);
        });
    }

    shared_py_object joinIn(Snapshot &snapshot, PyObject *const *args, std::size_t count, PyObject *on,
                            PyObject *context, const char *prefix_name)
    {
        // The join is built before the Python object, so if it throws there is no half-made
        // wrapper to undo.
        std::shared_ptr<object_model::JoinIterable> join =
            object_model::makeJoin(snapshot, args, count, on, prefix_name, {});
        if (context) {
            join->attachContext(context);
        }
        shared_py_object object = allocateStatic(PyJoinIterableType);
        joinOf(object.get()).m_ext = std::move(join);
        return object;
    }

    void setJoinIterableSlots(PyTypeObject &type) noexcept
    {
        // The type stores pointers to both tables, so they must outlive this call.
        static PyMappingMethods mapping{};
        mapping.mp_length = length;
        static PyNumberMethods number{};
        number.nb_bool = isTrue;
        type.tp_basicsize = sizeof(JoinIterableRecord);
        type.tp_dealloc = deallocWrapper<JoinIterableRecord, true>;
        type.tp_iter = iter;
        type.tp_as_mapping = &mapping;
        type.tp_as_number = &number;
    }

}
