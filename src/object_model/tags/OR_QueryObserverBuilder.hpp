// object_model::OR_QueryObserverBuilder: builds the union of a split query's branches together
// with its observer: each branch is added with the object that decorates its results. Owns what
// was added until release. Requires the global lock (it holds Python references). Not thread-safe.
#pragma once

#include <memory>
#include <utility>

#include <core/collections/full_text/FT_ORXIteratorFactory.hpp>
#include <object_model/tags/OR_QueryObserver.hpp>

namespace hvk::object_model
{

    class OR_QueryObserverBuilder : public FT_OR_ORXIteratorFactory<UniqueAddress>
    {
    public:
        using base_t = FT_OR_ORXIteratorFactory<UniqueAddress>;
        using iterator_t = FT_Iterator<UniqueAddress>;

        explicit OR_QueryObserverBuilder(bool orx);

        // Records the decoration under the branch's uid (replacing an earlier one of that uid);
        // a null branch is not recorded and adds nothing.
        void add(std::unique_ptr<iterator_t> &&it, python::shared_py_object decoration);
        using base_t::add;

        // The union over every branch added, even one, and its observer, which takes the
        // decorations recorded so far (the builder keeps none); both null when none was added.
        // (The factory's own release gives the bare union.)
        std::pair<std::unique_ptr<iterator_t>, std::unique_ptr<QueryObserver>> releaseObserved(int direction,
                                                                                                 bool defer_init = false);

    private:
        OR_QueryObserver::DecorationMap m_decorations;
    };

}
