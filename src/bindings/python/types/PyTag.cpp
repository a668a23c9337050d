/*
 * Turns Python objects into tag definitions and gives the two tag types their construction, hash,
 * comparison and deallocation slots. as_tag picks a conversion by the kind of its argument; a
 * tuple or several arguments go item by item through makeCompositeItem into one composite. The
 * slots reach a definition through tagDefOf and compositeTagDefOf, whose null for a foreign object
 * lets hashing and comparison deal with one without raising.
 */
#include <bindings/python/types/PyTag.hpp>

#include <cstdint>
#include <utility>
#include <vector>

#include <bindings/python/Memo.hpp>
#include <bindings/python/MemoExpiredRef.hpp>
#include <bindings/python/TypeError.hpp>
#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>
#include <core/exception/ThrowIt.hpp>

namespace hvk::python
{

    namespace
    {
        using object_model::CompositeTagDef;
        using object_model::TagDef;

        // A new record of the type with its definition made from the arguments.
        template <typename Record, typename... Args>
        shared_py_object newRecord(PyTypeObject &type, Args &&...args)
        {
            // allocateStatic gives bare memory of the type; makeNew then builds the definition in
            // place, so the record must not be handed out between the two.
            shared_py_object object = allocateStatic(type);
            reinterpret_cast<Record *>(object.get())->makeNew(std::forward<Args>(args)...);
            return object;
        }

        shared_py_object newTag(std::uint64_t fixture_uuid, std::uint64_t address, PyObject *object)
        {
            return newRecord<PyTag>(PyTagType, fixture_uuid, address, object);
        }

        // The caller must already have matched the object with PyMemo_Check for the same MemoT, as
        // coreOf reads it as that record. The tag is identified by the memo's fixture UUID and
        // address, with the object itself passed along.
        template <typename MemoT> shared_py_object tryMemoAsTag(PyObject *object)
        {
            const auto &core = coreOf<MemoT>(object);
            const std::uint64_t uuid = core.getFixture()->getUUID();
            return newTag(uuid, core.getAddress().m_value, object);
        }

        shared_py_object tryMemoTypeAsTag(PyObject *type)
        {
            // The type_as_tag marker selects the definition made from a type object rather than
            // from a UUID and address.
            return newRecord<PyTag>(PyTagType, reinterpret_cast<PyTypeObject *>(type),
                                    TagDef::type_as_tag{});
        }

        shared_py_object tryMemoExpiredRefAsTag(PyObject *object)
        {
            // The reference carries the fixture UUID and address itself, so unlike a live memo it
            // is converted without reaching for a fixture.
            const auto &ref = *reinterpret_cast<MemoExpiredRef *>(object);
            return newTag(ref.getFixtureUUID(), ref.getAddress().m_value, object);
        }

        bool isMemoType(PyObject *object)
        {
            // PyType_Check has to come first: the cast is valid only for a type object.
            return PyType_Check(object) && PyAnyMemoType_Check(reinterpret_cast<PyTypeObject *>(object));
        }

        // One item of a composite in its stored form: memo objects, memo types and expired
        // references become tags of their own, anything else stays as it is.
        shared_py_object makeCompositeItem(PyObject *item)
        {
            // Ready tags keep their identity and only gain a reference. A composite inside a
            // composite therefore stays one nested item and is not flattened.
            if (PyTag_Check(item) || PyCompositeTag_Check(item)) {
                return shared_py_object::fromBorrowed(item);
            }
            if (PyMemo_Check<MemoRecord>(item)) {
                return tryMemoAsTag<MemoRecord>(item);
            }
            if (PyMemo_Check<MemoImmutableRecord>(item)) {
                return tryMemoAsTag<MemoImmutableRecord>(item);
            }
            if (isMemoType(item)) {
                return tryMemoTypeAsTag(item);
            }
            if (MemoExpiredRef_Check(item)) {
                return tryMemoExpiredRefAsTag(item);
            }
            return shared_py_object::fromBorrowed(item);
        }

        shared_py_object tryCompositeAsTag(PyObject *const *items, std::size_t count)
        {
            std::vector<shared_py_object> converted;
            converted.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                converted.push_back(makeCompositeItem(items[i]));
            }
            // Only a tuple can get here with too few items, such as (a,) or (), because as_tag
            // sends loose arguments this way from two upwards. Items are converted first, so a
            // failure in a conversion is raised ahead of this one.
            if (converted.size() < 2) {
                THROWF(InputException) << "as_tag: composite tag requires at least 2 items";
            }
            return newRecord<PyCompositeTag>(PyCompositeTagType, std::move(converted));
        }

        shared_py_object tryCompositeTupleAsTag(PyObject *tuple)
        {
            const Py_ssize_t size = PyTuple_Size(tuple);
            if (size < 0) {
                // The Python error is cleared so that the InputException is the only one pending.
                PyErr_Clear();
                THROWF(InputException) << "as_tag: unable to read tuple";
            }
            // Passes the tuple's own item array, borrowed, so the tuple must outlive the call. For
            // an empty tuple the count is 0 and no item is read.
            return tryCompositeAsTag(&PyTuple_GET_ITEM(tuple, 0), std::size_t(size));
        }

        // == and != by the result of equal; NotImplemented for the other operators.
        template <typename Equal> PyObject *compared(int op, Equal &&equal)
        {
            // NotImplemented lets Python try the other operand and, for an ordering such as <,
            // raise its usual TypeError.
            if (op != Py_EQ && op != Py_NE) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            // One expression serves both operators: for unequal tags under !=, equal() is false
            // and op == Py_EQ is false, so the result is True.
            return PyBool_FromLong(equal() == (op == Py_EQ));
        }

        // Python keeps -1 for a failed hash.
        Py_hash_t asPyHash(std::uint64_t hash) noexcept
        {
            // An all-ones 64-bit hash becomes -1 and is returned as -2. It then collides with a
            // real -2, which is harmless since equality settles it.
            const auto result = static_cast<Py_hash_t>(hash);
            return result == -1 ? -2 : result;
        }

        template <typename Record, typename... Args> PyObject *newDefault(PyTypeObject *type, Args &&...args)
        {
            // Works as a tp_new slot: a failed tp_alloc has already set the Python error, so null
            // is passed on and nothing is constructed.
            PyObject *object = type->tp_alloc(type, 0);
            if (object) {
                reinterpret_cast<Record *>(object)->makeNew(std::forward<Args>(args)...);
            }
            return object;
        }

        template <typename Record> auto *defOf(PyObject *object, PyTypeObject &type) noexcept
        {
            auto *record = reinterpret_cast<Record *>(object);
            // The null test guards the type read, and the type test guards the record access. A
            // record of the right type without a definition also gives null.
            return object && Py_TYPE(object) == &type && record->hasExt() ? &record->modifyExt() : nullptr;
        }
    }

    bool PyTag_Check(PyObject *object) noexcept { return object && Py_TYPE(object) == &PyTagType; }

    PyObject *PyTagDefault_new(PyTypeObject *type, PyObject *, PyObject *)
    {
        // An empty tag still gets a definition, of UUID 0, address 0 and no object, so the other
        // slots find one to read.
        return newDefault<PyTag>(type, std::uint64_t(0), std::uint64_t(0), nullptr);
    }

    Py_hash_t PyAPI_PyTag_hash(PyObject *self)
    {
        const TagDef *def = tagDefOf(self);
        return def ? asPyHash(def->getHash()) : 0;
    }

    PyObject *PyAPI_PyTag_richcompare(PyObject *self, PyObject *other, int op)
    {
        return runLocked([&] {
            return compared(op, [&] {
                const TagDef *mine = tagDefOf(self);
                const TagDef *theirs = tagDefOf(other);
                // Anything that is not a Tag gives null and counts as unequal, so tag == 5 is
                // False and tag != 5 is True.
                return mine && theirs && *mine == *theirs;
            });
        });
    }

    void PyTag_del(PyObject *self) { deallocWrapper<PyTag, false>(self); }

    PyObject *PyCompositeTagDefault_new(PyTypeObject *type, PyObject *, PyObject *)
    {
        return newDefault<PyCompositeTag>(type, std::vector<shared_py_object>());
    }

    Py_hash_t PyAPI_PyCompositeTag_hash(PyObject *self)
    {
        // The -1 is what Python reads as a failed hash, which is why asPyHash keeps it out of
        // successful results.
        return runLocked<-1>([self] {
            const CompositeTagDef *def = compositeTagDefOf(self);
            return asPyHash(def ? def->getHash() : CompositeTagDef::HASH_BASIS);
        });
    }

    PyObject *PyAPI_PyCompositeTag_richcompare(PyObject *self, PyObject *other, int op)
    {
        return runLocked([&] {
            return compared(op, [&] {
                const CompositeTagDef *mine = compositeTagDefOf(self);
                const CompositeTagDef *theirs = compositeTagDefOf(other);
                // A plain Tag has no composite definition, so it never equals a composite,
                // whatever the items.
                return mine && theirs && *mine == *theirs;
            });
        });
    }

    void PyCompositeTag_del(PyObject *self) { deallocWrapper<PyCompositeTag, true>(self); }

    PyObject *PyAPI_asTag(PyObject *, PyObject *const *args, Py_ssize_t count)
    {
        return runLocked([args, count]() -> shared_py_object {
            if (count == 0) {
                return typeError("as_tag: Expected at least 1 argument");
            }
            // Tested before the tuple case: in as_tag((a, b), c) the tuple stays whole as the
            // first item, while as_tag((a, b)) means the same as as_tag(a, b).
            if (count > 1) {
                return tryCompositeAsTag(args, std::size_t(count));
            }
            PyObject *object = args[0];
            if (PyTuple_Check(object)) {
                return tryCompositeTupleAsTag(object);
            }
            if (PyMemo_Check<MemoRecord>(object)) {
                return tryMemoAsTag<MemoRecord>(object);
            }
            if (PyMemo_Check<MemoImmutableRecord>(object)) {
                return tryMemoAsTag<MemoImmutableRecord>(object);
            }
            if (isMemoType(object)) {
                return tryMemoTypeAsTag(object);
            }
            if (MemoExpiredRef_Check(object)) {
                return tryMemoExpiredRefAsTag(object);
            }
            // A lone Tag or CompositeTag ends here too, although either is accepted as an item of
            // a composite.
            return typeError("as_tag: Expected a memo object");
        });
    }

    TagDef *tagDefOf(PyObject *object) noexcept
    {
        // The pointer leads into the Python object, so it is good only while the caller keeps that
        // object alive.
        return defOf<PyTag>(object, PyTagType);
    }

    const CompositeTagDef *compositeTagDefOf(PyObject *object) noexcept
    {
        return defOf<PyCompositeTag>(object, PyCompositeTagType);
    }

}
