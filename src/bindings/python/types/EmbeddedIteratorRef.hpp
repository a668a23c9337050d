// EmbeddedSetIteratorRef and EmbeddedDictIteratorRef: what the iterators of the embedded set and
// dict views hold: a reference to the view (which keeps the view, and so its root, alive) and the
// position of the next item or pair. The position is a count of the items passed and their byte
// size; the layout is found again through the view on every step, so that the position stays
// valid when the root's record is mapped anew.
// Not thread-safe: used with the interpreter's global lock (and the API lock) held.
// Invariant: the position lies at an item boundary of the layout, its count at most the end.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include <bindings/python/shared_py_object.hpp>
#include <bindings/python/types/PyEmbeddedCollections.hpp>
#include <object_model/object/o_dict.hpp>
#include <object_model/object/o_tuple_item.hpp>

namespace hvk::python
{

    // The items (ItemT) of the layout of a view whose record is RecordT, in layout order.
    template <typename RecordT, typename ItemT> class EmbeddedLayoutCursor
    {
    public:
        // A new reference to the view. Requires: a view of RecordT's type.
        explicit EmbeddedLayoutCursor(PyObject *view)
            : m_view(shared_py_object::fromBorrowed(view)), m_end(viewRef().layout().size())
        {
        }

        PyObject *viewObject() const noexcept { return m_view.get(); }
        const auto &viewRef() const noexcept { return reinterpret_cast<const RecordT *>(m_view.get())->ext(); }

        // The item at the position, which moves past it; null at the end.
        const ItemT *next()
        {
            if (m_current == m_end) {
                return nullptr;
            }
            const auto &first = *viewRef().layout().begin();
            const ItemT &item = ItemT::__const_ref(reinterpret_cast<const std::uint8_t *>(&first) + m_offset);
            m_offset += item.sizeOf();
            ++m_current;
            return &item;
        }

    private:
        shared_py_object m_view;
        std::uint32_t m_current = 0;
        std::uint32_t m_end;
        std::uint64_t m_offset = 0;
    };

    class EmbeddedSetIteratorRef : public EmbeddedLayoutCursor<EmbeddedSetRecord, object_model::o_tuple_item>
    {
    public:
        using EmbeddedLayoutCursor::EmbeddedLayoutCursor;

        PyObject *setObject() const noexcept { return viewObject(); }
    };

    class EmbeddedDictIteratorRef : public EmbeddedLayoutCursor<EmbeddedDictRecord, object_model::o_dict_pair>
    {
    public:
        // What each step gives: the key, the value, or both as a 2-tuple.
        enum class ItemKind : std::uint8_t
        {
            KEYS = 0,
            VALUES = 1,
            ITEMS = 2
        };

        EmbeddedDictIteratorRef(PyObject *dict, ItemKind kind) : EmbeddedLayoutCursor(dict), m_kind(kind) {}

        PyObject *dictObject() const noexcept { return viewObject(); }
        ItemKind itemKind() const noexcept { return m_kind; }

    private:
        ItemKind m_kind;
    };

}
