// FT_OR_ORXIteratorFactory<KeyT, KeyStorageT>: builds unions, in OR mode (a key once per child
// on it) or ORX mode (each key once); FT_ORIteratorFactory and FT_ORXIteratorFactory fix the
// mode. Null iterators are ignored. release gives null for nothing added, the one iterator
// itself (its own direction kept) for one, and a union in the order added for more;
// releaseSpecial always builds the union and also hands out a plain pointer to it. Released
// entries stay in the list, emptied, so size and empty still count them. Owns what was added
// until it is released or cleared. Not thread-safe.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include <core/collections/full_text/FT_IteratorFactory.hpp>
#include <core/collections/full_text/FT_ORXIterator.hpp>

namespace hvk
{

    template <typename KeyT, typename KeyStorageT = KeyT>
    class FT_OR_ORXIteratorFactory : public FT_IteratorFactory<KeyT, KeyStorageT>
    {
    public:
        using iterator_t = FT_Iterator<KeyT, KeyStorageT>;
        using union_t = FT_JoinORXIterator<KeyT, KeyStorageT>;

        explicit FT_OR_ORXIteratorFactory(bool orx) : m_orx(orx) {}

        void add(std::unique_ptr<iterator_t> &&it) override
        {
            if (it) {
                m_joinable.push_back(std::move(it));
            }
        }

        std::unique_ptr<iterator_t> release(int direction, bool defer_init = false) override
        {
            auto children = takeChildren();
            if (children.empty()) {
                return nullptr;
            }
            if (children.size() == 1) {
                return std::move(children.front());
            }
            return std::make_unique<union_t>(std::move(children), direction, m_orx, defer_init);
        }

        // As release, but a union also over a single child; out points to it (null when
        // nothing was added). The caller owns the union.
        std::unique_ptr<iterator_t> releaseSpecial(int direction, union_t *&out, bool defer_init = false)
        {
            out = nullptr;
            auto children = takeChildren();
            if (children.empty()) {
                return nullptr;
            }
            auto joined = std::make_unique<union_t>(std::move(children), direction, m_orx, defer_init);
            out = joined.get();
            return joined;
        }

        void clear() override { m_joinable.clear(); }

        bool empty() const { return m_joinable.empty(); }
        // Released entries count.
        std::size_t size() const { return m_joinable.size(); }

    private:
        // The children not yet released; their entries stay, emptied.
        typename union_t::list_t takeChildren()
        {
            typename union_t::list_t children;
            for (auto &entry : m_joinable) {
                if (entry) {
                    children.push_back(std::move(entry));
                }
            }
            return children;
        }

        const bool m_orx;
        typename union_t::list_t m_joinable;
    };

    template <typename KeyT, typename KeyStorageT = KeyT>
    class FT_ORIteratorFactory : public FT_OR_ORXIteratorFactory<KeyT, KeyStorageT>
    {
    public:
        FT_ORIteratorFactory() : FT_OR_ORXIteratorFactory<KeyT, KeyStorageT>(false) {}
    };

    template <typename KeyT, typename KeyStorageT = KeyT>
    class FT_ORXIteratorFactory : public FT_OR_ORXIteratorFactory<KeyT, KeyStorageT>
    {
    public:
        FT_ORXIteratorFactory() : FT_OR_ORXIteratorFactory<KeyT, KeyStorageT>(true) {}
    };

    extern template class FT_OR_ORXIteratorFactory<std::uint64_t>;
    extern template class FT_OR_ORXIteratorFactory<UniqueAddress>;
    extern template class FT_OR_ORXIteratorFactory<const std::uint64_t *, CP_Vector<std::uint64_t>>;
    extern template class FT_OR_ORXIteratorFactory<const UniqueAddress *, CP_Vector<UniqueAddress>>;

}
