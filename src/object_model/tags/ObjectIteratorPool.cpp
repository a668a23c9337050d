/*
 * Maps the address of each iterator to a weak pointer, and locks that pointer before calling
 * detach so that the iterator lives through the call.
 */
#include <object_model/tags/ObjectIteratorPool.hpp>

namespace hvk::object_model
{

    void ObjectIteratorPool::add(const std::shared_ptr<DetachableIterator> &iterator)
    {
        if (m_closed || !iterator) {
            return;
        }
        // An expired entry may still sit under an address that a new iterator now uses, so the
        // entry is overwritten rather than kept.
        m_iterators.insert_or_assign(iterator.get(), iterator);
    }

    void ObjectIteratorPool::remove(const DetachableIterator *iterator)
    {
        if (iterator) {
            m_iterators.erase(iterator);
        }
    }

    std::size_t ObjectIteratorPool::detach()
    {
        std::size_t count = 0;
        for (auto it = m_iterators.begin(); it != m_iterators.end();) {
            if (const auto iterator = it->second.lock()) {
                iterator->detach();
                ++count;
                ++it;
            } else {
                it = m_iterators.erase(it);
            }
        }
        return count;
    }

    std::size_t ObjectIteratorPool::detach(std::uint64_t detach_number)
    {
        // Any number other than the last one starts a pass, not just a higher one. The stored
        // number begins at 0, so a first call with 0 does nothing.
        if (detach_number == m_last_detach_number) {
            return 0;
        }
        m_last_detach_number = detach_number;
        return detach();
    }

    std::size_t ObjectIteratorPool::cleanup()
    {
        return std::erase_if(m_iterators, [](const auto &entry) { return entry.second.expired(); });
    }

    void ObjectIteratorPool::close()
    {
        m_closed = true;
        m_iterators.clear();
    }

}
