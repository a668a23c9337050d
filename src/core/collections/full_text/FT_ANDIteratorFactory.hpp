// FT_ANDIteratorFactory<KeyT, UniqueKeys, KeyStorageT>: builds intersections. Nothing added
// releases null, one iterator releases that iterator itself (its own direction kept), several
// release an AND over them in the order added (the first added leads). A null iterator stands
// for a component known to be empty: from then on every release gives null (clear does not
// forget it). Added iterators are taken as they are: an added AND stays one component.
// Owns what was added until it is released, cleared or the factory is destroyed.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include <core/collections/full_text/FT_ANDIterator.hpp>
#include <core/collections/full_text/FT_IteratorFactory.hpp>

namespace hvk
{

    template <typename KeyT, bool UniqueKeys, typename KeyStorageT = KeyT>
    class FT_ANDIteratorFactory : public FT_IteratorFactory<KeyT, KeyStorageT>
    {
    public:
        using iterator_t = FT_Iterator<KeyT, KeyStorageT>;
        using and_t = FT_JoinANDIterator<KeyT, UniqueKeys, KeyStorageT>;

        void add(std::unique_ptr<iterator_t> &&it) override
        {
            if (!it) {
                m_empty_result = true;
                return;
            }
            m_children.push_back(std::move(it));
        }

        // The factory holds nothing afterwards, except after a null was added: then it keeps
        // what it holds and returns null.
        std::unique_ptr<iterator_t> release(int direction, bool defer_init = false) override
        {
            if (m_empty_result || m_children.empty()) {
                return nullptr;
            }
            if (m_children.size() == 1) {
                auto single = std::move(m_children.front());
                m_children.clear();
                return single;
            }
            auto joined = std::make_unique<and_t>(std::move(m_children), direction, defer_init);
            m_children.clear();
            return joined;
        }

        void clear() override { m_children.clear(); }

        std::size_t size() const { return m_children.size(); }
        // Tests the list only, not whether a null was added.
        bool empty() const { return m_children.empty(); }

    private:
        bool m_empty_result = false;
        typename and_t::list_t m_children;
    };

    extern template class FT_ANDIteratorFactory<std::uint64_t, false>;
    extern template class FT_ANDIteratorFactory<std::uint64_t, true>;
    extern template class FT_ANDIteratorFactory<UniqueAddress, false>;
    extern template class FT_ANDIteratorFactory<UniqueAddress, true>;
    extern template class FT_ANDIteratorFactory<const std::uint64_t *, false, CP_Vector<std::uint64_t>>;
    extern template class FT_ANDIteratorFactory<const std::uint64_t *, true, CP_Vector<std::uint64_t>>;
    extern template class FT_ANDIteratorFactory<const UniqueAddress *, false, CP_Vector<UniqueAddress>>;
    extern template class FT_ANDIteratorFactory<const UniqueAddress *, true, CP_Vector<UniqueAddress>>;

}
