/*
 * Walks a Python iterable one item ahead: the constructor loads the first item through the same
 * increment that callers use.
 */
#include <object_model/tags/ForwardIterator.hpp>

#include <bindings/python/PyToolkit.hpp>

namespace hvk::object_model
{

    ForwardIterator::ForwardIterator(PyObject *iterable)
        : m_iterable(python::shared_py_object::fromBorrowed(iterable)),
          m_iterator(python::PyToolkit::getIterator(iterable))
    {
        ++*this;
    }

    ForwardIterator &ForwardIterator::operator++()
    {
        m_item = m_iterator ? python::PyToolkit::next(m_iterator.get()) : python::shared_py_object();
        if (!m_item) {
            // With the iterator dropped, a further ++ only leaves the item null.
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
