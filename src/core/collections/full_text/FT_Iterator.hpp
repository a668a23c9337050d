// FT_Iterator<KeyT, KeyStorageT>: the interface of every node of a query tree over keys of
// KeyT (passed and returned), held by callers as KeyStorageT (FT_KeyTraits.hpp). A direction is
// +1 (keys ascending) or -1 (descending); a limit is an exclusive bound in the direction.
// Contracts the nodes share:
//   operator++, operator--  step to the next key; leaves, unions, differences and fixed keys
//                           move up and down whatever their direction, an AND advances in its
//                           own direction with either. Callers step only along the direction.
//   join(key, direction)    on to the first key at or beyond the key in the direction, never
//                           back; false (and ended) when there is none
//   joinBound(key)          to the first key >= key, before any limitBy
//   peek(key)               (greatest key <= key from the least key up to the current one,
//                           true) within the limit, or (unspecified, false); never moves
//   limitBy(key)            sets the limit; false when the iterator is then at its end
//   stop()                  ends at once
//   beginTyped(direction)   an independent copy over the same data, at its start, unlimited
// A node owns its children. Not thread-safe: a tree is used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <core/collections/full_text/FT_IteratorBase.hpp>
#include <core/collections/full_text/FT_KeyTraits.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/serialization/Serializable.hpp>
#include <core/serialization/bytes.hpp>

namespace hvk
{

    // Stored record kinds.
    enum class FT_Kind : std::uint16_t
    {
        INDEX = 1,
        RANGE_TREE = 2,
        AND = 3,
        OR = 4,
        ANDNOT = 5,
        FIXED_KEYS = 6,
    };

    template <typename KeyT, typename KeyStorageT = KeyT>
    class FT_Iterator : public FT_IteratorBase, public serial::Serializable
    {
    public:
        using self_t = FT_Iterator<KeyT, KeyStorageT>;
        using key_t = KeyT;
        using key_storage_t = KeyStorageT;
        using traits_t = FT_KeyTraits<KeyT, KeyStorageT>;
        using visitor_t = std::function<void(const self_t *, int)>;
        using predicate_t = std::function<bool(const self_t &)>;
        using mutator_t = std::function<std::pair<bool, bool>(self_t &)>;
        using key_sink_t = std::function<void(const KeyT *, std::size_t)>;

        FT_Iterator() = default;
        explicit FT_Iterator(std::uint64_t uid) : FT_IteratorBase(uid) {}

        const std::type_info &keyTypeId() const override { return typeid(KeyT); }
        std::unique_ptr<FT_IteratorBase> begin() const override { return beginTyped(-1); }
        bool isSimple() const override
        {
            const auto kind = static_cast<FT_Kind>(getSerialTypeId());
            return kind == FT_Kind::INDEX || kind == FT_Kind::RANGE_TREE;
        }

        virtual KeyT getKey() = 0;
        // A composite key copies as many elements as stored already holds.
        virtual void getKey(KeyStorageT &stored) { traits_t::set(stored, getKey()); }
        // Stores the current key into key when it differs from it; true then.
        virtual bool swapKey(KeyStorageT &key)
        {
            // a copy, so that a composite key keeps its width
            KeyStorageT current(key);
            getKey(current);
            if (traits_t::equal(current, traits_t::get(key))) {
                return false;
            }
            key = std::move(current);
            return true;
        }
        virtual void operator++() = 0;
        virtual void operator--() = 0;
        virtual bool join(KeyT key, int direction) = 0;
        virtual void joinBound(KeyT key) = 0;
        virtual std::pair<KeyT, bool> peek(KeyT key) const = 0;
        virtual bool isNextKeyDuplicated() const = 0;
        virtual std::unique_ptr<self_t> beginTyped(int direction) const = 0;
        virtual bool limitBy(KeyT key) = 0;
        // Pre-order walk: this node at depth, then each child at depth + 1.
        virtual void scanQueryTree(const visitor_t &visit, int depth = 0) const { visit(this, depth); }
        virtual std::size_t getDepth() const { return 1; }
        virtual void stop() = 0;
        virtual bool findBy(const predicate_t &pred) const { return pred(*this); }
        // The flags: (the function dealt with the node, the node still stands on a key).
        virtual std::pair<bool, bool> mutateInner(const mutator_t &fn) { return fn(*this); }

        // Hands every key of a fresh ascending copy to sink, ascending, in full batches of
        // buffer_size keys and one last partial batch, never an empty one.
        // InputException "Buffer size must be at least 1" for buffer_size 0.
        virtual void fetchKeys(const key_sink_t &sink, std::size_t buffer_size) const
        {
            if (buffer_size == 0) {
                THROWF(InputException) << "Buffer size must be at least 1";
            }
            std::vector<KeyT> buffer(buffer_size);
            std::size_t count = 0;
            const auto copy = beginTyped(1);
            while (!copy->isEnd()) {
                if (count == buffer_size) {
                    sink(buffer.data(), count);
                    count = 0;
                }
                buffer[count++] = copy->getKey();
                ++(*copy);
            }
            if (count > 0) {
                sink(buffer.data(), count);
            }
        }

        // The u16 kind, then the kind's payload.
        void serialize(std::vector<std::uint8_t> &out) const override
        {
            serial::write(out, getSerialTypeId());
            serializeFTIterator(out);
        }
        virtual std::uint16_t getSerialTypeId() const = 0;
        virtual void serializeFTIterator(std::vector<std::uint8_t> &out) const = 0;
    };

    // A direction as the one signed byte of the stored records (+1: 0x01, -1: 0xFF).
    inline void writeDirection(std::vector<std::uint8_t> &out, int direction)
    {
        serial::write(out, static_cast<std::int8_t>(direction));
    }

}
