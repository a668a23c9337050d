// EmbeddedLayoutRef and EmbeddedObjectRef: what a view onto bytes inside an immutable record
// holds. The record is its root's, the outermost immutable memo object whose record the bytes
// lie in (nested layouts have the same root); the reference to the root keeps the record alive.
// The layout is kept as its offset from the start of the root's record and found again through
// the root's handle on every read, so that it stays valid when the root's record is mapped anew
// (a commit, a refresh).
// EmbeddedObjectRef is the content of an embedded object's view and adds the object's stored
// class. The tuple, set and dict views hold an EmbeddedTupleRef, EmbeddedSetRef, EmbeddedDictRef.
// Not thread-safe: used with the interpreter's global lock (and the API lock) held.
// Invariant: the root is a stored immutable memo object whose record holds the layout at the
// offset.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <utility>

#include <bindings/python/shared_py_object.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/object/o_dict.hpp>
#include <object_model/object/o_embedded_object.hpp>
#include <object_model/object/o_set.hpp>
#include <object_model/object/o_tuple.hpp>

namespace hvk
{
    class Fixture;
}

namespace hvk::object_model
{
    class Class;
}

namespace hvk::python
{

    namespace detail
    {
        // The first byte of the root's record, mapped. InputException "Expected a memo object"
        // for a root that is no immutable memo object, InternalException "Embedded object
        // retrieval requires an initialized root language object" for one without a record,
        // "Object is no longer accessible" once the root's prefix is closed.
        const std::uint8_t *rootRecordStart(PyObject *root);
        // The root's fixture; InternalException "Object is no longer accessible" once it is gone.
        swine_ptr<Fixture> rootFixture(PyObject *root);
    }

    template <typename LayoutT> class EmbeddedLayoutRef
    {
    public:
        // A new reference to the root. Requires: the layout lies in the root's mapped record.
        EmbeddedLayoutRef(PyObject *root, const LayoutT &layout)
            : m_root(shared_py_object::fromBorrowed(root)),
              m_offset(static_cast<std::uint64_t>(reinterpret_cast<const std::uint8_t *>(&layout) -
                                                  detail::rootRecordStart(root)))
        {
        }

        PyObject *rootObject() const noexcept { return m_root.get(); }
        // The layout's offset from the start of the root's record.
        std::uint64_t getOffset() const noexcept { return m_offset; }
        const LayoutT &layout() const { return LayoutT::__const_ref(detail::rootRecordStart(rootObject()) + m_offset); }
        swine_ptr<Fixture> getFixture() const { return detail::rootFixture(rootObject()); }

    private:
        shared_py_object m_root;
        std::uint64_t m_offset;
    };

    using EmbeddedTupleRef = EmbeddedLayoutRef<object_model::o_tuple<false>>;
    using EmbeddedSetRef = EmbeddedLayoutRef<object_model::o_set>;
    using EmbeddedDictRef = EmbeddedLayoutRef<object_model::o_dict>;

    class EmbeddedObjectRef : public EmbeddedLayoutRef<object_model::o_embedded_object>
    {
    public:
        EmbeddedObjectRef(PyObject *root, const object_model::o_embedded_object &layout,
                          std::shared_ptr<object_model::Class> type)
            : EmbeddedLayoutRef(root, layout), m_type(std::move(type))
        {
        }

        const object_model::o_embedded_object &embeddedObject() const { return layout(); }
        // The stored class of the embedded object.
        object_model::Class &type() const noexcept { return *m_type; }

        // The root's address + the offset.
        Address getAddress() const;
        // (address << 14) | the root's instance id.
        UniqueAddress getUniqueAddress() const;

    private:
        std::shared_ptr<object_model::Class> m_type;
    };

}
