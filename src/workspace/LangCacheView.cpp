#include <workspace/LangCacheView.hpp>

#include <optional>
#include <utility>

#include <bindings/python/PyToolkit.hpp>
#include <workspace/LangCache.hpp>

namespace hvk
{

    LangCacheView::LangCacheView(const Fixture *fixture, std::shared_ptr<LangCache> cache)
        : m_fixture(fixture), m_cache(std::move(cache)), m_id(m_cache->getFixtureId(fixture))
    {
    }

    LangCacheView::~LangCacheView()
    {
        const bool defunct = !python::PyToolkit::isValid();
        std::optional<python::GIL_Lock> gil;
        if (!defunct) {
            gil.emplace();
        }
        m_cache->releaseFixtureId(m_fixture, m_id, defunct);
    }

    void LangCacheView::add(std::uint64_t address, PyObject *object)
    {
        // Remembered first: a remembered address without an entry is harmless.
        m_addresses.insert(address);
        m_cache->add(m_id, address, object);
    }

    PyObject *LangCacheView::get(std::uint64_t address) const { return m_cache->get(m_id, address); }

    void LangCacheView::erase(std::uint64_t address)
    {
        m_cache->erase(m_id, address, false, false);
        m_addresses.erase(address);
    }

    void LangCacheView::moveFrom(LangCacheView &source, std::uint64_t source_address, std::uint64_t address)
    {
        if (&source == this && source_address == address) {
            return;
        }
        m_addresses.insert(address);
        m_cache->moveFrom(*source.m_cache, source.m_id, source_address, m_id, address);
        source.m_addresses.erase(source_address);
    }

    void LangCacheView::clear(bool only_unreferenced, bool defunct)
    {
        // what an erase releases may be the last reference of a Python object (a fixture closes
        // with the global lock let go)
        std::optional<python::GIL_Lock> gil;
        if (!defunct && python::PyToolkit::isValid()) {
            gil.emplace();
        }
        // Taken out first: a finaliser run by an erase may cache new objects through this view.
        std::unordered_set<std::uint64_t> addresses = std::exchange(m_addresses, {});
        for (auto it = addresses.begin(); it != addresses.end();) {
            if (m_cache->erase(m_id, *it, only_unreferenced, defunct)) {
                it = addresses.erase(it);
            } else {
                ++it;
            }
        }
        if (m_addresses.empty()) {
            m_addresses.swap(addresses);
        } else {
            m_addresses.merge(addresses);
        }
    }

}
