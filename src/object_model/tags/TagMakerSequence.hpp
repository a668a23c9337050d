// object_model::TagMakerSequence: the tags of a Python iterable's items, converted as they are
// read: a begin and an end ForwardIterator and the conversion from an item to its tag. Its
// iterators share the conversion; dereferencing one converts the current item (an empty
// conversion raises std::bad_function_call). A single pass: the items are read once.
// Not thread-safe; used under the global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <memory>
#include <utility>

#include <core/collections/full_text/TagAddress.hpp>
#include <object_model/tags/ForwardIterator.hpp>

namespace hvk::object_model
{

    class TagMakerSequence
    {
    public:
        using Convert = std::function<TagAddress(PyObject *)>;

        class TagIterator
        {
        public:
            TagIterator(ForwardIterator it, std::shared_ptr<const Convert> convert)
                : m_it(std::move(it)), m_convert(std::move(convert))
            {
            }

            TagIterator &operator++()
            {
                ++m_it;
                return *this;
            }
            TagAddress operator*() const { return (*m_convert)(m_it.get()); }
            bool operator==(const TagIterator &other) const { return m_it == other.m_it; }
            bool operator!=(const TagIterator &other) const { return m_it != other.m_it; }

        private:
            ForwardIterator m_it;
            std::shared_ptr<const Convert> m_convert;
        };

        TagMakerSequence(ForwardIterator begin, ForwardIterator end, Convert convert)
            : m_begin(std::move(begin)), m_end(std::move(end)),
              m_convert(std::make_shared<const Convert>(std::move(convert)))
        {
        }

        // Requires: called once; the iterators share the Python iterator.
        TagIterator begin() const { return TagIterator(m_begin, m_convert); }
        TagIterator end() const { return TagIterator(m_end, m_convert); }

    private:
        ForwardIterator m_begin;
        ForwardIterator m_end;
        std::shared_ptr<const Convert> m_convert;
    };

}
