// checkCrdt: the walker of the sub-page allocator's invariants over its four trees: every byte
// of [0, size) lies in exactly one block or one blank, no two blanks touch, a block has
// has-stripe exactly when its stripe exists and never with lost-stripe, and the aligned tree
// holds exactly the blanks that can serve aligned requests, and each tree's count is its
// items'. Returns what is wrong, or "".
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <core/crdt/CRDT_Allocator.hpp>

namespace hvk::testing
{

    // The members are references, so the trees must outlive this object, and a later check through
    // it sees their state at that time.
    struct CrdtTrees
    {
        const CRDT_Allocator::AllocTreeT &m_allocs;
        const CRDT_Allocator::BlankTreeT &m_blanks;
        const CRDT_Allocator::AlignedBlankTreeT &m_aligned;
        const CRDT_Allocator::StripeTreeT &m_stripes;
    };

    // Copies the items by value in the tree's own order, so the result stays usable after the
    // iterator is gone. An empty tree gives an empty vector.
    template <typename TreeT> auto itemsOf(const TreeT &tree)
    {
        std::vector<typename TreeT::item_t> result;
        for (auto it = tree.cbegin(); !it.is_end(); ++it) {
            result.push_back(*it);
        }
        return result;
    }

    inline std::string checkCrdt(const CrdtTrees &trees, std::uint32_t size, std::uint32_t page_size)
    {
        std::ostringstream error;
        // (start, end, is blank)
        std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> ranges;
        // Holds (stride, address) pairs as the blocks' flags imply them, compared further down
        // with what the stripe tree really holds.
        std::set<std::pair<std::uint32_t, std::uint32_t>> stripes_expected;
        for (const auto &block : itemsOf(trees.m_allocs)) {
            ranges.emplace_back(block.address(), block.endAddr(), false);
            const crdt::FillMap map = block.fillMap();
            if (map.hasStripe() && map.lostStripe()) {
                error << "block " << block << " has both stripe flags; ";
            }
            if (map.hasStripe()) {
                stripes_expected.emplace(block.stride(), block.address());
            }
        }
        const auto blanks = itemsOf(trees.m_blanks);
        std::set<std::pair<std::uint32_t, std::uint32_t>> aligned_expected;
        for (const auto &blank : blanks) {
            ranges.emplace_back(blank.address(), blank.end(), true);
            // Eligible sizes lie strictly between one and four pages: with 4096-byte pages, 4097
            // to 16383. The 64-bit factor keeps the upper limit from wrapping to 0 at a page size
            // of 2^30.
            const std::uint32_t aligned = blank.getAlignedSize(page_size - 1, page_size);
            if (aligned > page_size && aligned < 4 * std::uint64_t(page_size)) {
                aligned_expected.emplace(blank.size(), blank.address());
            }
        }
        // Tuples sort by start first, so blocks and blanks interleave in address order and one
        // pass can compare each start with the end reached so far.
        std::sort(ranges.begin(), ranges.end());
        std::uint64_t at = 0;
        bool last_blank = false;
        for (const auto &[start, end, is_blank] : ranges) {
            // After [0, 64) and [64, 100), at is 100: a next start of 90 is an overlap and one of
            // 120 is a hole.
            if (start != at) {
                error << (start < at ? "overlap" : "hole") << " at " << at << " before " << start << "; ";
            }
            if (is_blank && last_blank) {
                error << "blanks touch at " << start << "; ";
            }
            if (end <= start) {
                error << "empty range at " << start << "; ";
            }
            // The maximum keeps a range nested in an earlier one from moving the position back:
            // [20, 40) after [0, 100) leaves it at 100.
            at = std::max(at, end);
            last_blank = is_blank;
        }
        // Catches a missing tail, which no following range would reveal. With no ranges at all the
        // position stays 0, so only a size of 0 passes.
        if (at != size) {
            error << "ranges end at " << at << ", not " << size << "; ";
        }
        std::set<std::pair<std::uint32_t, std::uint32_t>> stripes;
        for (const auto &stripe : itemsOf(trees.m_stripes)) {
            // The set would silently merge equal stripes, so a refused insertion is reported here.
            if (!stripes.emplace(stripe.stride(), stripe.address()).second) {
                error << "stripe " << stripe << " twice; ";
            }
        }
        if (stripes != stripes_expected) {
            error << "stripes differ from the blocks' has-stripe flags; ";
        }
        std::set<std::pair<std::uint32_t, std::uint32_t>> aligned;
        for (const auto &blank : itemsOf(trees.m_aligned)) {
            aligned.emplace(blank.size(), blank.address());
        }
        if (aligned != aligned_expected) {
            error << "aligned blanks differ from the eligible blanks; ";
        }
        // Compares the size a tree reports with the number of items a walk over it finds.
        const auto count = [&error](const char *name, const auto &tree) {
            if (tree.size() != itemsOf(tree).size()) {
                error << name << " count " << tree.size() << " for " << itemsOf(tree).size() << " items; ";
            }
        };
        count("block", trees.m_allocs);
        count("blank", trees.m_blanks);
        count("aligned blank", trees.m_aligned);
        count("stripe", trees.m_stripes);
        return error.str();
    }

}
