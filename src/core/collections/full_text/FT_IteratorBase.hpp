// FT_IteratorBase: the root of every query iterator, the part that generic consumers hold (they
// walk it with begin, isEnd and next). It holds the node's uid, which names a node of a query
// tree and, for the kinds whose copies keep it, the same node in every restarted copy.
// Uids come from one process-wide atomic counter that starts at 1; taking one is a single
// sequentially consistent fetch-and-add, so no two constructions share a uid. That counter is
// the only state shared between threads: an iterator tree is used by one thread at a time.
// Iterators are neither copied nor moved: trees hold them by unique_ptr.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <typeinfo>
#include <vector>

namespace hvk
{

    class FT_IteratorBase
    {
    public:
        static std::atomic<std::uint64_t> s_next_uid;

        // Takes a fresh uid.
        FT_IteratorBase();
        explicit FT_IteratorBase(std::uint64_t uid) : m_uid(uid) {}
        FT_IteratorBase(const FT_IteratorBase &) = delete;
        FT_IteratorBase &operator=(const FT_IteratorBase &) = delete;
        virtual ~FT_IteratorBase();

        // True when the iterator stands on no key (exhausted, joined past its keys, stopped or
        // limited); the current key may be read only while it is false.
        virtual bool isEnd() = 0;
        // Writes the current key (the bytes of one key) to out when out is not null, then
        // advances.
        virtual void next(void *out) = 0;
        virtual const std::type_info &keyTypeId() const = 0;
        virtual const std::type_info &typeId() const = 0;
        virtual std::ostream &dump(std::ostream &os) const = 0;
        // A fresh copy in direction -1.
        virtual std::unique_ptr<FT_IteratorBase> begin() const = 0;
        // The node of this tree with the uid, or null.
        virtual const FT_IteratorBase *find(std::uint64_t uid) const;
        virtual bool isSimple() const;
        // Distance in [0, 1] to another query tree (0.0: the same query). A simple iterator
        // facing one that is not asks the other side, so composite nodes always decide.
        virtual double compareTo(const FT_IteratorBase &other) const;
        // Appends the 32 bytes that identify the query this tree evaluates.
        virtual void getSignature(std::vector<std::uint8_t> &out) const = 0;
        // Passes over n keys with next; true exactly when n keys were passed.
        virtual bool skip(std::size_t n);
        // Gives up any hold on persistent data; the next use re-attaches.
        virtual void detach();
        virtual double compareToImpl(const FT_IteratorBase &other) const = 0;

        std::uint64_t getUID() const { return m_uid; }

        static std::uint64_t nextUID();

        // Sorts the bytes in place as consecutive 32-byte signatures, ascending by unsigned
        // bytes; InternalException "Invalid size of the byte sequence" unless the length is a
        // multiple of 32.
        static void sortSignatures(std::vector<std::uint8_t> &bytes);
        static void sortSignatures(std::uint8_t *begin, std::uint8_t *end);

    private:
        const std::uint64_t m_uid;
    };

}
