// FT_SpanIterator<K>: widens each key of an inner iterator to its aligned span of 2^shift
// values, so that inside an AND it keeps the keys of the other branches that fall into a span
// the inner iterator touches (the objects on changed pages). A join on any key of such a span
// succeeds on that very key, which the span iterator then holds and reports until it moves.
// The value of a u64 key is the key; of a UniqueAddress its address part (key >> 14), and the
// span bounds of a UniqueAddress carry instance ids 0 (first) and 0x3FFF (last). Shifts are
// taken modulo 64. Stepping alone yields the inner iterator's keys. It has no stored form, and
// joinBound, peek, isNextKeyDuplicated, limitBy, getSignature, getSerialTypeId and
// serializeFTIterator throw std::runtime_error "Not implemented" (so do serialize and isSimple).
// Owns its inner iterator; copies take new uids. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_Iterator.hpp>
#include <core/memory/Address.hpp>

namespace hvk
{

    template <typename K> std::uint64_t valueOf(K key);
    template <> inline std::uint64_t valueOf(std::uint64_t key) { return key; }
    template <> inline std::uint64_t valueOf(UniqueAddress key) { return key.getValue() >> UniqueAddress::INSTANCE_ID_BITS; }

    template <typename K> std::uint64_t spanOf(K key, std::uint32_t shift) { return valueOf(key) >> (shift % 64); }

    // The last key of the key's span for direction < 1, the first key otherwise.
    template <typename K> K boundOf(K key, std::uint32_t shift, int direction);

    template <> inline std::uint64_t boundOf(std::uint64_t key, std::uint32_t shift, int direction)
    {
        const std::uint32_t s = shift % 64;
        const std::uint64_t first = key & (~std::uint64_t(0) << s);
        return direction < 1 ? first + ((std::uint64_t(1) << s) - 1) : first;
    }

    template <> inline UniqueAddress boundOf(UniqueAddress key, std::uint32_t shift, int direction)
    {
        const std::uint64_t first = boundOf(valueOf(key), shift, 1) << UniqueAddress::INSTANCE_ID_BITS;
        if (direction >= 1) {
            return UniqueAddress::fromValue(first);
        }
        const std::uint64_t last = boundOf(valueOf(key), shift, -1) << UniqueAddress::INSTANCE_ID_BITS;
        return UniqueAddress::fromValue(last | UniqueAddress::INSTANCE_ID_MASK);
    }

    template <typename K> class FT_SpanIterator : public FT_Iterator<K>
    {
    public:
        using base_t = FT_Iterator<K>;
        using self_t = FT_SpanIterator<K>;

        FT_SpanIterator(std::unique_ptr<base_t> &&inner, std::uint32_t shift, int direction)
            : m_inner(std::move(inner)), m_shift(shift), m_direction(direction)
        {
        }

        bool isEnd() override { return m_inner->isEnd(); }

        // Hands out a held key once, then moves the inner iterator.
        void next(void *out) override
        {
            if (m_held) {
                if (out) {
                    FT_KeyTraits<K, K>::writeKey(out, *m_held);
                }
                m_held.reset();
                m_inner->next(nullptr);
                return;
            }
            m_inner->next(out);
        }

        const std::type_info &typeId() const override { return typeid(*this); }

        std::ostream &dump(std::ostream &os) const override { return m_inner->dump(os << "SPAN[") << "]"; }

        std::unique_ptr<FT_IteratorBase> begin() const override
        {
            return std::make_unique<self_t>(m_inner->beginTyped(-1), m_shift, m_direction);
        }

        void getSignature(std::vector<std::uint8_t> &) const override { notImplemented(); }

        // The held key stays.
        void detach() override { m_inner->detach(); }

        // 1.0 unless the other is a span iterator of this key type with the same shift; then
        // the distance of the inner iterators.
        double compareToImpl(const FT_IteratorBase &other) const override
        {
            const auto *span = dynamic_cast<const self_t *>(&other);
            return span ? compareToImpl(*span) : 1.0;
        }

        double compareToImpl(const self_t &other) const
        {
            return m_shift == other.m_shift ? m_inner->compareTo(*other.m_inner) : 1.0;
        }

        using base_t::getKey;

        K getKey() override { return m_held ? *m_held : m_inner->getKey(); }

        void operator++() override
        {
            m_held.reset();
            ++(*m_inner);
        }

        void operator--() override
        {
            m_held.reset();
            --(*m_inner);
        }

        // Holds the target when the inner iterator has a key in its span, else the first inner
        // key beyond the span in the direction; false (nothing held) when there is none.
        bool join(K target, int direction) override
        {
            const std::uint64_t span = spanOf(target, m_shift);
            if (m_held || !m_inner->isEnd()) {
                if (spanOf(getKey(), m_shift) == span) {
                    m_held = target;
                    return true;
                }
            }
            if (!m_inner->join(boundOf(target, m_shift, direction), direction)) {
                m_held.reset();
                return false;
            }
            const K key = m_inner->getKey();
            m_held = spanOf(key, m_shift) == span ? target : key;
            return true;
        }

        void joinBound(K) override { notImplemented(); }
        std::pair<K, bool> peek(K) const override { notImplemented(); }
        bool isNextKeyDuplicated() const override { notImplemented(); }

        // The inner copy in the direction; the stored direction is kept.
        std::unique_ptr<base_t> beginTyped(int direction) const override
        {
            return std::make_unique<self_t>(m_inner->beginTyped(direction), m_shift, m_direction);
        }

        bool limitBy(K) override { notImplemented(); }

        void stop() override
        {
            m_held.reset();
            m_inner->stop();
        }

        std::uint16_t getSerialTypeId() const override { notImplemented(); }
        void serializeFTIterator(std::vector<std::uint8_t> &) const override { notImplemented(); }

    private:
        [[noreturn]] static void notImplemented() { throw std::runtime_error("Not implemented"); }

        std::unique_ptr<base_t> m_inner;
        const std::uint32_t m_shift;
        const int m_direction;
        std::optional<K> m_held;
    };

    extern template class FT_SpanIterator<std::uint64_t>;
    extern template class FT_SpanIterator<UniqueAddress>;

}
