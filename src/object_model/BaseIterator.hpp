// object_model::BaseIterator<CollectionT, PositionT>: the base of the iterators of the persistent
// collections: where the iterator stands, the collection, a strong reference to the language
// object that owns the collection (so the collection outlives the iterator), the collection's
// no_cache bit for the elements it unloads, and the needs-restore flag a detach sets so that
// the next step re-positions first. next gives the next element; restore re-positions after
// the collection changed.
// Thread-safety: none; used under the API lock with the interpreter's global lock held.
#pragma once

#include <core/memory/AccessOptions.hpp>

namespace hvk::object_model
{

    template <typename CollectionT, typename PositionT> class BaseIterator
    {
    public:
        using LangToolkit = typename CollectionT::LangToolkit;
        using ObjectPtr = typename LangToolkit::ObjectPtr;
        using ObjectSharedPtr = typename LangToolkit::ObjectSharedPtr;

        virtual ~BaseIterator() = default;

        // The next element. Requires: the iterator is not at its end.
        virtual ObjectSharedPtr next() = 0;
        virtual void restore() = 0;

        // The collection's stored state changed under the iterator: re-position at the next step.
        void markForRestore() noexcept { m_needs_restore = true; }
        // Whether the collection's prefix is still open, so that a step may read it.
        bool isAccessible() const noexcept { return m_collection->hasOpenFixture(); }

    protected:
        BaseIterator(PositionT position, const CollectionT &collection, ObjectPtr owner)
            : m_position(position), m_collection(&collection), m_owner(ObjectSharedPtr::fromBorrowed(owner)),
              m_access_mode(collection.getNoCacheFlag())
        {
        }

        // Restores when marked; clears the mark.
        void restoreIfMarked()
        {
            if (m_needs_restore) {
                restore();
                m_needs_restore = false;
            }
        }

        PositionT m_position;
        const CollectionT *m_collection;
        ObjectSharedPtr m_owner;
        AccessFlags m_access_mode;
        bool m_needs_restore = false;
    };

}
