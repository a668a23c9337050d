#include <bindings/python/PyToolkit.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include <bindings/python/MemoExpiredRef.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <bindings/python/types/PyDatetime.hpp>
#include <bindings/python/types/PyDecimal.hpp>
#include <core/exception/ThrowIt.hpp>
#include <object_model/object/o_tuple_item.hpp>
#include <object_model/value/StorageClass.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/LangCacheView.hpp>

namespace hvk::python
{

    using object_model::StorageClass;

    namespace
    {
        [[noreturn]] void notBuiltYet(const char *kind) { THROWF_COLD(InternalException, "Not built yet: ", kind); }

        // A placeholder standing for the object of that prefix and unique address.
        bool isPlaceholderOf(PyObject *object, std::uint64_t prefix_uuid, UniqueAddress unique_address)
        {
            if (!MemoExpiredRef_Check(object)) {
                return false;
            }
            const auto &expired = *reinterpret_cast<const MemoExpiredRef *>(object);
            return expired.getFixtureUUID() == prefix_uuid && expired.getUniqueAddress() == unique_address;
        }

        shared_py_object newPlaceholder(std::uint64_t prefix_uuid, UniqueAddress unique_address)
        {
            shared_py_object expired(MemoExpiredRef_new(prefix_uuid, unique_address));
            if (!expired) {
                PyErr_Clear();
                THROWF(MemoryException) << "Unable to allocate MemoExpiredRef";
            }
            return expired;
        }

        // A new object a conversion made, or the message raised (its Python error cleared).
        shared_py_object converted(PyObject *object, const char *message)
        {
            if (!object) {
                PyErr_Clear();
                THROWF(InputException) << message;
            }
            return shared_py_object(object);
        }

        shared_py_object convertedWord(PyObject *(*convert)(std::uint64_t), std::uint64_t value)
        {
            return converted(convert(value), "Failed to convert embedded value");
        }
    }

    bool PyToolkit::isCachedMemo(PyObject *object)
    {
        return m_object_hooks.m_memo_type && m_object_hooks.m_memo_type(object);
    }

    std::optional<UniqueAddress> PyToolkit::tryGetLiveMemoAddress(PyObject *object)
    {
        const ObjectHooks &hooks = m_object_hooks;
        if (!isCachedMemo(object) || !hooks.m_has_instance || !hooks.m_is_dead || !hooks.m_unique_address ||
            !hooks.m_has_instance(object) || hooks.m_is_dead(object)) {
            return std::nullopt;
        }
        return hooks.m_unique_address(object);
    }

    shared_py_object tryUnloadObjectFromCache(LangCacheView &cache, Address address,
                                              const std::shared_ptr<object_model::Class> &cls)
    {
        shared_py_object cached(cache.get(address));
        if (!cached) {
            return cached;
        }
        decExtRef(cached.get());
        if (cls) {
            if (!PyToolkit::isCachedMemo(cached.get())) {
                THROWF(InputException) << "Invalid object type: " << Py_TYPE(cached.get())->tp_name
                                       << " (Memo expected)";
            }
            if (&PyToolkit::getMemoType(cached.get()) != cls.get()) {
                THROWF(InputException) << "Memo type mismatch";
            }
        }
        return cached;
    }

    shared_py_object PyToolkit::unloadExpiredRef(const swine_ptr<Fixture> &fixture, Address address,
                                                 std::uint64_t prefix_uuid, UniqueAddress unique_address)
    {
        LangCacheView &cache = fixture->getLangCacheView();
        if (shared_py_object cached = tryUnloadObjectFromCache(cache, address, nullptr)) {
            if (isPlaceholderOf(cached.get(), prefix_uuid, unique_address) ||
                (prefix_uuid == fixture->getUUID() && tryGetLiveMemoAddress(cached.get()) == unique_address)) {
                return cached;
            }
            // another object took the address: it keeps its entry
            return newPlaceholder(prefix_uuid, unique_address);
        }
        shared_py_object expired = newPlaceholder(prefix_uuid, unique_address);
        cache.add(address, expired.get());
        return expired;
    }

    shared_py_object PyToolkit::unloadEmbeddedInstance(const swine_ptr<Fixture> &, PyObject *root,
                                                       const object_model::o_tuple_item &item)
    {
        const StorageClass kind = item.itemKind();
        switch (kind) {
        case StorageClass::NONE:
            return shared_py_object::fromBorrowed(Py_None);
        case StorageClass::STRING_REF:
        case StorageClass::EMBEDDED_STRING: {
            const std::string_view text = item.stringValue();
            return converted(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"),
                             "Failed to convert embedded string");
        }
        case StorageClass::INT64:
            return converted(PyLong_FromLongLong(item.intValue()), "Failed to convert embedded value");
        case StorageClass::PTIME64:
            return converted(PyLong_FromUnsignedLongLong(item.uint64Value()), "Failed to convert embedded value");
        case StorageClass::FP_NUMERIC64:
            return converted(PyFloat_FromDouble(item.doubleValue()), "Failed to convert embedded value");
        case StorageClass::DATE:
            return convertedWord(uint64ToPyDate, item.uint64Value());
        case StorageClass::DATETIME:
            return convertedWord(uint64ToPyDatetime, item.uint64Value());
        case StorageClass::DATETIME_TZ:
            return convertedWord(uint64ToPyDatetimeWithTZ, item.uint64Value());
        case StorageClass::TIME:
            return convertedWord(uint64ToPyTime, item.uint64Value());
        case StorageClass::TIME_TZ:
            return convertedWord(uint64ToPyTimeWithTz, item.uint64Value());
        case StorageClass::DECIMAL:
            return convertedWord(uint64ToPyDecimal, item.uint64Value());
        case StorageClass::BYTES:
        case StorageClass::EMBEDDED_BYTES:
            return converted(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(item.blobData()),
                                                       static_cast<Py_ssize_t>(item.blobSize())),
                             "Failed to convert embedded bytes");
        case StorageClass::BOOLEAN:
            return shared_py_object::fromBorrowed(item.boolValue() ? Py_True : Py_False);
        case StorageClass::PACKED_INT32:
            return converted(PyLong_FromLongLong(item.intValue()), "Failed to convert embedded value");
        case StorageClass::EMBEDDED_TUPLE:
            if (!root) {
                THROWF(InputException) << "Embedded tuple retrieval requires a root memo object";
            }
            notBuiltYet("EmbeddedTuple");
        case StorageClass::EMBEDDED_SET:
            if (!root) {
                THROWF(InputException) << "Embedded set retrieval requires a root memo object";
            }
            notBuiltYet("EmbeddedSet");
        case StorageClass::EMBEDDED_DICT:
            if (!root) {
                THROWF(InputException) << "Embedded dict retrieval requires a root memo object";
            }
            notBuiltYet("EmbeddedDict");
        case StorageClass::EMBEDDED_OBJECT:
            if (!root) {
                THROWF(InputException) << "Embedded object retrieval requires a root memo object";
            }
            notBuiltYet("EmbeddedObject");
        default:
            THROWF_COLD(InputException, "Unsupported embedded immutable member storage class: ",
                        static_cast<unsigned>(kind));
        }
    }

}
