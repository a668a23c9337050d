// object_model::Object<LangToolkitT>: the mutable memo object, the object life cycle over the
// o_object record, whose member values move through the member dispatch of the language toolkit
// it is built with. Beside the record's two tables it has a key-value member index (KV_Index)
// named by the record's KV_Address and type byte; an opened index is cached in the handle until
// the next detach, and its entries' values are released, and its storage freed, with the
// object.
// Thread-safety: none of its own; callers hold the API lock and the interpreter's global lock,
// and a FixtureLock to mutate.
// Invariants: a cached index of any form but the one-item form has the record's KV_Address; the
// handle is registered with the fixture's collector from materialisation or opening on, until
// its destruction, deletion or markDead.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/object/KV_Index.hpp>
#include <object_model/object/ObjectImplBase.hpp>
#include <object_model/object/o_object.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    template <typename LangToolkitT> class Object : public ObjectImplBase<o_object, Object<LangToolkitT>>
    {
        using base_type = ObjectImplBase<o_object, Object<LangToolkitT>>;

    public:
        using LangToolkit = LangToolkitT;
        using handle_type = typename base_type::handle_type;
        using ClassResolver = typename base_type::ClassResolver;

        explicit Object(const std::shared_ptr<Class> &cls) : base_type(cls) {}
        explicit Object(ClassResolver resolver) : base_type(std::move(resolver)) {}
        Object(const swine_ptr<Fixture> &fixture, Address address, AccessFlags access_mode = {})
            : base_type(fixture, address, access_mode)
        {
        }
        Object(const swine_ptr<Fixture> &fixture, Address address, const std::shared_ptr<Class> &hint,
               with_type_hint tag, AccessFlags access_mode = {}, bool *matched = nullptr)
            : base_type(fixture, address, hint, tag, access_mode, matched)
        {
        }
        Object(const swine_ptr<Fixture> &fixture, handle_type &&handle, std::shared_ptr<Class> cls)
            : base_type(fixture, std::move(handle), std::move(cls))
        {
        }
        Object(const swine_ptr<Fixture> &fixture, handle_type &&handle, const std::shared_ptr<Class> &hint,
               with_type_hint tag, bool *matched = nullptr)
            : base_type(fixture, std::move(handle), hint, tag, matched)
        {
        }
        Object(tag_no_gc, const swine_ptr<Fixture> &fixture, handle_type &&handle, std::shared_ptr<Class> cls)
            : base_type(fixture, std::move(handle), std::move(cls), false)
        {
        }
        Object(tag_as_dropped tag, UniqueAddress unique_address, std::uint32_t ext_refs)
            : base_type(tag, unique_address, ext_refs)
        {
        }

        // Leaves the collector (which may drop an unreferenced record through this handle),
        // forgets the cached index and releases what a never stored object had pending.
        ~Object()
        {
            this->unregister(false);
            m_kv_index.reset();
            this->releasePending();
        }

        // The key-value index: the cached one while it is current, else the one the record
        // names (opened and cached), else the cached one or null.
        KV_Index *tryGetKV_Index()
        {
            const o_object &record = *this->getHandle();
            if (m_kv_index && (m_kv_index->getIndexType() == bindex::type::itty ||
                               m_kv_index->getAddress() == record.getKVAddress())) {
                return m_kv_index.get();
            }
            if (record.getKVAddress()) {
                m_kv_index = std::make_unique<KV_Index>(this->getHandle().getMemspace(), record.getKVAddress(),
                                                        static_cast<bindex::type>(record.getKVType()));
            }
            return m_kv_index.get();
        }
        bool hasKV_Index() const { return m_kv_index || this->getHandle()->getKVAddress(); }

        // The tables' answer, else the key-value index's entry of the slot's field index.
        bool tryFindMemberAt(typename base_type::FieldLoc location, std::pair<StorageClass, Value> &out,
                             typename base_type::SlotState &state)
        {
            if (base_type::tryFindMemberAt(location, out, state)) {
                return true;
            }
            KV_Index *index = tryGetKV_Index();
            XValue entry(location.first.getIndex(), 0, 0);
            if (!index || !index->findOne(entry)) {
                return false;
            }
            out = {entry.getStorageClass(), std::uint64_t(entry.m_value)};
            state = base_type::stateOf(out, location.second, location.first.getOffset());
            return true;
        }

        // The values of the tables and the key-value index released and uncounted, then the
        // index's storage freed.
        void dropMembers(const swine_ptr<Fixture> &fixture, Class &cls)
        {
            base_type::dropMembers(fixture, cls);
            KV_Index *index = tryGetKV_Index();
            if (!index) {
                return;
            }
            for (auto it = index->beginJoin(1); !it.isEnd(); ++it) {
                const XValue entry = *it;
                if (entry.getStorageClass() != StorageClass::UNDEFINED &&
                    entry.getStorageClass() != StorageClass::DELETED) {
                    base_type::releaseValue(fixture, entry.getStorageClass(), std::uint64_t(entry.m_value));
                    cls.removeFromSchema(entry);
                }
            }
            index->destroy();
            m_kv_index.reset();
        }

        // Deletes the stored object (destroy) and leaves the handle as its placeholder, with the
        // unique address and external count it had.
        void dropInstance(FixtureLock &)
        {
            const UniqueAddress unique_address = this->getUniqueAddress();
            const std::uint32_t ext_refs = this->getExtRefs();
            this->destroy();
            m_kv_index.reset();
            this->becomeDropped(unique_address, ext_refs);
        }

        bool isSingleton() const { return this->getType().isSingleton(); }
        // A singleton loses its class's reference (the class forgets it); whether no reference
        // is left. False, nothing changed, for other objects.
        bool unSingleton(FixtureLock &)
        {
            if (!isSingleton()) {
                return false;
            }
            this->getType().unlinkSingleton();
            return this->decRef(false);
        }

        void commit()
        {
            if (m_kv_index) {
                m_kv_index->commit();
            }
            base_type::commit();
        }
        void detach()
        {
            m_kv_index.reset();
            base_type::detach();
        }

    private:
        std::unique_ptr<KV_Index> m_kv_index;
    };

}
