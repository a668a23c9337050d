#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <core/memory/Memspace.hpp>
#include <core/storage/Storage0.hpp>
#include <core/vspace/vtypeless.hpp>
#include <support/BumpAllocator.hpp>
#include <testing/ExpectError.hpp>

namespace hvk
{

    namespace
    {
        // A prefix that records the calls it gets; a commit makes a new state only when
        // something was marked written.
        class RecordingPrefix : public Prefix
        {
        public:
            explicit RecordingPrefix(std::vector<std::string> &log) : Prefix("recorded"), m_log(log) {}

            MemLock mapRange(Address, std::uint64_t, AccessFlags) override { return {}; }
            std::uint64_t getPageSize() const override { return 4096; }
            std::uint32_t getStateNum(bool) const override { return m_state_num; }
            std::uint32_t commit(ProcessTimer *) override
            {
                m_log.push_back("prefix.commit");
                if (m_written) {
                    m_written = false;
                    ++m_state_num;
                }
                return m_state_num;
            }
            void close(ProcessTimer *) override
            {
                m_log.push_back("prefix.close");
                m_storage.close();
            }
            std::uint64_t getLastUpdated() const override { return 0; }
            AccessType getAccessType() const override { return AccessType::READ_WRITE; }
            BaseStorage &getStorage() const override { return m_storage; }
            std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t>) const override { return {}; }
            std::uint64_t getDirtySize() const override { return 0; }
            void beginAtomic() override { m_log.push_back("prefix.beginAtomic"); }
            void endAtomic() override { m_log.push_back("prefix.endAtomic"); }
            void cancelAtomic() override { m_log.push_back("prefix.cancelAtomic"); }
            std::uint64_t flushDirty(std::uint64_t) override { return 0; }

            bool m_written = false;

        private:
            std::vector<std::string> &m_log;
            mutable Storage0 m_storage{4096};
            std::uint32_t m_state_num = 1;
        };

        struct MemspaceFixture : public ::testing::Test
        {
            std::vector<std::string> log;
            std::shared_ptr<RecordingPrefix> prefix = std::make_shared<RecordingPrefix>(log);
            std::shared_ptr<testing::BumpAllocator> allocator =
                std::make_shared<testing::BumpAllocator>(1u << 20, 16, &log);
            Memspace memspace{prefix, allocator};

            // Distinct unmapped handles; the memspace only lists them.
            vtypeless *handle(int i) { return &m_handles[i]; }

        private:
            std::vector<vtypeless> m_handles = std::vector<vtypeless>(8, vtypeless(memspace, 64));
        };
    }

    TEST_F(MemspaceFixture, AllocationsAbovePageSizeArePageAligned)
    {
        memspace.alloc(4096);
        EXPECT_FALSE(allocator->lastAligned());
        memspace.alloc(4097);
        EXPECT_TRUE(allocator->lastAligned());
        const Address address = memspace.alloc(24, 0, 1);
        std::uint64_t size = 0;
        EXPECT_TRUE(memspace.isAddressValid(address, 1, &size));
        EXPECT_EQ(size, 24u);
        memspace.free(address);
        EXPECT_FALSE(memspace.isAddressValid(address, 1));
        testing::expectError<InternalException>([&] { memspace.getUUID(); }, "Memspace.UUID is not set");
        EXPECT_EQ(Memspace(prefix, allocator, 77).getUUID(), 77u);
    }

    TEST_F(MemspaceFixture, CommitsTheAllocatorBeforeThePrefix)
    {
        memspace.collectModified(handle(0));
        memspace.collectForFlush(handle(1));
        EXPECT_FALSE(memspace.commit());
        EXPECT_EQ(log, (std::vector<std::string>{"allocator.commit", "prefix.commit"}));
        EXPECT_TRUE(memspace.getModifiedList().empty());
        EXPECT_TRUE(memspace.getFlushList().empty());

        prefix->m_written = true;
        EXPECT_TRUE(memspace.commit());
        EXPECT_EQ(memspace.getStateNum(), 2u);
    }

    TEST_F(MemspaceFixture, CancelReturnsTheHandlesOfItsOwnSection)
    {
        memspace.collectModified(handle(0));
        memspace.beginAtomic();
        EXPECT_EQ(log, (std::vector<std::string>{"allocator.commit", "prefix.beginAtomic"}));
        memspace.collectModified(handle(1));
        memspace.collectForFlush(handle(2));
        memspace.beginAtomic();
        memspace.collectModified(handle(3));
        memspace.collectModified(handle(4));
        EXPECT_EQ(memspace.cancelAtomic(), (std::vector<vtypeless *>{handle(3), handle(4)}));
        EXPECT_EQ(memspace.getModifiedList(), (std::vector<vtypeless *>{handle(0), handle(1)}));
        log.clear();
        memspace.endAtomic();
        EXPECT_EQ(log, (std::vector<std::string>{"allocator.detach", "prefix.endAtomic"}));
        EXPECT_EQ(memspace.getModifiedList(), (std::vector<vtypeless *>{handle(0), handle(1)}));
        EXPECT_EQ(memspace.getFlushList(), (std::vector<vtypeless *>{handle(2)}));

        memspace.beginAtomic();
        memspace.collectForFlush(handle(5));
        log.clear();
        EXPECT_TRUE(memspace.cancelAtomic().empty());
        EXPECT_EQ(log, (std::vector<std::string>{"allocator.detach", "prefix.cancelAtomic"}));
        EXPECT_EQ(memspace.getFlushList(), (std::vector<vtypeless *>{handle(2)}));
    }

    // The modified handles stay listed in the memspace they wrote through; close unlists them.
    TEST_F(MemspaceFixture, CloseDropsAllocatorAndPrefix)
    {
        memspace.collectModified(handle(0));
        Memspace copy = memspace;
        EXPECT_TRUE(copy == memspace);
        EXPECT_TRUE(copy.getModifiedList().empty());
        EXPECT_EQ(memspace.getModifiedList(), (std::vector<vtypeless *>{handle(0)}));
        auto other_prefix = std::make_shared<RecordingPrefix>(log);
        EXPECT_FALSE(Memspace(other_prefix, allocator) == memspace);

        memspace.close();
        EXPECT_TRUE(memspace.isClosed());
        EXPECT_FALSE(handle(0)->isListed());
        EXPECT_EQ(log, (std::vector<std::string>{"allocator.close", "prefix.close"}));
        EXPECT_FALSE(copy.isClosed());
    }

    TEST(MemspaceTest, OverAnAllocatorOwnedElsewhere)
    {
        std::vector<std::string> log;
        auto prefix = std::make_shared<RecordingPrefix>(log);
        testing::BumpAllocator allocator(1024);
        Memspace memspace(Memspace::tag_from_reference(), prefix, allocator);
        EXPECT_EQ(memspace.alloc(8), Address(16));
        EXPECT_EQ(&memspace.getAllocator(), &allocator);
        EXPECT_EQ(memspace.getPageShift(), 12u);
    }

}
