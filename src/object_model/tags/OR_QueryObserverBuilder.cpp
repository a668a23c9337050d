/*
 * Gathers query branches into one union and, alongside, a map from branch uid to the Python object
 * that decorates its results; release turns the pair into an iterator and the observer bound to
 * it.
 */
#include <object_model/tags/OR_QueryObserverBuilder.hpp>

namespace hvk::object_model
{

    OR_QueryObserverBuilder::OR_QueryObserverBuilder(bool orx) : base_t(orx) { m_decorations.max_load_factor(1.0); }

    void OR_QueryObserverBuilder::add(std::unique_ptr<iterator_t> &&it, python::shared_py_object decoration)
    {
        // The uid must be read before the move below, which empties the pointer.
        if (it) {
            m_decorations.insert_or_assign(it->getUID(), std::move(decoration));
        }
        base_t::add(std::move(it));
    }

    std::pair<std::unique_ptr<OR_QueryObserverBuilder::iterator_t>, std::unique_ptr<QueryObserver>>
    OR_QueryObserverBuilder::releaseObserved(int direction, bool defer_init)
    {
        OR_QueryObserver::union_t *joined = nullptr;
        auto it = releaseSpecial(direction, joined, defer_init);
        if (!joined) {
            return {nullptr, nullptr};
        }
        auto observer = std::make_unique<OR_QueryObserver>(joined, std::exchange(m_decorations, {}));
        return {std::move(it), std::move(observer)};
    }

}
