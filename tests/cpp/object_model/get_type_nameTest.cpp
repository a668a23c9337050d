/*
 * Checks the text get_type_name gives for a type, and that one shared string per type is returned,
 * by comparing addresses across repeated and concurrent calls.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <core/collections/full_text/TagAddress.hpp>
#include <core/memory/Address.hpp>
#include <object_model/get_type_name.hpp>

namespace hvk::object_model
{

    namespace
    {
        // Named by the concurrent test alone, so its threads make the first request for this type
        // in the process.
        struct NamedOnce
        {
        };
    }

    TEST(get_type_nameTest, QualifiedNames)
    {
        EXPECT_EQ(get_type_name<UniqueAddress>(), "hvk::UniqueAddress");
        EXPECT_EQ(get_type_name<TagAddress>(), "hvk::TagAddress");
        EXPECT_EQ(get_type_name<Address>(), "hvk::AddressType<unsigned long>");
        EXPECT_EQ(get_type_name<unsigned long long>(), "unsigned long long");
        EXPECT_EQ(get_type_name<const std::uint64_t *>(), "unsigned long const*");
        EXPECT_EQ(&get_type_name<UniqueAddress>(), &get_type_name<UniqueAddress>());
        // Text that does not demangle comes back unchanged.
        EXPECT_EQ(demangleTypeName("not a mangled name"), "not a mangled name");
    }

    TEST(get_type_nameTest, ConcurrentFirstCallsShareOneName)
    {
        constexpr int THREADS = 8;
        std::latch start(THREADS);
        std::vector<const std::string *> seen(THREADS);
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i) {
            // The latch releases all eight threads together. Each writes its own element of the
            // presized vector, so no lock is needed, and join makes the writes visible to the
            // checks.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                seen[i] = &get_type_name<NamedOnce>();
            });
        }
        for (auto &t : threads) {
            t.join();
        }
        for (const auto *name : seen) {
            EXPECT_EQ(name, seen[0]);
        }
        EXPECT_EQ(*seen[0], "hvk::object_model::(anonymous namespace)::NamedOnce");
    }

}
