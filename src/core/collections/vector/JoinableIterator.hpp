// JoinableIterator: the protocol of every joinable iterator of the system (over arrays, sorted
// blocks, b-indexes and the morphing index's forms), which the query engine's combined
// iterators drive. A type-erased iterator keeps one function per operation, in the order of
// the concept below: increment, decrement, const dereference, is-end, stop, join, join-bound,
// peek, limit-by, has-limit, get-limit, clone, is-next-key-duplicated.
// Meaning in every implementation:
//   ++it, --it              step to the next greater (smaller) item; the iterator ends when
//                           there is none or it lies outside the limit
//   *it                     the current item, read-only; only on an iterator that is not ended
//   isEnd()                 true when the iterator stands on no item (ended; not an error)
//   stop()                  end at once
//   join(key, direction)    direction > 0: to the first item >= key at or after the current
//                           one; otherwise to the last item <= key at or before it. True when
//                           it then stands on an item within the limit; else it is ended
//   joinBound(key)          rewind to the first item >= key among those at or before the
//                           current one; refused once a limit is set (bound first, limit next)
//   peek(key)               (the greatest item <= key at or before the current position, true)
//                           when there is one within the limit, else (some item, false); never
//                           moves
//   limitBy(limit)          set the exclusive limit on the far side of the iteration (forward:
//                           items < limit, backward: items > limit); false, and ended, when the
//                           current item lies outside it
//   hasLimit(), getLimit()  whether a limit is set, and the limit (meaningful only then)
//   clone()                 an independent copy at the same position, direction and limit
//   isNextKeyDuplicated()   the next item in the iteration direction is equivalent to the
//                           current one; the limit is not consulted
// The key of join, joinBound and peek may be narrower than the items (the part the order looks
// at); the limit is always a whole item, compared under the item's full order.
#pragma once

#include <concepts>
#include <cstdint>
#include <utility>

namespace hvk
{

    template <typename It, typename KeyT = typename It::value_type>
    concept JoinableIterator =
        std::copyable<It> && requires(It it, const It cit, const KeyT &key, const typename It::value_type &limit,
                                      std::int32_t direction) {
            ++it;
            --it;
            { *cit } -> std::convertible_to<typename It::value_type>;
            { cit.isEnd() } -> std::same_as<bool>;
            it.stop();
            { it.join(key, direction) } -> std::same_as<bool>;
            it.joinBound(key);
            { cit.peek(key) } -> std::same_as<std::pair<typename It::value_type, bool>>;
            { it.limitBy(limit) } -> std::same_as<bool>;
            { cit.hasLimit() } -> std::same_as<bool>;
            { cit.getLimit() } -> std::convertible_to<const typename It::value_type &>;
            { cit.clone() } -> std::same_as<It>;
            { cit.isNextKeyDuplicated() } -> std::same_as<bool>;
        };

}
