/*
 * Supplies the defaults that query iterators inherit: uid lookup on a lone node, distance
 * dispatch, skipping built on next and isEnd, and signature sorting.
 */
#include "FT_IteratorBase.hpp"

#include <core/utils/blob_sort.hpp>

namespace hvk
{

    std::atomic<std::uint64_t> FT_IteratorBase::s_next_uid{1};

    FT_IteratorBase::FT_IteratorBase() : m_uid(nextUID()) {}

    FT_IteratorBase::~FT_IteratorBase() = default;

    std::uint64_t FT_IteratorBase::nextUID() { return s_next_uid.fetch_add(1); }

    const FT_IteratorBase *FT_IteratorBase::find(std::uint64_t uid) const { return uid == m_uid ? this : nullptr; }

    bool FT_IteratorBase::isSimple() const { return false; }

    double FT_IteratorBase::compareTo(const FT_IteratorBase &other) const
    {
        // Sides swap at most once, since the other side's compareToImpl is called directly; two
        // simple iterators stay with this one.
        if (isSimple() && !other.isSimple()) {
            return other.compareToImpl(*this);
        }
        return compareToImpl(other);
    }

    bool FT_IteratorBase::skip(std::size_t n)
    {
        if (n == 0) {
            return true;
        }
        if (isEnd()) {
            return false;
        }
        for (std::size_t count = 1;; ++count) {
            next(nullptr);
            // The count is tested before the end, so passing the last key still succeeds: with 3
            // keys left, skip(3) is true and skip(4) false.
            if (count == n) {
                return true;
            }
            if (isEnd()) {
                return false;
            }
        }
    }

    void FT_IteratorBase::detach() {}

    void FT_IteratorBase::sortSignatures(std::vector<std::uint8_t> &bytes)
    {
        sortSignatures(bytes.data(), bytes.data() + bytes.size());
    }

    void FT_IteratorBase::sortSignatures(std::uint8_t *begin, std::uint8_t *end) { BlobSequence<32>(begin, end).sort(); }

}
