// LangCacheView: one fixture's way into the LangCache of the workspace or view that opened it.
// It puts the fixture's id into every key and remembers the addresses the fixture cached, so
// that commit, refresh and close clear exactly those. Owned by its fixture; keeps the cache
// alive. When it goes, every entry of its fixture leaves the cache and the id is freed, so a
// later fixture at the same memory address starts with nothing cached.
// Not thread-safe: its fixture's callers serialise it (the API lock); the cache it calls is
// thread-safe. Callers hold the global lock, as the cache's do.
// Invariant: every entry of the cache under this view's id has its address in m_addresses.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <unordered_set>

namespace hvk
{

    class Fixture;
    class LangCache;

    class LangCacheView
    {
    public:
        // Takes an id for the fixture: InternalException "auto_map: capacity exceeded" when
        // LangCache::MAX_FIXTURES views of the cache exist.
        // Requires: cache is not null; no other view of this fixture on the cache exists.
        LangCacheView(const Fixture *fixture, std::shared_ptr<LangCache> cache);
        // Erases the fixture's entries under the global lock it takes (abandoning their
        // references once the interpreter is finalising) and frees the id.
        ~LangCacheView();
        LangCacheView(const LangCacheView &) = delete;
        LangCacheView &operator=(const LangCacheView &) = delete;

        // Requires: address < 2^50; object is not null.
        void add(std::uint64_t address, PyObject *object);
        // The cached object with a new strong and a new external reference, or null.
        PyObject *get(std::uint64_t address) const;
        void erase(std::uint64_t address);
        // The object cached under the source view's address becomes this view's at address.
        void moveFrom(LangCacheView &source, std::uint64_t source_address, std::uint64_t address);
        // Erases the entries of the remembered addresses (only the unreferenced ones, whose
        // addresses are then forgotten, with only_unreferenced; all of them otherwise).
        void clear(bool only_unreferenced, bool defunct);

    private:
        const Fixture *const m_fixture;
        const std::shared_ptr<LangCache> m_cache;
        const std::uint16_t m_id;
        std::unordered_set<std::uint64_t> m_addresses;
    };

}
