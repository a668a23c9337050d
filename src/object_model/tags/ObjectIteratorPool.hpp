// object_model::ObjectIteratorPool: the per-prefix registry of live query and join iterators, a
// fixture resource the Python layer adds to every opened head prefix, with an iterator-detach handler
// (detach by the fixture's detach counter) and a close handler (close when the prefix really
// closes). It holds iterators weakly, so registering one never extends its life; a detach pass
// detaches each live one once and forgets the expired ones. Once closed it stays empty.
// Thread-safety: none of its own; callers hold the API lock.
// Invariant: every key is the raw pointer of the iterator its weak pointer was taken from;
// closed implies empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include <object_model/tags/DetachableIterator.hpp>

namespace hvk::object_model
{

    class ObjectIteratorPool
    {
    public:
        // Registers the iterator (a registered one's entry is renewed); nothing when the pool is
        // closed or the iterator is null.
        void add(const std::shared_ptr<DetachableIterator> &iterator);
        void remove(const DetachableIterator *iterator);

        // Detaches every live iterator and forgets the expired ones; how many were detached.
        std::size_t detach();
        // As detach, once per detach number: 0 for the number of the last pass.
        std::size_t detach(std::uint64_t detach_number);
        // Forgets the expired iterators; how many.
        std::size_t cleanup();
        void close();

        std::size_t size() const { return m_iterators.size(); }
        bool isClosed() const { return m_closed; }

    private:
        std::unordered_map<const DetachableIterator *, std::weak_ptr<DetachableIterator>> m_iterators;
        std::uint64_t m_last_detach_number = 0;
        bool m_closed = false;
    };

}
