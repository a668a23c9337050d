// object_model::OR_QueryObserver: the observer of a split query: it watches the union node whose
// branches are the split's groups and decorates each key with the object recorded for the branch
// (by its uid) that produced it. Holds a reference to each decoration; the union belongs to the
// tree it watches, which must outlive the observer. Requires the global lock to be made, copied
// by rebase or destroyed. Not thread-safe.
// Invariant: m_union is not null.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include <bindings/python/shared_py_object.hpp>
#include <core/collections/full_text/FT_ORXIterator.hpp>
#include <core/memory/Address.hpp>
#include <object_model/tags/QueryObserver.hpp>

namespace hvk::object_model
{

    class OR_QueryObserver : public QueryObserver
    {
    public:
        using union_t = FT_JoinORXIterator<UniqueAddress>;
        using DecorationMap = std::unordered_map<std::uint64_t, python::shared_py_object>;

        OR_QueryObserver(const union_t *watched, DecorationMap decorations);

        // InternalException "Split query decoration not found" when the branch has none.
        PyObject *getDecoration() const override;
        // InternalException "Split query decoration not found" when the new tree holds no union
        // with the watched one's uid.
        std::unique_ptr<QueryObserver> rebase(const FT_IteratorBase &root) const override;

    private:
        const union_t *const m_union;
        const DecorationMap m_decorations;
    };

}
