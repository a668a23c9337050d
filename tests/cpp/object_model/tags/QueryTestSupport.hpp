// QueryTest: a fixture for queries and their iterators: a workspace started as the Python layer
// starts it (each head prefix with its iterator pool and the pool's two fixture hooks), a
// read-write prefix "p" in it, and the toolkit's object loader over cached test objects
// (support/CachedTestObjects.hpp). The test body holds the global lock; the objects the test
// caches live until it ends. Keys are named by small numbers: key n is the unique address of
// address 64 * n with instance id n % 7 + 1.
#pragma once

#include "workspace/WorkspaceTestSupport.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <core/collections/full_text/FT_FixedKeyIterator.hpp>
#include <object_model/tags/ObjectIterable.hpp>
#include <object_model/tags/ObjectIterator.hpp>

#include "support/CachedTestObjects.hpp"

namespace hvk::test
{

    using Numbers = std::vector<std::uint64_t>;

    inline UniqueAddress key(std::uint64_t n) { return UniqueAddress(Address(64 * n), std::uint16_t(n % 7 + 1)); }

    inline std::uint64_t numberOf(UniqueAddress key) { return key.getAddress().m_value / 64; }

    class QueryTest : public WorkspaceTest
    {
    protected:
        using Iterable = object_model::ObjectIterable;

        void SetUp() override
        {
            WorkspaceTest::SetUp();
            {
                python::GIL_Lock gil;
                m_config = PyDict_New();
                PyDict_SetItemString(m_config, "autocommit", Py_False);
            }
            m_holder.initWorkspace(m_root, m_config, nullptr);
            m_holder.stopThreads();
            m_fixture = m_holder.getWorkspace().open(PrefixName("p"), AccessType::READ_WRITE);
            m_gil = python::PyToolkit::ensureLocked();
            python::PyToolkit::setAnyObjectLoader(loadCachedObject);
            loads = 0;
        }

        void TearDown() override
        {
            python::PyToolkit::setAnyObjectLoader(nullptr);
            for (PyObject *object : m_objects) {
                Py_DECREF(object);
            }
            m_objects.clear();
            Py_DECREF(m_config);
            m_gil.reset();
            m_fixture = {};
            m_holder.close();
            WorkspaceTest::TearDown();
        }

        // Caches the test objects of the keys; the test holds them until it ends.
        void cache(const Numbers &numbers)
        {
            for (const std::uint64_t n : numbers) {
                m_objects.push_back(cacheTestObject(*m_fixture, key(n)));
            }
        }

        static std::unique_ptr<FT_Iterator<UniqueAddress>> fixed(const Numbers &numbers)
        {
            std::vector<UniqueAddress> keys;
            for (const std::uint64_t n : numbers) {
                keys.push_back(key(n));
            }
            return std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(keys.data(), keys.data() + keys.size(), -1,
                                                                        false);
        }

        // An iterable over the keys with the filters, their test objects cached.
        std::shared_ptr<Iterable> query(const Numbers &numbers, const Iterable::FilterList &filters = {})
        {
            cache(numbers);
            return std::make_shared<Iterable>(m_fixture, fixed(numbers), nullptr, nullptr,
                                              Iterable::ObserverList(), filters, false);
        }

        // The numbers of the results a pass returns, in order.
        static Numbers drain(object_model::ObjectIterator &pass)
        {
            Numbers numbers;
            while (const python::shared_py_object object = pass.next()) {
                numbers.push_back(numberOf(uniqueAddressOf(object.get())));
            }
            return numbers;
        }
        static Numbers results(const Iterable &iterable) { return drain(*iterable.iter()); }

        static Numbers descending(Numbers numbers)
        {
            std::sort(numbers.rbegin(), numbers.rend());
            return numbers;
        }

        PyObject *m_config = nullptr;
        python::PyWorkspace m_holder;
        swine_ptr<Fixture> m_fixture;
        std::unique_ptr<python::GIL_Lock> m_gil;
        std::vector<PyObject *> m_objects;
    };

}
