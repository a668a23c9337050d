// object_model::TypedItemMember<LangToolkit>: how the persistent collections keep a language
// value as a typed item: make takes the value's storage class and creates its member (which
// takes the reference the item holds), unload gives the language object back, release gives
// the reference back, and matches tells whether a stored element stands for a value (the same
// object, else Python equality).
// Besides the member dispatch's, it needs of the toolkit getTypeId(object) (the language type
// id; InputException "Type unsupported by halvek: " + type name for an unknown type) and
// compare(left, right) (Python equality; InputException "Comparison failed" when it raises).
// Statics only; callers hold the API lock and the interpreter's global lock, and a fixture lock
// to make or release.
// Invariant: a failed make leaves nothing created and the fixture's counts as they were.
#pragma once

#include <cstdint>

#include <bindings/python/TypeId.hpp>
#include <core/memory/AccessOptions.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/set/o_typed_item.hpp>
#include <object_model/value/Member.hpp>
#include <object_model/value/StorageClass.hpp>
#include <object_model/value/StorageClassMapper.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::object_model
{

    template <typename LangToolkit> struct TypedItemMember
    {
        using ObjectPtr = typename LangToolkit::ObjectPtr;
        using ObjectSharedPtr = typename LangToolkit::ObjectSharedPtr;
        using Dispatch = MemberDispatch<LangToolkit>;

        // The item of the value, its member created. InputException "Storage class unknown for
        // common language type ID: " + id for a type without one; the create errors otherwise.
        static o_typed_item make(const swine_ptr<Fixture> &fixture, ObjectPtr object, AccessFlags access_mode)
        {
            const bindings::TypeId type_id = LangToolkit::getTypeId(object);
            StorageClass storage_class = StorageClassMapper::instance().getPreStorageClass(type_id, false);
            if (storage_class == StorageClass::OBJECT_REF || storage_class == StorageClass::OBJECT_WEAK_REF) {
                fixture->onUpdated();
                storage_class = referenceClass(fixture, type_id, storage_class, object);
            }
            fixture->onUpdated();
            const Value value = Dispatch::createMember(fixture, type_id, storage_class, object, access_mode);
            return {static_cast<std::uint8_t>(storage_class), value};
        }

        static ObjectSharedPtr unload(const swine_ptr<Fixture> &fixture, const o_typed_item &item,
                                      AccessFlags access_mode)
        {
            return Dispatch::unloadMember(fixture, StorageClass(item.m_storage_class), item.m_value, 0, access_mode);
        }

        static void release(const swine_ptr<Fixture> &fixture, const o_typed_item &item)
        {
            Dispatch::unrefMember(fixture, StorageClass(item.m_storage_class), item.m_value);
        }

        // Makes the record the item refers to (a memo object, a collection, a class) writable, so
        // that its release cannot then fail at a mapping: one more reference taken and given back
        // at once (the count never reaches zero, so nothing goes). Nothing for other items, whose
        // release frees only what the item owns.
        static void prepareRelease(const swine_ptr<Fixture> &fixture, const o_typed_item &item)
        {
            switch (StorageClass(item.m_storage_class)) {
            case StorageClass::OBJECT_REF:
            case StorageClass::EMBEDDED_OBJECT_REF:
            case StorageClass::HVK_LIST:
            case StorageClass::HVK_DICT:
            case StorageClass::HVK_SET:
            case StorageClass::HVK_TUPLE:
            case StorageClass::HVK_WEAK_SET:
            case StorageClass::HVK_INDEX:
            case StorageClass::BYTES_ARRAY:
            case StorageClass::HVK_CLASS:
                Dispatch::retainMember(fixture, StorageClass(item.m_storage_class), item.m_value);
                release(fixture, item);
                return;
            default:
                return;
            }
        }

        // InputException "Comparison failed" when Python's comparison raises.
        static bool matches(ObjectPtr stored, ObjectPtr object)
        {
            return stored == object || LangToolkit::compare(stored, object);
        }

        // Whether the item's value is complete in its 8 bytes, referring to nothing stored.
        static bool isSelfContained(const o_typed_item &item)
        {
            switch (StorageClass(item.m_storage_class)) {
            case StorageClass::NONE:
            case StorageClass::BOOLEAN:
            case StorageClass::PACK_2:
            case StorageClass::INT64:
            case StorageClass::PTIME64:
            case StorageClass::FP_NUMERIC64:
            case StorageClass::DATE:
            case StorageClass::DATETIME:
            case StorageClass::DATETIME_TZ:
            case StorageClass::TIME:
            case StorageClass::TIME_TZ:
            case StorageClass::DECIMAL:
                return true;
            default:
                return false;
            }
        }

        // The no_cache bit of the access options, the only one passed on to members.
        static AccessFlags noCacheOf(AccessFlags access_mode)
        {
            return access_mode[AccessOptions::no_cache] ? AccessFlags(AccessOptions::no_cache) : AccessFlags();
        }

    private:
        // The final class of a reference: a memo object of another prefix is kept as a long weak
        // reference, an embedded view as an embedded reference.
        static StorageClass referenceClass(const swine_ptr<Fixture> &fixture, bindings::TypeId type_id,
                                           StorageClass storage_class, ObjectPtr object)
        {
            swine_ptr<Fixture> own;
            switch (type_id) {
            case bindings::TypeId::MEMO_OBJECT:
                own = LangToolkit::extractMutableObject(object).getFixture();
                break;
            case bindings::TypeId::HVK_WEAK_PROXY:
                own = LangToolkit::extractObject(object).getFixture();
                break;
            case bindings::TypeId::MEMO_IMMUTABLE_OBJECT:
                if (LangToolkit::isEmbeddedMemo(object)) {
                    return StorageClass::EMBEDDED_OBJECT_REF;
                }
                if (!LangToolkit::isMaterialized(object)) {
                    return storage_class;
                }
                own = LangToolkit::extractImmutableObject(object).getFixture();
                break;
            default:
                return storage_class;
            }
            return own->getUUID() == fixture->getUUID() ? storage_class : StorageClass::OBJECT_LONG_WEAK_REF;
        }
    };

}
