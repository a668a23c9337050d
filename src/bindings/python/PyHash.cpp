/*
 * Gives Python objects a 64-bit hash for use with a fixture. getPyHash tests the commonest types
 * directly, sends the others through a table indexed by TypeId, and falls back to Python's own
 * hash; tuples recurse through it item by item. Whole numbers share one path, so equal int, float
 * and Decimal values agree. getPyHashIfExists is the counterpart for lookups, which reports a
 * missing class or enum value as no result. Failures are either a C++ exception or -1 with a
 * Python error pending, so -1 alone is still a hash.
 */
#include <bindings/python/PyHash.hpp>

#include <cmath>
#include <cstring>
#include <string>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/TypeId.hpp>
#include <bindings/python/types/PyDatetime.hpp>
#include <bindings/python/types/PyDecimal.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/utils/murmurhash.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/bytes/ByteArray.hpp>
#include <object_model/dict/Dict.hpp>
#include <object_model/index/Index.hpp>
#include <object_model/list/List.hpp>
#include <object_model/set/Set.hpp>
#include <object_model/set/WeakSet.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/enum/Enum.hpp>
#include <object_model/enum/EnumFactory.hpp>
#include <object_model/enum/EnumValue.hpp>
#include <object_model/object/Object.hpp>
#include <object_model/object/ObjectAnyImpl.hpp>
#include <object_model/object/ObjectImmutableImpl.hpp>
#include <object_model/tuple/Tuple.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    namespace
    {
        using bindings::TypeId;

        // The seed is fixed at 0, so the result depends on the bytes alone, unlike Python's string
        // hash, which by default is salted for each process. Changing the seed would change the
        // hash of every string, bytes object and name.
        std::int64_t murmur(const void *data, std::size_t length)
        {
            return static_cast<std::int64_t>(murmurhash64A(data, length, 0));
        }

        // Both halves are needed, because a murmur or packed value may happen to be -1. It also
        // means that no Python error may be pending on entry, or such a value would be taken for a
        // failure.
        bool failed(std::int64_t hash) { return hash == -1 && PyErr_Occurred(); }

        TypeId typeIdOf(PyObject *object) { return PyToolkit::getTypeManager().getTypeId(object); }

        // The XOR of the hashes of count items; the first that has none stops it with -1.
        template <typename HashItem> std::int64_t xorOf(std::uint64_t count, HashItem &&hash_item)
        {
            std::int64_t hash = 0;
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::int64_t item = hash_item(i);
                if (failed(item)) {
                    return -1;
                }
                // XOR ignores order and cancels pairs: (1, 2) and (2, 1) both give 3, and (5, 5)
                // gives 0 like the empty tuple. Equal hashes therefore do not prove equal tuples.
                hash ^= item;
            }
            return hash;
        }

        // A signed 64-bit int; -1 is taken by "no hash".
        std::int64_t hashInt64(long long value) { return value == -1 ? -2 : value; }

        // An int outside [-2^63, 2^64): murmurhash64A of its shortest little-endian two's
        // complement, int.to_bytes(n, "little", signed=True) with n the bit length of the value
        // (of ~value for a negative one) / 8 + 1. -1 with the Python error when that fails.
        std::int64_t hashWideInt(PyObject *value, bool negative)
        {
            // Inverting a negative value gives the magnitude whose bits decide the width. For
            // -2^63 - 1 that is 2^63 with 64 bits, so 64 / 8 + 1 = 9 bytes; 2^64 has 65 bits and
            // also takes 9. The added byte leaves room for the sign bit. A null magnitude skips
            // the next call and returns with its error still pending.
            const shared_py_object magnitude(negative ? PyNumber_Invert(value) : Py_NewRef(value));
            const shared_py_object bits(magnitude ? PyObject_CallMethod(magnitude.get(), "bit_length", nullptr) : nullptr);
            if (!bits) {
                return -1;
            }
            const long long length = PyLong_AsLongLong(bits.get()) / 8 + 1;
            const shared_py_object to_bytes(PyObject_GetAttrString(value, "to_bytes"));
            const shared_py_object args(Py_BuildValue("(Ls)", length, "little"));
            const shared_py_object kwargs(Py_BuildValue("{s:O}", "signed", Py_True));
            // The three objects are made first and tested together; whichever failed has left its
            // Python error for the caller.
            if (!to_bytes || !args || !kwargs) {
                return -1;
            }
            const shared_py_object bytes(PyObject_Call(to_bytes.get(), args.get(), kwargs.get()));
            if (!bytes) {
                return -1;
            }
            return murmur(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
        }

        std::int64_t hashInt(const swine_ptr<Fixture> &, PyObject *object)
        {
            int overflow = 0;
            // The overflow flag sorts the value without raising: 0 means it fits in a signed
            // 64-bit integer, and the sign otherwise tells on which side it lies. Small values
            // hash to themselves, except that -1 becomes -2 and so shares the hash of -2.
            const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
            if (overflow == 0) {
                return value == -1 && PyErr_Occurred() ? -1 : hashInt64(value);
            }
            if (overflow > 0) {
                // Values from 2^63 up to 2^64 - 1 keep their bit pattern, so 2^63 becomes the
                // lowest signed value. The all-ones word is ambiguous: it is the real value 2^64 -
                // 1 unless an error came with it.
                const unsigned long long word = PyLong_AsUnsignedLongLong(object);
                if (word != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) {
                    return static_cast<std::int64_t>(word);
                }
                // The OverflowError only told that the value needs more than 64 bits. It must be
                // cleared, or the calls in hashWideInt would run with an error pending.
                PyErr_Clear();
            }
            return hashWideInt(object, overflow < 0);
        }

        // A whole number as the int of its value (a new int only past 64 bits).
        std::int64_t hashFloat(const swine_ptr<Fixture> &fixture, PyObject *object)
        {
            const double value = PyFloat_AS_DOUBLE(object);
            // Infinities, NaN and fractions have no equal int, so Python's hash serves for them;
            // 0.5 ends here while 3.0 goes on and hashes as 3.
            if (!std::isfinite(value) || std::trunc(value) != value) {
                return static_cast<std::int64_t>(PyObject_Hash(object));
            }
            constexpr double TWO_63 = 9223372036854775808.0;
            // The upper bound is exclusive because 2^63 itself does not fit in long long and
            // casting it would be undefined; -2^63 does fit. Within the range no Python int has to
            // be made.
            if (value >= -TWO_63 && value < TWO_63) {
                return hashInt64(static_cast<long long>(value));
            }
            // The value is finite and whole here, so the conversion is exact. 1e19, for example,
            // lies below 2^64 and takes the unsigned branch of hashInt.
            const shared_py_object whole(PyLong_FromDouble(value));
            return whole ? hashInt(fixture, whole.get()) : -1;
        }

        std::int64_t hashDecimal(const swine_ptr<Fixture> &fixture, PyObject *object)
        {
            // Only the whole kind leaves the switch; it goes on through hashInt, so that
            // Decimal(3), 3.0 and 3 all give 3. A fraction uses its packed form instead.
            const DecimalForm form = classifyDecimal(object);
            switch (form.m_kind) {
                case DecimalForm::FRACTION:
                    return static_cast<std::int64_t>(form.m_packed);
                case DecimalForm::NOT_FINITE:
                    return static_cast<std::int64_t>(PyObject_Hash(object));
                case DecimalForm::WHOLE:
                    break;
            }
            const shared_py_object whole(PyNumber_Long(object));
            return whole ? hashInt(fixture, whole.get()) : -1;
        }

        std::int64_t hashNone(const swine_ptr<Fixture> &, PyObject *) { return NONE_HASH; }

        std::int64_t hashString(const swine_ptr<Fixture> &, PyObject *object)
        {
            if (PyUnicode_IS_COMPACT_ASCII(object)) {
                // its characters are its UTF-8 bytes, kept right after the object header
                const char *text = reinterpret_cast<const char *>(reinterpret_cast<PyASCIIObject *>(object) + 1);
                // Both branches hash the text up to its first NUL, here with the length as a
                // bound. They must keep doing the same, or equal text would hash differently
                // depending on how Python holds it.
                return murmur(text, strnlen(text, static_cast<std::size_t>(PyUnicode_GET_LENGTH(object))));
            }
            const char *text = PyToolkit::getTypeManager().extractString(object);
            return murmur(text, std::strlen(text));
        }

        std::int64_t hashBytes(const swine_ptr<Fixture> &, PyObject *object)
        {
            const auto [data, size] = PyToolkit::getTypeManager().extractBytes(object);
            return murmur(data, strnlen(data, static_cast<std::size_t>(size)));
        }

        // A function, class or module by the text it is stored as.
        std::int64_t hashQualifiedName(const swine_ptr<Fixture> &, PyObject *object)
        {
            // The text is hashed as strings are, from its bytes, so it does not depend on where
            // the object lies in memory.
            const std::string name = PyToolkit::getFullyQualifiedName(object);
            return murmur(name.data(), name.size());
        }

        std::int64_t hashTuple(const swine_ptr<Fixture> &fixture, PyObject *object)
        {
            // Items go back through getPyHash, so nesting works at any depth: (1, (2, 3)) gives 1
            // ^ (2 ^ 3) = 0. A list inside the tuple makes the whole hash fail with Python's
            // TypeError. The item references are borrowed, and the tuple keeps them alive.
            return xorOf(static_cast<std::uint64_t>(PyTuple_GET_SIZE(object)), [&](std::uint64_t i) {
                return getPyHash(fixture, PyTuple_GET_ITEM(object, static_cast<Py_ssize_t>(i)));
            });
        }

        std::int64_t hashStoredTuple(const swine_ptr<Fixture> &fixture, PyObject *object)
        {
            const PyToolkit::Tuple &tuple = PyToolkit::extractMutable<PyToolkit::Tuple>(object);
            return xorOf(tuple.size(), [&](std::uint64_t i) {
                // getItem hands over an owned object, which must live until its hash is taken. The
                // fold is the one hashTuple uses, so a stored tuple and a Python tuple with
                // equally hashing items agree.
                const shared_py_object item = tuple.getItem(i);
                return getPyHash(fixture, item.get());
            });
        }

        // A date, time or datetime by its packed form.
        template <std::uint64_t (*Pack)(PyObject *)> std::int64_t hashPacked(const swine_ptr<Fixture> &, PyObject *object)
        {
            // The packing function is a template argument, so each instance has the plain
            // signature the table needs.
            return static_cast<std::int64_t>(Pack(object));
        }

        std::int64_t hashEnumValue(const swine_ptr<Fixture> &, PyObject *object)
        {
            return static_cast<std::int64_t>(PyToolkit::extractEnumValue(object).getPermHash());
        }

        std::int64_t hashEnumValueRepr(const swine_ptr<Fixture> &, PyObject *object)
        {
            return static_cast<std::int64_t>(PyToolkit::extractEnumValueRepr(object).getPermHash());
        }

        // The unique address of a stored (or since deleted) memo object; its record is read only
        // while its prefix is open (InternalException "Object is no longer accessible").
        template <typename CoreT> std::int64_t storedAddressOf(const CoreT &core, const char *pending)
        {
            // Three states are told apart: an object with a record must have its prefix open, a
            // dropped one still gives its address without that check, and one that is neither has
            // no address yet and is refused with the caller's text.
            if (object_model::ObjectAnyImpl::of(core).hasRecord()) {
                core.requireFixture();
            } else if (!core.isDropped()) {
                THROWF(InputException) << pending;
            }
            return static_cast<std::int64_t>(core.getUniqueAddress().getValue());
        }

        std::int64_t hashMemoObject(const swine_ptr<Fixture> &, PyObject *object)
        {
            return storedAddressOf(PyToolkit::extractMutableObject(object), "Memo object is not initialized");
        }

        std::int64_t hashImmutableMemoObject(const swine_ptr<Fixture> &, PyObject *object)
        {
            // An embedded memo is tested for first, as its address comes from a getter of its own
            // and not through storedAddressOf.
            if (PyToolkit::isEmbeddedMemo(object)) {
                return static_cast<std::int64_t>(PyToolkit::getEmbeddedMemoUniqueAddress(object).getValue());
            }
            return storedAddressOf(PyToolkit::extractImmutableObject(object), "Memo immutable object is not initialized");
        }

        std::int64_t classAddressOf(const object_model::Class &type_class)
        {
            return static_cast<std::int64_t>(type_class.getAddress().m_value);
        }

        // The class record's address in the fixture; a scoped type only in its own prefix.
        std::int64_t hashMemoType(const swine_ptr<Fixture> &fixture, PyObject *object)
        {
            PyTypeObject *type = reinterpret_cast<PyTypeObject *>(object);
            object_model::ClassFactory &factory = object_model::getClassFactory(*fixture);
            // A class the fixture already has is used at once, without the scope check or the
            // lock.
            std::shared_ptr<object_model::Class> type_class = factory.tryGetExistingType(type);
            if (!type_class) {
                if (const char *scope = PyToolkit::getPrefixName(type)) {
                    const PrefixName name = fixture->tryGetPrefixName();
                    // A prefix without a valid name counts as a mismatch. The check comes before
                    // the creation below, so a refused type leaves no class behind.
                    if (!name.isValid() || name.get() != scope) {
                        THROWF(InputException) << "Unable to access scoped type from a different prefix: "
                                               << PyToolkit::getTypeName(type);
                    }
                }
                // Hashing an unknown memo type creates its class in the fixture, since the hash is
                // the address of that record. The lock is taken for this step alone and held until
                // the function returns.
                FixtureLock lock(fixture);
                type_class = factory.getOrCreateType(type);
            }
            return classAddressOf(*type_class);
        }

        // getPyHash without creating anything: none for a memo type without a class in the
        // fixture, or a tuple holding one.
        std::optional<std::int64_t> lookupHash(const swine_ptr<Fixture> &fixture, PyObject *object)
        {
            switch (typeIdOf(object)) {
                case TypeId::MEMO_TYPE: {
                    // Unlike hashMemoType, this neither creates the class nor tests the scope: a
                    // type the fixture does not have simply has no hash.
                    const object_model::ClassFactory &factory = object_model::getClassFactory(*fixture);
                    const auto type_class = factory.tryGetExistingType(reinterpret_cast<PyTypeObject *>(object));
                    if (!type_class) {
                        return std::nullopt;
                    }
                    return classAddressOf(*type_class);
                }
                case TypeId::TUPLE: {
                    // The fold is repeated here because hashTuple would send its items through
                    // getPyHash, which creates classes for unknown memo types. It must stay the
                    // same XOR, or lookups would miss what getPyHash had hashed.
                    std::int64_t hash = 0;
                    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(object); i < n; ++i) {
                        const std::optional<std::int64_t> item = lookupHash(fixture, PyTuple_GET_ITEM(object, i));
                        if (!item || failed(*item)) {
                            // Passes on both outcomes as they are: no value for a missing class,
                            // or -1 with the Python error pending.
                            return item;
                        }
                        hash ^= *item;
                    }
                    return hash;
                }
                default:
                    return getPyHash(fixture, object);
            }
        }

        std::vector<PyHashFunc> makeTable()
        {
            // Slots left null fall back to Python's own hash in getPyHash. The setter below does
            // not check its index, so each id used here must be below TYPE_ID_SLOTS.
            std::vector<PyHashFunc> table(bindings::TYPE_ID_SLOTS, nullptr);
            const auto set = [&table](TypeId id, PyHashFunc func) { table[static_cast<std::size_t>(id)] = func; };
            set(TypeId::NONE, hashNone);
            set(TypeId::INTEGER, hashInt);
            set(TypeId::FLOAT, hashFloat);
            set(TypeId::STRING, hashString);
            set(TypeId::DATETIME, hashPacked<pyDateTimeToToUint64>);
            set(TypeId::DATETIME_TZ, hashPacked<pyDateTimeWithTzToUtcUint64>);
            set(TypeId::DATE, hashPacked<pyDateToUint64>);
            set(TypeId::TIME, hashPacked<pyTimeToUint64>);
            set(TypeId::TIME_TZ, hashPacked<pyTimeWithTzToUtcUint64>);
            set(TypeId::TUPLE, hashTuple);
            set(TypeId::BYTES, hashBytes);
            set(TypeId::DECIMAL, hashDecimal);
            set(TypeId::FUNCTION, hashQualifiedName);
            set(TypeId::MEMO_OBJECT, hashMemoObject);
            set(TypeId::HVK_TUPLE, hashStoredTuple);
            set(TypeId::HVK_ENUM_VALUE, hashEnumValue);
            set(TypeId::HVK_ENUM_VALUE_REPR, hashEnumValueRepr);
            set(TypeId::MEMO_TYPE, hashMemoType);
            set(TypeId::MEMO_IMMUTABLE_OBJECT, hashImmutableMemoObject);
            return table;
        }
    }

    const std::vector<PyHashFunc> &registerGetHashFunctions()
    {
        // Built once, on the first call, and kept for the life of the process, so the returned
        // reference stays valid.
        static const std::vector<PyHashFunc> table = makeTable();
        return table;
    }

    std::int64_t getPyHash(const swine_ptr<Fixture> &fixture, PyObject *object)
    {
        // the commonest keys without a lookup (a date's kind is found first of the others)
        PyTypeObject *type = Py_TYPE(object);
        // These comparisons match the exact type only; an instance of a subclass goes on to the
        // type lookup. Each shortcut must call the function the table holds for its type, or the
        // two routes would disagree.
        if (type == &PyUnicode_Type) {
            return hashString(fixture, object);
        }
        if (type == &PyLong_Type) {
            return hashInt(fixture, object);
        }
        if (type == &PyTuple_Type) {
            return hashTuple(fixture, object);
        }
        const TypeId type_id = typeIdOf(object);
        if (type_id == TypeId::DATE) {
            return static_cast<std::int64_t>(pyDateToUint64(object));
        }
        const auto slot = static_cast<std::size_t>(type_id);
        const auto &table = registerGetHashFunctions();
        // An id beyond the table and an empty slot are handled alike, by the default hash.
        const PyHashFunc func = slot < table.size() ? table[slot] : nullptr;
        return func ? func(fixture, object) : getPyHashDefaultImpl(fixture, object);
    }

    std::optional<std::pair<std::int64_t, shared_py_object>> getPyHashIfExists(const swine_ptr<Fixture> &fixture,
                                                                                PyObject *object)
    {
        // A repr is resolved to the value object first, so the caller gets back the prefix's own
        // value in place of the repr it passed in.
        if (typeIdOf(object) == TypeId::HVK_ENUM_VALUE_REPR) {
            // the value of this prefix's enum, when the prefix has that enum and value
            const object_model::EnumValueRepr &repr = PyToolkit::extractEnumValueRepr(object);
            const auto &factory = fixture->getResourceManager().select<object_model::EnumFactory>();
            const auto found = factory.tryGetExistingEnum(*repr.getEnumTypeDef());
            shared_py_object value(found ? found->tryGetLangValue(repr.getName()) : nullptr);
            if (!value) {
                return std::nullopt;
            }
            // The hash comes from the repr and the object from the value, so the pair is
            // consistent only as long as both give the same permanent hash for one enum value.
            return std::pair{static_cast<std::int64_t>(repr.getPermHash()), std::move(value)};
        }
        const std::optional<std::int64_t> hash = lookupHash(fixture, object);
        // No value means only that something is missing from the fixture. A failed hash goes out
        // in the pair below as -1 with the Python error pending, so callers have to test for that
        // too.
        if (!hash) {
            return std::nullopt;
        }
        return std::pair{*hash, shared_py_object::fromBorrowed(object)};
    }

    PyObject *getPyHashAsPyObject(const swine_ptr<Fixture> &fixture, PyObject *object)
    {
        const std::int64_t hash = getPyHash(fixture, object);
        // Null is returned only with an error pending; a genuine -1 becomes the Python int -1.
        if (failed(hash)) {
            return nullptr;
        }
        return PyLong_FromLongLong(hash);
    }

    PyObject *tryHash(PyObject *object)
    {
        // The current fixture matters for memo types: their hash is a class address in that
        // prefix, and a type new to it gets its class created by this call.
        return getPyHashAsPyObject(PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture(), object);
    }

    std::int64_t getPyHashDefaultImpl(const swine_ptr<Fixture> &, PyObject *object)
    {
        // An unhashable object gives -1 with a TypeError pending, which failed() recognizes. A
        // class that defines neither __eq__ nor __hash__ gets Python's identity hash, which holds
        // only while the object lives.
        return static_cast<std::int64_t>(PyObject_Hash(object));
    }

}
