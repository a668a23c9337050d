// object_model::Tuple<LangToolkit>: the persistent tuple: a fixed number of typed items in one
// record (o_hvk_tuple, storage class HVK_TUPLE). Its slots are written once each while the
// tuple is built from a language tuple, then only read; every item holds one reference on
// what it refers to, given back when the tuple is destroyed.
// object_model::TupleIterator<LangToolkit>: one pass over a tuple, by position; a tuple never
// changes under it, so restoring does nothing.
// Thread-safety: none of its own; callers hold the API lock and the interpreter's global lock,
// and setItem a fixture lock.
// Invariant: the record's size is o_hvk_tuple::measure(size()).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/AccessOptions.hpp>
#include <core/memory/Address.hpp>
#include <core/memory/swine_ptr.hpp>
#include <core/vspace/v_object.hpp>
#include <object_model/BaseIterator.hpp>
#include <object_model/ObjectBase.hpp>
#include <object_model/set/TypedItemMember.hpp>
#include <object_model/tuple/o_hvk_tuple.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    // Selects the constructor of a new tuple.
    struct tag_new_tuple
    {
    };

    template <typename LangToolkitT> class TupleIterator;

    template <typename LangToolkitT>
    class Tuple : public ObjectBase<Tuple<LangToolkitT>, v_object<o_hvk_tuple>, StorageClass::HVK_TUPLE, true>
    {
        using base_type = ObjectBase<Tuple<LangToolkitT>, v_object<o_hvk_tuple>, StorageClass::HVK_TUPLE, true>;
        using Items = TypedItemMember<LangToolkitT>;

    public:
        using LangToolkit = LangToolkitT;
        using ObjectPtr = typename LangToolkit::ObjectPtr;
        using ObjectSharedPtr = typename LangToolkit::ObjectSharedPtr;
        using Iterator = TupleIterator<LangToolkit>;

        // A new tuple of size slots, registered with the fixture's collector as created; the
        // slots are to be filled by setItem before the tuple is used. Requires: a fixture lock.
        Tuple(const swine_ptr<Fixture> &fixture, tag_new_tuple, std::uint32_t size, AccessFlags access_mode = {})
        {
            this->initNew(fixture, size, access_mode);
            this->gcRegister(true);
        }

        // The tuple stored at the address, verified against its allocation and registered.
        Tuple(const swine_ptr<Fixture> &fixture, Address address, AccessFlags access_mode = {})
            : base_type(tag_from_address(), fixture, address, access_mode)
        {
            this->gcRegister(false);
        }

        ~Tuple() { this->unregister(); }

        std::uint64_t size() const { return record().size(); }
        const o_typed_item *begin() const { return record().items().begin(); }
        const o_typed_item *end() const { return record().items().end(); }

        // InputException "Index out of range: " + index.
        ObjectSharedPtr getItem(std::uint64_t index) const
        {
            checkIndex(index);
            return Items::unload(this->getFixture(), begin()[index], getNoCacheFlag());
        }

        // Fills the slot; what it held is not released (slots are written once, while the tuple
        // is built). InputException "Index out of range: " + index.
        void setItem(FixtureLock &, std::uint64_t index, ObjectPtr object)
        {
            checkIndex(index);
            const swine_ptr<Fixture> fixture = this->getFixture();
            const o_typed_item item = Items::make(fixture, object, getNoCacheFlag());
            try {
                this->getHandle().modify()->items().begin()[index] = item;
            } catch (...) {
                Items::release(fixture, item);
                throw;
            }
        }

        // The items that stand for the object: the same object or, failing that, an equal one.
        std::uint64_t count(ObjectPtr object) const
        {
            std::uint64_t result = 0;
            for (std::uint64_t i = 0, n = size(); i < n; ++i) {
                result += matchesAt(i, object) ? 1 : 0;
            }
            return result;
        }

        // InputException "Item is not in a list " when no item stands for the object.
        std::uint64_t index(ObjectPtr object) const
        {
            const std::uint64_t n = size();
            std::uint64_t i = 0;
            while (i < n && !matchesAt(i, object)) {
                ++i;
            }
            if (i == n) {
                THROWF(InputException) << "Item is not in a list ";
            }
            return i;
        }

        bool operator==(const Tuple &other) const
        {
            return size() == other.size() && std::memcmp(begin(), other.begin(), size() * sizeof(o_typed_item)) == 0;
        }
        bool operator!=(const Tuple &other) const { return !(*this == other); }

        std::shared_ptr<Iterator> getIterator(ObjectPtr owner) const
        {
            return std::make_shared<Iterator>(*this, owner);
        }

        // The items' references given back, then the record freed.
        void destroy()
        {
            const swine_ptr<Fixture> fixture = this->getFixture();
            for (std::uint64_t i = 0, n = size(); i < n; ++i) {
                Items::release(fixture, begin()[i]);
            }
            base_type::destroy();
        }

        // Only a tuple whose items refer to nothing stored moves: InputException "Tuple with
        // items cannot be moved to another fixture" otherwise, before anything changes.
        void moveTo(const swine_ptr<Fixture> &target)
        {
            for (const o_typed_item *it = begin(), *last = end(); it != last; ++it) {
                if (!Items::isSelfContained(*it)) {
                    THROWF(InputException) << "Tuple with items cannot be moved to another fixture";
                }
            }
            base_type::moveTo(target);
        }

        // A record of the same size in the target holding the same items, for moveTo.
        v_object<o_hvk_tuple> copyRecordTo(Fixture &target) const
        {
            const std::uint32_t n = record().size();
            v_object<o_hvk_tuple> copy = base_type::makeRecord(target, n, this->getHandle().getAccessMode());
            if (n != 0) {
                std::memcpy(copy.modify()->items().begin(), begin(), n * sizeof(o_typed_item));
            }
            return copy;
        }

        void incRef(bool tag) { this->getHandle().modify()->header().incRef(tag); }
        void decRef(bool tag) { this->getHandle().modify()->header().decRef(tag); }

        AccessFlags getNoCacheFlag() const { return Items::noCacheOf(this->getHandle().getAccessMode()); }

    private:
        const o_hvk_tuple &record() const { return *this->getHandle().getData(); }

        void checkIndex(std::uint64_t index) const
        {
            if (index >= size()) {
                THROWF(InputException) << "Index out of range: " << index;
            }
        }

        bool matchesAt(std::uint64_t index, ObjectPtr object) const
        {
            const ObjectSharedPtr stored = Items::unload(this->getFixture(), begin()[index], getNoCacheFlag());
            return Items::matches(stored.get(), object);
        }
    };

    template <typename LangToolkitT> class TupleIterator : public BaseIterator<Tuple<LangToolkitT>, std::uint64_t>
    {
        using base_type = BaseIterator<Tuple<LangToolkitT>, std::uint64_t>;
        using Items = TypedItemMember<LangToolkitT>;

    public:
        using ObjectPtr = typename base_type::ObjectPtr;
        using ObjectSharedPtr = typename base_type::ObjectSharedPtr;

        TupleIterator(const Tuple<LangToolkitT> &tuple, ObjectPtr owner) : base_type(0, tuple, owner) {}

        bool is_end() const { return this->m_position >= this->m_collection->size(); }

        ObjectSharedPtr next() override
        {
            const o_typed_item item = this->m_collection->begin()[this->m_position++];
            return Items::unload(this->m_collection->getFixture(), item, this->m_access_mode);
        }

        void restore() override {}
    };

}
