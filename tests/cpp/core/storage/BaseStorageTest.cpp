/*
 * Pins down Storage0 as a storage that keeps nothing: reads give zeros, writes leave nothing to
 * flush, and operations that need a log or a file throw.
 */
#include <gtest/gtest.h>

#include <vector>

#include <core/storage/Storage0.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    TEST(Storage0Test, ZerosAndNothingDurable)
    {
        Storage0 storage(4096);
        // The 0xAB fill shows that read overwrites both pages, and that AccessOptions::read does
        // not make unwritten pages fail here.
        std::vector<std::uint8_t> pages(8192, 0xAB);
        storage.read(Address(0), 5, pages.size(), pages.data(), AccessOptions::read);
        EXPECT_EQ(pages, std::vector<std::uint8_t>(8192, 0));

        storage.write(Address(0), 2, 4096, pages.data());
        EXPECT_FALSE(storage.tryWriteDiffs(Address(0), 2, 4096, pages.data(), {0, 10, 2}, MAX_DIFF_CHAIN_LENGTH));
        std::uint32_t state = 0;
        // Page 7 was never written, yet it counts as changed in whichever state is asked for: 9
        // gives 9, and 4 gives 4.
        EXPECT_TRUE(storage.tryFindMutation(7, 9, state));
        EXPECT_EQ(state, 9u);
        EXPECT_EQ(storage.findMutation(7, 4), 4u);
        EXPECT_EQ(storage.getPageSize(), 4096u);
        EXPECT_EQ(storage.getMaxStateNum(), 1u);
        EXPECT_EQ(storage.getAccessType(), AccessType::READ_WRITE);
        EXPECT_FALSE(storage.flush());
        EXPECT_EQ(storage.getLastUpdated(), 0u);
    }

    TEST(Storage0Test, BaseDefaults)
    {
        Storage0 storage(4096);
        // One flag serves both calls, as neither refresh nor getStats may invoke its callback.
        bool called = false;
        EXPECT_FALSE(storage.refresh([&](std::uint64_t, std::uint32_t) { called = true; }));
        EXPECT_FALSE(called);
        storage.getStats([&](const std::string &, std::uint64_t) { called = true; });
        EXPECT_FALSE(called);
        testing::expectError<InternalException>(
            [&] { storage.fetchDP_ChangeLogs(1, std::nullopt, [](const BaseStorage::DP_ChangeLogT &) {}); },
            "Operation not supported: fetchChangeLog");
        testing::expectError<InternalException>([&] { storage.asFile(); }, "Storage is not file-based");
    }

}
