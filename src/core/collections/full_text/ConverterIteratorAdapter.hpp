// ConverterIteratorAdapter<It, Conv>: an iterator over the items of another iterator as a
// stateless converter sees them; dereferencing yields Conv applied to the underlying item by
// value, stepping, comparing and subtracting act on the underlying iterator. The batch flush
// hands its sorted pairs to the index and the posting lists through it, so that no list of keys
// or values is copied out: GetPairSecond yields a pair's second member (a value),
// GetIteratorPairFirst the first member of the pair an iterator points at (a group's key).
// A plain value; thread-safety is that of the underlying iterator.
#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>

namespace hvk
{

    struct GetPairSecond
    {
        template <typename Pair> auto operator()(const Pair &pair) const { return pair.second; }
    };

    struct GetIteratorPairFirst
    {
        template <typename It> auto operator()(const It &it) const { return it->first; }
    };

    template <typename It, typename Conv> class ConverterIteratorAdapter
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::remove_cvref_t<std::invoke_result_t<Conv, decltype(*std::declval<It>())>>;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;

        ConverterIteratorAdapter() = default;
        explicit ConverterIteratorAdapter(It it) : m_it(std::move(it)) {}

        value_type operator*() const { return Conv{}(*m_it); }

        ConverterIteratorAdapter &operator++()
        {
            ++m_it;
            return *this;
        }
        ConverterIteratorAdapter operator++(int)
        {
            ConverterIteratorAdapter old = *this;
            ++m_it;
            return old;
        }

        friend bool operator==(const ConverterIteratorAdapter &a, const ConverterIteratorAdapter &b)
        {
            return a.m_it == b.m_it;
        }
        friend difference_type operator-(const ConverterIteratorAdapter &a, const ConverterIteratorAdapter &b)
        {
            return static_cast<difference_type>(a.m_it - b.m_it);
        }

    private:
        It m_it{};
    };

}
