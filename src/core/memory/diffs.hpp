// Page diffs: a buffer of fewer than 65536 bytes described against a base of the same size as
// alternating u16 run lengths, changed then unchanged, starting with a changed run (0 when the
// buffer starts unchanged). A final unchanged run is not written; an empty list means no
// change. The zero-base form opens with the pair 0, 0, which stands for an all-zero base.
// The runs carry no bytes: the changed bytes are taken from the new buffer at the same offsets.
// Pure functions; the encoder reuses the caller's list (cleared, then refilled).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <core/memory/DiffRangeView.hpp>

namespace hvk
{

    // The diff of buf against base into result. Bytes inside the view's ranges count as
    // changed without being compared. max_diff caps the byte counter (each changed run costs
    // its length plus 2; 0 means three quarters of the size), max_size the list entries
    // (default 0xFFFF). False when a limit was exceeded; result then holds a partial list.
    // Requires: size < 65536.
    bool getDiffs(const void *base, const void *buf, std::uint64_t size, std::vector<std::uint16_t> &result,
                  std::uint64_t max_diff = 0, std::optional<std::uint64_t> max_size = {},
                  const DiffRangeView &view = {});

    // The same against an all-zero base, in zero-base form (always opening with 0, 0).
    bool getDiffs(const void *buf, std::uint64_t size, std::vector<std::uint16_t> &result, std::uint64_t max_diff = 0,
                  std::optional<std::uint64_t> max_size = {}, const DiffRangeView &view = {});

    // Applies the diffs to [dp_begin, dp_end), copying changed runs from buf at the same
    // offsets; the pair 0, 0 zero-fills the rest of the destination first. IOException
    // "applyDiffs: diff application exceeds buffer size" when a run goes past dp_end (bytes
    // copied before stay copied).
    void applyDiffs(const std::vector<std::uint16_t> &diffs, const void *buf, void *dp_begin, void *dp_end);

    // Whether two (address, size) ranges share a byte; an empty range overlaps nothing.
    bool overlap(std::pair<std::uint64_t, std::uint64_t> a, std::pair<std::uint64_t, std::uint64_t> b);

}
