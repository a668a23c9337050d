/*
 * Hashes and compares the content of immutable objects, stored in a record or still pending in an
 * initializer, so that the same fields give the same hash whichever table or language type holds
 * them. Both jobs follow one token stream: the forEachField overloads and ContentValue bring each
 * source to a common form, tokenOf picks the token, and ContentResolver follows references.
 * InternStreamer feeds a HashSink and sums the hashes of unordered parts, while InternComparator
 * looks those parts up on its right side. Budgets and nesting guards bound both walks. A change to
 * the stream has to reach the streamer, ScalarFieldBatch and the comparator alike.
 */
#include "InternContent.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/object/EmbeddedPyElement.hpp>
#include <object_model/object/MemoHandle.hpp>
#include <object_model/object/ObjectAnyImpl.hpp>
#include <object_model/object/o_immutable_object.hpp>
#include <object_model/object/o_py_dict.hpp>
#include <object_model/object/o_py_set.hpp>
#include <object_model/object/o_set.hpp>
#include <object_model/object/o_tuple.hpp>

namespace hvk::object_model
{

    namespace
    {
        using bindings::TypeId;
        using python::shared_py_object;

        // Seed and multiplier of every hash made here. StreamHash and ScalarFieldBatch both start
        // from them, so the two stay in step, and another value for either one changes the hashes
        // of all objects.
        constexpr std::uint64_t c_hash_start = 0x14650fb0739d0383ull;
        constexpr std::uint64_t c_hash_prime = 0x100000001b3ull;
        // The most bytes one budget may take. It bounds a single field, set element or dict pair,
        // not the whole object, because each of those parts starts on a budget of its own.
        constexpr std::uint64_t c_stream_limit = 1048576;
        // Charged for following a reference, on top of the object's own bytes and without being
        // hashed. In a field holding a tuple of references, 14 bytes go to field token, key, tuple
        // token and size, and each item costs 1024 + 22, so 1002 items fit (1048106 bytes) and the
        // 1003rd throws.
        constexpr std::uint64_t c_reference_cost = 1024;
        constexpr const char *c_too_long = "Intern content stream size threshold exceeded; possible reference cycle";
        constexpr const char *c_not_immutable = "intern object reference does not resolve to an immutable object";
        // The realm of memo object records.
        constexpr std::uint8_t c_object_realm = 1;

        // The stream's tokens; their numbers are stored format.
        enum class Token : std::uint8_t
        {
            // The numbers are hashed as bytes and also decide the order of values of different
            // kinds in compareValues, so renumbering changes both hashes and comparison results.
            OBJECT = 1,
            FIELD = 2,
            TUPLE = 3,
            SET = 4,
            DICT = 5,
            DICT_PAIR = 6,
            NONE = 7,
            BOOL = 8,
            INT = 9,
            FLOAT = 10,
            STRING = 11,
            BYTES = 12,
            FIXED = 13
        };

        // The stream bytes charged to one field, set element or dict pair.
        class StreamBudget
        {
        public:
            void add(std::uint64_t n)
            {
                // The first test keeps the subtraction from wrapping below zero, and the second
                // avoids adding before it is known that the sum fits. Reaching the limit exactly
                // is allowed: with 1048570 bytes used, 6 more pass and 7 throw. On a throw m_used
                // is unchanged.
                if (n > c_stream_limit || m_used > c_stream_limit - n) {
                    THROWF_COLD(InputException, c_too_long);
                }
                m_used += n;
            }

        private:
            std::uint64_t m_used = 0;
        };

        // One level of a walk; past c_max_embedded_depth the budget's error.
        struct WalkLevel : EmbeddedNestingGuard
        {
            // Needed beside the budgets: an object whose field refers back to itself gets a fresh
            // budget at each turn, so no budget would ever run out, and the nesting depth is what
            // ends that walk.
            WalkLevel() : EmbeddedNestingGuard(c_too_long) {}
        };

        // A value met in a walk: a stored item, a fixed value (kind and bits), a pending member
        // (a language object under its storage class) or an element of a language collection.
        struct ContentValue
        {
            enum class Form : std::uint8_t
            {
                ITEM,
                FIXED,
                PENDING,
                PYTHON
            };

            // Decides which other members mean something: ITEM uses m_item and m_kind, FIXED uses
            // m_kind and m_value, PENDING uses m_kind and m_object, PYTHON uses m_type_id and
            // m_object. Both pointers are borrowed, so the record or the language object must
            // outlive this value.
            Form m_form;
            StorageClass m_kind = StorageClass::UNDEFINED;
            Value m_value = 0;
            TypeId m_type_id = TypeId::NONE;
            const o_tuple_item *m_item = nullptr;
            PyObject *m_object = nullptr;

            static ContentValue item(const o_tuple_item &item)
            {
                // The kind is read once here, so tokenOf can switch on m_kind for stored and fixed
                // values alike.
                return {Form::ITEM, item.itemKind(), 0, TypeId::NONE, &item, nullptr};
            }
            static ContentValue fixed(StorageClass kind, Value value) { return {Form::FIXED, kind, value}; }
            static ContentValue pending(StorageClass kind, PyObject *object)
            {
                return {Form::PENDING, kind, 0, TypeId::NONE, nullptr, object};
            }
            // InputException "Unsupported intern content Python type: " + name for a type the
            // stream has no form for.
            static ContentValue python(PyObject *object)
            {
                // The type is looked up at once, so an element of an unknown type fails before
                // anything of it is written. m_kind stays UNDEFINED, since a collection element
                // has a type id but no storage class.
                const python::PyTypeManager &types = python::PyToolkit::getTypeManager();
                const auto [found, id] = types.tryGetTypeId(object);
                if (!found) {
                    throwUnsupportedType(object);
                }
                return {Form::PYTHON, StorageClass::UNDEFINED, 0, id, nullptr, object};
            }

            // True for the two forms that carry m_object. compareValues uses it to keep a stored
            // collection on the side where lookups are made.
            bool isLanguage() const { return m_form == Form::PENDING || m_form == Form::PYTHON; }

            [[noreturn]] static void throwUnsupportedType(PyObject *object)
            {
                THROWF_COLD(InputException, "Unsupported intern content Python type: ",
                            python::PyToolkit::getTypeManager().getLangTypeName(Py_TYPE(object)));
            }
        };

        struct FieldValue
        {
            // The plain field index, or a packedKey with the top bit set for one sub-slot of a
            // PACK_2 value. The two kinds of key cannot collide as long as plain indexes stay
            // below 0x80000000.
            std::uint32_t m_key;
            ContentValue m_value;
        };

        constexpr bool isFixedToken(StorageClass kind)
        {
            // The range test relies on the order of the StorageClass enumerators: whatever is
            // numbered from DATE to DECIMAL counts as a packed 8-byte value, so an enumerator
            // added between them is accepted as well.
            return kind == StorageClass::PTIME64 || (kind >= StorageClass::DATE && kind <= StorageClass::DECIMAL);
        }

        // Different sources of the same content must get the same token here, or their hashes
        // would differ. Each form has its own switch because its kinds mean different things: a
        // reference appears under FIXED, a collection under ITEM, PENDING or PYTHON. An unknown
        // storage class is an InternalException, while an unknown Python type is an
        // InputException.
        Token tokenOf(const ContentValue &value)
        {
            const StorageClass kind = value.m_kind;
            switch (value.m_form) {
            case ContentValue::Form::ITEM:
                switch (kind) {
                case StorageClass::NONE:
                    return Token::NONE;
                // Both integer widths share one token, and the payload is written as 8 bytes for
                // either, so the stored width of an integer item leaves no trace in the stream.
                case StorageClass::INT64:
                case StorageClass::PACKED_INT32:
                    return Token::INT;
                case StorageClass::FP_NUMERIC64:
                    return Token::FLOAT;
                case StorageClass::BOOLEAN:
                    return Token::BOOL;
                case StorageClass::STRING_REF:
                case StorageClass::EMBEDDED_STRING:
                    return Token::STRING;
                case StorageClass::BYTES:
                case StorageClass::EMBEDDED_BYTES:
                    return Token::BYTES;
                case StorageClass::EMBEDDED_TUPLE:
                    return Token::TUPLE;
                case StorageClass::EMBEDDED_SET:
                    return Token::SET;
                case StorageClass::EMBEDDED_DICT:
                    return Token::DICT;
                case StorageClass::EMBEDDED_OBJECT:
                    return Token::OBJECT;
                default:
                    if (isFixedToken(kind)) {
                        return Token::FIXED;
                    }
                    THROWF_COLD(InternalException, "Unsupported tuple intern content kind: ", kind);
                }
            case ContentValue::Form::FIXED:
                switch (kind) {
                case StorageClass::NONE:
                    return Token::NONE;
                case StorageClass::INT64:
                case StorageClass::PACKED_INT32:
                    return Token::INT;
                case StorageClass::FP_NUMERIC64:
                    return Token::FLOAT;
                case StorageClass::BOOLEAN:
                    return Token::BOOL;
                // Fixed values hold no object bytes, only addresses, so OBJECT here means that
                // ContentResolver has to follow the reference before anything can be written.
                case StorageClass::OBJECT_REF:
                case StorageClass::EMBEDDED_OBJECT_REF:
                    return Token::OBJECT;
                default:
                    if (isFixedToken(kind)) {
                        return Token::FIXED;
                    }
                    THROWF_COLD(InternalException, "Unsupported fixed intern content kind: ", kind);
                }
            case ContentValue::Form::PENDING:
                switch (kind) {
                case StorageClass::STRING_REF:
                case StorageClass::POOLED_STRING:
                case StorageClass::STR64:
                case StorageClass::EMBEDDED_STRING:
                    return Token::STRING;
                case StorageClass::BYTES:
                case StorageClass::BYTES_ARRAY:
                case StorageClass::EMBEDDED_BYTES:
                    return Token::BYTES;
                // Lists and tuples are not told apart: a pending list [1, 2] and a pending tuple
                // (1, 2) give the same stream, and the same holds for the type ids further down.
                case StorageClass::HVK_LIST:
                case StorageClass::HVK_TUPLE:
                case StorageClass::EMBEDDED_TUPLE:
                    return Token::TUPLE;
                case StorageClass::HVK_DICT:
                case StorageClass::EMBEDDED_DICT:
                    return Token::DICT;
                case StorageClass::HVK_SET:
                case StorageClass::EMBEDDED_SET:
                    return Token::SET;
                // The storage class does not say whether the object has a record yet.
                // ContentResolver::memo finds that out from the language object itself.
                case StorageClass::OBJECT_REF:
                case StorageClass::EMBEDDED_OBJECT_REF:
                case StorageClass::EMBEDDED_OBJECT:
                    return Token::OBJECT;
                default:
                    THROWF_COLD(InternalException, "Unsupported initializer intern object kind: ", kind);
                }
            default:
                switch (value.m_type_id) {
                case TypeId::NONE:
                    return Token::NONE;
                case TypeId::INTEGER:
                    return Token::INT;
                case TypeId::FLOAT:
                    return Token::FLOAT;
                case TypeId::STRING:
                    return Token::STRING;
                case TypeId::LIST:
                case TypeId::TUPLE:
                    return Token::TUPLE;
                case TypeId::DICT:
                    return Token::DICT;
                case TypeId::SET:
                    return Token::SET;
                case TypeId::DATETIME:
                case TypeId::DATETIME_TZ:
                case TypeId::DATE:
                case TypeId::TIME:
                case TypeId::TIME_TZ:
                case TypeId::DECIMAL:
                    return Token::FIXED;
                case TypeId::BYTES:
                    return Token::BYTES;
                case TypeId::BOOLEAN:
                    return Token::BOOL;
                case TypeId::MEMO_IMMUTABLE_OBJECT:
                    return Token::OBJECT;
                // ContentValue::python lets through any type id the type manager knows, so ids
                // without a stream form are refused only here.
                default:
                    ContentValue::throwUnsupportedType(value.m_object);
                }
            }
        }

        // The payloads, each for the values of its token.
        std::uint64_t intBits(const ContentValue &value)
        {
            // The signed value is carried as its two's complement bits, so -1 becomes
            // 0xFFFFFFFFFFFFFFFF and is written as eight 0xFF bytes.
            if (value.m_form == ContentValue::Form::ITEM) {
                return static_cast<std::uint64_t>(value.m_item->intValue());
            }
            if (value.m_form == ContentValue::Form::FIXED) {
                return value.m_value;
            }
            // Only PYTHON values get this far, as no pending storage class maps to Token::INT. The
            // call returns -1 both for a real -1 and for failure: 2**63 sets overflow to 1,
            // another failure leaves a Python error set, and a plain -1 does neither and passes.
            int overflow = 0;
            const long long integer = PyLong_AsLongLongAndOverflow(value.m_object, &overflow);
            if (overflow != 0 || (integer == -1 && PyErr_Occurred())) {
                // The Python error is dropped before the C++ exception is thrown, so that it does
                // not linger and surface in some later, unrelated Python call.
                PyErr_Clear();
                THROWF_COLD(InputException, "Python integer is out of int64 range");
            }
            return static_cast<std::uint64_t>(integer);
        }

        // Floats are hashed and compared by their bits, not by numeric value: 0.0 (all bits zero)
        // and -0.0 (0x8000000000000000) are different content, and two NaNs are equal when their
        // bits are.
        std::uint64_t floatBits(const ContentValue &value)
        {
            if (value.m_form == ContentValue::Form::ITEM) {
                return value.m_item->uint64Value();
            }
            if (value.m_form == ContentValue::Form::FIXED) {
                return value.m_value;
            }
            return std::bit_cast<std::uint64_t>(PyFloat_AsDouble(value.m_object));
        }

        // Fixed and Python booleans are reduced to 0 or 1, while a stored item gives its payload
        // byte as it stands. The Python test is by identity, which is enough because bool has just
        // the two instances.
        std::uint8_t boolByte(const ContentValue &value)
        {
            if (value.m_form == ContentValue::Form::ITEM) {
                return *value.m_item->payload();
            }
            if (value.m_form == ContentValue::Form::FIXED) {
                return value.m_value != 0 ? 1 : 0;
            }
            return value.m_object == Py_True ? 1 : 0;
        }

        // Gives a Python value the storage class byte a stored one would carry. The kind is part
        // of the stream, so a wrong pairing here would make a language value differ from its
        // stored twin.
        StorageClass storageClassOf(TypeId id)
        {
            switch (id) {
            case TypeId::DATETIME:
                return StorageClass::DATETIME;
            case TypeId::DATETIME_TZ:
                return StorageClass::DATETIME_TZ;
            case TypeId::DATE:
                return StorageClass::DATE;
            case TypeId::TIME:
                return StorageClass::TIME;
            case TypeId::TIME_TZ:
                return StorageClass::TIME_TZ;
            case TypeId::DECIMAL:
                return StorageClass::DECIMAL;
            default:
                THROWF_COLD(InputException, "Unsupported intern content Python uint type");
            }
        }

        // A date, time, timestamp or decimal: its storage class and packed value.
        std::pair<StorageClass, std::uint64_t> fixedPayload(const ContentValue &value)
        {
            if (value.m_form == ContentValue::Form::ITEM) {
                return {value.m_kind, value.m_item->uint64Value()};
            }
            if (value.m_form == ContentValue::Form::FIXED) {
                return {value.m_kind, value.m_value};
            }
            // Only PYTHON values remain here. The type manager packs the object into the 8 bytes
            // that follow the kind byte in the stream, which makes it comparable with a stored or
            // fixed value of the same class.
            return {storageClassOf(value.m_type_id),
                    python::PyToolkit::getTypeManager().extractUInt64(value.m_type_id, value.m_object)};
        }

        // A string's UTF-8 text at its full length, or a byte string's bytes.
        std::string_view bytesPayload(const ContentValue &value, Token token)
        {
            // No FIXED value has a string or bytes token, so what is not an item has m_object. The
            // returned view points at memory owned by the record or the Python object and must not
            // be used longer than they live.
            if (value.m_form == ContentValue::Form::ITEM) {
                if (token == Token::STRING) {
                    return value.m_item->stringValue();
                }
                // The size is passed along explicitly, so zero bytes inside a byte string are kept
                // as content.
                return {reinterpret_cast<const char *>(value.m_item->blobData()), value.m_item->blobSize()};
            }
            const python::PyTypeManager &types = python::PyToolkit::getTypeManager();
            if (token == Token::STRING) {
                return types.extractStringView(value.m_object);
            }
            const auto [data, size] = types.extractBytes(value.m_object);
            return {data, static_cast<std::size_t>(size)};
        }

        // The language collections, checked.
        PyObject *pythonSequence(const ContentValue &value)
        {
            // The PySequence_Fast macros used by the callers do no type check of their own, so
            // this test has to come first. It also refuses a pending list or tuple member whose
            // object is some other sequence type.
            if (!PyTuple_Check(value.m_object) && !PyList_Check(value.m_object)) {
                THROWF_COLD(InputException, "Intern tuple content expects a Python tuple or list");
            }
            return value.m_object;
        }

        PyObject *pythonSet(const ContentValue &value)
        {
            // PySet_Check accepts set and its subclasses but not frozenset. Callers rely on the
            // check before they use PySet_GET_SIZE, which does none in a release build.
            if (!PySet_Check(value.m_object)) {
                THROWF_COLD(InputException, "Intern set content expects a Python set");
            }
            return value.m_object;
        }

        PyObject *pythonDict(const ContentValue &value)
        {
            // PyDict_GET_SIZE and PyDict_Next need a real dict or a subclass of it, so every
            // caller goes through this check first.
            if (!PyDict_Check(value.m_object)) {
                THROWF_COLD(InputException, "Intern dict content expects a Python dict");
            }
            return value.m_object;
        }

        // The elements of a Python set, each a new reference handed to f.
        template <typename F> void forEachSetElement(PyObject *set, F &&f)
        {
            const shared_py_object iterator(PyObject_GetIter(set));
            if (!iterator) {
                PyErr_Clear();
                THROWF_COLD(InputException, "Intern set content expects a Python set");
            }
            // Each element is released at the end of its turn, so f may use the pointer only
            // during the call. The loop ends on a null, which PyIter_Next returns both at the end
            // and on an error.
            while (const shared_py_object element{PyIter_Next(iterator.get())}) {
                f(element.get());
            }
            // Tells the two reasons for the null apart. A set whose size changed during the
            // iteration raises an error, and without this test the walk would pass for a complete
            // one.
            if (PyErr_Occurred()) {
                PyErr_Clear();
                THROWF_COLD(InputException, "Unable to iterate Python set");
            }
        }

        // The stored tables of an object and its field map.
        const o_tuple<false> &storedTuple(const o_tuple_item &item)
        {
            // An overlay on the item's payload, not a copy: the record must stay mapped while it
            // is used. The item's kind must have been matched first, since the bytes carry no
            // check here.
            return o_tuple<false>::__const_ref(item.blobData());
        }
        const o_set &storedSet(const o_tuple_item &item) { return o_set::__const_ref(item.blobData()); }
        const o_dict &storedDict(const o_tuple_item &item) { return o_dict::__const_ref(item.blobData()); }

        constexpr std::uint32_t packedKey(std::uint32_t index, std::uint32_t slot)
        {
            // Bit 31 marks a packed key, the index sits above bit 5 and the slot in the low 6
            // bits: index 5, slot 3 gives 0x80000143. findField reads back 22 bits of index, so
            // the index has to be below 4194304 to survive the round trip.
            return 0x80000000u | (index << 6) | slot;
        }

        // The value of a present PACK_2 sub-slot: None, False or True; none when absent or
        // deleted.
        std::optional<ContentValue> packedSlot(Value word, std::uint32_t slot)
        {
            // Each slot takes 3 bits, the upper one telling whether it is present and the lower
            // two holding the value. For slot 0 the bits 100 are None, 101 False and 110 True,
            // while 111 is present but deleted and yields nothing.
            if (((word >> (3 * slot + 2)) & 1) == 0) {
                return std::nullopt;
            }
            switch ((word >> (3 * slot)) & 3) {
            case 0:
                return ContentValue::fixed(StorageClass::NONE, 0);
            case 1:
                return ContentValue::fixed(StorageClass::BOOLEAN, 0);
            case 2:
                return ContentValue::fixed(StorageClass::BOOLEAN, 1);
            default:
                return std::nullopt;
            }
        }

        // The fields of one fixed table entry: none for an empty or deleted one, each present
        // sub-slot of a PACK_2 value, else the value under its index.
        template <typename F> void forEachFixedField(std::uint32_t index, StorageClass kind, Value value, F &f)
        {
            // The tables never shrink for a removed member, so holes and deleted entries must be
            // skipped here. Counting them would make an object with a deleted field differ from
            // one that never had it.
            if (kind == StorageClass::UNDEFINED || kind == StorageClass::DELETED) {
                return;
            }
            if (kind != StorageClass::PACK_2) {
                f(FieldValue{index, ContentValue::fixed(kind, value)});
                return;
            }
            // Each present slot is a field of its own. At index 5 the word 0x185 has slot 0 False
            // and slot 2 True, so f gets the keys 0x80000140 and 0x80000142. A word with no
            // present slot yields no field at all.
            for (std::uint32_t slot = 0; slot < FixedValue::c_pack2_slots; ++slot) {
                if (const auto packed = packedSlot(value, slot)) {
                    f(FieldValue{packedKey(index, slot), *packed});
                }
            }
        }

        // Stored dict keys may be of either integer kind. They are narrowed to 32 bits, the width
        // of a field key in the stream, and a key of another type means the record is not a field
        // map, hence the InternalException.
        std::uint32_t fieldMapKey(const o_tuple_item &key)
        {
            if (key.itemKind() != StorageClass::PACKED_INT32 && key.itemKind() != StorageClass::INT64) {
                THROWF_COLD(InternalException, "Embedded object field map key is not an integer");
            }
            return static_cast<std::uint32_t>(key.intValue());
        }

        // The fields of a stored object: positional table, indexed table, field map.
        template <typename F> void forEachField(const o_embedded_object &object, F &&f)
        {
            const PosVT &positional = object.pos_vt();
            // Positional entries store no index, so it is rebuilt from the table's offset: with
            // offset 3 the entry at i = 2 is field 5.
            const std::uint32_t first = positional.offset();
            for (std::uint32_t i = 0; i < positional.size(); ++i) {
                std::pair<StorageClass, std::uint64_t> slot;
                // The result needs no test because the index is taken from the table's own range.
                // Empty entries come back as UNDEFINED and are dropped in forEachFixedField.
                positional.find(first + i, slot);
                forEachFixedField(first + i, slot.first, slot.second, f);
            }
            for (const XValue &entry : object.index_vt()) {
                forEachFixedField(entry.getIndex(), entry.getStorageClass(), entry.m_value, f);
            }
            for (const o_dict_pair &pair : object.field_map()) {
                f(FieldValue{fieldMapKey(pair.key()), ContentValue::item(pair.value())});
            }
        }

        // Merging the pending values and compacting the entries keep the content.
        ImmutableObjectInitializer &merged(const ImmutableObjectInitializer &initializer)
        {
            // Reading a pending object can rearrange its inner lists, even through the const
            // reference that intern_hash and intern_compare take. The caller must therefore hold
            // no pointers into those lists across a call.
            return const_cast<ImmutableObjectInitializer &>(initializer);
        }

        // The fields of a pending object: the fixed values in index order, then the object
        // entries.
        template <typename F> void forEachField(const ImmutableObjectInitializer &initializer, F &&f)
        {
            ImmutableObjectInitializer &pending = merged(initializer);
            // getValues merges and sorts first, and the pointers it returns are used for the whole
            // loop. f must not add or change fields of this initializer while the loop runs.
            const auto [first, last] = pending.getValues();
            for (const XValue *entry = first; entry != last; ++entry) {
                forEachFixedField(entry->getIndex(), entry->getStorageClass(), entry->m_value, f);
            }
            for (const ImmutableObjectInitializer::ObjectValue &entry : pending.objects()) {
                // An entry without an object or marked DELETED stays in the list but is no field,
                // just like the deleted entries of the stored tables. The rest go out with their
                // storage class, from which tokenOf picks the token.
                if (entry.m_object && entry.m_storage_class != StorageClass::DELETED) {
                    f(FieldValue{entry.m_location.first,
                                 ContentValue::pending(entry.m_storage_class, entry.m_object.get())});
                }
            }
        }

        // Walks all fields, since the table sizes do not give the answer: holes and deleted
        // entries count for nothing, and one PACK_2 entry may stand for several fields.
        template <typename C> std::uint64_t countFields(const C &content)
        {
            std::uint64_t count = 0;
            forEachField(content, [&count](const FieldValue &) { ++count; });
            return count;
        }

        // The two overloads let writeObject and compareObjects be written once for stored and
        // pending objects. Both must give the same number for the same class, as it is hashed into
        // the stream.
        std::uint32_t classRefOf(const o_embedded_object &object) { return object.getClassRef(); }
        std::uint32_t classRefOf(const ImmutableObjectInitializer &initializer)
        {
            return merged(initializer).getClass().getClassRef();
        }

        // An object's content: a stored object (whose record the handle keeps mapped when it was
        // reached by reference) or a pending one.
        struct Content
        {
            // Exactly one of m_stored and m_pending is set by the resolver. When m_record is set,
            // m_stored points into its mapping, so the Content has to stay alive for as long as
            // the object is read.
            const o_embedded_object *m_stored = nullptr;
            const ImmutableObjectInitializer *m_pending = nullptr;
            MemoHandle<o_immutable_object> m_record;
        };

        // Resolves values of Token::OBJECT to their content; a reference charges its cost to the
        // caller's budgets (charge(n)).
        class ContentResolver
        {
        public:
            // The texts of InputException for a reference to anything but an immutable object,
            // and for a language memo object that is not one.
            struct Refusals
            {
                const char *m_reference;
                const char *m_memo;
            };

            // Keeps a reference to the caller's fixture pointer, which must outlive the resolver.
            // The pointer may be null: objects without references never need it, and the first one
            // that does gets an InputException.
            ContentResolver(const swine_ptr<Fixture> &fixture, Refusals refusals)
                : m_fixture(fixture), m_refusals(refusals)
            {
            }

            // An object nested inside a record is read in place and costs nothing extra. The
            // charge callable lets the streamer bill one sink and the comparator both of its
            // budgets with the same code.
            template <typename Charge> Content resolve(const ContentValue &value, Charge &&charge) const
            {
                switch (value.m_form) {
                case ContentValue::Form::ITEM:
                    return Content{&o_embedded_object::__const_ref(value.m_item->blobData()), nullptr, {}};
                case ContentValue::Form::FIXED:
                    // tokenOf gives OBJECT to just two fixed kinds, so whatever is not an
                    // OBJECT_REF is an EMBEDDED_OBJECT_REF. The first holds a plain address, the
                    // second a unique address with an instance id.
                    if (value.m_kind == StorageClass::OBJECT_REF) {
                        return reference(Address(value.m_value), charge);
                    }
                    return embeddedReference(value.m_value, charge);
                default:
                    return memo(value.m_object, charge);
                }
            }

        private:
            const swine_ptr<Fixture> &m_fixture;
            const Refusals m_refusals;

            Fixture &requireFixture() const
            {
                if (!m_fixture) {
                    THROWF_COLD(InputException, "Fixture is required for intern object references");
                }
                return *m_fixture;
            }

            template <typename Charge> Content reference(Address address, Charge &charge) const
            {
                Fixture &fixture = requireFixture();
                // Charged before the record is opened, so a walk whose budget has run out throws
                // without mapping one more record.
                charge(c_reference_cost);
                Content content;
                // The handle is stored in the result before anything is read through it, which
                // keeps the record mapped for m_stored after this method returns.
                content.m_record = MemoHandle<o_immutable_object>(mptr(fixture, address));
                const o_immutable_object &record = *content.m_record.getData();
                // Tested before getObject, because the record is only laid out as
                // o_immutable_object when this holds.
                if (!record.base().isImmutable()) {
                    throwNotImmutable();
                }
                content.m_stored = &record.getObject();
                return content;
            }

            template <typename Charge> Content embeddedReference(Value unique_address, Charge &charge) const
            {
                const UniqueAddress address = UniqueAddress::fromValue(unique_address);
                // An address without an instance id could not be checked against the record in
                // storedAt, so it is refused before the fixture is even asked for.
                if (address.getInstanceId() == 0) {
                    THROWF_COLD(InputException, "Invalid intern object reference");
                }
                Fixture &fixture = requireFixture();
                charge(c_reference_cost);
                return storedAt(fixture, address);
            }

            // The object at the unique address: the root of the immutable record that holds it,
            // or a nested object its offset index lists, the record kept mapped.
            Content storedAt(Fixture &fixture, UniqueAddress address) const
            {
                Address start;
                try {
                    // The address may point into the middle of a record, so the start of the
                    // allocation that holds it is looked up. An address outside any allocation
                    // becomes the same InputException as a record of the wrong kind.
                    start = fixture.findAllocation(address.getAddress(), c_object_realm).first;
                } catch (const BadAddressException &) {
                    throwNotImmutable();
                }
                Content content;
                content.m_record = MemoHandle<o_immutable_object>(mptr(fixture, start));
                const o_immutable_object &record = *content.m_record.getData();
                const std::uint64_t offset = address.getAddress() - start;
                // The order matters: the offset index is read only once the record is known to be
                // immutable. The instance id catches an address whose record was replaced by a
                // later one, and the index check makes sure that a non-zero offset is the start of
                // a nested object.
                if (!record.base().isImmutable() || record.base().getInstanceId() != address.getInstanceId() ||
                    (offset != 0 && !record.getOffsetIndex().contains(offset))) {
                    throwNotImmutable();
                }
                // With a record at 0x1000, the address 0x1000 names the root object, found through
                // getObject, while 0x1040 names the nested object 0x40 bytes into the record,
                // provided the offset index lists 0x40.
                content.m_stored = offset == 0 ? &record.getObject()
                                               : &o_embedded_object::__const_ref(
                                                     reinterpret_cast<const std::uint8_t *>(&record) + offset);
                return content;
            }

            template <typename Charge> Content memo(PyObject *object, Charge &charge) const
            {
                // Views are handled first and with the fixture they came from, not the resolver's
                // own, so they resolve even when the caller passed no fixture.
                if (python::PyToolkit::isEmbeddedMemoObject(object)) {
                    // a view: the embedded object it shows, no reference
                    const swine_ptr<Fixture> fixture = python::PyToolkit::getEmbeddedMemoFixture(object);
                    if (!fixture) {
                        THROWF_COLD(InputException, "Fixture is required for intern object references");
                    }
                    return storedAt(*fixture, python::PyToolkit::getEmbeddedMemoUniqueAddress(object));
                }
                const ObjectAnyImpl *handle = python::PyToolkit::tryGetImmutableObject(object);
                if (!handle) {
                    THROWF_COLD(InputException, m_refusals.m_memo);
                }
                // A handle with a record is read from storage like any reference, and pays for it.
                // Without one, the content exists only in the object's initializer, which is read
                // in place and charged no more than its stream bytes.
                if (handle->hasRecord()) {
                    return reference(handle->getAddress(), charge);
                }
                const ImmutableObjectInitializer *initializer = tryGetImmutableInitializer(object);
                if (!initializer) {
                    THROWF_COLD(InputException, "Non-materialized intern memo object has no initializer");
                }
                // The initializer pointer is borrowed, and nothing here keeps its object alive.
                // The parent collection or initializer that holds the object must do so during the
                // walk.
                return Content{nullptr, initializer, {}};
            }

            [[noreturn]] void throwNotImmutable() const { THROWF_COLD(InputException, m_refusals.m_reference); }
        };

        // FNV-1a over the stream's bytes, scalars little-endian.
        class StreamHash
        {
        public:
            // The byte is xored in before the multiplication, which wraps modulo 2^64.
            // ScalarFieldBatch repeats this same step by hand, so the two must be changed
            // together.
            void mix(std::uint8_t value) { m_state = (m_state ^ value) * c_hash_prime; }
            void mixLittleEndian(std::uint64_t value, unsigned size)
            {
                // Bytes are taken by shifting, so the result does not depend on the byte order of
                // the host: 0x0102 with size 4 is mixed as 02, 01, 00, 00.
                for (unsigned i = 0; i < size; ++i) {
                    mix(static_cast<std::uint8_t>(value >> (8 * i)));
                }
            }
            std::uint64_t state() const { return m_state; }

        private:
            std::uint64_t m_state = c_hash_start;
        };

        // The hash state of one stream and its budget.
        class HashSink
        {
        public:
            void token(Token token) { byte(static_cast<std::uint8_t>(token)); }
            void byte(std::uint8_t value)
            {
                // Every writer charges before it mixes, so a budget that runs out throws before
                // the byte enters the hash.
                m_budget.add(1);
                m_hash.mix(value);
            }
            void u32(std::uint32_t value)
            {
                m_budget.add(4);
                m_hash.mixLittleEndian(value, 4);
            }
            void u64(std::uint64_t value)
            {
                m_budget.add(8);
                m_hash.mixLittleEndian(value, 8);
            }
            // The token, the length, the bytes.
            void bytes(Token kind, std::string_view data)
            {
                token(kind);
                // The length goes ahead of the bytes, so that neighbouring strings cannot run
                // together: the tuples ("ab", "c") and ("a", "bc") give different streams.
                u64(data.size());
                // The whole run is charged at once, so a string over the limit is refused before
                // any of its bytes are read.
                m_budget.add(data.size());
                for (const char c : data) {
                    m_hash.mix(static_cast<std::uint8_t>(c));
                }
            }
            // Takes budget without touching the hash. This is why an object reached by reference
            // hashes the same as one nested in place, although the reference costs 1024 more.
            void charge(std::uint64_t n) { m_budget.add(n); }
            // Mixes a u64 whose 8 bytes were charged already.
            void mixCharged(std::uint64_t value) { m_hash.mixLittleEndian(value, 8); }
            std::uint64_t state() const { return m_hash.state(); }

        private:
            StreamBudget m_budget;
            StreamHash m_hash;
        };

        // The hashes of fields of a fixed int or float, whose streams are alike: field token,
        // key, token, 8 value bytes (14 bytes: no budget can run out on them). c_lanes of them
        // are hashed side by side, so that their independent chains of multiplications overlap;
        // their sum is added to the caller's.
        class ScalarFieldBatch
        {
        public:
            // Keeps a reference to the caller's sum, which must outlive the batch. There is no
            // flush on destruction: the caller has to call flush after its last field, or up to 7
            // waiting fields are missing from the sum.
            explicit ScalarFieldBatch(std::uint64_t &sum) : m_sum(sum) {}
            // A copy would hold the same waiting fields and the same sum, and both flushing would
            // count those fields twice.
            ScalarFieldBatch(const ScalarFieldBatch &) = delete;
            ScalarFieldBatch &operator=(const ScalarFieldBatch &) = delete;

            // False (nothing taken) for a field of another kind.
            bool tryAdd(const FieldValue &field)
            {
                const ContentValue &value = field.m_value;
                // Integers from a stored field map come as items and are turned away here. They
                // take the ordinary path through hashPart, which produces the same bytes and so
                // the same hash.
                if (value.m_form != ContentValue::Form::FIXED) {
                    return false;
                }
                switch (value.m_kind) {
                case StorageClass::INT64:
                case StorageClass::PACKED_INT32:
                    m_tokens[m_size] = static_cast<std::uint8_t>(Token::INT);
                    break;
                case StorageClass::FP_NUMERIC64:
                    m_tokens[m_size] = static_cast<std::uint8_t>(Token::FLOAT);
                    break;
                default:
                    return false;
                }
                // The key and the bits are stored only after the kind is accepted. A refused field
                // leaves m_size alone, so nothing of it is ever hashed.
                m_keys[m_size] = field.m_key;
                m_bits[m_size] = value.m_value;
                if (++m_size == c_lanes) {
                    flush();
                }
                return true;
            }

            // A full batch is hashed side by side, its lanes in registers; the lanes of a
            // partial one each on its own.
            void flush()
            {
                // With 11 scalar fields, the eighth triggers a full batch from tryAdd, and the
                // last three are hashed one by one when writeObject calls flush at the end. An
                // empty batch adds nothing.
                if (m_size == c_lanes) {
                    hashLanes<c_lanes>(0);
                } else {
                    for (std::size_t lane = 0; lane < m_size; ++lane) {
                        hashLanes<1>(lane);
                    }
                }
                m_size = 0;
            }

        private:
            static constexpr std::size_t c_lanes = 8;

            std::uint64_t &m_sum;
            std::array<std::uint32_t, c_lanes> m_keys{};
            std::array<std::uint8_t, c_lanes> m_tokens{};
            std::array<std::uint64_t, c_lanes> m_bits{};
            std::size_t m_size = 0;

            // The field hashes of lanes [first, first + N), added to the sum.
            template <std::size_t N> void hashLanes(std::size_t first)
            {
                // The first byte, the FIELD token, is the same for each lane, so its step is
                // worked out at compile time. What follows must match the sink path in writeObject
                // byte for byte: 4 key bytes, the type token, 8 value bytes.
                constexpr std::uint64_t field_start =
                    (c_hash_start ^ static_cast<std::uint8_t>(Token::FIELD)) * c_hash_prime;
                std::array<std::uint64_t, N> states;
                states.fill(field_start);
                for (unsigned at = 0; at < 4; ++at) {
                    // The lanes form the inner loop, so consecutive multiplications belong to
                    // different hashes and do not wait for one another. Swapping the loops gives
                    // the same result but loses the overlap.
                    for (std::size_t lane = 0; lane < N; ++lane) {
                        states[lane] = (states[lane] ^ ((m_keys[first + lane] >> (8 * at)) & 0xFF)) * c_hash_prime;
                    }
                }
                for (std::size_t lane = 0; lane < N; ++lane) {
                    states[lane] = (states[lane] ^ m_tokens[first + lane]) * c_hash_prime;
                }
                for (unsigned at = 0; at < 8; ++at) {
                    for (std::size_t lane = 0; lane < N; ++lane) {
                        states[lane] = (states[lane] ^ ((m_bits[first + lane] >> (8 * at)) & 0xFF)) * c_hash_prime;
                    }
                }
                for (std::size_t lane = 0; lane < N; ++lane) {
                    // Addition modulo 2^64 gives the same total in any order, so it makes no
                    // difference which fields were batched and when.
                    m_sum += states[lane];
                }
            }
        };

        // Writes the stream of objects and values into a sink; fields, set elements and dict
        // pairs go to fresh sinks whose states are summed.
        class InternStreamer
        {
        public:
            // Both refusals use one text here, unlike in the comparator. The sink and the fixture
            // pointer are held by reference and must outlive the streamer.
            InternStreamer(HashSink &sink, const swine_ptr<Fixture> &fixture)
                : m_sink(sink), m_fixture(fixture), m_resolver(fixture, {c_not_immutable, c_not_immutable})
            {
            }

            template <typename C> void writeObject(const C &content)
            {
                // The fields are hashed apart and summed, because a stored object yields them
                // table by table and a pending one in another order, yet both need the same hash.
                // Whatever the number of fields, the object adds 22 bytes to its sink: 1 + 4 for
                // token and class, 1 + 8 for the count, 8 for the sum.
                const WalkLevel level;
                m_sink.token(Token::OBJECT);
                m_sink.u32(classRefOf(content));
                m_sink.token(Token::FIELD);
                // the count's bytes are charged in their place and mixed once the walk has
                // counted the fields (whose hashes have sinks of their own)
                m_sink.charge(8);
                std::uint64_t count = 0;
                std::uint64_t sum = 0;
                ScalarFieldBatch scalars(sum);
                forEachField(content, [&](const FieldValue &field) {
                    ++count;
                    if (scalars.tryAdd(field)) {
                        return;
                    }
                    // Strings, collections, references and the other values not taken by the batch
                    // go through a sink of their own. Each starts on an empty budget, so a large
                    // field does not use up what its neighbours may spend.
                    sum += hashPart([&field](HashSink &sink, InternStreamer &streamer) {
                        sink.token(Token::FIELD);
                        sink.u32(field.m_key);
                        streamer.writeValue(field.m_value);
                    });
                });
                // Has to come before sum is mixed, or the fields still waiting in the batch would
                // be left out.
                scalars.flush();
                // The count goes in ahead of the sum, in the place its 8 bytes were charged for.
                m_sink.mixCharged(count);
                m_sink.u64(sum);
            }

            void writeValue(const ContentValue &value)
            {
                // The token is settled before anything is written, so a value of an unsupported
                // type throws without leaving part of itself in the sink.
                const Token token = tokenOf(value);
                switch (token) {
                case Token::NONE:
                    m_sink.token(token);
                    return;
                case Token::BOOL:
                    m_sink.token(token);
                    m_sink.byte(boolByte(value));
                    return;
                case Token::INT:
                    m_sink.token(token);
                    m_sink.u64(intBits(value));
                    return;
                case Token::FLOAT:
                    m_sink.token(token);
                    m_sink.u64(floatBits(value));
                    return;
                case Token::FIXED: {
                    const auto [kind, bits] = fixedPayload(value);
                    m_sink.token(token);
                    // The storage class goes into the stream as well, so a date and a time that
                    // happen to pack into the same 8 bytes remain different content.
                    m_sink.byte(static_cast<std::uint8_t>(kind));
                    m_sink.u64(bits);
                    return;
                }
                case Token::STRING:
                case Token::BYTES:
                    m_sink.bytes(token, bytesPayload(value, token));
                    return;
                case Token::TUPLE:
                    writeTuple(value);
                    return;
                case Token::SET:
                    writeSet(value);
                    return;
                case Token::DICT:
                    writeDict(value);
                    return;
                default: {
                    // The content is written into the current sink as if it stood in place, so a
                    // nested object, a reference to an equal one and a pending one all give the
                    // same bytes. The local Content keeps a referenced record mapped until
                    // writeObject returns.
                    const Content content = m_resolver.resolve(value, [this](std::uint64_t n) { m_sink.charge(n); });
                    if (content.m_stored) {
                        writeObject(*content.m_stored);
                    } else {
                        writeObject(*content.m_pending);
                    }
                }
                }
            }

        private:
            HashSink &m_sink;
            const swine_ptr<Fixture> &m_fixture;
            ContentResolver m_resolver;

            // The final state of a fresh sink that write(sink, streamer) filled.
            template <typename F> std::uint64_t hashPart(F &&write) const
            {
                // The new streamer shares the fixture but nothing else, so the part is hashed from
                // the seed with an empty budget. Nesting is still bounded, as the guards in the
                // write methods apply across streamers.
                HashSink sink;
                InternStreamer streamer(sink, m_fixture);
                write(sink, streamer);
                return sink.state();
            }

            void writeTuple(const ContentValue &value)
            {
                const WalkLevel level;
                // Items go into the same sink one after another, so their order counts and they
                // share one budget. The tuple (1, 2) takes 1 + 8 bytes for token and size and 1 +
                // 8 for each integer, 27 in all.
                m_sink.token(Token::TUPLE);
                if (value.m_form == ContentValue::Form::ITEM) {
                    const o_tuple<false> &tuple = storedTuple(*value.m_item);
                    m_sink.u64(tuple.size());
                    for (const o_tuple_item &item : tuple) {
                        writeValue(ContentValue::item(item));
                    }
                    return;
                }
                PyObject *sequence = pythonSequence(value);
                const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
                m_sink.u64(static_cast<std::uint64_t>(size));
                for (Py_ssize_t i = 0; i < size; ++i) {
                    // The item is borrowed from the sequence, so the sequence must not be changed
                    // while it is written.
                    writeValue(ContentValue::python(PySequence_Fast_GET_ITEM(sequence, i)));
                }
            }

            void writeSet(const ContentValue &value)
            {
                const WalkLevel level;
                std::uint64_t sum = 0;
                const auto element = [&sum, this](const ContentValue &each) {
                    // Each element is hashed on its own and the hashes are added, since a stored
                    // set and a Python set may list the same elements in different orders. The
                    // sink argument is unused: an element needs no token in front, as its value
                    // starts with one.
                    sum += hashPart([&each](HashSink &, InternStreamer &streamer) { streamer.writeValue(each); });
                };
                // Size and sum follow the token, so an empty set still writes 17 bytes (token, 0,
                // 0) and differs from an empty dict by its token.
                m_sink.token(Token::SET);
                if (value.m_form == ContentValue::Form::ITEM) {
                    const o_set &set = storedSet(*value.m_item);
                    m_sink.u64(set.size());
                    for (const o_tuple_item &item : set) {
                        element(ContentValue::item(item));
                    }
                } else {
                    PyObject *set = pythonSet(value);
                    m_sink.u64(static_cast<std::uint64_t>(PySet_GET_SIZE(set)));
                    forEachSetElement(set, [&element](PyObject *each) { element(ContentValue::python(each)); });
                }
                m_sink.u64(sum);
            }

            void writeDict(const ContentValue &value)
            {
                const WalkLevel level;
                std::uint64_t sum = 0;
                const auto pair = [&sum, this](const ContentValue &key, const ContentValue &item) {
                    sum += hashPart([&key, &item](HashSink &sink, InternStreamer &streamer) {
                        // Key and value share one sink in this order, so the pair is hashed as a
                        // unit: {1: 2} and {2: 1} give different sums. Pairs are then added up
                        // like set elements, which makes their order irrelevant.
                        sink.token(Token::DICT_PAIR);
                        streamer.writeValue(key);
                        streamer.writeValue(item);
                    });
                };
                m_sink.token(Token::DICT);
                if (value.m_form == ContentValue::Form::ITEM) {
                    const o_dict &dict = storedDict(*value.m_item);
                    m_sink.u64(dict.size());
                    for (const o_dict_pair &each : dict) {
                        pair(ContentValue::item(each.key()), ContentValue::item(each.value()));
                    }
                } else {
                    PyObject *dict = pythonDict(value);
                    m_sink.u64(static_cast<std::uint64_t>(PyDict_GET_SIZE(dict)));
                    Py_ssize_t position = 0;
                    PyObject *key = nullptr;
                    PyObject *item = nullptr;
                    // no Python code runs meanwhile, so the borrowed pairs stay
                    while (PyDict_Next(dict, &position, &key, &item)) {
                        pair(ContentValue::python(key), ContentValue::python(item));
                    }
                }
                m_sink.u64(sum);
            }
        };

        template <typename C> std::uint64_t hashObject(const swine_ptr<Fixture> &fixture, const C &content)
        {
            // The outermost sink holds only the 22 bytes of the object itself, since all fields
            // are hashed in sinks of their own.
            HashSink sink;
            InternStreamer(sink, fixture).writeObject(content);
            return sink.state();
        }

        // Two overloads let compareScalars serve both widths. An argument type that is neither may
        // be ambiguous, which is why some calls name the 64-bit type explicitly.
        constexpr std::uint32_t byteSwapped(std::uint32_t value) { return __builtin_bswap32(value); }
        constexpr std::uint64_t byteSwapped(std::uint64_t value) { return __builtin_bswap64(value); }

        // -1, 0 or 1 as the little-endian byte sequences of the values compare.
        template <typename T> int compareScalars(T left, T right)
        {
            if (left == right) {
                return 0;
            }
            // This is the order of the stream bytes, not the numeric one. For 1 and 256 as 32-bit
            // values the bytes are 01 00 00 00 and 00 01 00 00, swapped 0x01000000 and 0x00010000,
            // so 1 compares as greater.
            return byteSwapped(left) < byteSwapped(right) ? -1 : 1;
        }

        int compareBytes(std::uint8_t left, std::uint8_t right) { return left == right ? 0 : (left < right ? -1 : 1); }

        // Compares two contents as their streams would compare, both charged to a pair of
        // budgets that is fresh for each field, set element and dict pair.
        class InternComparator
        {
        public:
            explicit InternComparator(const swine_ptr<Fixture> &fixture)
                : m_resolver(fixture, {"Intern object reference does not resolve to an immutable object",
                                       "Interned object content can only reference immutable memo objects"})
            {
            }

            // A stored or pending left side against a stored right side, fields looked up by key.
            template <typename L> int compareObjects(const L &left, const o_embedded_object &right)
            {
                // Works from cheap to costly: class, then number of fields, then the fields
                // themselves. The right side must be stored because findField can look up a key
                // only there.
                const WalkLevel level;
                charge(1 + 4);
                int result = compareScalars(classRefOf(left), right.getClassRef());
                if (result != 0) {
                    return result;
                }
                charge(1 + 8);
                // The counts make a one-way lookup sufficient: when both sides have as many fields
                // and each left key is found on the right, the right side has no others.
                result = compareScalars(countFields(left), countFields(right));
                if (result != 0) {
                    return result;
                }
                forEachField(left, [&](const FieldValue &field) {
                    // forEachField cannot be stopped early, so after the first difference the
                    // remaining fields are visited but no longer compared, and the result stays as
                    // it is.
                    if (result != 0) {
                        return;
                    }
                    const std::optional<ContentValue> other = findField(right, field.m_key);
                    // A key that the right side lacks gives -1 at once. Otherwise the first field
                    // with different values, in the left side's walking order, decides.
                    result = other ? compareFieldValues(field.m_value, *other) : -1;
                });
                return result;
            }

            // Two pending objects, fields in order.
            int compareObjects(const ImmutableObjectInitializer &left, const ImmutableObjectInitializer &right)
            {
                const WalkLevel level;
                charge(1 + 4);
                int result = compareScalars(classRefOf(left), classRefOf(right));
                if (result != 0) {
                    return result;
                }
                // Neither side offers a lookup by key, so both are listed and matched by position.
                // The lists hold borrowed pointers to the members, which the two initializers keep
                // alive.
                const std::vector<FieldValue> left_fields = fieldsOf(left);
                const std::vector<FieldValue> right_fields = fieldsOf(right);
                charge(1 + 8);
                // Named as 64-bit because size() returns size_t, which need not be the exact type
                // that byteSwapped is overloaded for.
                result = compareScalars<std::uint64_t>(left_fields.size(), right_fields.size());
                // The loop runs only while the result is 0, so the sizes are equal and the left
                // size is a valid bound for the right list as well.
                for (std::size_t i = 0; result == 0 && i < left_fields.size(); ++i) {
                    charge(4);
                    result = compareScalars(left_fields[i].m_key, right_fields[i].m_key);
                    if (result == 0) {
                        result = compareFieldValues(left_fields[i].m_value, right_fields[i].m_value);
                    }
                }
                return result;
            }

            int compareObjects(const o_embedded_object &left, const ImmutableObjectInitializer &right)
            {
                // Turns the sides round so that the pending object is walked and the stored one
                // searched, then flips the sign. This needs results of exactly -1, 0 or 1, which
                // the helpers all return.
                return -compareObjects(right, left);
            }

        private:
            StreamBudget m_left;
            StreamBudget m_right;
            ContentResolver m_resolver;

            void charge(std::uint64_t n)
            {
                // Both budgets take the same amount on each charge and are replaced together, so
                // they stay equal. A reference met on one side is therefore billed to both.
                m_left.add(n);
                m_right.add(n);
            }

            template <typename F> int inFreshBudgets(F &&compare)
            {
                // Matches the fresh sinks of the streamer: one part's bytes do not count against
                // the next. If compare throws, the saved budgets are not put back, which does no
                // harm as the exception ends the whole comparison and its comparator.
                const StreamBudget left = std::exchange(m_left, {});
                const StreamBudget right = std::exchange(m_right, {});
                const int result = compare();
                m_left = left;
                m_right = right;
                return result;
            }

            // Two field values on fresh budgets. Fixed values of one int or float kind compare
            // their bits at once: their stream bytes cannot exhaust a fresh budget.
            int compareFieldValues(const ContentValue &left, const ContentValue &right)
            {
                // Requires the same kind on both sides. An INT64 against a PACKED_INT32 takes the
                // long way through compareValues, where both get Token::INT and are compared by
                // their 64 bits all the same.
                if (left.m_form == ContentValue::Form::FIXED && right.m_form == ContentValue::Form::FIXED &&
                    left.m_kind == right.m_kind &&
                    (left.m_kind == StorageClass::INT64 || left.m_kind == StorageClass::PACKED_INT32 ||
                     left.m_kind == StorageClass::FP_NUMERIC64)) {
                    return compareScalars<std::uint64_t>(left.m_value, right.m_value);
                }
                return inFreshBudgets([&] { return compareValues(left, right); });
            }

            static std::vector<FieldValue> fieldsOf(const ImmutableObjectInitializer &initializer)
            {
                std::vector<FieldValue> fields;
                forEachField(initializer, [&fields](const FieldValue &field) { fields.push_back(field); });
                return fields;
            }

            // The field of the key in a stored object, or none.
            static std::optional<ContentValue> findField(const o_embedded_object &object, std::uint32_t key)
            {
                std::pair<StorageClass, std::uint64_t> slot;
                // The reverse of packedKey: 0x80000143 gives index 5 and slot 3, with the mask
                // also removing the marker bit. The marker decides the search, since a sub-slot
                // can only be found inside a PACK_2 entry.
                if ((key & 0x80000000u) != 0) {
                    const std::uint32_t index = (key >> 6) & 0x3FFFFF;
                    for (const bool positional : {true, false}) {
                        const bool found =
                            positional ? object.pos_vt().find(index, slot) : object.index_vt().find(index, slot);
                        // An entry of another class, or a PACK_2 word without this slot, does not
                        // end the search; the indexed table is still tried after the positional
                        // one.
                        if (found && slot.first == StorageClass::PACK_2) {
                            if (const auto packed = packedSlot(slot.second, key & 63)) {
                                return packed;
                            }
                        }
                    }
                    return std::nullopt;
                }
                const auto present = [&slot] {
                    // Has to skip the same entries as forEachFixedField. PACK_2 is left out
                    // because its values are fields only under their packed keys, never under the
                    // plain index.
                    return slot.first != StorageClass::UNDEFINED && slot.first != StorageClass::DELETED &&
                           slot.first != StorageClass::PACK_2;
                };
                // slot is read only after the find that filled it has succeeded. A deleted entry
                // in the positional table does not hide a live one in the indexed table.
                if ((object.pos_vt().find(key, slot) && present()) ||
                    (object.index_vt().find(key, slot) && present())) {
                    return ContentValue::fixed(slot.first, slot.second);
                }
                // The field map comes last. It gives a null when the key is missing there too, and
                // then the object has no such field.
                if (const o_tuple_item *item = object.variableValue(key)) {
                    return ContentValue::item(*item);
                }
                return std::nullopt;
            }

            int compareValues(const ContentValue &left, const ContentValue &right)
            {
                // unordered parts are looked up on the right side, which a stored item can do
                // only for stored items
                if (left.m_form == ContentValue::Form::ITEM && right.isLanguage()) {
                    // Happens at most once for a pair: the new left side is a language value, so
                    // the condition fails in the inner call. Negating its result restores the
                    // order the caller asked for.
                    return -compareValues(right, left);
                }
                const Token token = tokenOf(left);
                const Token other = tokenOf(right);
                charge(1);
                // Values of different kinds are ordered by token number and their payloads are not
                // read: None (7) comes before an integer (9), and the integer 1 differs from the
                // float 1.0 (10).
                if (token != other) {
                    return token < other ? -1 : 1;
                }
                switch (token) {
                case Token::NONE:
                    return 0;
                case Token::BOOL:
                    charge(1);
                    return compareBytes(boolByte(left), boolByte(right));
                case Token::INT:
                    charge(8);
                    return compareScalars(intBits(left), intBits(right));
                case Token::FLOAT:
                    charge(8);
                    return compareScalars(floatBits(left), floatBits(right));
                case Token::FIXED: {
                    const auto [left_kind, left_bits] = fixedPayload(left);
                    const auto [right_kind, right_bits] = fixedPayload(right);
                    charge(1 + 8);
                    // The kind byte comes first in the stream, so it decides before the packed
                    // value does, and two values with equal bits but different classes are not
                    // equal.
                    const int result =
                        compareBytes(static_cast<std::uint8_t>(left_kind), static_cast<std::uint8_t>(right_kind));
                    return result != 0 ? result : compareScalars(left_bits, right_bits);
                }
                case Token::STRING:
                case Token::BYTES:
                    return compareRuns(bytesPayload(left, token), bytesPayload(right, token));
                case Token::TUPLE:
                    return compareTuples(left, right);
                case Token::SET:
                    return compareSets(left, right);
                case Token::DICT:
                    return compareDicts(left, right);
                default:
                    return compareContents(left, right);
                }
            }

            int compareRuns(std::string_view left, std::string_view right)
            {
                charge(8);
                // The length precedes the bytes in the stream, so it decides first: "b" comes
                // before "aa". Being compared as little-endian bytes, a length of 256 even comes
                // before a length of 1.
                const int result = compareScalars<std::uint64_t>(left.size(), right.size());
                if (result != 0) {
                    return result;
                }
                charge(left.size());
                // Reached only with equal lengths, so one size covers both runs. The result is
                // reduced to -1, 0 or 1, because memcmp may return any number and callers negate
                // what they get.
                const int bytes = std::memcmp(left.data(), right.data(), left.size());
                return bytes == 0 ? 0 : (bytes < 0 ? -1 : 1);
            }

            // The items of a stored tuple or a language sequence, one by one.
            class SequenceCursor
            {
            public:
                explicit SequenceCursor(const ContentValue &value)
                {
                    // A stored tuple is read through m_next and leaves m_sequence null, which is
                    // how next tells the two sources apart. The cursor owns neither, so the value
                    // it was made from must stay alive.
                    if (value.m_form == ContentValue::Form::ITEM) {
                        const o_tuple<false> &tuple = storedTuple(*value.m_item);
                        m_size = tuple.size();
                        m_next = tuple.begin();
                    } else {
                        m_sequence = pythonSequence(value);
                        m_size = static_cast<std::uint64_t>(PySequence_Fast_GET_SIZE(m_sequence));
                    }
                }
                std::uint64_t size() const { return m_size; }
                // Requires: fewer calls than size().
                ContentValue next()
                {
                    if (m_sequence) {
                        // There is no bounds check in the macro or here, so compareTuples compares
                        // the sizes first and calls this at most size() times.
                        return ContentValue::python(PySequence_Fast_GET_ITEM(m_sequence, m_index++));
                    }
                    return ContentValue::item(*m_next++);
                }

            private:
                PyObject *m_sequence = nullptr;
                Py_ssize_t m_index = 0;
                o_tuple_item::const_iterator m_next;
                std::uint64_t m_size = 0;
            };

            int compareTuples(const ContentValue &left, const ContentValue &right)
            {
                const WalkLevel level;
                SequenceCursor left_items(left);
                SequenceCursor right_items(right);
                charge(8);
                int result = compareScalars(left_items.size(), right_items.size());
                // Items are compared in order on the running budgets, as the streamer writes them
                // into one sink. The first difference stops the loop, and two empty tuples are
                // equal without entering it.
                for (std::uint64_t i = 0; result == 0 && i < left_items.size(); ++i) {
                    const ContentValue left_item = left_items.next();
                    result = compareValues(left_item, right_items.next());
                }
                return result;
            }

            static std::uint64_t setSize(const ContentValue &value)
            {
                if (value.m_form == ContentValue::Form::ITEM) {
                    return storedSet(*value.m_item).size();
                }
                // pythonSet also checks the type here, and contains relies on that when it uses
                // the right side's object directly.
                return static_cast<std::uint64_t>(PySet_GET_SIZE(pythonSet(value)));
            }

            // Whether the right set holds the left element. Requires: a language right side
            // only with a language left side.
            static bool contains(const ContentValue &set, const ContentValue &element)
            {
                if (set.m_form == ContentValue::Form::ITEM) {
                    const o_set &stored = storedSet(*set.m_item);
                    if (element.m_form == ContentValue::Form::ITEM) {
                        return stored.contains(*element.m_item);
                    }
                    // The Python element is converted to the form a stored set can be searched
                    // with. No such way exists from a stored item to a Python object, hence the
                    // swap in compareValues.
                    return stored.contains(elementFromPythonObject(element.m_object, nullptr, o_py_set::c_unsupported));
                }
                const int found = PySet_Contains(set.m_object, element.m_object);
                // A lookup can fail, for instance in an element's own hash or equality code. That
                // must not be read as an element that is missing.
                if (found < 0) {
                    PyErr_Clear();
                    THROWF_COLD(InputException, "Unable to lookup Python set item");
                }
                return found == 1;
            }

            int compareSets(const ContentValue &left, const ContentValue &right)
            {
                const WalkLevel level;
                charge(8);
                const std::uint64_t size = setSize(left);
                // With equal sizes it is enough to find each left element on the right, because a
                // set holds no element twice.
                int result = compareScalars(size, setSize(right));
                if (result != 0) {
                    return result;
                }
                const auto element = [&](const ContentValue &each) {
                    // The first element not found sets -1. The loops below run on to the end, but
                    // the later elements cost no lookup.
                    if (result == 0 && !contains(right, each)) {
                        result = -1;
                    }
                };
                if (left.m_form == ContentValue::Form::ITEM) {
                    for (const o_tuple_item &item : storedSet(*left.m_item)) {
                        element(ContentValue::item(item));
                    }
                } else {
                    forEachSetElement(pythonSet(left), [&element](PyObject *each) {
                        element(ContentValue::python(each));
                    });
                }
                return result;
            }

            static std::uint64_t dictSize(const ContentValue &value)
            {
                if (value.m_form == ContentValue::Form::ITEM) {
                    return storedDict(*value.m_item).size();
                }
                return static_cast<std::uint64_t>(PyDict_GET_SIZE(pythonDict(value)));
            }

            // The right dict's value of the left key, or none. Requires: a language right side
            // only with a language left side.
            static std::optional<ContentValue> lookup(const ContentValue &dict, const ContentValue &key)
            {
                if (dict.m_form == ContentValue::Form::ITEM) {
                    const o_dict &stored = storedDict(*dict.m_item);
                    const o_tuple_item *value =
                        key.m_form == ContentValue::Form::ITEM
                            ? stored.get(*key.m_item)
                            : stored.get(elementFromPythonObject(key.m_object, nullptr, o_py_dict::c_unsupported));
                    return value ? std::optional<ContentValue>(ContentValue::item(*value)) : std::nullopt;
                }
                // Returns a borrowed reference, and a null both for a missing key and for an
                // error. Only the error check below keeps a failed lookup from looking like an
                // absent key.
                PyObject *value = PyDict_GetItemWithError(dict.m_object, key.m_object);
                if (!value) {
                    if (PyErr_Occurred()) {
                        PyErr_Clear();
                        THROWF_COLD(InputException, "Unable to lookup Python dict key");
                    }
                    return std::nullopt;
                }
                return ContentValue::python(value);
            }

            int compareDicts(const ContentValue &left, const ContentValue &right)
            {
                const WalkLevel level;
                charge(8);
                const std::uint64_t size = dictSize(left);
                // As with sets, equal sizes turn the one-way lookup of the left keys into a full
                // comparison.
                int result = compareScalars(size, dictSize(right));
                if (result != 0) {
                    return result;
                }
                const auto pair = [&](const ContentValue &key, const ContentValue &value) {
                    if (result != 0) {
                        return;
                    }
                    const std::optional<ContentValue> other = lookup(right, key);
                    // The key needs no comparison of its own, since the lookup has matched it.
                    // Only the value is compared, on fresh budgets like the pair's own sink in
                    // writeDict, and a missing key gives -1.
                    result = other ? inFreshBudgets([&] { return compareValues(value, *other); }) : -1;
                };
                if (left.m_form == ContentValue::Form::ITEM) {
                    for (const o_dict_pair &each : storedDict(*left.m_item)) {
                        pair(ContentValue::item(each.key()), ContentValue::item(each.value()));
                    }
                } else {
                    PyObject *dict = pythonDict(left);
                    Py_ssize_t position = 0;
                    PyObject *key = nullptr;
                    PyObject *value = nullptr;
                    // Stops at the first difference, which the loop over stored pairs leaves to
                    // the test inside pair. The key and value are borrowed from the dict and are
                    // not kept past the turn.
                    while (result == 0 && PyDict_Next(dict, &position, &key, &value)) {
                        pair(ContentValue::python(key), ContentValue::python(value));
                    }
                }
                return result;
            }

            int compareContents(const ContentValue &left, const ContentValue &right)
            {
                const auto charged = [this](std::uint64_t n) { charge(n); };
                // Both contents stay in scope until the comparison returns, because each may hold
                // the handle that keeps its record mapped. The left side is resolved first, so its
                // error is the one reported when both would fail.
                const Content a = m_resolver.resolve(left, charged);
                const Content b = m_resolver.resolve(right, charged);
                if (a.m_stored) {
                    // Four pairings end in three methods: a stored right side is searched by key,
                    // a stored left side against a pending right one is turned round, and two
                    // pending objects are matched by position.
                    return b.m_stored ? compareObjects(*a.m_stored, *b.m_stored)
                                      : compareObjects(*a.m_stored, *b.m_pending);
                }
                return b.m_stored ? compareObjects(*a.m_pending, *b.m_stored)
                                  : compareObjects(*a.m_pending, *b.m_pending);
            }
        };

    }

    // Agrees with the overload for initializers when class and fields are equal, since both write
    // the same stream. The fixture may be null as long as no reference has to be followed through
    // it.
    std::uint64_t intern_hash(const swine_ptr<Fixture> &fixture, const o_embedded_object &object)
    {
        return hashObject(fixture, object);
    }

    // Merges the initializer's pending values on the way, which rearranges its lists but leaves
    // its content as it was.
    std::uint64_t intern_hash(const swine_ptr<Fixture> &fixture, const ImmutableObjectInitializer &initializer)
    {
        return hashObject(fixture, initializer);
    }

    // Returns 0 for equal content and otherwise -1 or 1. Each call builds its own comparator, so
    // the budgets start empty and nothing carries over from one comparison to the next.
    int intern_compare(const swine_ptr<Fixture> &fixture, const ImmutableObjectInitializer &a,
                       const o_embedded_object &b)
    {
        return InternComparator(fixture).compareObjects(a, b);
    }

    int intern_compare(const swine_ptr<Fixture> &fixture, const o_embedded_object &a, const o_embedded_object &b)
    {
        return InternComparator(fixture).compareObjects(a, b);
    }

    // Runs the comparison with the sides exchanged and negates it, so the pending object's fields
    // are looked up in the stored one.
    int intern_compare(const swine_ptr<Fixture> &fixture, const o_embedded_object &a,
                       const ImmutableObjectInitializer &b)
    {
        return InternComparator(fixture).compareObjects(a, b);
    }

    // Both initializers may have their lists merged by the call, so neither can be in use by
    // another walk at that time.
    int intern_compare(const swine_ptr<Fixture> &fixture, const ImmutableObjectInitializer &a,
                       const ImmutableObjectInitializer &b)
    {
        return InternComparator(fixture).compareObjects(a, b);
    }

}
