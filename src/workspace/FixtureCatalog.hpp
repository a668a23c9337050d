// FixtureCatalog: the two-way map between prefix names and the UUIDs stored in their root
// records. A UUID is learnt when the workspace opens the prefix (add) or by reading a newly
// seen file read-only, without a lock file, just long enough to read it (tryAdd); a file with
// no committed state, a damaged or a foreign one is left out, and every refresh tries the
// names still without a UUID again.
// Owned by the workspace over its PrefixCatalog; not synchronised (used under the API mutex).
// Invariant: the two maps are inverse to each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <workspace/PrefixCatalog.hpp>
#include <workspace/PrefixName.hpp>

namespace hvk
{

    class FixtureCatalog
    {
    public:
        // Tries every name the prefix catalogue has seen so far.
        explicit FixtureCatalog(PrefixCatalog &catalog);

        std::optional<std::uint64_t> getFixtureUUID(const PrefixName &name) const;
        std::optional<std::string> getPrefixName(std::uint64_t uuid) const;
        std::unordered_map<std::string, std::uint64_t> getData() const { return m_uuids; }

        // The name now stands for the UUID, and the UUID for the name; an entry the name or
        // the UUID had before goes.
        void add(const PrefixName &name, std::uint64_t uuid);
        // Catalogues the name's prefix file unless it is catalogued already; anything that goes
        // wrong while reading the file leaves the name out.
        void tryAdd(const std::string &name);
        // Scans the root and tries the new names and those without a UUID.
        void refresh();
        // Forgets the name and its UUID, then deletes the file (PrefixCatalog::drop).
        bool drop(const PrefixName &name, bool if_exists);
        // PrefixNotFoundException "Prefix does not exist: " + name when there is no file.
        std::string getPrefixFileName(const PrefixName &name) const;

    private:
        void erase(const std::string &name);

        PrefixCatalog &m_catalog;
        std::unordered_map<std::string, std::uint64_t> m_uuids;
        std::unordered_map<std::uint64_t, std::string> m_names;
    };

}
