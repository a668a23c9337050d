#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

#include <core/exception/Exceptions.hpp>
#include <core/storage/BDevStorage.hpp>
#include <core/vspace/v_object.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/BaseWorkspace.hpp>
#include <workspace/FixtureCatalog.hpp>
#include <workspace/o_fixture.hpp>

namespace hvk
{

    using testing::expectError;

    class FixtureCatalogTest : public test::WorkspaceTest
    {
    protected:
        // A prefix whose first commit holds its root record; its UUID.
        std::uint64_t makePrefix(const std::string &name)
        {
            BaseWorkspace workspace(m_root);
            bool is_new = false;
            auto [prefix, allocator] = workspace.openMemspace(name, is_new, AccessType::READ_WRITE);
            Memspace memspace(prefix, allocator);
            Fixture::formatFixture(memspace, *allocator);
            const std::uint64_t uuid = v_object<o_fixture>(mptr(memspace, allocator->getFirstAddress()))->getUUID();
            memspace.commit();
            memspace.close();
            return uuid;
        }
    };

    // Files that are no prefix, or not yet one, are skipped; a refresh tries them again.
    TEST_F(FixtureCatalogTest, RefreshLearnsTheUUIDsOfCommittedPrefixes)
    {
        const std::uint64_t a = makePrefix("a");
        const std::uint64_t y = makePrefix("x/y");
        EXPECT_NE(a, 0u);
        EXPECT_NE(a, y);
        writeFile("notes.txt", "notes");
        writeFile("foreign.hvk", std::string(8192, 'x'));
        BDevStorage::create(path("later.hvk"));

        PrefixCatalog prefixes(m_root);
        FixtureCatalog catalog(prefixes);
        EXPECT_FALSE(catalog.getFixtureUUID("a"));
        catalog.refresh();
        EXPECT_EQ(catalog.getFixtureUUID("/a"), a);
        EXPECT_EQ(catalog.getFixtureUUID("x/y"), y);
        EXPECT_EQ(catalog.getPrefixName(y), "x/y");
        for (const char *skipped : {"notes.txt", "foreign", "later"}) {
            EXPECT_FALSE(catalog.getFixtureUUID(skipped)) << skipped;
        }
        EXPECT_EQ(catalog.getData().size(), 2u);

        std::filesystem::remove(path("later.hvk"));
        const std::uint64_t later = makePrefix("later");
        catalog.refresh();
        EXPECT_EQ(catalog.getFixtureUUID("later"), later) << "a name seen before it was a prefix is retried";
        EXPECT_EQ(FixtureCatalog(prefixes).getFixtureUUID("a"), a) << "a new catalogue tries the names seen";
    }

    TEST_F(FixtureCatalogTest, AddAndDropKeepBothDirectionsInStep)
    {
        const std::uint64_t a = makePrefix("a");
        PrefixCatalog prefixes(m_root);
        FixtureCatalog catalog(prefixes);
        catalog.add("a", 7);
        catalog.add("b", 7);
        EXPECT_FALSE(catalog.getFixtureUUID("a")) << "a UUID names one prefix";
        catalog.add("a", a);
        EXPECT_EQ(catalog.getPrefixName(7), "b");
        EXPECT_EQ(catalog.getPrefixFileName("a"), path("a.hvk"));

        EXPECT_TRUE(catalog.drop("a", false));
        EXPECT_FALSE(catalog.getFixtureUUID("a"));
        EXPECT_FALSE(catalog.getPrefixName(a));
        EXPECT_FALSE(std::filesystem::exists(path("a.hvk")));
        expectError<PrefixNotFoundException>([&] { catalog.getPrefixFileName("a"); }, "Prefix does not exist: a");
        EXPECT_FALSE(catalog.drop("b", true));
        EXPECT_FALSE(catalog.getPrefixName(7));
    }

}
