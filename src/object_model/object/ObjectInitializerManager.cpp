/*
 * Hands out initializers for objects under construction and takes them back by swapping them
 * across the boundary between used and idle slots. The header's templates ask prepareSlot for the
 * initializer at index m_active, open it, and only then raise m_active. Lookups and closing
 * reorder slots, so slot numbers change while the initializers stay at their heap addresses.
 */
#include <object_model/object/ObjectInitializerManager.hpp>

#include <algorithm>
#include <utility>

#include <core/exception/ThrowIt.hpp>

namespace hvk::object_model
{

    ObjectInitializerManager &ObjectInitializerManager::instance()
    {
        static ObjectInitializerManager manager;
        return manager;
    }

    ObjectInitializer &ObjectInitializerManager::prepareSlot(Kind kind, Maker maker, const void *object)
    {
        // closeAt reorders slots and can lower m_active by more than one, so the scan stops at the
        // match and the target slot is read from m_active afterwards.
        for (std::uint64_t i = 0; i < m_active; ++i) {
            if (m_slots[i].m_initializer->getObject() == object) {
                closeAt(static_cast<std::uint32_t>(i));
                break;
            }
        }
        const std::uint64_t slot = m_active;
        // Room is added only when no idle initializer is left and the vector is full: 0 slots
        // become 2, then 4, then 8.
        if (slot == m_created && m_slots.size() <= m_created) {
            m_slots.resize(std::max<std::size_t>(2, m_slots.size() * 2));
        }
        Slot &held = m_slots[slot];
        if (held.m_kind == kind) {
            if (!held.m_initializer->isClosed()) {
                held.m_initializer->reset();
            }
        } else {
            // Made before the kind is recorded, so a maker that throws leaves the old pair intact.
            held.m_initializer = maker(*this, static_cast<std::uint32_t>(slot));
            held.m_kind = kind;
        }
        if (slot == m_created) {
            ++m_created;
        }
        return *held.m_initializer;
    }

    ObjectInitializer *ObjectInitializerManager::findInitializer(const void *object)
    {
        for (std::uint64_t i = 0; i < m_active; ++i) {
            if (m_slots[i].m_initializer->getObject() == object) {
                // Finding the object in slot 3 sends the initializer of slot 0 to slot 3, so
                // positions noted before a lookup may be stale.
                if (i > 0) {
                    swapSlots(i, 0);
                }
                return m_slots[0].m_initializer.get();
            }
        }
        return nullptr;
    }

    ObjectInitializer &ObjectInitializerManager::getInitializer(const void *object)
    {
        ObjectInitializer *initializer = findInitializer(object);
        if (!initializer) {
            THROWF(InternalException) << "Initializer not found";
        }
        return *initializer;
    }

    void ObjectInitializerManager::closeAt(std::uint32_t position) noexcept
    {
        Slot &slot = m_slots[position];
        ObjectInitializer &initializer = *slot.m_initializer;
        // Kept until the end: releasing the pending state may drop the last other holder. An
        // unresolved class stays so: a pending object that goes makes no class.
        const std::shared_ptr<Class> cls = initializer.takeClass();
        const swine_ptr<Fixture> fixture = initializer.takeFixture();
        // The kind is read before the swap below, after which slot may refer to another
        // initializer; the initializer reference follows the heap object.
        auto *immutable = slot.m_kind == kindOf<ImmutableObjectInitializer>()
                              ? static_cast<ImmutableObjectInitializer *>(&initializer)
                              : nullptr;
        std::vector<ImmutableObjectInitializer::ObjectValue> released;
        if (immutable) {
            immutable->takeObjects(released);
        }
        initializer.reset();
        // With 4 active, closing slot 1 swaps slots 1 and 3, and slot 3 becomes the first idle
        // one.
        if (position != m_active - 1) {
            swapSlots(position, m_active - 1);
        }
        --m_active;
        // Only now, with the pool consistent: a released object may be a pending one whose
        // initializer closes (and moves slots) in turn. Last first; the storage goes back.
        while (!released.empty()) {
            released.pop_back();
        }
        if (immutable && immutable->isClosed()) {
            immutable->takeObjects(released);
        }
    }

    void ObjectInitializerManager::closeAll() noexcept
    {
        // The count is read anew each round because one closeAt may close several; taking the last
        // slot avoids a swap.
        while (m_active != 0) {
            closeAt(static_cast<std::uint32_t>(m_active - 1));
        }
    }

    void ObjectInitializerManager::swapSlots(std::uint64_t a, std::uint64_t b)
    {
        std::swap(m_slots[a], m_slots[b]);
        *m_slots[a].m_initializer = static_cast<std::uint32_t>(a);
        *m_slots[b].m_initializer = static_cast<std::uint32_t>(b);
    }

}
