// HashedTest: the fixture of the set, weak-set and dict tests: prefixes "members" and "other"
// in a temporary root opened with the object model, the interpreter's global lock held
// throughout; reopen commits both, closes and opens them again. Hashes are chosen by the tests
// (equal hashes make buckets); helpers read the stored record and hash entries as bytes.
#pragma once

#include "object_model/CollectionTestSupport.hpp"
#include "object_model/value/MemberTestToolkit.hpp"
#include "testing/ExpectError.hpp"
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <object_model/dict/Dict.hpp>
#include <object_model/set/Set.hpp>
#include <object_model/set/WeakSet.hpp>
#include <workspace/FixtureLock.hpp>

namespace hvk::object_model
{

    using python::GIL_Lock;
    using python::shared_py_object;
    using test::MemberTestToolkit;
    using testing::expectError;
    using TestSet = Set<MemberTestToolkit>;
    using TestWeakSet = WeakSet<MemberTestToolkit>;
    using TestDict = Dict<MemberTestToolkit>;

    class HashedTest : public test::CollectionTest
    {
    protected:
        HashedTest() : CollectionTest("members") {}

        static shared_py_object str(const std::string &text) { return eval("'" + text + "'"); }
        static shared_py_object num(long long value) { return shared_py_object(PyLong_FromLongLong(value)); }

        // A new collection wrapped and cached as the language layer keeps it.
        template <typename CollectionT> shared_py_object make(const swine_ptr<Fixture> &fixture)
        {
            FixtureLock lock(fixture);
            return MemberTestToolkit::wrap(std::make_unique<CollectionT>(fixture));
        }
        template <typename CollectionT> shared_py_object make() { return make<CollectionT>(m_fixture); }
        template <typename CollectionT> static CollectionT &of(const shared_py_object &object)
        {
            return MemberTestToolkit::extract<CollectionT>(object.get());
        }

        // Drops a memo object that nothing but its wrapper holds; its address.
        Address deleteMemo(shared_py_object &memo)
        {
            const Address address = MemberTestToolkit::extractMutableObject(memo.get()).getAddress();
            const swine_ptr<Fixture> fixture = MemberTestToolkit::extractMutableObject(memo.get()).getFixture();
            fixture->getLangCacheView().erase(address);
            memo = {};
            return address;
        }

        // The 44 record bytes of a collection.
        template <typename CollectionT> static std::vector<std::uint8_t> recordBytes(const CollectionT &collection)
        {
            const auto *data = reinterpret_cast<const std::uint8_t *>(collection.getHandle().getData());
            return std::vector<std::uint8_t>(data, data + 44);
        }

        // The stored bytes of the hash entry of the hash (empty when none).
        template <typename CollectionT>
        static std::vector<std::uint8_t> entryBytes(const CollectionT &collection, std::uint64_t hash)
        {
            const auto it = collection.find(hash);
            if (it.isEnd()) {
                return {};
            }
            const auto entry = *it;
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(&entry);
            return std::vector<std::uint8_t>(bytes, bytes + sizeof(entry));
        }

        // Every element an iterator gives.
        template <typename IteratorT> static std::vector<shared_py_object> drain(IteratorT &it)
        {
            std::vector<shared_py_object> out;
            while (auto next = it.next()) {
                out.push_back(std::move(next));
            }
            return out;
        }
        static std::vector<long long> ints(const std::vector<shared_py_object> &objects)
        {
            std::vector<long long> out;
            for (const auto &object : objects) {
                out.push_back(PyLong_AsLongLong(object.get()));
            }
            return out;
        }

    };

}
