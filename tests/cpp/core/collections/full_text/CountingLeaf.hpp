// CountingLeaf<K>: an instrumented query leaf for the tests of the inner nodes. It walks an
// ascending key list that the test shares (and may change while the leaf is detached) as an
// index leaf walks its posting list: operator++ up, operator-- and next down, joins never
// back, a limit, copies that keep the uid. It counts joins, steps and limits in counters that
// its copies share, and on detach it drops its position: the next use finds its place again
// from the saved key (the next key in its direction when that key has gone).
// Simple (kind 1): it signs and serialises as its label, and compares 0.0 only with a leaf of
// the same label.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_Iterator.hpp>

namespace hvk::testing
{

    struct LeafCounters
    {
        int joins = 0;
        int steps = 0;
        int limits = 0;
        int detaches = 0;
    };

    template <typename K> class CountingLeaf : public FT_Iterator<K>
    {
    public:
        using base_t = FT_Iterator<K>;
        using traits_t = typename base_t::traits_t;
        using keys_t = std::shared_ptr<std::vector<K>>;

        CountingLeaf(std::string label, keys_t keys, int direction,
                     std::shared_ptr<LeafCounters> counters = std::make_shared<LeafCounters>())
            : CountingLeaf(FT_IteratorBase::nextUID(), std::move(label), std::move(keys), direction,
                           std::move(counters))
        {
        }

        CountingLeaf(std::uint64_t uid, std::string label, keys_t keys, int direction,
                     std::shared_ptr<LeafCounters> counters)
            : base_t(uid), m_label(std::move(label)), m_keys(std::move(keys)), m_direction(direction),
              m_counters(std::move(counters)),
              m_pos(direction > 0 || m_keys->empty() ? 0 : m_keys->size() - 1)
        {
            checkLimit();
        }

        const LeafCounters &counters() const { return *m_counters; }

        bool isEnd() override
        {
            attach();
            return ended();
        }

        void next(void *out) override
        {
            attach();
            if (out) {
                traits_t::writeKey(out, key());
            }
            --(*this);
        }

        const std::type_info &typeId() const override { return typeid(CountingLeaf); }
        std::ostream &dump(std::ostream &os) const override { return os << m_label; }

        void getSignature(std::vector<std::uint8_t> &out) const override { serial::getSignature(*this, out); }

        void detach() override
        {
            if (!m_detached) {
                m_saved = ended() ? std::nullopt : std::optional<K>(key());
                m_detached = true;
                ++m_counters->detaches;
            }
        }

        double compareToImpl(const FT_IteratorBase &other) const override
        {
            const auto *leaf = dynamic_cast<const CountingLeaf *>(&other);
            return leaf && leaf->m_label == m_label ? 0.0 : 1.0;
        }

        using base_t::getKey;
        K getKey() override
        {
            attach();
            return key();
        }

        void operator++() override
        {
            attach();
            ++m_counters->steps;
            ++m_pos;
            checkLimit();
        }

        void operator--() override
        {
            attach();
            ++m_counters->steps;
            m_pos = m_pos == 0 ? size() : m_pos - 1;
            checkLimit();
        }

        bool join(K target, int direction) override
        {
            attach();
            ++m_counters->joins;
            if (ended()) {
                return false;
            }
            m_pos = search(target, direction);
            checkLimit();
            return !ended();
        }

        void joinBound(K target) override
        {
            attach();
            m_pos = search(target, 1, 0);
        }

        std::pair<K, bool> peek(K target) const override
        {
            attach();
            const std::size_t found = search(target, -1);
            if (found == size() || (m_limit && !withinLimit(found))) {
                return {K{}, false};
            }
            return {(*m_keys)[found], true};
        }

        bool isNextKeyDuplicated() const override
        {
            attach();
            if (m_direction > 0) {
                return m_pos + 1 < size() && traits_t::equal((*m_keys)[m_pos + 1], key());
            }
            return m_pos > 0 && traits_t::equal((*m_keys)[m_pos - 1], key());
        }

        std::unique_ptr<base_t> beginTyped(int direction) const override
        {
            return std::make_unique<CountingLeaf>(this->getUID(), m_label, m_keys, direction, m_counters);
        }

        bool limitBy(K limit) override
        {
            attach();
            ++m_counters->limits;
            m_limit = limit;
            checkLimit();
            return !ended();
        }

        void stop() override
        {
            attach();
            m_pos = size();
        }

        std::uint16_t getSerialTypeId() const override { return static_cast<std::uint16_t>(FT_Kind::INDEX); }

        void serializeFTIterator(std::vector<std::uint8_t> &out) const override
        {
            out.insert(out.end(), m_label.begin(), m_label.end());
        }

    private:
        std::size_t size() const { return m_keys->size(); }
        bool ended() const { return m_pos >= size(); }
        const K &key() const { return (*m_keys)[m_pos]; }

        bool withinLimit(std::size_t pos) const
        {
            const K &k = (*m_keys)[pos];
            return m_direction > 0 ? traits_t::less(k, *m_limit) : traits_t::less(*m_limit, k);
        }

        void checkLimit() const
        {
            if (m_limit && !ended() && !withinLimit(m_pos)) {
                m_pos = size();
            }
        }

        // Up: the first key >= target at or after from; down: the last key <= target at or
        // before from. size() for none.
        std::size_t search(K target, int direction) const { return search(target, direction, m_pos); }
        std::size_t search(K target, int direction, std::size_t from) const
        {
            const auto less = [](K a, K b) { return traits_t::less(a, b); };
            const auto first = m_keys->begin();
            if (direction > 0) {
                return static_cast<std::size_t>(std::lower_bound(first + from, m_keys->end(), target, less) - first);
            }
            const auto last = first + std::min(from + 1, size());
            const auto above = std::upper_bound(first, last, target, less);
            return above == first ? size() : static_cast<std::size_t>(above - first) - 1;
        }

        // Finds the place again after a detach.
        void attach() const
        {
            if (!m_detached) {
                return;
            }
            m_detached = false;
            if (!m_saved) {
                m_pos = size();
                return;
            }
            m_pos = m_direction > 0 ? search(*m_saved, 1, 0) : search(*m_saved, -1, size());
            checkLimit();
        }

        std::string m_label;
        keys_t m_keys;
        int m_direction;
        std::shared_ptr<LeafCounters> m_counters;
        mutable std::size_t m_pos;
        std::optional<K> m_limit;
        mutable bool m_detached = false;
        std::optional<K> m_saved;
    };

}
