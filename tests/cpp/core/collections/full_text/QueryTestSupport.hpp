// Leaves and walks for the query-iterator tests: fixed-key and counting leaves over u64 keys,
// the keys a tree yields through next or through its steps, and the text of a dump.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <core/collections/full_text/FT_FixedKeyIterator.hpp>

#include "CountingLeaf.hpp"

namespace hvk::testing
{

    using Keys = std::vector<std::uint64_t>;
    using U64Iterator = FT_Iterator<std::uint64_t>;
    using U64Leaf = CountingLeaf<std::uint64_t>;

    inline std::unique_ptr<U64Iterator> fixed(const Keys &keys, int direction)
    {
        return std::make_unique<FT_FixedKeyIterator<std::uint64_t>>(keys.data(), keys.data() + keys.size(), direction,
                                                                     false);
    }

    // A counting leaf over keys (sorted here); counters, when given, receive its counts.
    inline std::unique_ptr<U64Leaf> leaf(const std::string &label, Keys keys, int direction,
                                         std::shared_ptr<LeafCounters> counters = std::make_shared<LeafCounters>())
    {
        std::sort(keys.begin(), keys.end());
        return std::make_unique<U64Leaf>(label, std::make_shared<Keys>(std::move(keys)), direction,
                                         std::move(counters));
    }

    // Every key through next until the end.
    inline Keys walkNext(FT_IteratorBase &it)
    {
        Keys keys;
        while (!it.isEnd()) {
            std::uint64_t key = 0;
            it.next(&key);
            keys.push_back(key);
        }
        return keys;
    }

    // Every key through operator++ (direction > 0) or operator-- until the end.
    inline Keys walkSteps(U64Iterator &it, int direction)
    {
        Keys keys;
        while (!it.isEnd()) {
            keys.push_back(it.getKey());
            if (direction > 0) {
                ++it;
            } else {
                --it;
            }
        }
        return keys;
    }

    inline std::string dumpOf(const FT_IteratorBase &it)
    {
        std::ostringstream os;
        it.dump(os);
        return os.str();
    }

    // "<prefix>@<address of it>".
    inline std::string tagged(const std::string &prefix, const FT_IteratorBase &it)
    {
        std::ostringstream os;
        os << prefix << "@" << static_cast<const void *>(&it);
        return os.str();
    }

    inline std::vector<std::uint8_t> signatureOf(const FT_IteratorBase &it)
    {
        std::vector<std::uint8_t> out;
        it.getSignature(out);
        return out;
    }

    inline std::vector<std::uint8_t> bytesOf(const serial::Serializable &it)
    {
        std::vector<std::uint8_t> out;
        it.serialize(out);
        return out;
    }

}
