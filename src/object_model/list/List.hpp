// object_model::List<LangToolkit>: the persistent list: a growable sequence of typed items in a
// block vector (storage class HVK_LIST), item i at index i; the vector's head carries the
// reference counts and, in bits 0-13 of its u16 at byte 10, the instance id. Items are made
// and read through the member dispatch; every item holds one reference on what it refers to,
// given back when the item leaves the list (setItem, pop, remove, clear, destroy).
// object_model::ListIterator<LangToolkit>: one pass over a list that survives its changes: it
// owns its position as the count of items it consumed, and the list restores each live
// iterator after every change, so it goes on after as many items whatever happened to them.
// Thread-safety: none of its own; callers hold the API lock and the interpreter's global lock,
// and mutators a fixture lock (the FixtureLock they are given).
// Invariant: a failed operation leaves the items, their references and the size as they were;
// the live iterators are restored after every change of the items.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <core/collections/vector/v_bvector.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <object_model/BaseIterator.hpp>
#include <object_model/ObjectBase.hpp>
#include <object_model/bvector_header.hpp>
#include <object_model/set/TypedItemMember.hpp>
#include <object_model/set/o_typed_item.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>
#include <workspace/weak_vector.hpp>

namespace hvk::object_model
{

    template <typename LangToolkitT> class ListIterator;

    template <typename LangToolkitT>
    class List : public ObjectBase<List<LangToolkitT>, v_bvector<o_typed_item>, StorageClass::HVK_LIST, true>
    {
        using base_type = ObjectBase<List<LangToolkitT>, v_bvector<o_typed_item>, StorageClass::HVK_LIST, true>;
        using Items = TypedItemMember<LangToolkitT>;

    public:
        using LangToolkit = LangToolkitT;
        using ObjectPtr = typename LangToolkit::ObjectPtr;
        using ObjectSharedPtr = typename LangToolkit::ObjectSharedPtr;
        using Vector = v_bvector<o_typed_item>;
        using Iterator = ListIterator<LangToolkit>;

        // A new empty list in the fixture, registered with its collector as created.
        // Requires (this and every mutator): the fixture held under a fixture lock.
        explicit List(const swine_ptr<Fixture> &fixture, AccessFlags access_mode = {})
        {
            this->initNew(fixture, access_mode);
            this->gcRegister(true);
        }

        // The list stored at the address, registered with the fixture's collector.
        List(const swine_ptr<Fixture> &fixture, Address address, AccessFlags access_mode = {})
            : base_type(tag_from_address(), fixture, address, access_mode)
        {
            this->gcRegister(false);
        }

        // A new list in the fixture holding the source's items, each stored anew (so each holds
        // a reference of its own); the source may live in another prefix.
        List(const swine_ptr<Fixture> &fixture, const List &source, AccessFlags access_mode = {})
            : List(fixture, access_mode)
        {
            const swine_ptr<Fixture> from = source.getFixture();
            const AccessFlags no_cache = source.getNoCacheFlag();
            try {
                for (auto it = source.vector().begin(), end = source.vector().end(); it != end; ++it) {
                    const ObjectSharedPtr object = Items::unload(from, *it, no_cache);
                    appendItem(fixture, Items::make(fixture, object.get(), getNoCacheFlag()));
                }
            } catch (...) {
                if (!this->isGCRegistered()) {
                    destroy();
                }
                // else the collector drops the unreferenced copy with its items
                throw;
            }
        }

        ~List() { this->unregister(); }

        std::uint64_t size() const { return vector().size(); }

        void append(FixtureLock &, ObjectPtr object)
        {
            const swine_ptr<Fixture> fixture = this->getFixture();
            appendItem(fixture, Items::make(fixture, object, getNoCacheFlag()));
            restoreIterators();
        }

        // IndexException "Index out of range: " + index.
        ObjectSharedPtr getItem(std::uint64_t index) const
        {
            checkIndex(index);
            return Items::unload(this->getFixture(), vector().getItem(index), getNoCacheFlag());
        }

        // Replaces the item, or with a null object erases it (the later items move down); the
        // old item's reference is given back. IndexException "Index out of range: " + index.
        void setItem(FixtureLock &, std::uint64_t index, ObjectPtr object)
        {
            checkIndex(index);
            const swine_ptr<Fixture> fixture = this->getFixture();
            const o_typed_item old = vector().getItem(index);
            Items::prepareRelease(fixture, old);
            if (object) {
                storeItem(fixture, index, Items::make(fixture, object, getNoCacheFlag()));
            } else {
                vector().erase(index);
            }
            fixture->onUpdated();
            Items::release(fixture, old);
            restoreIterators();
        }

        // Takes the item out, keeping the order of the others (the last one in O(1)); its
        // reference is given back. IndexException "Index out of range: " + index.
        ObjectSharedPtr pop(FixtureLock &, std::uint64_t index)
        {
            checkIndex(index);
            const swine_ptr<Fixture> fixture = this->getFixture();
            const o_typed_item item = vector().getItem(index);
            fixture->onUpdated();
            ObjectSharedPtr result = Items::unload(fixture, item, getNoCacheFlag());
            eraseItem(fixture, index, item);
            return result;
        }

        // Takes out the first item that stands for the object, as pop does; InputException
        // "Item is not in a list " when there is none.
        void remove(FixtureLock &, ObjectPtr object)
        {
            const std::uint64_t index = this->index(object);
            const swine_ptr<Fixture> fixture = this->getFixture();
            fixture->onUpdated();
            eraseItem(fixture, index, vector().getItem(index));
        }

        // The items that stand for the object: the same object or, failing that, an equal one.
        std::uint64_t count(ObjectPtr object) const
        {
            std::uint64_t result = 0;
            forEachUnloaded([&](std::uint64_t, ObjectPtr stored) {
                result += Items::matches(stored, object) ? 1 : 0;
                return true;
            });
            return result;
        }

        // The position of the first item that stands for the object; InputException "Item is
        // not in a list " when there is none.
        std::uint64_t index(ObjectPtr object) const
        {
            std::uint64_t found = size();
            forEachUnloaded([&](std::uint64_t index, ObjectPtr stored) {
                if (Items::matches(stored, object)) {
                    found = index;
                    return false;
                }
                return true;
            });
            if (found == size()) {
                THROWF(InputException) << "Item is not in a list ";
            }
            return found;
        }

        // The same size and, item by item, the same typed item or else values that
        // equal(item, other's item) finds equal (a str, a large int or a collection is stored
        // apart, so equal values may differ in their bytes); stops at the first that is not.
        template <typename Equal> bool equals(const List &other, Equal &&equal) const
        {
            if (size() != other.size()) {
                return false;
            }
            const swine_ptr<Fixture> fixture = this->getFixture();
            const swine_ptr<Fixture> other_fixture = other.getFixture();
            for (auto it = vector().begin(), end = vector().end(), o = other.vector().begin(); it != end; ++it, ++o) {
                if (*it == *o) {
                    continue;
                }
                const ObjectSharedPtr item = Items::unload(fixture, *it, getNoCacheFlag());
                const ObjectSharedPtr other_item = Items::unload(other_fixture, *o, other.getNoCacheFlag());
                if (!equal(item.get(), other_item.get())) {
                    return false;
                }
            }
            return true;
        }

        // InputException "Comparison failed" when comparing two values raises.
        bool operator==(const List &other) const { return equals(other, Items::matches); }
        bool operator!=(const List &other) const { return !(*this == other); }

        // The items taken out first, then their references given back, which cannot fail then:
        // a failure leaves the list and the references as they were.
        void clear(FixtureLock &)
        {
            const swine_ptr<Fixture> fixture = this->getFixture();
            fixture->onUpdated();
            std::vector<o_typed_item> items;
            items.reserve(size());
            for (auto it = vector().begin(), end = vector().end(); it != end; ++it) {
                items.push_back(*it);
                Items::prepareRelease(fixture, *it);
            }
            vector().pop_back(size());
            for (const o_typed_item &item : items) {
                Items::release(fixture, item);
            }
            restoreIterators();
        }

        // Gives back the reference of every item, from the first; the items stay.
        void clearMembers() const
        {
            const swine_ptr<Fixture> fixture = this->getFixture();
            for (auto it = vector().begin(), end = vector().end(); it != end; ++it) {
                Items::release(fixture, *it);
            }
        }

        // The items' references given back, then the vector freed with all its blocks.
        void destroy()
        {
            clearMembers();
            base_type::destroy();
        }

        // InputException "List with items cannot be moved to another fixture" unless empty.
        void moveTo(const swine_ptr<Fixture> &target)
        {
            if (size() != 0) {
                THROWF(InputException) << "List with items cannot be moved to another fixture";
            }
            base_type::moveTo(target);
        }

        // An empty record in the target, for moveTo.
        Vector copyRecordTo(Fixture &target) const
        {
            return base_type::makeRecord(target, this->getHandle().getAccessMode());
        }

        void incRef(bool tag) { writableHeaderOf(this->getHandle()).incRef(tag); }
        void decRef(bool tag) { writableHeaderOf(this->getHandle()).decRef(tag); }

        // A new iterator at the first item, tracked (weakly) to be restored after changes.
        std::shared_ptr<Iterator> getIterator(ObjectPtr owner) const
        {
            auto iterator = std::make_shared<Iterator>(*this, owner);
            m_iterators.cleanup();
            m_iterators.push_back(iterator);
            return iterator;
        }

        void restoreIterators() const
        {
            if (!m_iterators.cleanup()) {
                m_iterators.forEach([](Iterator &iterator) { iterator.restore(); });
            }
        }

        AccessFlags getNoCacheFlag() const { return Items::noCacheOf(this->getHandle().getAccessMode()); }

        const Vector &vector() const { return this->getHandle(); }

    private:
        Vector &vector() { return this->getHandle(); }

        void checkIndex(std::uint64_t index) const
        {
            if (index >= size()) {
                THROWF(IndexException) << "Index out of range: " << index;
            }
        }

        // Writes the item at the index (size: appends); a failed write gives its reference back.
        void storeItem(const swine_ptr<Fixture> &fixture, std::uint64_t index, const o_typed_item &item)
        {
            try {
                vector().setItem(index, item);
            } catch (...) {
                Items::release(fixture, item);
                throw;
            }
        }

        void appendItem(const swine_ptr<Fixture> &fixture, const o_typed_item &item)
        {
            storeItem(fixture, size(), item);
        }

        // The erase changes nothing when it fails, and the release that follows cannot fail.
        void eraseItem(const swine_ptr<Fixture> &fixture, std::uint64_t index, const o_typed_item &item)
        {
            Items::prepareRelease(fixture, item);
            vector().erase(index);
            Items::release(fixture, item);
            restoreIterators();
        }

        // f(index, unloaded item) from the first item while it answers true.
        template <typename F> void forEachUnloaded(F &&f) const
        {
            const swine_ptr<Fixture> fixture = this->getFixture();
            for (auto it = vector().begin(), end = vector().end(); it != end; ++it) {
                const ObjectSharedPtr stored = Items::unload(fixture, *it, getNoCacheFlag());
                if (!f(it.getIndex(), stored.get())) {
                    return;
                }
            }
        }

        mutable weak_vector<Iterator> m_iterators;
    };

    template <typename LangToolkitT>
    class ListIterator : public BaseIterator<List<LangToolkitT>, typename v_bvector<o_typed_item>::const_iterator>
    {
        using base_type = BaseIterator<List<LangToolkitT>, typename v_bvector<o_typed_item>::const_iterator>;
        using Items = TypedItemMember<LangToolkitT>;

    public:
        using ObjectPtr = typename base_type::ObjectPtr;
        using ObjectSharedPtr = typename base_type::ObjectSharedPtr;

        ListIterator(const List<LangToolkitT> &list, ObjectPtr owner) : base_type(list.vector().begin(), list, owner)
        {
        }

        bool is_end()
        {
            this->restoreIfMarked();
            return this->m_position.getIndex() >= this->m_collection->size();
        }

        // Requires: is_end (which restores when marked) answered false just before.
        ObjectSharedPtr next() override
        {
            const o_typed_item item = *this->m_position;
            ++this->m_position;
            ++m_consumed;
            return Items::unload(this->m_collection->getFixture(), item, this->m_access_mode);
        }

        // At the item after the consumed ones, or at the end when the list is shorter now.
        void restore() override
        {
            const auto &vector = this->m_collection->vector();
            this->m_position = typename List<LangToolkitT>::Vector::const_iterator(
                vector, m_consumed < vector.size() ? m_consumed : vector.size());
        }

    private:
        std::uint64_t m_consumed = 0;
    };

}
