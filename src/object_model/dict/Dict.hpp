// object_model::Dict<LangToolkit>: the persistent dict (HVK_DICT): key-value pairs of typed
// items in the hash scheme of HashCollection, keyed by the caller's hash of the key; key
// equality is the language's, inside the bucket of the hash. Each key and each value holds one
// reference on what its member refers to. DictIterator walks keys, values or items and survives
// the dict's changes; DictView hands out iterators of one kind.
// Not thread-safe: callers hold the API lock and, to change it, a fixture lock.
// Invariant: the count is the number of pairs; a bucket holds one pair per key member value; a
// change that fails leaves the pairs and their members' references as they were.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <utility>

#include <object_model/dict/o_pair_item.hpp>
#include <object_model/set/HashCollection.hpp>
#include <object_model/set/HashIterator.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    // What a dict iterator returns.
    enum class IteratorType : std::uint8_t
    {
        ITEMS = 0,
        VALUES = 1,
        KEYS = 2,
    };

    template <typename LangToolkit> class DictIterator;

    template <typename LangToolkit>
    class Dict : public HashCollection<Dict<LangToolkit>, LangToolkit, o_pair_item, StorageClass::HVK_DICT>
    {
        using base_type = HashCollection<Dict<LangToolkit>, LangToolkit, o_pair_item, StorageClass::HVK_DICT>;
        friend base_type;

    public:
        using ObjectPtr = typename base_type::ObjectPtr;
        using ObjectSharedPtr = typename base_type::ObjectSharedPtr;
        static constexpr const char *c_move_refusal = "Dict with items cannot be moved to another fixture";

        // A new empty dict. Requires: a fixture lock.
        explicit Dict(const swine_ptr<Fixture> &fixture, AccessFlags access_mode = {}) : base_type(fixture, access_mode)
        {
        }
        Dict(const swine_ptr<Fixture> &fixture, Address address, AccessFlags access_mode = {})
            : base_type(fixture, address, access_mode)
        {
        }
        // A new dict in the fixture with the other's pairs under their stored hashes, each key
        // and value stored anew (the other may live in another prefix). Requires: a fixture
        // lock.
        Dict(const swine_ptr<Fixture> &fixture, const Dict &other) : base_type(fixture, AccessFlags())
        {
            // a failure leaves the new dict to the collector, which drops it with the pairs in
            const swine_ptr<Fixture> source = other.getFixture();
            other.forEach([&](std::uint64_t hash, const o_pair_item &pair) {
                const ObjectSharedPtr key = other.unload(source, pair.m_first);
                const ObjectSharedPtr value = other.unload(source, pair.m_second);
                this->insertItem(fixture, hash, createPair(fixture, key.get(), value.get()));
            });
        }

        // Constructs the copy at the memory, in the fixture.
        void copy(void *at, const swine_ptr<Fixture> &fixture) const { new (at) Dict(fixture, *this); }

        // Stores key -> value; a null value deletes the key. A key equal to a stored one keeps
        // the stored key, whose pair takes the new value in place (so the pair never moves under
        // an iterator); the old value is released once the new one is in.
        void setItem(FixtureLock &lock, std::uint64_t hash, ObjectPtr key, ObjectPtr value)
        {
            if (!value) {
                pop(lock, hash, key);
                return;
            }
            const swine_ptr<Fixture> fixture = this->getFixture();
            fixture->onUpdated();
            if (const auto old = this->findItem(fixture, hash, key)) {
                const o_pair_item pair{old->m_first, this->createTypedItem(fixture, value)};
                try {
                    this->prepareRelease(fixture, old->m_second);
                    this->replaceItem(hash, pair);
                } catch (...) {
                    this->unref(fixture, pair.m_second);
                    throw;
                }
                this->unref(fixture, old->m_second);
            } else {
                this->insertItem(fixture, hash, createPair(fixture, key, value));
            }
            this->restoreIterators();
        }

        // The value stored for the key, or null.
        ObjectSharedPtr getItem(std::uint64_t hash, ObjectPtr key) const
        {
            const swine_ptr<Fixture> fixture = this->getFixture();
            if (const auto pair = this->findItem(fixture, hash, key)) {
                return this->unload(fixture, pair->m_second);
            }
            return {};
        }

        bool hasItem(std::uint64_t hash, ObjectPtr key) const
        {
            return this->findItem(this->getFixture(), hash, key).has_value();
        }

        // Takes the key's pair out and gives its value back; null when the key is absent.
        ObjectSharedPtr pop(FixtureLock &, std::uint64_t hash, ObjectPtr key)
        {
            const swine_ptr<Fixture> fixture = this->getFixture();
            const auto pair = this->findItem(fixture, hash, key);
            if (!pair) {
                return {};
            }
            ObjectSharedPtr result = this->unload(fixture, pair->m_second);
            this->removeItem(fixture, hash, *pair);
            this->restoreIterators();
            return result;
        }

        void clear(FixtureLock &) { this->clearItems(this->getFixture()); }

        // f(hash, pair) for every pair in iteration order.
        template <typename F> void forEach(F &&f) const { this->forEachItemOf(this->index(), f); }

        // A new live iterator over the keys.
        std::shared_ptr<DictIterator<LangToolkit>> getIterator(ObjectSharedPtr owner) const
        {
            return getIterator(std::move(owner), IteratorType::KEYS);
        }

        std::shared_ptr<DictIterator<LangToolkit>> getIterator(ObjectSharedPtr owner, IteratorType type) const
        {
            auto it = std::make_shared<DictIterator<LangToolkit>>(*this, std::move(owner), type);
            const_cast<Dict &>(*this).addIterator(it);
            return it;
        }

    private:
        // The key's item, then the value's; when the value fails, the key's member is released.
        o_pair_item createPair(const swine_ptr<Fixture> &fixture, ObjectPtr key, ObjectPtr value) const
        {
            const o_typed_item key_item = this->createTypedItem(fixture, key);
            try {
                return {key_item, this->createTypedItem(fixture, value)};
            } catch (...) {
                this->unref(fixture, key_item);
                throw;
            }
        }

        static const o_typed_item &keyOf(const o_pair_item &pair) { return pair.m_first; }
        void releaseItem(const swine_ptr<Fixture> &fixture, const o_pair_item &pair) const
        {
            this->unref(fixture, pair.m_first);
            this->unref(fixture, pair.m_second);
        }
    };

    // The live iterator of a dict: keys, values or (key, value) tuples in ascending hash.
    template <typename LangToolkit> class DictIterator : public HashIterator<Dict<LangToolkit>, o_pair_item>
    {
        using base_type = HashIterator<Dict<LangToolkit>, o_pair_item>;

    public:
        using ObjectSharedPtr = typename base_type::ObjectSharedPtr;

        DictIterator(const Dict<LangToolkit> &dict, ObjectSharedPtr owner, IteratorType type)
            : base_type(dict, std::move(owner)), m_type(type)
        {
        }

        // The next key, value or item by the iterator's type, null at the end. InternalException
        // "Unknown iterator type" for another type.
        ObjectSharedPtr next()
        {
            this->restoreIfNeeded();
            if (m_type != IteratorType::ITEMS && m_type != IteratorType::VALUES && m_type != IteratorType::KEYS) {
                THROWF(InternalException) << "Unknown iterator type";
            }
            if (this->m_at_end) {
                return {};
            }
            const o_pair_item pair = this->m_current;
            this->step();
            const swine_ptr<Fixture> fixture = this->m_collection->getFixture();
            if (m_type == IteratorType::KEYS) {
                return this->unloadItem(fixture, pair.m_first);
            }
            if (m_type == IteratorType::VALUES) {
                return this->unloadItem(fixture, pair.m_second);
            }
            const ObjectSharedPtr key = this->unloadItem(fixture, pair.m_first);
            const ObjectSharedPtr value = this->unloadItem(fixture, pair.m_second);
            return ObjectSharedPtr(PyTuple_Pack(2, key.get(), value.get()));
        }

    private:
        IteratorType m_type;
    };

    // A keys, values or items view of a dict: it keeps the owner's language reference and hands
    // out live iterators of its kind.
    template <typename LangToolkit> class DictView
    {
    public:
        using ObjectSharedPtr = typename Dict<LangToolkit>::ObjectSharedPtr;

        DictView(const Dict<LangToolkit> &dict, ObjectSharedPtr owner, IteratorType type)
            : m_dict(&dict), m_type(type), m_owner(std::move(owner))
        {
        }

        std::shared_ptr<DictIterator<LangToolkit>> getIterator() const { return m_dict->getIterator(m_owner, m_type); }
        std::uint64_t size() const { return m_dict->size(); }
        // The language object of the viewed dict, which the view keeps alive.
        const ObjectSharedPtr &getOwner() const { return m_owner; }

    private:
        const Dict<LangToolkit> *m_dict;
        IteratorType m_type;
        ObjectSharedPtr m_owner;
    };

}
