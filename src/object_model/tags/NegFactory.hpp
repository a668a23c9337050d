// object_model::NegFactory: the factory into which a find converts the items of a negated tag
// set: each iterator added goes to the find's vector of negated iterators, behind slot 0, which
// the first addition reserves for the positive part. It combines nothing: release is refused.
// Does not own the vector. Not thread-safe.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_IteratorFactory.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/Address.hpp>

namespace hvk::object_model
{

    class NegFactory : public FT_IteratorFactory<UniqueAddress>
    {
    public:
        using negatives_t = std::vector<std::unique_ptr<iterator_t>>;

        explicit NegFactory(negatives_t &negatives) : m_negatives(negatives) {}

        void add(std::unique_ptr<iterator_t> &&it) override
        {
            if (!it) {
                return;
            }
            if (m_negatives.empty()) {
                m_negatives.emplace_back();
            }
            m_negatives.push_back(std::move(it));
        }

        // InternalException "Invalid operation".
        std::unique_ptr<iterator_t> release(int, bool) override
        {
            THROWF(InternalException) << "Invalid operation";
            __builtin_unreachable();
        }

        void clear() override
        {
            while (!m_negatives.empty()) {
                m_negatives.pop_back();
            }
        }

    private:
        negatives_t &m_negatives;
    };

}
