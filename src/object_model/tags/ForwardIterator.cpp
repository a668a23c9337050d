#include <object_model/tags/ForwardIterator.hpp>

#include <core/exception/ThrowIt.hpp>

namespace hvk::object_model
{

    ForwardIterator::ForwardIterator(PyObject *iterable)
        : m_iterable(python::shared_py_object::fromBorrowed(iterable)), m_iterator(PyObject_GetIter(iterable))
    {
        if (!m_iterator) {
            PyErr_Clear();
            THROWF(InputException) << "Unable to get iterator";
        }
        ++*this;
    }

    ForwardIterator &ForwardIterator::operator++()
    {
        m_item.reset(m_iterator ? PyIter_Next(m_iterator.get()) : nullptr);
        if (!m_item) {
            PyErr_Clear();
            m_iterator.reset();
            m_iterable.reset();
        }
        return *this;
    }

    PyObject *ForwardIterator::operator*() const
    {
        Py_XINCREF(m_item.get());
        return m_item.get();
    }

}
