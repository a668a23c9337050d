#include <bindings/python/iter/PyJoinIterator.hpp>

#include <utility>

#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>

namespace hvk::python
{

    namespace
    {
        PyObject *iternext(PyObject *self)
        {
            // at the end: null without an error, which is StopIteration
            return runLocked([self] { return reinterpret_cast<JoinIteratorRecord *>(self)->modifyExt().next(); });
        }
    }

    shared_py_object makeJoinIterator(std::shared_ptr<object_model::JoinIterator> pass)
    {
        shared_py_object object = allocateStatic(PyJoinIteratorType);
        // a fresh record's zero-filled pointer is an empty one
        reinterpret_cast<JoinIteratorRecord *>(object.get())->m_ext = std::move(pass);
        return object;
    }

    void setJoinIteratorSlots(PyTypeObject &type) noexcept
    {
        type.tp_basicsize = sizeof(JoinIteratorRecord);
        type.tp_dealloc = deallocWrapper<JoinIteratorRecord, true>;
        type.tp_iter = PyObject_SelfIter;
        type.tp_iternext = iternext;
    }

}
