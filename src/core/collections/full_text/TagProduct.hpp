// TagProduct<K>: the tuples of a join query. For every key t of the tag iterator, the factory
// gives the iterator of the keys tagged with t; each dimension is intersected with it, and
// every combination of one key per dimension comes out (JoinProduct), dimension 0 fastest, tag
// keys in the tag iterator's order. Tag keys without a combination are passed over. It owns
// the dimension and tag iterators; the factory's iterators live only while one tag key's
// product is built, and a built product holds keys only, so detach reaches every iterator the
// product keeps. Not an FT_Iterator; join is not supported ("Not implemented").
// Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <core/collections/full_text/JoinProduct.hpp>

namespace hvk
{

    template <typename K> class TagProduct
    {
    public:
        using iterator_t = FT_Iterator<K>;
        // The iterator of the keys tagged with a key, in a direction; null for none.
        using factory_t = std::function<std::unique_ptr<iterator_t>(K, int)>;

        // Requires: every dimension iterator is present. The tag iterator may be null.
        TagProduct(std::vector<std::unique_ptr<iterator_t>> &&dimensions, std::unique_ptr<iterator_t> &&tag,
                   const factory_t &factory)
            : m_factory(factory), m_dimensions(std::move(dimensions)), m_tag(std::move(tag))
        {
            initNextTag();
        }

        bool isEnd() const { return !m_product; }

        // Writes the current combination to buffer (when given) and moves to the next one.
        // Requires: !isEnd().
        void next(TP_Vector<K> *buffer)
        {
            m_product->next(buffer);
            if (m_product->isExhausted()) {
                m_tag->next(nullptr);
                initNextTag();
            }
        }

        // A fresh product over descending copies of the iterators, at its start.
        std::unique_ptr<TagProduct> begin() const
        {
            std::vector<std::unique_ptr<iterator_t>> dimensions;
            for (const auto &dimension : m_dimensions) {
                dimensions.push_back(dimension->beginTyped(-1));
            }
            return std::make_unique<TagProduct>(std::move(dimensions), m_tag ? m_tag->beginTyped(-1) : nullptr,
                                                m_factory);
        }

        // The iterators let go of the stored data they map; the product goes on where it stood.
        void detach()
        {
            for (const auto &dimension : m_dimensions) {
                dimension->detach();
            }
            if (m_tag) {
                m_tag->detach();
            }
        }

        std::uint64_t getDimension() const { return m_dimensions.size(); }

        void join(const K *) { throw std::runtime_error("Not implemented"); }

    private:
        // On to the first tag key, from the tag iterator's current one, that yields a
        // combination; the product ends when there is none.
        void initNextTag()
        {
            for (; m_tag && !m_tag->isEnd(); m_tag->next(nullptr)) {
                m_tag_key = m_tag->getKey();
                const std::unique_ptr<iterator_t> tagged = m_factory(m_tag_key, -1);
                if (!tagged) {
                    continue;
                }
                auto product = std::make_unique<JoinProduct<K>>();
                for (const auto &dimension : m_dimensions) {
                    product->add(dimension->beginTyped(-1), tagged->beginTyped(-1));
                }
                if (!m_dimensions.empty() && !product->isExhausted()) {
                    m_product = std::move(product);
                    return;
                }
            }
            m_product.reset();
        }

        factory_t m_factory;
        std::vector<std::unique_ptr<iterator_t>> m_dimensions;
        std::unique_ptr<iterator_t> m_tag;
        K m_tag_key{};
        std::unique_ptr<JoinProduct<K>> m_product;
    };

}
