// dheap: the d-ary heap routines of the sorted-group tree nodes. A heap is n items reached
// from a first slot through a walking direction: Operators (slot i lies i items above the
// first slot) or ReverseOperators (i items below it, for nodes that keep their items at the
// far end of their block). Positions are slot indexes, so no pointer ever leaves the items.
// The heap comparator follows the usual convention that the largest item under it is on top:
// the nodes pass their item order with its arguments swapped, so slot 0 holds a smallest item.
// Items are moved by copy; equal items never swap, so a heap of equal items stays as it is.
// Heap property, kept by every routine over a range that had it: comp(parent, child) is false
// for every slot and its parent, slot (i - 1) / D.
// Plain functions over caller-owned memory; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace hvk::dheap
{

    struct Operators
    {
        template <typename PtrT> static PtrT at(PtrT first, std::size_t i) { return first + i; }
    };

    struct ReverseOperators
    {
        template <typename PtrT> static PtrT at(PtrT first, std::size_t i) { return first - i; }
    };

    namespace detail
    {
        template <unsigned D, typename OpsT, typename PtrT, typename CompT>
        std::size_t siftUp(PtrT first, std::size_t i, const CompT &comp)
        {
            while (i > 0) {
                const std::size_t parent = (i - 1) / D;
                if (!comp(*OpsT::at(first, parent), *OpsT::at(first, i))) {
                    break;
                }
                std::swap(*OpsT::at(first, parent), *OpsT::at(first, i));
                i = parent;
            }
            return i;
        }

        template <unsigned D, typename OpsT, typename PtrT, typename CompT>
        std::size_t siftDown(PtrT first, std::size_t i, std::size_t n, const CompT &comp)
        {
            if (n < 2) {
                return i;
            }
            for (;;) {
                std::size_t best = i;
                for (std::size_t k = 1; k <= D; ++k) {
                    const std::size_t child = D * i + k;
                    if (child < n && comp(*OpsT::at(first, best), *OpsT::at(first, child))) {
                        best = child;
                    }
                }
                if (best == i) {
                    return i;
                }
                std::swap(*OpsT::at(first, best), *OpsT::at(first, i));
                i = best;
            }
        }
    }

    // Sifts the item in slot n - 1 up; returns its final slot. Requires: n >= 1.
    template <unsigned D, typename OpsT = Operators, typename PtrT, typename CompT>
    std::size_t push(PtrT first, std::size_t n, const CompT &comp)
    {
        return detail::siftUp<D, OpsT>(first, n - 1, comp);
    }

    // Sifts the item in the slot down within n items; returns its final slot.
    template <unsigned D, typename OpsT = Operators, typename PtrT, typename CompT>
    std::size_t fixheap_down(PtrT first, std::size_t position, std::size_t n, const CompT &comp)
    {
        return detail::siftDown<D, OpsT>(first, position, n, comp);
    }

    // Removes the item in the slot: the last item takes its place and moves up or down, so
    // the first n - 1 slots form the heap; the caller lowers the count. Requires: position < n.
    template <unsigned D, typename OpsT = Operators, typename PtrT, typename CompT>
    void erase(PtrT first, std::size_t n, std::size_t position, const CompT &comp)
    {
        if (n == 1) {
            return;
        }
        const auto removed = *OpsT::at(first, position);
        *OpsT::at(first, position) = *OpsT::at(first, n - 1);
        if (comp(removed, *OpsT::at(first, position))) {
            detail::siftUp<D, OpsT>(first, position, comp);
        } else if (n - 1 >= 2) {
            detail::siftDown<D, OpsT>(first, position, n - 1, comp);
        }
    }

    // Moves the top item to slot n - 1 and restores the heap on the first n - 1 slots: the hole
    // left at the top sinks to a leaf through the better child each time, the last item fills
    // it and rises.
    template <unsigned D, typename OpsT = Operators, typename PtrT, typename CompT>
    void pop(PtrT first, std::size_t n, const CompT &comp)
    {
        if (n < 2) {
            return;
        }
        const auto top = *OpsT::at(first, 0);
        std::size_t hole = 0;
        for (;;) {
            std::size_t best = D * hole + 1;
            if (best >= n) {
                break;
            }
            for (std::size_t k = 2; k <= D; ++k) {
                const std::size_t child = D * hole + k;
                if (child < n && comp(*OpsT::at(first, best), *OpsT::at(first, child))) {
                    best = child;
                }
            }
            *OpsT::at(first, hole) = *OpsT::at(first, best);
            hole = best;
        }
        if (hole != n - 1) {
            *OpsT::at(first, hole) = *OpsT::at(first, n - 1);
            detail::siftUp<D, OpsT>(first, hole, comp);
        }
        *OpsT::at(first, n - 1) = top;
    }

    // The slot of a bottom item (a largest under the item order), found among the leaves (the
    // last ceil(n / 2) slots of a binary heap); among equal ones the highest slot.
    // Requires: n >= 1.
    template <unsigned D, typename OpsT = Operators, typename PtrT, typename CompT>
    std::size_t find_min(PtrT first, std::size_t n, const CompT &comp)
    {
        std::size_t result = n - 1;
        const std::size_t first_leaf = n >= 2 ? (n - 2) / D + 1 : 0;
        for (std::size_t i = n - 1; i-- > first_leaf;) {
            if (comp(*OpsT::at(first, i), *OpsT::at(first, result))) {
                result = i;
            }
        }
        return result;
    }

    // Heap sort of n items. With out_n == n, in place: the range ends in the order opposite to
    // the heap's, slot 0 holding a bottom item. With out_n > n, to the output slots out_n - 1,
    // out_n - 2, ..., out_n - n: the top item goes next to the output end each time, so the
    // output ends with the top item in slot out_n - 1. An out_n of n is the same arrangement.
    template <unsigned D, typename OpsT = Operators, typename PtrT, typename CompT>
    void sort(PtrT first, std::size_t n, std::size_t out_n, const CompT &comp)
    {
        if (n < 2) {
            return;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            const std::size_t heap_n = n - k + 1;
            const auto top = *OpsT::at(first, 0);
            *OpsT::at(first, 0) = *OpsT::at(first, heap_n - 1);
            detail::siftDown<D, OpsT>(first, 0, heap_n - 1, comp);
            *OpsT::at(first, out_n - k) = top;
        }
    }

}
