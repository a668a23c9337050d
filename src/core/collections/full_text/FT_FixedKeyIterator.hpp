// FT_FixedKeyIterator<KeyT>: a query leaf over keys that the caller names (an object, the
// changed pages of a state range) instead of a posting list. It keeps its own ascending copy of
// the keys (duplicates stay) and walks it like a leaf: operator++ up, operator-- down, next in
// its own direction, joins by halving. It holds no persistent data, so detach does nothing.
// Copies (begin, beginTyped) take new uids. limitBy is not supported ("Not implemented").
// Invariant: first <= current <= end; the iterator is at its end exactly when current == end.
// Not thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_Iterator.hpp>
#include <core/collections/full_text/FT_IteratorReader.hpp>
#include <core/memory/Address.hpp>
#include <core/serialization/type_id.hpp>

namespace hvk
{

    template <typename KeyT> class FT_FixedKeyIterator : public FT_Iterator<KeyT>
    {
    public:
        using base_t = FT_Iterator<KeyT>;
        using self_t = FT_FixedKeyIterator<KeyT>;
        using traits_t = typename base_t::traits_t;

        // Keys in [first, last); sorted vouches that they are ascending already.
        FT_FixedKeyIterator(const KeyT *first, const KeyT *last, int direction, bool sorted)
            : m_keys(getSorted(first, last, sorted)), m_first(m_keys.data()), m_end(m_keys.data() + m_keys.size()),
              m_direction(direction), m_current(direction > 0 || m_keys.empty() ? m_first : m_end - 1)
        {
        }

        // The keys as a new vector, sorted ascending unless sorted is true.
        static std::vector<KeyT> getSorted(const KeyT *first, const KeyT *last, bool sorted)
        {
            std::vector<KeyT> keys(first, last);
            if (!sorted) {
                std::sort(keys.begin(), keys.end(), [](KeyT a, KeyT b) { return traits_t::less(a, b); });
            }
            return keys;
        }

        bool isEnd() override { return m_current == m_end; }

        void next(void *out) override
        {
            if (out) {
                traits_t::writeKey(out, *m_current);
            }
            if (m_direction > 0) {
                ++(*this);
            } else {
                --(*this);
            }
        }

        const std::type_info &typeId() const override { return typeid(self_t); }

        // "FIXED@<address>[<position>/<count>]".
        std::ostream &dump(std::ostream &os) const override
        {
            return os << "FIXED@" << static_cast<const void *>(this) << "[" << (m_current - m_first) << "/"
                      << m_keys.size() << "]";
        }

        // A copy in this iterator's own direction.
        std::unique_ptr<FT_IteratorBase> begin() const override { return beginTyped(m_direction); }

        void getSignature(std::vector<std::uint8_t> &out) const override { serial::getSignature(*this, out); }

        double compareToImpl(const FT_IteratorBase &other) const override
        {
            if (other.typeId() != typeid(self_t)) {
                return 1.0;
            }
            return compareTo(static_cast<const self_t &>(other));
        }

        using FT_IteratorBase::compareTo;

        // 0.0 for the same keys, 1.0 otherwise; directions and positions do not count.
        double compareTo(const self_t &other) const
        {
            const auto same = [](KeyT a, KeyT b) { return traits_t::equal(a, b); };
            return std::equal(m_keys.begin(), m_keys.end(), other.m_keys.begin(), other.m_keys.end(), same) ? 0.0
                                                                                                             : 1.0;
        }

        using base_t::getKey;

        KeyT getKey() override { return *m_current; }

        // From the last key to the end.
        void operator++() override { ++m_current; }

        // From the first key to the end.
        void operator--() override { m_current = m_current == m_first ? m_end : m_current - 1; }

        // Never moves back against the direction: ascending it keeps the later of the current
        // position and the key found (ended stays ended), descending the earlier (so an ended
        // iterator moves onto the key found).
        bool join(KeyT key, int direction) override
        {
            const KeyT *found = direction > 0 ? searchUp(m_first, m_end, key) : searchDown(m_first, m_end, key);
            if (found == m_end) {
                m_current = m_end;
                return false;
            }
            if (direction > 0) {
                m_current = std::max(m_current, found);
            } else {
                m_current = std::min(m_current, found);
            }
            return m_current != m_end;
        }

        // Ends the iterator; the key is not used.
        void joinBound(KeyT) override { m_current = m_end; }

        // Ascending: the first key >= key from the current one on; descending: the last key
        // <= key up to the current one (over all keys at the end).
        std::pair<KeyT, bool> peek(KeyT key) const override
        {
            const KeyT *found = m_end;
            if (m_direction > 0) {
                found = searchUp(m_current, m_end, key);
            } else {
                const KeyT *last = m_current == m_end ? m_end : m_current + 1;
                found = searchDown(m_first, last, key);
                if (found == last) {
                    found = m_end;
                }
            }
            return found == m_end ? std::pair<KeyT, bool>{KeyT{}, false} : std::pair<KeyT, bool>{*found, true};
        }

        bool isNextKeyDuplicated() const override
        {
            if (m_direction > 0) {
                return m_current + 1 != m_end && traits_t::equal(m_current[1], *m_current);
            }
            return m_current != m_first && traits_t::equal(m_current[-1], *m_current);
        }

        std::unique_ptr<base_t> beginTyped(int direction) const override
        {
            return std::make_unique<self_t>(m_first, m_end, direction, true);
        }

        bool limitBy(KeyT) override { throw std::runtime_error("Not implemented"); }

        void stop() override { m_current = m_end; }

        std::uint16_t getSerialTypeId() const override { return static_cast<std::uint16_t>(FT_Kind::FIXED_KEYS); }

        // Key type id, direction, key count (u32), the keys ascending.
        void serializeFTIterator(std::vector<std::uint8_t> &out) const override
        {
            serial::write(out, serial::typeId<KeyT>());
            writeDirection(out, m_direction);
            serial::write(out, static_cast<std::uint32_t>(m_keys.size()));
            for (const KeyT &key : m_keys) {
                serial::write(out, key);
            }
        }

        // The fixed keys stored at the position (past its kind), as stored. InternalException
        // "Key type mismatch: " and "Fixed keys are not sorted" (a key below the one before).
        static std::unique_ptr<base_t> deserialize(FT_ReadPosition &position, FT_ReadPosition end)
        {
            FT_READ_KEY_TYPE(KeyT, position, end);
            const int direction = ft_read::direction(position, end);
            const auto count = ft_read::value<std::uint32_t>(position, end);
            ft_read::require(position, end, count, sizeof(KeyT));
            std::vector<KeyT> keys(count);
            for (KeyT &key : keys) {
                key = ft_read::value<KeyT>(position, end);
                if (&key != keys.data() && traits_t::less(key, *(&key - 1))) {
                    FT_READ_FAIL(InternalException, "Fixed keys are not sorted");
                }
            }
            return std::make_unique<self_t>(keys.data(), keys.data() + keys.size(), direction, true);
        }

        std::size_t size() const { return m_keys.size(); }

    private:
        // The first position in [low, high) whose key is >= key, or m_end.
        const KeyT *searchUp(const KeyT *low, const KeyT *high, KeyT key) const
        {
            while (high - low >= 3) {
                const KeyT *probe = low + (high - low) / 2;
                if (traits_t::less(key, *probe)) {
                    high = probe + 1;
                } else if (traits_t::equal(*probe, key)) {
                    return probe;
                } else {
                    low = probe + 1;
                }
            }
            for (; low != high; ++low) {
                if (!traits_t::less(*low, key)) {
                    return low;
                }
            }
            return m_end;
        }

        // The last position in [low, high) whose key is <= key, or high.
        const KeyT *searchDown(const KeyT *low, const KeyT *high, KeyT key) const
        {
            const KeyT *none = high;
            while (high - low >= 3) {
                const KeyT *probe = low + (high - low) / 2;
                if (traits_t::less(*probe, key)) {
                    low = probe;
                } else if (traits_t::equal(*probe, key)) {
                    return probe;
                } else {
                    high = probe;
                }
            }
            while (high != low) {
                --high;
                if (!traits_t::less(key, *high)) {
                    return high;
                }
            }
            return none;
        }

        std::vector<KeyT> m_keys;
        const KeyT *m_first;
        const KeyT *m_end;
        const int m_direction;
        const KeyT *m_current;
    };

    extern template class FT_FixedKeyIterator<std::uint64_t>;
    extern template class FT_FixedKeyIterator<UniqueAddress>;

}
