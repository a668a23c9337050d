/*
 * Finds the decoration of the current key through the uid of the union branch that gave it, and
 * can carry the same map over to another tree.
 */
#include <object_model/tags/OR_QueryObserver.hpp>

#include <utility>

#include <core/exception/ThrowIt.hpp>

namespace hvk::object_model
{

    OR_QueryObserver::OR_QueryObserver(const union_t *watched, DecorationMap decorations)
        : m_union(watched), m_decorations(std::move(decorations))
    {
    }

    PyObject *OR_QueryObserver::getDecoration() const
    {
        const auto it = m_decorations.find(m_union->getInnerUID());
        if (it == m_decorations.end()) {
            THROWF(InternalException) << "Split query decoration not found";
        }
        // The pointer is borrowed: the map keeps the reference.
        return it->second.get();
    }

    std::unique_ptr<QueryObserver> OR_QueryObserver::rebase(const FT_IteratorBase &root) const
    {
        const FT_IteratorBase *node = root.find(m_union->getUID());
        // The exact type check is what makes the static_cast below valid.
        if (!node || node->typeId() != typeid(union_t)) {
            THROWF(InternalException) << "Split query decoration not found";
        }
        return std::make_unique<OR_QueryObserver>(static_cast<const union_t *>(node), m_decorations);
    }

}
