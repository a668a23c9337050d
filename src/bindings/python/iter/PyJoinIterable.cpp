#include <bindings/python/iter/PyJoinIterable.hpp>

#include <memory>
#include <utility>

#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/StringArgument.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>
#include <workspace/Snapshot.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    namespace
    {
        JoinIterableRecord &joinOf(PyObject *self) { return *reinterpret_cast<JoinIterableRecord *>(self); }
        JoinIteratorRecord &passOf(PyObject *self) { return *reinterpret_cast<JoinIteratorRecord *>(self); }

        PyObject *iter(PyObject *self)
        {
            return runLocked([self]() -> shared_py_object {
                const object_model::JoinIterable &join = joinOf(self).ext();
                join.getFixture();
                shared_py_object object(PyJoinIteratorType.tp_alloc(&PyJoinIteratorType, 0));
                if (object) {
                    // the pass the pool holds weakly: a copy would never be detached
                    passOf(object.get()).m_ext = join.iter();
                }
                return object;
            });
        }

        PyObject *iternext(PyObject *self)
        {
            // at the end: null without an error, which is StopIteration
            return runLocked([self] { return passOf(self).modifyExt().next(); });
        }

        Py_ssize_t length(PyObject *self)
        {
            return runLocked<-1>([self] {
                const object_model::JoinIterable &join = joinOf(self).ext();
                join.getFixture();
                return static_cast<Py_ssize_t>(join.getSize());
            });
        }

        int isTrue(PyObject *self)
        {
            return runLocked<-1>([self] { return joinOf(self).ext().empty() ? 0 : 1; });
        }
    }

    PyObject *PyAPI_join(PyObject *, PyObject *args, PyObject *kwargs)
    {
        PyObject *on = kwargs ? PyDict_GetItemString(kwargs, "on") : nullptr;
        if (!on) {
            PyErr_SetString(PyExc_TypeError, "join() missing 1 required keyword argument: 'on'");
            return nullptr;
        }
        const char *prefix = nullptr;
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
        std::shared_ptr<object_model::JoinIterable> join =
            object_model::makeJoin(snapshot, args, count, on, prefix_name, {});
        if (context) {
            join->attachContext(context);
        }
        shared_py_object object(PyJoinIterableType.tp_alloc(&PyJoinIterableType, 0));
        if (object) {
            joinOf(object.get()).m_ext = std::move(join);
        }
        return object;
    }

    void setJoinIterableSlots(PyTypeObject &type) noexcept
    {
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

    void setJoinIteratorSlots(PyTypeObject &type) noexcept
    {
        type.tp_basicsize = sizeof(JoinIteratorRecord);
        type.tp_dealloc = deallocWrapper<JoinIteratorRecord, true>;
        type.tp_iter = PyObject_SelfIter;
        type.tp_iternext = iternext;
    }

}
