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

    ObjectInitializer &ObjectInitializerManager::add(const std::type_info &kind, Maker maker, const void *object,
                                                     std::shared_ptr<Class> cls, ObjectInitializer::ClassResolver resolver)
    {
        for (std::uint64_t i = 0; i < m_active; ++i) {
            if (m_slots[i]->getObject() == object) {
                closeAt(static_cast<std::uint32_t>(i));
                break;
            }
        }
        const std::uint64_t slot = m_active;
        if (slot == m_created && m_slots.size() <= m_created) {
            m_slots.resize(std::max<std::size_t>(2, m_slots.size() * 2));
        }
        std::unique_ptr<ObjectInitializer> &held = m_slots[slot];
        if (held && typeid(*held) == kind) {
            if (!held->isClosed()) {
                held->reset();
            }
        } else {
            held = maker(*this, static_cast<std::uint32_t>(slot));
        }
        if (slot == m_created) {
            ++m_created;
        }
        held->open(object, std::move(cls), std::move(resolver));
        ++m_active;
        return *held;
    }

    ObjectInitializer *ObjectInitializerManager::findInitializer(const void *object)
    {
        for (std::uint64_t i = 0; i < m_active; ++i) {
            if (m_slots[i]->getObject() == object) {
                if (i > 0) {
                    swapSlots(i, 0);
                }
                return m_slots[0].get();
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

    void ObjectInitializerManager::closeAt(std::uint32_t position)
    {
        ObjectInitializer &initializer = *m_slots[position];
        // Kept until the end: releasing the pending state may drop the last other holder.
        const std::shared_ptr<Class> cls = initializer.getClassPtr();
        if (typeid(initializer) == typeid(ImmutableObjectInitializer)) {
            static_cast<ImmutableObjectInitializer &>(initializer).resetObjects();
        }
        initializer.reset();
        swapSlots(position, m_active - 1);
        --m_active;
    }

    void ObjectInitializerManager::swapSlots(std::uint64_t a, std::uint64_t b)
    {
        std::swap(m_slots[a], m_slots[b]);
        *m_slots[a] = static_cast<std::uint32_t>(a);
        *m_slots[b] = static_cast<std::uint32_t>(b);
    }

}
