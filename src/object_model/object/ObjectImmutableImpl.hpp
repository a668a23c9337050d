// object_model::ObjectImmutableImpl<LangToolkitT>: the immutable memo object, the object life
// cycle over the o_immutable_object record, whose member values move through the member
// dispatch of the language toolkit it is built with. While pending, its members are collected
// in an ImmutableObjectInitializer: values that own variable-size content stay language objects,
// to be embedded into the one record written when initialisation ends. It also holds a borrowed
// pointer to the language object that wraps it, which embedded views are built from.
// Thread-safety: none of its own; callers hold the API lock and the interpreter's global lock,
// and a FixtureLock to mutate.
// Invariants: a pending handle has an active ImmutableObjectInitializer; the language object is
// never owned.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/class/Class.hpp>
#include <object_model/object/ImmutableObjectInitializer.hpp>
#include <object_model/object/ObjectImplBase.hpp>
#include <object_model/object/o_immutable_object.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    template <typename LangToolkitT>
    class ObjectImmutableImpl : public ObjectImplBase<o_immutable_object, ObjectImmutableImpl<LangToolkitT>>
    {
        using base_type = ObjectImplBase<o_immutable_object, ObjectImmutableImpl<LangToolkitT>>;

    public:
        using LangToolkit = LangToolkitT;
        using ObjectPtr = typename LangToolkitT::ObjectPtr;
        using ClassResolver = typename base_type::ClassResolver;
        using initializer_type = ImmutableObjectInitializer;

        // Pending, with an ImmutableObjectInitializer for the class or its resolver.
        explicit ObjectImmutableImpl(const std::shared_ptr<Class> &cls) : base_type(cls) {}
        explicit ObjectImmutableImpl(ClassResolver resolver) : base_type(std::move(resolver)) {}
        // Over the stored record at the address.
        ObjectImmutableImpl(const swine_ptr<Fixture> &fixture, Address address, AccessFlags access_mode = {})
            : base_type(fixture, address, access_mode)
        {
        }
        // The same, with the class from the hint when it is the record's (matched true), else the
        // record's own.
        ObjectImmutableImpl(const swine_ptr<Fixture> &fixture, Address address, const std::shared_ptr<Class> &hint,
                            with_type_hint tag, AccessFlags access_mode = {}, bool *matched = nullptr)
            : base_type(fixture, address, hint, tag, access_mode, matched)
        {
        }
        // Over an opened record handle of the class, registered with the fixture's collector.
        ObjectImmutableImpl(const swine_ptr<Fixture> &fixture, typename base_type::handle_type &&handle,
                            std::shared_ptr<Class> cls)
            : base_type(fixture, std::move(handle), std::move(cls))
        {
        }

        // Leaves the collector and releases what a never stored object had pending.
        ~ObjectImmutableImpl()
        {
            this->unregister(false);
            this->releasePending();
        }

        // Deletes the stored object and leaves the handle as its placeholder, with the unique
        // address and external count it had.
        void dropInstance(FixtureLock &)
        {
            const UniqueAddress unique_address = this->getUniqueAddress();
            const std::uint32_t ext_refs = this->getExtRefs();
            this->destroy();
            this->becomeDropped(unique_address, ext_refs);
        }

        void setLangObject(ObjectPtr object) { m_lang_object = object; }
        ObjectPtr getLangObject() const { return m_lang_object; }

    private:
        ObjectPtr m_lang_object = nullptr;
    };

}
