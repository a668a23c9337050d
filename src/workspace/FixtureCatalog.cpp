/*
 * Learns which UUID a prefix file carries by opening it briefly, and keeps the answers in two hash
 * maps, so that a lookup in either direction reads no file. Construction and refresh pass the
 * prefix catalogue's names through tryAdd, which hands a UUID it could read to add. The maps
 * change only in add and erase, which edit both together.
 */
#include <workspace/FixtureCatalog.hpp>

#include <atomic>
#include <memory>

#include <core/exception/ThrowIt.hpp>
#include <core/memory/MetaAllocator.hpp>
#include <core/memory/PrefixImpl.hpp>
#include <core/storage/BDevStorage.hpp>
#include <core/storage/CFile.hpp>
#include <workspace/o_fixture.hpp>

namespace hvk
{

    namespace
    {
        // The UUID of a prefix file, read-only and without a lock file; none while nothing
        // was committed.
        std::optional<std::uint64_t> readUUID(const std::string &name, const std::string &file)
        {
            std::atomic<std::uint64_t> dirty_size = 0;
            auto storage = std::make_shared<BDevStorage>(file, AccessType::READ_ONLY, LockFlags{.skip_lock = true});
            auto prefix = std::make_shared<PrefixImpl>(name, dirty_size, nullptr, storage);
            // Tested before the allocator is built, since a prefix at state 0 has no committed
            // root record to read.
            if (prefix->getStateNum(false) == 0) {
                prefix->close();
                return std::nullopt;
            }
            MetaAllocator allocator(prefix);
            const std::uint64_t uuid = o_fixture::read(prefix, allocator, true).getUUID();
            allocator.close();
            prefix->close();
            return uuid;
        }
    }

    FixtureCatalog::FixtureCatalog(PrefixCatalog &catalog) : m_catalog(catalog)
    {
        m_catalog.forAll([this](const std::string &name) { tryAdd(name); });
    }

    std::optional<std::uint64_t> FixtureCatalog::getFixtureUUID(const PrefixName &name) const
    {
        if (const auto it = m_uuids.find(name.get()); it != m_uuids.end()) {
            return it->second;
        }
        return std::nullopt;
    }

    std::optional<std::string> FixtureCatalog::getPrefixName(std::uint64_t uuid) const
    {
        if (const auto it = m_names.find(uuid); it != m_names.end()) {
            return it->second;
        }
        return std::nullopt;
    }

    void FixtureCatalog::add(const PrefixName &name, std::uint64_t uuid)
    {
        // Both old pairings must go first, because emplace leaves an existing key as it is. With
        // a=1 and b=2 held, add(a, 2) drops a and 1 here, then b and 2 below, and ends with a=2
        // alone.
        erase(name.get());
        if (const auto it = m_names.find(uuid); it != m_names.end()) {
            m_uuids.erase(it->second);
            m_names.erase(it);
        }
        m_uuids.emplace(name.get(), uuid);
        m_names.emplace(uuid, name.get());
    }

    void FixtureCatalog::tryAdd(const std::string &name)
    {
        // A known name keeps its UUID without its file being opened again, so a refresh reads only
        // files still uncatalogued.
        if (m_uuids.count(name) != 0) {
            return;
        }
        try {
            const PrefixName prefix_name(name);
            const std::string file = m_catalog.getFileName(prefix_name);
            if (!CFile::exists(file)) {
                return;
            }
            if (const auto uuid = readUUID(name, file)) {
                add(prefix_name, *uuid);
            }
        } catch (...) {
            // a file being written, a damaged or a foreign one: not catalogued for now
        }
    }

    void FixtureCatalog::refresh()
    {
        m_catalog.refresh();
        m_catalog.forAll([this](const std::string &name) { tryAdd(name); });
    }

    bool FixtureCatalog::drop(const PrefixName &name, bool if_exists)
    {
        // Forgotten before the deletion: if that throws, a later refresh can learn the name again
        // from the remaining file.
        erase(name.get());
        return m_catalog.drop(name, if_exists);
    }

    std::string FixtureCatalog::getPrefixFileName(const PrefixName &name) const
    {
        if (!m_catalog.exists(name)) {
            THROWF(PrefixNotFoundException) << "Prefix does not exist: " << name;
        }
        return m_catalog.getFileName(name);
    }

    void FixtureCatalog::erase(const std::string &name)
    {
        if (const auto it = m_uuids.find(name); it != m_uuids.end()) {
            // The reverse entry goes first, as its key is read from the entry the next line
            // destroys.
            m_names.erase(it->second);
            m_uuids.erase(it);
        }
    }

}
