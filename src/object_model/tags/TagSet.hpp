// object_model::TagSet: the tags of a query argument, by strong reference, and whether the
// argument excludes the objects that carry any of them (negated).
// Not thread-safe; made and dropped under the global lock.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <bindings/python/shared_py_object.hpp>

namespace hvk::object_model
{

    class TagSet
    {
    public:
        TagSet(std::vector<python::shared_py_object> &&tags, bool negated) : m_tags(std::move(tags)), m_negated(negated)
        {
        }

        std::size_t size() const { return m_tags.size(); }
        const std::vector<python::shared_py_object> &getArgs() const { return m_tags; }
        bool isNegated() const { return m_negated; }

    private:
        std::vector<python::shared_py_object> m_tags;
        bool m_negated;
    };

}
