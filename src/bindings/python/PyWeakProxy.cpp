/*
 * Makes, follows and destroys weak proxies, Python objects whose m_target owns a reference to a
 * materialized memo object, and tells whether an object is an expired reference. tryWeakProxy
 * stores the reference and deallocation gives it back.
 */
#include <bindings/python/PyWeakProxy.hpp>

#include <bindings/python/Memo.hpp>
#include <bindings/python/MemoExpiredRef.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/Types.hpp>

namespace hvk::python
{

    bool PyWeakProxy_Check(PyObject *object) noexcept
    {
        return object && PyObject_TypeCheck(object, &PyWeakProxyType);
    }

    PyObject *followWeakProxy(PyObject *object) noexcept
    {
        return PyWeakProxy_Check(object) ? reinterpret_cast<PyWeakProxy *>(object)->get() : object;
    }

    void PyWeakProxy_dealloc(PyObject *self) noexcept
    {
        // Once the toolkit is no longer valid, neither the target nor the proxy's memory is
        // touched.
        if (!PyToolkit::isValid()) {
            return;
        }
        // the target's own deallocation may run here
        const PyToolkit::SafeRLock lock = PyToolkit::lockPyApi();
        // Py_CLEAR empties the field before it drops the reference, so code run by the target's
        // deallocation finds no stale pointer.
        Py_CLEAR(reinterpret_cast<PyWeakProxy *>(self)->m_target);
        Py_TYPE(self)->tp_free(self);
    }

    shared_py_object tryWeakProxy(PyObject *object)
    {
        // a pending object has no address to refer to yet
        shared_py_object target =
            PyToolkit::isMaterialized(object) ? shared_py_object::fromBorrowed(object) : getMaterializedMemoObject(object);
        // Tested before allocation, so no proxy is made without a target.
        if (!target) {
            return {};
        }
        shared_py_object proxy = allocateStatic(PyWeakProxyType);
        reinterpret_cast<PyWeakProxy *>(proxy.get())->m_target = target.release();
        return proxy;
    }

    shared_py_object tryExpired(PyObject *object)
    {
        return shared_py_object::fromBorrowed(MemoExpiredRef_Check(object) ? Py_True : Py_False);
    }

}
