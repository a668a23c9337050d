// object_model::ObjectInitializerManager: the pool of object initializers, one process-wide
// instance (instance()). Slots 0 .. active - 1 serve pending objects, the most recently found
// in slot 0; slots active .. created - 1 keep closed initializers for reuse by the same kind,
// so that building objects in a row allocates nothing once the pool has grown. Slots never
// shrink; an initializer is destroyed only when the other kind takes its slot over, or with
// the manager.
// Not thread-safe: every call holds the API lock and the interpreter lock.
// Invariant: every initializer's position is its slot; exactly the slots below active serve an
// object, at most one slot per object.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <object_model/object/ImmutableObjectInitializer.hpp>
#include <object_model/object/ObjectInitializer.hpp>

namespace hvk::object_model
{

    class ObjectInitializerManager
    {
    public:
        ObjectInitializerManager() = default;
        ObjectInitializerManager(const ObjectInitializerManager &) = delete;
        ObjectInitializerManager &operator=(const ObjectInitializerManager &) = delete;

        static ObjectInitializerManager &instance();

        // The initializer of kind InitializerT (ObjectInitializer for a mutable object,
        // ImmutableObjectInitializer for an immutable one) of the pending object, given its
        // class or a resolver of it; an initializer the object already had is closed first.
        template <typename InitializerT>
        InitializerT &addInitializerFor(const void *object, const std::shared_ptr<Class> &cls)
        {
            ObjectInitializer &initializer = prepareSlot(kindOf<InitializerT>(), &make<InitializerT>, object);
            initializer.open(object, cls);
            ++m_active;
            return static_cast<InitializerT &>(initializer);
        }
        template <typename InitializerT>
        InitializerT &addInitializerFor(const void *object, ObjectInitializer::ClassResolver resolver)
        {
            ObjectInitializer &initializer = prepareSlot(kindOf<InitializerT>(), &make<InitializerT>, object);
            initializer.open(object, std::move(resolver));
            ++m_active;
            return static_cast<InitializerT &>(initializer);
        }

        // The object's initializer, moved into slot 0; InternalException "Initializer not found".
        ObjectInitializer &getInitializer(const void *object);
        ObjectInitializer *findInitializer(const void *object);

        // Closes the initializer in the slot and keeps it for reuse; a class not resolved yet is
        // not resolved. Requires: position < active.
        void closeAt(std::uint32_t position) noexcept;

        // Closes every open initializer (and those their released values close in turn), so
        // that the pool holds no value, class or fixture of a pending object.
        void closeAll() noexcept;

        std::uint64_t getActiveCount() const { return m_active; }
        std::uint64_t getCreatedCount() const { return m_created; }
        // The initializer in the slot (null for a slot never used). Requires: position < created.
        const ObjectInitializer *slotAt(std::uint32_t position) const { return m_slots[position].m_initializer.get(); }

    private:
        using Maker = std::unique_ptr<ObjectInitializer> (*)(ObjectInitializerManager &, std::uint32_t);
        // The kind of an initializer, compared by address (cheaper than its type_info).
        using Kind = const void *;

        template <typename InitializerT> static Kind kindOf()
        {
            static constexpr char c_kind = 0;
            return &c_kind;
        }

        struct Slot
        {
            std::unique_ptr<ObjectInitializer> m_initializer;
            // The dynamic type of the initializer, null with it.
            Kind m_kind = nullptr;
        };

        template <typename InitializerT>
        static std::unique_ptr<ObjectInitializer> make(ObjectInitializerManager &manager, std::uint32_t position)
        {
            return std::make_unique<InitializerT>(manager, position);
        }

        // Closes the object's initializer if it has one and returns the closed initializer of
        // the kind in slot active, made there when the slot holds none or the other kind.
        ObjectInitializer &prepareSlot(Kind kind, Maker maker, const void *object);
        void swapSlots(std::uint64_t a, std::uint64_t b);

        std::vector<Slot> m_slots;
        std::uint64_t m_active = 0;
        std::uint64_t m_created = 0;
    };

}
