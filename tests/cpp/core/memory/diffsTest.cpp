/*
 * Tests getDiffs, which encodes how a page differs from its base, and applyDiffs, which rebuilds
 * the page from that list. The list holds run lengths, changed and unchanged in turn, starting
 * with changed; a leading 0, 0 means the base is all zeros. Tables fix the encoding, its limits
 * and the bounds checks by hand. The random test then compares getDiffs with modelDiffs, a plain
 * per-byte version of the same rules, and applies each accepted diff to get the page back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <core/memory/diffs.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {

        using Runs = std::vector<std::uint16_t>;
        using Spans = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

        // Neighbouring bytes differ, so a copy from a slightly wrong offset shows up.
        std::vector<std::uint8_t> patternPage(std::size_t size)
        {
            std::vector<std::uint8_t> page(size);
            for (std::size_t i = 0; i < size; ++i) {
                page[i] = static_cast<std::uint8_t>(i * 7 + 3);
            }
            return page;
        }

        // The diff of a page with each byte classified (changed or dirty, else unchanged) and
        // run-length encoded, with the same limits.
        std::pair<bool, Runs> modelDiffs(const std::vector<std::uint8_t> &base, const std::vector<std::uint8_t> &buf,
                                         const std::vector<bool> &dirty, bool zero_base, std::uint64_t max_entries)
        {
            const std::size_t size = buf.size();
            Runs list;
            if (zero_base) {
                list = {0, 0};
            }
            // The two entries of the zero-base mark count against the limit, so a zero base needs
            // a limit of at least 3, another base at least 1.
            if (zero_base ? max_entries <= 2 : max_entries == 0) {
                return {false, list};
            }
            const auto changed = [&](std::size_t i) { return dirty[i] || buf[i] != base[i]; };
            // It has to be sixteen bits wide to wrap where the encoder's counter does; see
            // ByteCounterWrapsAtSixteenBits.
            std::uint16_t counter = 0;
            std::uint64_t total = 0;
            std::size_t p = 0;
            for (;;) {
                const std::size_t r_begin = p;
                while (p < size && changed(p)) {
                    ++p;
                }
                const std::size_t r = p - r_begin;
                counter = static_cast<std::uint16_t>(counter + r + 2);
                // Every round costs its run plus 2, even when the run is empty. For 4096 bytes the
                // limit is 3072: one run of 3070 costs 3072 and passes, 3071 is declined. A page
                // of 1 or 2 bytes is declined whatever it holds, as the first 2 already exceed the
                // limit.
                if (counter > size * 3 / 4) {
                    return {false, list};
                }
                // An empty changed run comes up only in the first round, when byte 0 is unchanged;
                // later rounds start on a changed byte.
                if (r != 0 || p < size) {
                    list.push_back(static_cast<std::uint16_t>(r));
                }
                total += r;
                if (p == size) {
                    break;
                }
                const std::size_t u_begin = p;
                while (p < size && !changed(p)) {
                    ++p;
                }
                // A trailing unchanged run is left out: bytes 100 to 103 give 0, 100, 4 without
                // the remaining 3992.
                if (p == size) {
                    break;
                }
                list.push_back(static_cast<std::uint16_t>(p - u_begin));
                // The entry limit is checked here and not after a changed run. With a limit of 2,
                // {4} passes, while {0, 100} is declined since a changed run still has to follow.
                if (list.size() >= max_entries) {
                    return {false, list};
                }
            }
            // An unchanged page would leave {0}, which is reduced to an empty list. A zero base
            // keeps 0, 0, 0, because applying it still has to clear the destination.
            if (!zero_base && total == 0) {
                list.clear();
            }
            return {true, list};
        }

    }

    TEST(DiffsTest, Encoding)
    {
        struct Case
        {
            const char *name;
            bool zero_base;
            Spans changed;
            Spans dirty;
            std::optional<std::uint64_t> max_entries;
            // 0 selects the default of three quarters of the page; another value is the limit
            // itself. Bytes 100 to 103 cost 2 for the empty first run and 4 + 2 for the second, so
            // 8 passes and 7 does not.
            std::uint64_t max_diff;
            bool ok;
            // The list is compared after a decline too and shows how far the encoder got: {0, 100}
            // means that it stopped before adding the changed run.
            Runs expected;
        };
        const Case cases[] = {
            {"bytes 100 to 103", false, {{100, 104}}, {}, {}, 0, true, {0, 100, 4}},
            {"only byte 0", false, {{0, 1}}, {}, {}, 0, true, {1}},
            {"nothing", false, {}, {}, {}, 0, true, {}},
            {"every byte", false, {{0, 4096}}, {}, {}, 0, false, {}},
            {"two runs", false, {{100, 104}, {110, 112}}, {}, {}, 0, true, {0, 100, 4, 6, 2}},
            {"run up to the end", false, {{4094, 4096}}, {}, {}, 0, true, {0, 4094, 2}},
            {"changed at both ends", false, {{0, 3}, {4090, 4096}}, {}, {}, 0, true, {3, 4087, 6}},
            {"just within three quarters", false, {{0, 3070}}, {}, {}, 0, true, {3070}},
            {"just above three quarters", false, {{0, 3071}}, {}, {}, 0, false, {}},
            {"every byte within an explicit limit", false, {{0, 4096}}, {}, {}, 5000, true, {4096}},
            {"each run costs 2 more bytes", false, {{100, 104}}, {}, {}, 7, false, {0, 100}},
            {"each run costs 2 more bytes, limit met", false, {{100, 104}}, {}, {}, 8, true, {0, 100, 4}},
            {"dirty range over unchanged bytes", false, {}, {{100, 104}}, {}, 0, true, {0, 100, 4}},
            {"dirty range between changed bytes", false, {{99, 100}, {104, 105}}, {{100, 104}}, {}, 0, true,
             {0, 99, 6}},
            {"dirty range at the start", false, {}, {{0, 10}}, {}, 0, true, {10}},
            {"dirty range inside a changed run", false, {{50, 80}}, {{60, 70}}, {}, 0, true, {0, 50, 30}},
            {"whole page dirty", false, {}, {{0, 4096}}, {}, 0, false, {}},
            {"empty dirty range ends an unchanged run", false, {{200, 201}}, {{100, 100}}, {}, 0, true,
             {0, 100, 0, 100, 1}},
            {"2 entries, first change at 100", false, {{100, 104}}, {}, 2, 0, false, {0, 100}},
            {"2 entries, bytes 0 to 3", false, {{0, 4}}, {}, 2, 0, true, {4}},
            {"no entries", false, {}, {}, 0, 0, false, {}},
            {"zero base, bytes 100 to 103", true, {{100, 104}}, {}, {}, 0, true, {0, 0, 0, 100, 4}},
            {"zero base, page of zeros", true, {}, {}, {}, 0, true, {0, 0, 0}},
            {"zero base, bytes 10 and 11", true, {{10, 12}}, {}, {}, 0, true, {0, 0, 0, 10, 2}},
            {"zero base, from byte 0", true, {{0, 2}}, {}, {}, 0, true, {0, 0, 2}},
            {"zero base, dirty zeros", true, {}, {{8, 16}}, {}, 0, true, {0, 0, 0, 8, 8}},
            {"zero base, 2 entries", true, {}, {}, 2, 0, false, {0, 0}},
            {"zero base, 3 entries", true, {}, {}, 3, 0, true, {0, 0, 0}},
        };
        const auto pattern = patternPage(4096);
        const std::vector<std::uint8_t> zeros(4096, 0);
        std::vector<std::uint16_t> result;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const auto &base = c.zero_base ? zeros : pattern;
            auto page = base;
            for (const auto &span : c.changed) {
                for (std::size_t i = span.first; i < span.second; ++i) {
                    page[i] ^= 0x5A;
                }
            }
            DiffRange dirty(c.dirty);
            const DiffRangeView view(dirty);
            // These leftover entries must be gone afterwards, also when getDiffs declines.
            result.assign({9, 9, 9});
            const bool ok = c.zero_base ? getDiffs(page.data(), page.size(), result, c.max_diff, c.max_entries, view)
                                        : getDiffs(base.data(), page.data(), page.size(), result, c.max_diff,
                                                   c.max_entries, view);
            EXPECT_EQ(ok, c.ok);
            EXPECT_EQ(result, c.expected);
        }
    }

    TEST(DiffsTest, DirtyRangesOfAWindow)
    {
        // A two-page lock: the second page's view starts inside a range that crosses the boundary.
        const auto base = patternPage(4096);
        auto page = base;
        page[300] ^= 1;
        DiffRange dirty({{4000, 4200}, {4300, 4310}});
        std::vector<std::uint16_t> result;
        // The window from 4096 cuts the first range to 0 to 104 and moves the second to 204 to
        // 214. That gives 104 changed, 100 unchanged, 10 changed, 86 unchanged and then byte 300.
        EXPECT_TRUE(getDiffs(base.data(), page.data(), page.size(), result, 0, {}, DiffRangeView(dirty, 4096, 8192)));
        EXPECT_EQ(result, (Runs{104, 100, 10, 86, 1}));
        EXPECT_TRUE(getDiffs(base.data(), page.data(), page.size(), result, 0, {}, DiffRangeView(dirty, 0, 4096)));
        EXPECT_EQ(result, (Runs{0, 300, 1, 3699, 96}));
    }

    TEST(DiffsTest, ByteCounterWrapsAtSixteenBits)
    {
        // 59002 + 6534 is 65536, which the 16-bit counter holds as 0: within the limit again.
        std::vector<std::uint8_t> base(65535, 0), page(65535, 0);
        std::fill(page.begin(), page.begin() + 59000, 1);
        // Byte 59000 is the one unchanged byte between the runs, and the last two bytes stay
        // equal, so the list ends with the run of 6532.
        std::fill(page.begin() + 59001, page.begin() + 65533, 1);
        std::vector<std::uint16_t> result;
        EXPECT_TRUE(getDiffs(base.data(), page.data(), page.size(), result, 60000));
        EXPECT_EQ(result, (Runs{59000, 1, 6532}));
    }

    TEST(DiffsTest, ApplyZeroBase)
    {
        auto page = patternPage(4096);
        // Filled with 0xEE so that bytes the diff fails to clear would show: with 0, 0 in front,
        // those other than 10 and 11 must become zero.
        std::vector<std::uint8_t> dest(4096, 0xEE);
        applyDiffs({0, 0, 0, 10, 2}, page.data(), dest.data(), dest.data() + dest.size());
        std::vector<std::uint8_t> expected(4096, 0);
        expected[10] = page[10];
        expected[11] = page[11];
        EXPECT_EQ(dest, expected);
    }

    TEST(DiffsTest, ApplyBounds)
    {
        struct Case
        {
            const char *name;
            Runs diffs;
            bool fits;
            std::pair<std::size_t, std::size_t> copied; // the bytes taken from the new page
        };
        // A run may end exactly at 4096, as 4090 + 6 does. One that goes past it throws before it
        // copies anything, but earlier runs stay copied: {5, 4000, 200} would end at 4205 and
        // fails with the first 5 bytes already taken.
        const Case cases[] = {
            {"changed run to the end", {0, 4090, 6}, true, {4090, 4096}},
            {"unchanged run to the end", {0, 4096}, true, {0, 0}},
            {"whole page changed", {4096}, true, {0, 4096}},
            {"changed run past the end", {0, 4090, 7}, false, {0, 0}},
            {"unchanged run past the end", {0, 4097}, false, {0, 0}},
            {"later run past the end keeps the copied bytes", {5, 4000, 200}, false, {0, 5}},
        };
        const auto page = patternPage(4096);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::uint8_t> dest(4096, 0);
            const auto apply = [&] { applyDiffs(c.diffs, page.data(), dest.data(), dest.data() + dest.size()); };
            if (c.fits) {
                EXPECT_NO_THROW(apply());
            } else {
                testing::expectError<IOException>(apply, "applyDiffs: diff application exceeds buffer size");
            }
            std::vector<std::uint8_t> expected(4096, 0);
            std::copy(page.begin() + c.copied.first, page.begin() + c.copied.second,
                      expected.begin() + c.copied.first);
            EXPECT_EQ(dest, expected);
        }
    }

    TEST(DiffsTest, Overlap)
    {
        struct Case
        {
            std::pair<std::uint64_t, std::uint64_t> a, b;
            bool expected;
        };
        // Each pair is a start and a size, with the end excluded: 0+10 and 10+5 only touch, while
        // 9+1 is the last byte of 0+10. A size of 0 overlaps nothing, even inside the other range.
        const Case cases[] = {
            {{0, 10}, {5, 10}, true},  {{5, 10}, {0, 10}, true},  {{0, 10}, {10, 5}, false},
            {{10, 5}, {0, 10}, false}, {{0, 10}, {9, 1}, true},   {{2, 3}, {0, 10}, true},
            {{0, 0}, {0, 10}, false},  {{3, 0}, {0, 10}, false},  {{0, 10}, {3, 0}, false},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(overlap(c.a, c.b), c.expected) << c.a.first << "+" << c.a.second << " " << c.b.first << "+"
                                                     << c.b.second;
        }
    }

    // Random pages, changes and dirty ranges: the encoder agrees with a byte-by-byte model,
    // and applying its diff over the base gives the new page back.
    TEST(DiffsTest, RandomRoundTrip)
    {
        std::vector<std::uint16_t> result;
        for (unsigned seed = 1; seed <= 400; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            // The standard fixes the sequence of mt19937, so a failing seed gives the same case
            // again on each run.
            std::mt19937 rng(seed);
            const auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
            const bool zero_base = below(2) == 0;
            const std::size_t size = below(2) == 0 ? 4096 : 1 + below(4096);
            const std::size_t pages = 1 + below(2);
            const std::size_t page_index = below(pages);

            std::vector<std::uint8_t> base(size, 0);
            if (!zero_base) {
                std::generate(base.begin(), base.end(), [&] { return static_cast<std::uint8_t>(rng()); });
            }
            auto page = base;
            // Dirty ranges over the whole lock; some cover changed runs, some do not.
            DiffRange dirty;
            const std::size_t lock_size = size * pages;
            const std::size_t runs = below(12);
            for (std::size_t i = 0; i < runs; ++i) {
                const std::size_t begin = below(size);
                // One run in eight may reach 1500 bytes, which brings some pages near or over the
                // three-quarters limit; the others stay within 12.
                const std::size_t length = 1 + below(below(8) == 0 ? 1500 : 12);
                const std::size_t end = std::min(size, begin + length);
                for (std::size_t j = begin; j < end; ++j) {
                    page[j] = static_cast<std::uint8_t>(page[j] ^ (1 + below(255)));
                }
                if (below(3) == 0) {
                    const std::size_t offset = page_index * size;
                    // Up to 3 bytes before and after the run also become dirty, cut at the page's
                    // own borders.
                    const std::size_t d_begin = offset + begin - std::min(begin, below(4));
                    dirty.insert(static_cast<std::uint16_t>(d_begin),
                                 static_cast<std::uint16_t>(std::min(offset + size, offset + end + below(4))), 64);
                }
            }
            // These fall anywhere in the lock, also over unchanged bytes, in the other page or
            // across the border, which tests how the view cuts ranges.
            for (std::size_t i = below(6); i > 0; --i) {
                const std::size_t begin = below(lock_size);
                dirty.insert(static_cast<std::uint16_t>(begin),
                             static_cast<std::uint16_t>(std::min(lock_size, begin + 1 + below(40))), 64);
            }
            const auto view_begin = static_cast<std::uint16_t>(page_index * size);
            const auto view_end = static_cast<std::uint16_t>(view_begin + size);
            // A view without a window covers the whole lock, so it can replace the windowed one
            // only when the lock has a single page.
            const DiffRangeView view =
                pages == 1 && below(2) == 0 ? DiffRangeView(dirty) : DiffRangeView(dirty, view_begin, view_end);
            std::vector<bool> dirty_bytes(size, false);
            for (const auto &r : dirty.getData()) {
                for (std::size_t j = r.first; j < r.second; ++j) {
                    // Ranges are offsets in the lock; they are cut to the window and moved to the
                    // page's start, as the view has to do.
                    if (j >= view_begin && j < view_begin + size) {
                        dirty_bytes[j - view_begin] = true;
                    }
                }
            }
            const std::optional<std::uint64_t> max_entries =
                below(4) == 0 ? std::optional<std::uint64_t>(below(20)) : std::nullopt;

            const bool ok = zero_base ? getDiffs(page.data(), size, result, 0, max_entries, view)
                                      : getDiffs(base.data(), page.data(), size, result, 0, max_entries, view);
            // 0xFFFF amounts to no limit here, as a page of at most 4096 bytes cannot fill a list
            // that long.
            const auto [model_ok, model_list] =
                modelDiffs(base, page, dirty_bytes, zero_base, max_entries.value_or(0xFFFF));
            ASSERT_EQ(ok, model_ok);
            if (!ok) {
                continue;
            }
            ASSERT_EQ(result, model_list);
            std::vector<std::uint8_t> dest = base;
            if (zero_base) {
                // The zeros must come from applying the diff, not from what the destination held
                // before.
                std::fill(dest.begin(), dest.end(), 0xEE);
            }
            applyDiffs(result, page.data(), dest.data(), dest.data() + dest.size());
            ASSERT_EQ(dest, page);
        }
    }

}
