/*
 * Sends an operation on a Python object to the function that handles its kind, through one table
 * per operation. getFixtureOf and tryGetUUID look the kind up from the object, while dropInstance
 * is handed it; entryOf then finds the slot to call. A missing entry has its own meaning for each
 * operation: an empty fixture, an InputException, or nothing done. To give a kind an operation,
 * add a pair to that operation's table.
 */
#include <bindings/python/TypeDispatch.hpp>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include <bindings/python/CollectionRecords.hpp>
#include <bindings/python/Memo.hpp>
#include <bindings/python/MemoExpiredRef.hpp>
#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/serialization/Serializable.hpp>
#include <object_model/enum/EnumValue.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/value/ObjectId.hpp>

namespace hvk::python
{

    namespace
    {
        using bindings::TypeId;

        template <typename F> using Table = std::array<F *, bindings::TYPE_ID_SLOTS>;

        // The bound keeps ids outside the table from reading past it: HVK_COMPOSITE_TAG (121) is
        // the last slot of 122, while NULL_OBJECT (65535) gives null, just like a kind without an
        // entry.
        template <typename F> F *entryOf(const Table<F> &table, TypeId type_id)
        {
            const auto slot = static_cast<std::size_t>(type_id);
            return slot < table.size() ? table[slot] : nullptr;
        }

        using FixtureOf = swine_ptr<Fixture>(PyObject *);
        using UUIDOf = shared_py_object(PyObject *);
        using DropOf = void(PyObject *);

        swine_ptr<Fixture> memoFixture(PyObject *object) { return coreOf<MemoRecord>(object).getFixture(); }

        swine_ptr<Fixture> immutableFixture(PyObject *object)
        {
            // Embedded memo objects share the id MEMO_IMMUTABLE_OBJECT with immutable memo
            // objects, so the table cannot tell them apart. This test has to come before the
            // object is read as a MemoImmutableRecord.
            if (PyToolkit::isEmbeddedMemoObject(object)) {
                return PyToolkit::getEmbeddedMemoFixture(object);
            }
            return coreOf<MemoImmutableRecord>(object).getFixture();
        }

        swine_ptr<Fixture> enumValueFixture(PyObject *object)
        {
            // The value holds its fixture weakly, so the lock can come back empty; the caller gets
            // an exception then, not an empty fixture that would look like a kind without an
            // entry.
            swine_ptr<Fixture> fixture = PyToolkit::extractEnumValue(object).getFixture().lock();
            if (!fixture) {
                THROWF(InputException) << "Object no longer available";
            }
            return fixture;
        }

        // A stored collection's or index's prefix.
        template <auto Extract> swine_ptr<Fixture> collectionFixture(PyObject *object)
        {
            // Extract is a pointer to a PyTypeManager member, fixed at compile time, so each
            // collection kind gets its own plain function whose address fits a table slot.
            return (PyToolkit::getTypeManager().*Extract)(object).getFixture();
        }

        swine_ptr<Fixture> queryFixture(PyObject *object)
        {
            return PyToolkit::extractObjectIterable(object).getFixture();
        }

        shared_py_object idText(std::uint64_t fixture_uuid, UniqueAddress address)
        {
            const object_model::ObjectId id{fixture_uuid, address, object_model::StorageClass::OBJECT_REF};
            char text[object_model::ObjectId::TEXT_CAPACITY];
            const std::size_t length = id.toBase32(text);
            // The length is passed along, so the text needs no terminating zero, and Python copies
            // it out of the local buffer.
            return shared_py_object(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(length)));
        }

        // The id of a memo object of the kind, written first when pending (an intern object
        // whose equal is stored gives the equal's).
        template <typename MemoT> shared_py_object tryGetUUIDOf(PyObject *object)
        {
            // The result may be another object than the one passed in, so everything below reads
            // stored and not object. An empty result is handed on as it is, with the Python error
            // left for the caller.
            const shared_py_object stored = getMaterializedMemoObject(object);
            if (!stored) {
                return {};
            }
            // This comes before the fixture and address are read, as an object without an instance
            // has no id to give.
            if (!PyToolkit::hasMemoInstance(stored.get())) {
                THROWF(InputException) << "Cannot get UUID of an uninitialized object";
            }
            return idText(PyToolkit::getFixtureUUID(stored.get()), PyToolkit::getMemoUniqueAddress(stored.get()));
        }

        shared_py_object expiredRefUUID(PyObject *object)
        {
            // The cast is unchecked: the type id that selected this function is what vouches for
            // the layout.
            const auto &expired = *reinterpret_cast<const MemoExpiredRef *>(object);
            return idText(expired.getFixtureUUID(), expired.getUniqueAddress());
        }

        shared_py_object queryUUID(PyObject *object)
        {
            // One more than the text's length, for the terminating zero that PyUnicode_FromString
            // looks for.
            char text[serial::Serializable::UUID_LENGTH + 1];
            PyToolkit::extractObjectIterable(object).getUUID(text);
            return shared_py_object(PyUnicode_FromString(text));
        }

        // A table with the entries given, every other one empty.
        template <typename F> Table<F> tableOf(std::initializer_list<std::pair<TypeId, F *>> entries)
        {
            Table<F> table;
            // A local std::array of pointers starts with indeterminate values, so without the fill
            // a kind left out of the entries would yield a garbage pointer instead of null.
            table.fill(nullptr);
            for (const auto &[type_id, entry] : entries) {
                // There is no bound check here, so an id listed in a table must be below
                // TYPE_ID_SLOTS. If an id is listed twice, the later pair wins.
                table[static_cast<std::size_t>(type_id)] = entry;
            }
            return table;
        }

        const Table<FixtureOf> &registerGetFixtureOfFunctions()
        {
            static const Table<FixtureOf> table =
                tableOf<FixtureOf>({{TypeId::MEMO_OBJECT, &memoFixture},
                                    {TypeId::MEMO_IMMUTABLE_OBJECT, &immutableFixture},
                                    {TypeId::HVK_LIST, &collectionFixture<&PyTypeManager::extractList>},
                                    {TypeId::HVK_DICT, &collectionFixture<&PyTypeManager::extractDict>},
                                    {TypeId::HVK_TUPLE, &collectionFixture<&PyTypeManager::extractTuple>},
                                    {TypeId::HVK_SET, &collectionFixture<&PyTypeManager::extractSet>},
                                    {TypeId::HVK_INDEX, &collectionFixture<&PyTypeManager::extractIndex>},
                                    {TypeId::HVK_ENUM_VALUE, &enumValueFixture},
                                    {TypeId::OBJECT_ITERABLE, &queryFixture}});
            return table;
        }

        // Stored collections and enum values are absent, so tryGetUUID refuses them: a list (101)
        // has a fixture entry but finds null here.
        const Table<UUIDOf> &registerTryGetUUIDFunctions()
        {
            static const Table<UUIDOf> table =
                tableOf<UUIDOf>({{TypeId::MEMO_OBJECT, &tryGetUUIDOf<MemoRecord>},
                                 {TypeId::MEMO_IMMUTABLE_OBJECT, &tryGetUUIDOf<MemoImmutableRecord>},
                                 {TypeId::MEMO_EXPIRED_REF, &expiredRefUUID},
                                 {TypeId::OBJECT_ITERABLE, &queryUUID}});
            return table;
        }

        const Table<DropOf> &registerDropInstanceFunctions()
        {
            static const Table<DropOf> table = tableOf<DropOf>({{TypeId::MEMO_OBJECT, &MemoObject_drop}});
            return table;
        }
    }

    swine_ptr<Fixture> getFixtureOf(PyObject *object)
    {
        // The type manager throws for a type it does not know, so an empty result means a known
        // kind that has no entry.
        FixtureOf *entry = entryOf(registerGetFixtureOfFunctions(), PyToolkit::getTypeManager().getTypeId(object));
        return entry ? entry(object) : swine_ptr<Fixture>();
    }

    shared_py_object tryGetUUID(PyObject *object)
    {
        UUIDOf *entry = entryOf(registerTryGetUUIDFunctions(), PyToolkit::getTypeManager().getTypeId(object));
        if (!entry) {
            THROWF(InputException) << "Unable to generate UUID for: " << Py_TYPE(object)->tp_name << " type";
        }
        return entry(object);
    }

    // The id is taken on trust from the caller and must be the object's own, since the entry is
    // chosen by it alone. An immutable memo object (119) finds a null slot and is left as it is.
    void dropInstance(TypeId type_id, PyObject *object)
    {
        if (DropOf *entry = entryOf(registerDropInstanceFunctions(), type_id)) {
            entry(object);
        }
    }

}
