#include <bindings/python/PyHash.hpp>

#include <cstring>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/TypeId.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/utils/murmurhash.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::python
{

    namespace
    {
        using bindings::TypeId;

        std::int64_t murmur(const char *data, std::size_t length)
        {
            return static_cast<std::int64_t>(murmurhash64A(data, length, 0));
        }

        std::int64_t hashString(const swine_ptr<Fixture> &, PyObject *object)
        {
            const char *text = PyToolkit::getTypeManager().extractString(object);
            return murmur(text, std::strlen(text));
        }

        std::int64_t hashBytes(const swine_ptr<Fixture> &, PyObject *object)
        {
            const auto [data, size] = PyToolkit::getTypeManager().extractBytes(object);
            return murmur(data, strnlen(data, static_cast<std::size_t>(size)));
        }

        std::int64_t hashTuple(const swine_ptr<Fixture> &fixture, PyObject *object)
        {
            std::int64_t hash = 0;
            for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(object); i < n; ++i) {
                hash ^= getPyHash(fixture, PyTuple_GET_ITEM(object, i));
            }
            return hash;
        }

        // The class record's address in the fixture; a scoped type only in its own prefix.
        std::int64_t hashMemoType(const swine_ptr<Fixture> &fixture, PyObject *object)
        {
            PyTypeObject *type = reinterpret_cast<PyTypeObject *>(object);
            object_model::ClassFactory &factory = object_model::getClassFactory(*fixture);
            std::shared_ptr<object_model::Class> type_class = factory.tryGetExistingType(type);
            if (!type_class) {
                if (const char *scope = PyToolkit::getPrefixName(type)) {
                    const PrefixName name = fixture->tryGetPrefixName();
                    if (!name.isValid() || name.get() != scope) {
                        THROWF(InputException) << "Unable to access scoped type from a different prefix: "
                                               << PyToolkit::getTypeName(type);
                    }
                }
                FixtureLock lock(fixture);
                type_class = factory.getOrCreateType(type);
            }
            return static_cast<std::int64_t>(type_class->getAddress().m_value);
        }

        // A stored memo object's unique address.
        template <const char *Pending> std::int64_t hashMemo(const swine_ptr<Fixture> &, PyObject *object)
        {
            if (!PyToolkit::hasMemoInstance(object)) {
                THROWF(InputException) << Pending;
            }
            return static_cast<std::int64_t>(PyToolkit::getMemoUniqueAddress(object).getValue());
        }
        constexpr char MEMO_PENDING[] = "Memo object is not initialized";
        constexpr char IMMUTABLE_PENDING[] = "Memo immutable object is not initialized";

        std::vector<PyHashFunc> makeTable()
        {
            std::vector<PyHashFunc> table(bindings::TYPE_ID_SLOTS, nullptr);
            const auto set = [&table](TypeId id, PyHashFunc func) { table[static_cast<std::size_t>(id)] = func; };
            set(TypeId::STRING, hashString);
            set(TypeId::BYTES, hashBytes);
            set(TypeId::TUPLE, hashTuple);
            set(TypeId::MEMO_TYPE, hashMemoType);
            set(TypeId::MEMO_OBJECT, hashMemo<MEMO_PENDING>);
            set(TypeId::MEMO_IMMUTABLE_OBJECT, hashMemo<IMMUTABLE_PENDING>);
            for (const TypeId id : {TypeId::INTEGER, TypeId::DATETIME, TypeId::DATETIME_TZ, TypeId::DATE, TypeId::TIME,
                                    TypeId::TIME_TZ, TypeId::DECIMAL}) {
                set(id, getPyHashImpl_for_simple_obj);
            }
            return table;
        }
    }

    const std::vector<PyHashFunc> &registerGetHashFunctions()
    {
        static const std::vector<PyHashFunc> table = makeTable();
        return table;
    }

    std::int64_t getPyHash(const swine_ptr<Fixture> &fixture, PyObject *object)
    {
        const auto slot = static_cast<std::size_t>(PyToolkit::getTypeManager().getTypeId(object));
        const auto &table = registerGetHashFunctions();
        const PyHashFunc func = slot < table.size() ? table[slot] : nullptr;
        return func ? func(fixture, object) : getPyHashDefaultImpl(fixture, object);
    }

    PyObject *getPyHashAsPyObject(const swine_ptr<Fixture> &fixture, PyObject *object)
    {
        const std::int64_t hash = getPyHash(fixture, object);
        if (hash == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        return PyLong_FromLongLong(hash);
    }

    std::int64_t getPyHashDefaultImpl(const swine_ptr<Fixture> &, PyObject *object)
    {
        return static_cast<std::int64_t>(PyObject_Hash(object));
    }

    std::int64_t getPyHashImpl_for_simple_obj(const swine_ptr<Fixture> &, PyObject *object)
    {
        if (PyLong_Check(object)) {
            return static_cast<std::int64_t>(PyLong_AsUnsignedLongLong(object));
        }
        return static_cast<std::int64_t>(PyToolkit::getTypeManager().extractUInt64(object));
    }

}
