// object_model::Set<LangToolkit>: the persistent set (HVK_SET): language values stored as typed
// items in the hash scheme of HashCollection, each holding one reference on what its member
// refers to. The caller passes each value's hash; equality is the language's, inside the
// bucket of the hash. SetIterator walks it and survives its changes.
// Not thread-safe: callers hold the API lock and, to change it, a fixture lock.
// Invariant: the count is the number of stored items; each holds its member's references.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <object_model/set/HashCollection.hpp>
#include <object_model/set/HashIterator.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    template <typename LangToolkit> class SetIterator;

    template <typename LangToolkit>
    class Set : public HashCollection<Set<LangToolkit>, LangToolkit, o_typed_item, StorageClass::HVK_SET>
    {
        using base_type = HashCollection<Set<LangToolkit>, LangToolkit, o_typed_item, StorageClass::HVK_SET>;
        friend base_type;

    public:
        using ObjectPtr = typename base_type::ObjectPtr;
        using ObjectSharedPtr = typename base_type::ObjectSharedPtr;
        static constexpr const char *c_move_refusal = "Set with items cannot be moved to another fixture";

        // A new empty set. Requires: a fixture lock.
        explicit Set(const swine_ptr<Fixture> &fixture, AccessFlags access_mode = {}) : base_type(fixture, access_mode)
        {
        }
        // The set stored at the address.
        Set(const swine_ptr<Fixture> &fixture, Address address, AccessFlags access_mode = {})
            : base_type(fixture, address, access_mode)
        {
        }

        // Adds the value unless an equal one is stored; whether it was added.
        bool append(FixtureLock &lock, std::uint64_t hash, ObjectPtr value)
        {
            lock->onUpdated();
            const bool added = append(this->getFixture(), hash, value);
            this->restoreIterators();
            return added;
        }

        bool append(const swine_ptr<Fixture> &fixture, std::uint64_t hash, ObjectPtr value)
        {
            if (this->findItem(fixture, hash, value)) {
                return false;
            }
            if (!this->insertItem(fixture, hash, this->createTypedItem(fixture, value))) {
                return false;
            }
            this->restoreIterators();
            return true;
        }

        // The stored element equal to the value, or null.
        ObjectSharedPtr getItem(std::uint64_t hash, ObjectPtr value) const
        {
            const swine_ptr<Fixture> fixture = this->getFixture();
            if (const auto item = this->findItem(fixture, hash, value)) {
                return this->unload(fixture, *item);
            }
            return {};
        }

        bool hasItem(std::uint64_t hash, ObjectPtr value) const
        {
            return this->findItem(this->getFixture(), hash, value).has_value();
        }

        // Whether an equal element was there; its member is released.
        bool remove(FixtureLock &, std::uint64_t hash, ObjectPtr value)
        {
            const swine_ptr<Fixture> fixture = this->getFixture();
            const auto item = this->findItem(fixture, hash, value);
            if (!item) {
                return false;
            }
            this->removeItem(fixture, hash, *item);
            this->restoreIterators();
            return true;
        }

        // The element of the lowest hash (lowest member value among equal hashes), taken out
        // and its member released; null when empty.
        ObjectSharedPtr pop(FixtureLock &)
        {
            const auto first = this->begin();
            if (first.isEnd()) {
                return {};
            }
            const auto entry = *first;
            const o_typed_item item = *this->openBucket(entry).beginJoin(1);
            const swine_ptr<Fixture> fixture = this->getFixture();
            ObjectSharedPtr result = this->unload(fixture, item);
            this->removeItem(fixture, entry.m_key, item);
            this->restoreIterators();
            return result;
        }

        void clear(FixtureLock &) { this->clearItems(this->getFixture()); }

        // Adds every element of the other set (of any prefix, read through its own fixture)
        // under its stored hash.
        void insert(const Set &other)
        {
            const swine_ptr<Fixture> fixture = this->getFixture();
            const swine_ptr<Fixture> source = other.getFixture();
            // the elements first: adding to itself must not walk what it adds
            std::vector<std::pair<std::uint64_t, ObjectSharedPtr>> elements;
            elements.reserve(other.size());
            other.forEach([&](std::uint64_t hash, const o_typed_item &item) {
                elements.emplace_back(hash, other.unload(source, item));
            });
            for (const auto &[hash, element] : elements) {
                append(fixture, hash, element.get());
            }
            this->restoreIterators();
        }

        // f(hash, item) for every element in iteration order.
        template <typename F> void forEach(F &&f) const { this->forEachItemOf(this->index(), f); }

        // Whether no element is equal to one of the other set's (of any prefix): one walk of
        // both hash indexes in ascending hash, which unloads and compares only the elements of
        // the hashes both hold. InputException "Comparison failed" when a comparison raises.
        bool isDisjoint(const Set &other) const
        {
            auto mine = this->begin();
            auto theirs = other.begin();
            while (!mine.isEnd() && !theirs.isEnd()) {
                const auto entry = *mine;
                const auto other_entry = *theirs;
                if (entry.m_key < other_entry.m_key) {
                    ++mine;
                } else if (other_entry.m_key < entry.m_key) {
                    ++theirs;
                } else {
                    if (sharesElement(entry, other, other_entry)) {
                        return false;
                    }
                    ++mine;
                    ++theirs;
                }
            }
            return true;
        }

        // A new live iterator at the first element.
        std::shared_ptr<SetIterator<LangToolkit>> getIterator(ObjectSharedPtr owner) const
        {
            auto it = std::make_shared<SetIterator<LangToolkit>>(*this, std::move(owner));
            const_cast<Set &>(*this).addIterator(it);
            return it;
        }

    private:
        using Entry = typename base_type::Entry;

        // f(item) for every element of the entry's bucket.
        template <typename F> void forEachIn(const Entry &entry, F &&f) const
        {
            if (entry.m_value.m_type == 1) {
                f(base_type::itemOf(entry));
                return;
            }
            const auto bucket = this->openBucket(entry);
            for (auto item = bucket.beginJoin(1); !item.isEnd(); ++item) {
                f(*item);
            }
        }

        // Whether an element of the entry equals one of the other set's entry of the same hash.
        bool sharesElement(const Entry &entry, const Set &other, const Entry &other_entry) const
        {
            const swine_ptr<Fixture> fixture = this->getFixture();
            const swine_ptr<Fixture> other_fixture = other.getFixture();
            bool shared = false;
            forEachIn(entry, [&](const o_typed_item &item) {
                if (!shared) {
                    const ObjectSharedPtr element = this->unload(fixture, item);
                    shared = other.findItem(other_fixture, other_entry, element.get()).has_value();
                }
            });
            return shared;
        }

        static const o_typed_item &keyOf(const o_typed_item &item) { return item; }
        void releaseItem(const swine_ptr<Fixture> &fixture, const o_typed_item &item) const
        {
            this->unref(fixture, item);
        }
    };

    // The live iterator of a set: its elements in ascending hash.
    template <typename LangToolkit> class SetIterator : public HashIterator<Set<LangToolkit>, o_typed_item>
    {
        using base_type = HashIterator<Set<LangToolkit>, o_typed_item>;

    public:
        using base_type::base_type;

        // The next element, null at the end.
        typename base_type::ObjectSharedPtr next()
        {
            this->restoreIfNeeded();
            if (this->m_at_end) {
                return {};
            }
            auto result = this->unloadItem(this->m_collection->getFixture(), this->m_current);
            this->step();
            return result;
        }
    };

}
