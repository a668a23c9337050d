// What the inner nodes of a query tree (AND, OR/ORX, AND-NOT) do alike over a range of their
// children: the dump of the children, the uid search, the pre-order scan, the depth, findBy,
// and the distance of two groups of children matched greedily. A range is any iterator range
// whose elements reach a child through -> (owning pointers, group items).
// Stateless; the children are used by the caller's thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include <core/collections/full_text/FT_IteratorBase.hpp>

namespace hvk::ft_children
{

    // The children's dumps separated by ",".
    template <typename It> std::ostream &dump(std::ostream &os, It first, It last)
    {
        for (It it = first; it != last; ++it) {
            (*it)->dump(it == first ? os : os << ",");
        }
        return os;
    }

    // The first node with the uid found in the children in order, or null.
    template <typename It> const FT_IteratorBase *find(It first, It last, std::uint64_t uid)
    {
        for (It it = first; it != last; ++it) {
            if (const FT_IteratorBase *found = (*it)->find(uid)) {
                return found;
            }
        }
        return nullptr;
    }

    template <typename It, typename Visit> void scan(It first, It last, const Visit &visit, int depth)
    {
        for (It it = first; it != last; ++it) {
            (*it)->scanQueryTree(visit, depth);
        }
    }

    // 1 + the greatest depth of the children (1 without children).
    template <typename It> std::size_t depthAbove(It first, It last)
    {
        std::size_t depth = 0;
        for (It it = first; it != last; ++it) {
            depth = std::max(depth, (*it)->getDepth());
        }
        return depth + 1;
    }

    // False at the first child whose findBy answers false.
    template <typename It, typename Pred> bool findBy(It first, It last, const Pred &pred)
    {
        return std::all_of(first, last, [&](const auto &child) { return child->findBy(pred); });
    }

    // Each child of the smaller group, in order, takes the nearest remaining child of the larger
    // one (the earliest of equal distances); each distance and each child left over (1.0) is
    // divided by the larger group's size.
    // Requires: the larger group is not smaller than the other and is not empty.
    template <typename SmallIt, typename LargeIt>
    double matchDistance(SmallIt small_first, SmallIt small_last, LargeIt large_first, LargeIt large_last)
    {
        std::vector<const FT_IteratorBase *> pool;
        for (LargeIt it = large_first; it != large_last; ++it) {
            pool.push_back(&**it);
        }
        const double n = static_cast<double>(pool.size());
        double sum = 0.0;
        for (SmallIt it = small_first; it != small_last; ++it) {
            auto best = pool.end();
            double best_distance = std::numeric_limits<double>::max();
            for (auto candidate = pool.begin(); candidate != pool.end(); ++candidate) {
                const double distance = (*it)->compareTo(**candidate);
                if (distance < best_distance) {
                    best_distance = distance;
                    best = candidate;
                }
            }
            if (best != pool.end()) {
                sum += best_distance / n;
                pool.erase(best);
            }
        }
        return sum + static_cast<double>(pool.size()) / n;
    }

}
