/*
 * Gives the two enum value types their Python behaviour: string forms, hashing, equality and
 * deallocation, wired in by one slot helper. The string, hash and comparison slots first extract
 * the C++ content through enumValueOf or enumValueReprOf, which answer null for an empty record,
 * and each has a result for that case. Both types share one richcompare, so a stored value and a
 * representation can be compared from either side; the representation is then looked up in the
 * stored value's prefix.
 */
#include <bindings/python/types/PyEnumValue.hpp>

#include <optional>
#include <string_view>

#include <bindings/python/Types.hpp>
#include <bindings/python/runSafe.hpp>
#include <object_model/enum/Enum.hpp>
#include <object_model/enum/EnumFactory.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    namespace
    {
        using object_model::EnumFactory;
        using object_model::EnumValue;
        using object_model::EnumValueRepr;

        EnumFactory &enumsIn(Fixture &fixture) { return fixture.getResourceManager().select<EnumFactory>(); }

        template <typename Record> auto *valueOf(PyObject *object, PyTypeObject &type) noexcept
        {
            auto *record = reinterpret_cast<Record *>(object);
            // The type is compared before the record is touched, since the cast holds only for
            // that exact type, and hasExt() comes before ext() because an object made by calling
            // the type holds nothing.
            return object && Py_TYPE(object) == &type && record->hasExt() ? &record->ext() : nullptr;
        }

        PyObject *text(std::string_view value)
        {
            // The length is passed along, so the text needs no terminator and may hold null bytes.
            return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
        }

        // Python keeps -1 for a failed hash.
        Py_hash_t asPyHash(std::uint64_t hash) noexcept
        {
            // Where Py_hash_t has 64 bits, a hash with all bits set casts to -1 and is returned as
            // -2.
            const auto result = static_cast<Py_hash_t>(hash);
            return result == -1 ? -2 : result;
        }

        // The name of the value's stored enum; "???" once its prefix is closed.
        std::string enumNameOf(const EnumValue &value)
        {
            const swine_ptr<Fixture> fixture = value.getFixture().lock();
            if (!fixture || fixture->isClosed()) {
                return "???";
            }
            return enumsIn(*fixture).getEnumByUID(value.getUID())->getName();
        }

        // The value of the representation in the value's prefix, made there where it may be.
        std::optional<EnumValue> resolved(const EnumValue &value, const EnumValueRepr &repr)
        {
            const swine_ptr<Fixture> fixture = value.lockFixture();
            return enumsIn(*fixture).tryGetEnumValue(repr);
        }

        // The equality of two enum objects of any kind; none for other objects.
        std::optional<bool> equal(PyObject *self, PyObject *other)
        {
            const EnumValue *value = enumValueOf(self);
            const EnumValueRepr *repr = enumValueReprOf(self);
            const EnumValue *other_value = enumValueOf(other);
            const EnumValueRepr *other_repr = enumValueReprOf(other);
            if ((!value && !repr) || (!other_value && !other_repr)) {
                return std::nullopt;
            }
            if (value && other_value) {
                return *value == *other_value;
            }
            if (repr && other_repr) {
                return *repr == *other_repr;
            }
            // By now one side is a value and the other a representation, since an object has one
            // exact type and like pairs have returned. The lookup reaches into the value's prefix;
            // finding nothing there means unequal, not an error.
            const EnumValue &stored = value ? *value : *other_value;
            const std::optional<EnumValue> found = resolved(stored, repr ? *repr : *other_repr);
            return found && *found == stored;
        }

        PyObject *richcompare(PyObject *self, PyObject *other, int op)
        {
            // Ordering is declined before the lock is taken; Python then tries the other operand
            // and raises TypeError if that declines too.
            if (op != Py_EQ && op != Py_NE) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            return runLocked([=]() -> PyObject * {
                const std::optional<bool> result = equal(self, other);
                if (!result) {
                    Py_RETURN_NOTIMPLEMENTED;
                }
                // For unequal operands and !=, both *result and op == Py_EQ are false, so the
                // answer is True; == on the same pair compares false with true and gives False.
                return PyBool_FromLong(*result == (op == Py_EQ));
            });
        }

        PyObject *valueStr(PyObject *self)
        {
            // The value carries its own name, so this works without opening the prefix and without
            // the lock.
            const EnumValue *value = enumValueOf(self);
            return text(value ? value->getName() : std::string_view());
        }

        PyObject *valueRepr(PyObject *self)
        {
            return runLocked([self]() -> PyObject * {
                const EnumValue *value = enumValueOf(self);
                if (!value) {
                    return PyUnicode_FromString("<EnumValue ???.>");
                }
                // enumNameOf goes to the fixture, which is why this slot runs locked. Its
                // temporary string lives until the call returns, long enough for c_str().
                return PyUnicode_FromFormat("<EnumValue %s.%s>", enumNameOf(*value).c_str(), value->getName().c_str());
            });
        }

        Py_hash_t valueHash(PyObject *self)
        {
            // -1 is what tp_hash must return on failure; asPyHash keeps real hashes off that
            // number.
            return runLocked<-1>([self] {
                const EnumValue *value = enumValueOf(self);
                return value ? asPyHash(value->getPermHash()) : 0;
            });
        }

        void valueDel(PyObject *self) { deallocWrapper<PyEnumValueRecord, false>(self); }

        PyObject *reprStr(PyObject *self)
        {
            const EnumValueRepr *repr = enumValueReprOf(self);
            return text(repr ? repr->getName() : std::string_view());
        }

        PyObject *reprRepr(PyObject *self)
        {
            const EnumValueRepr *repr = enumValueReprOf(self);
            return PyUnicode_FromFormat("<EnumValue ???.%s>", repr ? repr->getName().c_str() : "");
        }

        Py_hash_t reprHash(PyObject *self)
        {
            const EnumValueRepr *repr = enumValueReprOf(self);
            return repr ? asPyHash(repr->getPermHash()) : 0;
        }

        void reprDel(PyObject *self) { deallocWrapper<PyEnumValueReprRecord, false>(self); }

        void setSlots(PyTypeObject &type, Py_ssize_t size, destructor del, reprfunc repr, reprfunc str,
                      hashfunc hash) noexcept
        {
            // Must match the record type that the deallocator and the other slots cast to.
            type.tp_basicsize = size;
            type.tp_dealloc = del;
            type.tp_repr = repr;
            type.tp_str = str;
            type.tp_hash = hash;
            // Set together with tp_hash: a type that defines comparison without a hash becomes
            // unhashable in Python.
            type.tp_richcompare = richcompare;
        }
    }

    bool PyEnumValue_Check(PyObject *object) noexcept { return object && Py_TYPE(object) == &PyEnumValueType; }

    bool PyEnumValueRepr_Check(PyObject *object) noexcept
    {
        return object && Py_TYPE(object) == &PyEnumValueReprType;
    }

    shared_py_object makePyEnumValue(const EnumValue &value)
    {
        shared_py_object object = allocateStatic(PyEnumValueType);
        // The shared_py_object already owns the allocation, so it is released if makeNew throws.
        reinterpret_cast<PyEnumValueRecord *>(object.get())->makeNew(value);
        return object;
    }

    shared_py_object makePyEnumValueRepr(const std::shared_ptr<object_model::EnumTypeDef> &type_def,
                                         const std::string &name)
    {
        shared_py_object object = allocateStatic(PyEnumValueReprType);
        reinterpret_cast<PyEnumValueReprRecord *>(object.get())->makeNew(type_def, name);
        return object;
    }

    // The pointer leads into the Python object and is valid only while the caller keeps that
    // object alive.
    const EnumValue *enumValueOf(PyObject *object) noexcept
    {
        return valueOf<PyEnumValueRecord>(object, PyEnumValueType);
    }

    const EnumValueRepr *enumValueReprOf(PyObject *object) noexcept
    {
        return valueOf<PyEnumValueReprRecord>(object, PyEnumValueReprType);
    }

    void setEnumValueSlots(PyTypeObject &type) noexcept
    {
        setSlots(type, sizeof(PyEnumValueRecord), valueDel, valueRepr, valueStr, valueHash);
    }

    void setEnumValueReprSlots(PyTypeObject &type) noexcept
    {
        setSlots(type, sizeof(PyEnumValueReprRecord), reprDel, reprRepr, reprStr, reprHash);
    }

}
