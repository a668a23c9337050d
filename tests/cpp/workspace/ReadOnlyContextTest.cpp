#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include <testing/ExpectError.hpp>
#include <workspace/ReadOnlyContext.hpp>

namespace hvk
{

    namespace
    {
        std::atomic<unsigned> g_provided_depth = 0;

        unsigned providedDepth() { return g_provided_depth.load(); }

        // What another thread, which opened no section itself, sees.
        template <typename F> auto onOtherThread(F f)
        {
            decltype(f()) result{};
            std::thread([&] { result = f(); }).join();
            return result;
        }

        // Each test leaves the process with no section open and no provider.
        class ReadOnlyContextTest : public ::testing::Test
        {
        protected:
            void TearDown() override
            {
                ReadOnlyContext::setDepthProvider(nullptr);
                g_provided_depth = 0;
                EXPECT_EQ(ReadOnlyContext::depth(), 0u);
                EXPECT_FALSE(onOtherThread([] { return ReadOnlyContext::isActive(); }));
            }
        };
    }

    TEST_F(ReadOnlyContextTest, NestedSectionsCountOnTheirThreadUntilClosed)
    {
        EXPECT_FALSE(ReadOnlyContext::isActive());
        {
            ReadOnlyContext outer;
            EXPECT_TRUE(ReadOnlyContext::isActive());
            {
                ReadOnlyContext inner;
                EXPECT_EQ(ReadOnlyContext::depth(), 2u);
                inner.close();
                EXPECT_EQ(ReadOnlyContext::depth(), 1u);
                inner.close();
                EXPECT_EQ(ReadOnlyContext::depth(), 1u);
            }
            EXPECT_TRUE(ReadOnlyContext::isActive());
            EXPECT_FALSE(onOtherThread([] { return ReadOnlyContext::isActive(); }));
            EXPECT_EQ(onOtherThread([] { return ReadOnlyContext::depth(); }), 0u);
        }
        EXPECT_FALSE(ReadOnlyContext::isActive());
    }

    // Sections entered from outside count in the total only; the provider tells each context
    // its own depth, and is not asked while no section is open anywhere.
    TEST_F(ReadOnlyContextTest, TheProviderAnswersForThreadsWithoutASection)
    {
        ReadOnlyContext::setDepthProvider(providedDepth);
        g_provided_depth = 1;
        EXPECT_FALSE(ReadOnlyContext::isActive());
        EXPECT_EQ(ReadOnlyContext::depth(), 0u);

        ReadOnlyContext::enterExternal();
        EXPECT_TRUE(onOtherThread([] { return ReadOnlyContext::isActive(); }));
        EXPECT_EQ(onOtherThread([] { return ReadOnlyContext::depth(); }), 1u);
        {
            ReadOnlyContext here;
            EXPECT_EQ(ReadOnlyContext::depth(), 2u);
        }
        g_provided_depth = 0;
        EXPECT_FALSE(onOtherThread([] { return ReadOnlyContext::isActive(); }));
        ReadOnlyContext::exitExternal();
    }

    TEST_F(ReadOnlyContextTest, UnderflowsRaiseAndLeaveTheCountersAsTheyWere)
    {
        testing::expectError<InternalException>([] { ReadOnlyContext::exitExternal(); },
                                                "read_only total depth underflow");
        EXPECT_FALSE(ReadOnlyContext::isActive());

        // closed on a thread that did not open it: it stays open for its own thread
        ReadOnlyContext opened;
        onOtherThread([&] {
            testing::expectError<InternalException>([&] { opened.close(); }, "read_only context depth underflow");
            return 0;
        });
        EXPECT_EQ(ReadOnlyContext::depth(), 1u);

        // the total let go of behind its back: the thread's depth is kept for a later close
        ReadOnlyContext::exitExternal();
        testing::expectError<InternalException>([&] { opened.close(); }, "read_only total depth underflow");
        ReadOnlyContext::enterExternal();
        EXPECT_EQ(ReadOnlyContext::depth(), 1u);
        opened.close();
        EXPECT_EQ(ReadOnlyContext::depth(), 0u);
    }

    TEST_F(ReadOnlyContextTest, ADestructorWhoseCloseFailsRaisesNothing)
    {
        ReadOnlyContext *opened = nullptr;
        std::thread([&] { opened = new ReadOnlyContext; }).join();
        // destroyed on a thread with no section: its close fails, and the total keeps its count
        EXPECT_NO_THROW(delete opened);
        EXPECT_NO_THROW(ReadOnlyContext::exitExternal());
    }

}
