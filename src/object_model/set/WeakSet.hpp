// object_model::WeakSet<LangToolkit>: the persistent weak set (HVK_WEAK_SET): weak references
// to memo objects in the hash scheme of HashCollection, OBJECT_WEAK_REF (30) for an object of
// its own prefix, OBJECT_LONG_WEAK_REF (254, a record of its own naming prefix and object) for
// another prefix's. An element keeps no object alive and changes no object's counters; once
// its object is deleted it reads back as an expired reference and is passed over by size,
// membership, removal and iteration, until removed or cleared. WeakSetIterator walks the live
// elements and survives the set's changes.
// Not thread-safe: callers hold the API lock and, to change it, a fixture lock.
// Invariant: the stored count is the number of stored elements, expired ones included; each
// class-254 element owns its record.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <object_model/set/HashCollection.hpp>
#include <object_model/set/HashIterator.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    template <typename LangToolkit> class WeakSetIterator;

    template <typename LangToolkit>
    class WeakSet
        : public HashCollection<WeakSet<LangToolkit>, LangToolkit, o_typed_item, StorageClass::HVK_WEAK_SET>
    {
        using base_type = HashCollection<WeakSet<LangToolkit>, LangToolkit, o_typed_item, StorageClass::HVK_WEAK_SET>;
        friend base_type;

    public:
        using ObjectPtr = typename base_type::ObjectPtr;
        using ObjectSharedPtr = typename base_type::ObjectSharedPtr;
        static constexpr const char *c_move_refusal = "WeakSet with items cannot be moved to another fixture";

        // A new empty weak set. Requires: a fixture lock.
        explicit WeakSet(const swine_ptr<Fixture> &fixture, AccessFlags access_mode = {})
            : base_type(fixture, access_mode)
        {
        }
        WeakSet(const swine_ptr<Fixture> &fixture, Address address, AccessFlags access_mode = {})
            : base_type(fixture, address, access_mode)
        {
        }

        bool append(FixtureLock &lock, std::uint64_t hash, ObjectPtr value)
        {
            lock->onUpdated();
            const bool added = append(this->getFixture(), hash, value);
            this->restoreIterators();
            return added;
        }

        // Adds a memo object (or a weak proxy to one) unless a live equal element is stored.
        // InputException "weak_set only accepts memo object instances" for other values,
        // "Expected a memo object" for an expired reference; nothing changes then.
        bool append(const swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr value)
        {
            using bindings::TypeId;
            const TypeId type_id = LangToolkit::getTypeId(value);
            if (type_id != TypeId::MEMO_OBJECT && type_id != TypeId::HVK_WEAK_PROXY &&
                type_id != TypeId::MEMO_EXPIRED_REF && type_id != TypeId::MEMO_IMMUTABLE_OBJECT) {
                THROWF(InputException) << "weak_set only accepts memo object instances";
            }
            const StorageClass storage_class = *LangToolkit::getMemoFixture(value) != *fixture
                                                   ? StorageClass::OBJECT_LONG_WEAK_REF
                                                   : StorageClass::OBJECT_WEAK_REF;
            if (this->findItem(fixture, hash, value, true)) {
                return false;
            }
            if (!this->insertItem(fixture, hash, createWeakTypedItem(fixture, value, storage_class))) {
                return false;
            }
            this->restoreIterators();
            return true;
        }

        bool hasItem(std::uint64_t hash, ObjectPtr value) const
        {
            return this->findItem(this->getFixture(), hash, value, true).has_value();
        }

        // Whether a live equal element was there; no object's counters change.
        bool remove(FixtureLock &, std::uint64_t hash, ObjectPtr value)
        {
            const swine_ptr<Fixture> fixture = this->getFixture();
            const auto item = this->findItem(fixture, hash, value, true);
            if (!item) {
                return false;
            }
            this->removeItem(fixture, hash, *item);
            this->restoreIterators();
            return true;
        }

        // Every element goes, expired ones included.
        void clear(FixtureLock &) { this->clearItems(this->getFixture()); }

        // Adds every live element of the other weak set (of any prefix, read through its own
        // fixture) under its stored hash; expired ones are skipped.
        void insert(const WeakSet &other)
        {
            const swine_ptr<Fixture> fixture = this->getFixture();
            std::vector<std::pair<std::uint64_t, ObjectSharedPtr>> elements;
            other.forEachLive([&](std::uint64_t hash, ObjectSharedPtr element) {
                elements.emplace_back(hash, std::move(element));
            });
            for (const auto &[hash, element] : elements) {
                append(fixture, hash, element.get());
            }
            this->restoreIterators();
        }

        // The number of live elements: one unload per stored element.
        std::uint64_t size() const
        {
            std::uint64_t count = 0;
            forEachLive([&](std::uint64_t, const ObjectSharedPtr &) { ++count; });
            return count;
        }

        // The stored count, expired elements included.
        std::uint64_t storedSize() const { return base_type::size(); }

        // f(hash, element) for every live element in iteration order, unloaded through this
        // set's fixture.
        template <typename F> void forEachLive(F &&f) const
        {
            const swine_ptr<Fixture> fixture = this->getFixture();
            for (auto it = this->begin(); !it.isEnd(); ++it) {
                const auto entry = *it;
                const auto visit = [&](const o_typed_item &item) {
                    ObjectSharedPtr element = this->unload(fixture, item);
                    if (!LangToolkit::isExpiredRef(element.get())) {
                        f(entry.m_key, std::move(element));
                    }
                };
                if (entry.m_value.m_type == 1) {
                    visit(base_type::itemOf(entry));
                    continue;
                }
                const auto bucket = this->openBucket(entry);
                for (auto item = bucket.beginJoin(1); !item.isEnd(); ++item) {
                    visit(*item);
                }
            }
        }

        std::shared_ptr<WeakSetIterator<LangToolkit>> getIterator(ObjectSharedPtr owner) const
        {
            auto it = std::make_shared<WeakSetIterator<LangToolkit>>(*this, std::move(owner));
            const_cast<WeakSet &>(*this).addIterator(it);
            return it;
        }

    private:
        // The weak item of a memo object: its member made from a weak proxy.
        o_typed_item createWeakTypedItem(const swine_ptr<Fixture> &fixture, ObjectPtr value,
                                         StorageClass storage_class) const
        {
            const ObjectSharedPtr proxy =
                LangToolkit::isWeakProxy(value) ? ObjectSharedPtr::fromBorrowed(value) : LangToolkit::tryWeakProxy(value);
            if (!proxy) {
                THROWF(InputException) << "Failed to construct weak proxy";
            }
            fixture->onUpdated();
            const Value member = base_type::Dispatch::createMember(fixture, bindings::TypeId::HVK_WEAK_PROXY,
                                                                   storage_class, proxy.get(), this->m_access_mode);
            return {static_cast<std::uint8_t>(storage_class), member};
        }

        static const o_typed_item &keyOf(const o_typed_item &item) { return item; }
        // A weak element holds no reference; a long one owns its record.
        void releaseItem(const swine_ptr<Fixture> &fixture, const o_typed_item &item) const
        {
            this->unref(fixture, item);
        }
    };

    // The live iterator of a weak set: its live elements in ascending hash, each fetched one
    // step ahead so that the end is known before the last one is taken.
    template <typename LangToolkit> class WeakSetIterator : public HashIterator<WeakSet<LangToolkit>, o_typed_item>
    {
        using base_type = HashIterator<WeakSet<LangToolkit>, o_typed_item>;

    public:
        using ObjectSharedPtr = typename base_type::ObjectSharedPtr;

        WeakSetIterator(const WeakSet<LangToolkit> &set, ObjectSharedPtr owner) : base_type(set, std::move(owner))
        {
            prefetchNext();
        }

        // True when no live element is left.
        bool is_end()
        {
            this->restoreIfNeeded();
            return !m_prefetched;
        }

        // The next live element, null at the end.
        ObjectSharedPtr next()
        {
            this->restoreIfNeeded();
            ObjectSharedPtr result = std::move(m_prefetched);
            m_prefetched = {};
            prefetchNext();
            return result;
        }

    private:
        void prefetchNext()
        {
            m_prefetched = {};
            const swine_ptr<Fixture> fixture = this->m_collection->getFixture();
            while (!this->m_at_end) {
                ObjectSharedPtr element = this->unloadItem(fixture, this->m_current);
                this->step();
                if (!LangToolkit::isExpiredRef(element.get())) {
                    m_prefetched = std::move(element);
                    return;
                }
            }
        }

        // kept across a restore: the element was live when it was fetched
        ObjectSharedPtr m_prefetched;
    };

}
