/*
 * Drives fixtures over real prefix files through formatting, commits, autocommits, atomic sections
 * and closing, and checks both the state in memory and what reached the file. Handlers and
 * callbacks append to local logs, so the order of the steps can be compared as a whole. To see
 * what is durable, a test closes or leaves its first workspace and opens the same prefix through a
 * second one. State numbers serve as the clock: a new prefix stands at 1 and a commit that has
 * changes adds 1, while one without changes leaves the number alone.
 */
#include "workspace/WorkspaceTestSupport.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <core/exception/Exceptions.hpp>
#include <core/memory/SlabAllocator.hpp>
#include <core/serialization/unaligned.hpp>
#include <core/vspace/v_object.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/BaseWorkspace.hpp>
#include <workspace/o_fixture.hpp>

namespace hvk
{

    using testing::expectError;

    class FixtureTest : public test::WorkspaceTest
    {
    protected:
        // Runs its function when the prefix reaches its state, recording whether the commit
        // mutex was free then.
        class Callback : public StateReachedCallbackBase
        {
        public:
            // The fixture and the log are held by reference and must outlive the callback, which
            // may wait in the fixture until its state is reached or the fixture closes.
            Callback(Fixture &fixture, std::vector<std::string> &log, std::string name)
                : m_fixture(fixture), m_log(log), m_name(std::move(name))
            {
            }

            void execute() override
            {
                bool free = false;
                // The probe needs a thread of its own: trying a shared_mutex that the calling
                // thread already owns is undefined behaviour. try_to_lock does not wait, so
                // joining cannot hang even when the caller holds the mutex, and the join orders
                // the write of the flag before its use.
                std::thread([&] {
                    // An exclusive lock is tried, so a shared holder counts as "under the lock"
                    // too.
                    std::unique_lock<std::shared_mutex> probe(m_fixture.getCommitMutex(), std::try_to_lock);
                    free = probe.owns_lock();
                }).join();
                m_log.push_back(m_name + (free ? "" : " under the lock"));
            }

        private:
            Fixture &m_fixture;
            std::vector<std::string> &m_log;
            std::string m_name;
        };

        // Tests read this before and after an action: one more means a commit took place, the same
        // number means none did.
        static std::uint64_t committedState(Fixture &fixture) { return fixture.getPrefix().getStateNum(true); }
    };

    // The root record as stored: u16 0, the UUID, the catalogue, two distinct realm-0 slabs in
    // slots 1 and 2 and zeros in 3 to 8, the pool's root; the same UUID after a reopen.
    TEST_F(FixtureTest, ANewPrefixHoldsItsRootRecordAtTheFirstAddress)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        MetaAllocator &meta = a->getMetaAllocator();
        const Address first = meta.getFirstAddress();
        // The 154 bytes are 2 for the leading u16, 8 for the UUID, 8 for the catalogue, 8 slots of
        // 16 and 8 for the pool's root: 2 + 8 + 8 + 128 + 8.
        EXPECT_EQ(meta.getAllocSize(first), 154u);
        std::uint8_t bytes[154];
        // The raw bytes are copied out so that the layout is checked by offset, apart from the
        // declaration of o_fixture. A moved field fails here even when code using the struct still
        // agrees with itself.
        std::memcpy(bytes, v_object<o_fixture>(mptr(*a, first)).getData(), sizeof(bytes));
        // Offsets such as 2, 10 and 18 are not multiples of 8, so a plain 64-bit read would be
        // misaligned.
        const auto u64At = [&](std::size_t offset) { return loadUnaligned<std::uint64_t>(bytes, offset); };
        EXPECT_EQ(loadUnaligned<std::uint16_t>(bytes, 0), 0u);
        EXPECT_EQ(u64At(2), a->getUUID());
        EXPECT_NE(a->getUUID(), 0u);
        EXPECT_EQ(u64At(10), a->getObjectCatalogue().getAddress());
        EXPECT_EQ(u64At(146), a->getStringPool().getAddress());
        // Slot n starts at 18 + 16 * (n - 1), which puts slot 1 at 18 and slot 2 at 34. The
        // address comes first and the size 8 bytes later, at 26 and 42.
        const Address pool_slab = u64At(18);
        const Address type_slab = u64At(34);
        EXPECT_NE(pool_slab, type_slab);
        for (const Address slab : {pool_slab, type_slab}) {
            // The parity of a slab id gives its realm, and even ids belong to realm 0.
            EXPECT_EQ(meta.getSlabId(slab) % 2, 0u) << "realm 0";
        }
        // 67108864 bytes are 64 MiB, the size stored for each of the two slabs.
        EXPECT_EQ(u64At(26), 67108864u);
        EXPECT_EQ(u64At(42), 67108864u);
        EXPECT_EQ(a->getMetaAllocator().getSlabId(a->getStringPool().getAddress()), meta.getSlabId(first))
            << "the pool's root lies with the record, its texts in slot 1";
        // Slot 3 starts at 18 + 2 * 16 = 50 and slot 8 ends at 146, so the loop reads 12 words, an
        // address and a size for each of six unused slots.
        for (std::size_t offset = 50; offset < 146; offset += 8) {
            EXPECT_EQ(u64At(offset), 0u) << offset;
        }
        // A relative address is an offset from the slab in the given slot, so 0x100 in slot 2 lies
        // 0x100 past type_slab, and makeRelative turns it back.
        EXPECT_EQ(a->makeAbsolute(0x100, 2), type_slab + 0x100);
        EXPECT_EQ(a->makeRelative(type_slab + 0x100, 2), 0x100u);
        const std::uint64_t uuid = a->getUUID();
        // Closed before the second workspace opens the same prefix, so the UUID compared below
        // comes from the file.
        workspace->close(false);
        EXPECT_EQ(makeWorkspace()->open("a", AccessType::READ_ONLY)->getUUID(), uuid);
    }

    // A committed prefix whose first record is no root record, or one whose fields are
    // damaged, is refused either way, its file as it was.
    TEST_F(FixtureTest, APrefixWithoutARootRecordIsRefused)
    {
#pragma pack(push, 1)
        // A well-formed record that is not an o_fixture. As the first allocation it takes the
        // place where the root record is looked for.
        struct o_small : o_fixed<o_small>
        {
            std::uint64_t m_value = 77;
        };
#pragma pack(pop)
        // With formatted set, a real root record is written first and then damaged; without it,
        // write makes the only record there is.
        const struct
        {
            const char *name;
            bool formatted;
            std::function<void(Memspace &, Address first)> write;
        } cases[] = {
            {"a small record", false, [](Memspace &memspace, Address) { v_object<o_small> small(memspace); }},
            {"slot 3 taken", true,
             [](Memspace &memspace, Address first) {
                 // A new prefix has zeros in slot 3, so an address and size there mark a damaged
                 // record. The call goes through modify() so that the change is part of the
                 // commit.
                 v_object<o_fixture>(mptr(memspace, first)).modify()->setSlot(3, first, 4096);
             }},
            {"no UUID", true,
             [](Memspace &memspace, Address first) {
                 // Ten bytes cover the u16 at 0 and the UUID at 2 to 9. The u16 is 0 already, so
                 // in effect the UUID alone is lost.
                 std::memset(static_cast<void *>(v_object<o_fixture>(mptr(memspace, first)).modify()), 0, 10);
             }},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // The difference of the addresses is the case's index, which gives p0, p1 and p2 and
            // keeps the files of the cases apart.
            const std::string name = std::string("p") + std::to_string(&c - cases);
            {
                // Works below Workspace and Fixture, so that the damaged prefix can be written and
                // committed without the check it is meant to fail.
                BaseWorkspace workspace(m_root);
                bool is_new = false;
                auto [prefix, allocator] = workspace.openMemspace(name, is_new, AccessType::READ_WRITE);
                Memspace memspace(prefix, allocator);
                // Taken from the allocator before anything is allocated; the first record made
                // afterwards is expected at this address.
                const Address first = allocator->getFirstAddress();
                if (c.formatted) {
                    Fixture::formatFixture(memspace, *allocator);
                }
                c.write(memspace, first);
                memspace.commit();
                memspace.close();
            }
            // Read after the writing workspace is gone and before either opening, so a difference
            // later could only come from a refused opening.
            const std::string before = readFile(name + ".hvk");
            // The read-write opening matters as well: it must not take the prefix for a new one
            // and format over committed data.
            for (const AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
                auto workspace = makeWorkspace();
                expectError<BadAddressException>([&] { workspace->open(name, access); }, "Invalid address access");
                // A refused fixture must not stay registered in the workspace.
                EXPECT_EQ(workspace->size(), 0u);
            }
            EXPECT_EQ(readFile(name + ".hvk"), before);
        }
    }

    TEST_F(FixtureTest, FormattingNeedsAnEmptyMemspace)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        // Opening the new prefix has formatted it already, so this is the second formatting of the
        // same memspace.
        expectError<InternalException>([&] { Fixture::formatFixture(*a, a->getMetaAllocator()); },
                                       "Cannot initialize new fixture because the memspace is not empty");
    }

    // Flush handlers, then close handlers with true, then the memspace; the callbacks of the
    // states reached afterwards, outside the lock.
    TEST_F(FixtureTest, CommitRunsItsSequence)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        std::vector<std::string> log;
        a->addFlushHandler([&] { log.push_back("flush"); });
        a->addCloseHandler([&](bool for_commit) { log.push_back(for_commit ? "close true" : "close false"); });
        const std::uint64_t state = committedState(*a);
        // The next commit that has changes reaches state + 1.
        a->registerPrefixStateReachedCallback(state + 1, std::make_unique<Callback>(*a, log, "reached"));
        // Even with nothing to write the flush and close handlers run. The state stays where it
        // is, though, so the callback keeps waiting and the result is false.
        EXPECT_FALSE(a->commit()) << "nothing changed";
        EXPECT_EQ(log, (std::vector<std::string>{"flush", "close true"}));
        log.clear();
        addText(a, "text");
        EXPECT_TRUE(a->isUpdated());
        EXPECT_TRUE(a->commit());
        EXPECT_FALSE(a->isUpdated());
        EXPECT_EQ(committedState(*a), state + 1);
        // The callback logs the plain word, so its probe got the commit mutex: the commit had
        // released it before running the callback.
        EXPECT_EQ(log, (std::vector<std::string>{"flush", "close true", "reached"}));
    }

    // A failure keeps the updated flag and every change; the next commit makes them durable.
    TEST_F(FixtureTest, AFailedCommitKeepsItsChanges)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        // The handler throws in the first commit and lets the second one through.
        bool fail = true;
        a->addCloseHandler([&](bool) {
            if (fail) {
                throw std::runtime_error("close handler");
            }
        });
        addText(a, "text");
        const std::uint64_t state = committedState(*a);
        EXPECT_THROW(a->commit(), std::runtime_error);
        EXPECT_TRUE(a->isUpdated());
        // The close handlers run before the memspace commits, so their failure leaves the
        // committed state where it was.
        EXPECT_EQ(committedState(*a), state);
        // The modified objects are still listed; without them the next commit would not know what
        // to write.
        EXPECT_FALSE(a->getModifiedList().empty());
        EXPECT_TRUE(a->onCacheFlushed(true)) << "no commit in progress any more";
        fail = false;
        EXPECT_TRUE(a->commit());
        workspace->close(false);
        // The text was added once, before the failure. A count of 1 shows that the repeated commit
        // neither lost it nor applied it twice.
        EXPECT_EQ(countOf(*makeWorkspace()->open("a", AccessType::READ_ONLY), "text"), 1u);
    }

    TEST_F(FixtureTest, CallbacksRunOnceTheirStateIsReached)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        // Each round needs a change, since a commit without one leaves the state alone. Six
        // commits take a new prefix from state 1 to 7.
        for (int i = 0; i < 6; ++i) {
            addText(a, std::to_string(i));
            a->commit();
        }
        ASSERT_EQ(committedState(*a), 7u);
        std::vector<std::string> log;
        // State 5 is behind the current 7, so the callback runs inside this call. The log shows
        // the commit mutex taken at that moment, so a callback registered late must not wait for
        // that mutex.
        a->registerPrefixStateReachedCallback(5, std::make_unique<Callback>(*a, log, "5"));
        EXPECT_EQ(log, std::vector<std::string>{"5 under the lock"}) << "reached already: at once";
        // Registered out of order on purpose: 10 comes before 8, and 8 comes twice. Callbacks run
        // by state, and those of one state in the order they were registered.
        a->registerPrefixStateReachedCallback(10, std::make_unique<Callback>(*a, log, "10"));
        a->registerPrefixStateReachedCallback(8, std::make_unique<Callback>(*a, log, "8"));
        a->registerPrefixStateReachedCallback(8, std::make_unique<Callback>(*a, log, "8 again"));
        log.clear();
        addText(a, "7");
        a->commit();
        EXPECT_EQ(log, (std::vector<std::string>{"8", "8 again"}));
        addText(a, "8");
        a->commit();
        // This commit reaches 9, which lies between the two awaited states, so nothing may run.
        EXPECT_EQ(log.size(), 2u) << "state 9";
        // Left uncommitted, so that the commit made by the close has something to write and moves
        // the state from 9 to 10.
        addText(a, "9");
        workspace->close(false);
        EXPECT_EQ(log.back(), "10") << "the closing commit reaches state 10";
    }

    // A wait for a state never reached goes when the fixture closes, though the fixture itself
    // outlives the close.
    TEST_F(FixtureTest, CloseLetsGoTheWaitsNeverReached)
    {
        // Its destructor sets the flag, which is how the test sees the wait being let go; running
        // the callback would leave no trace.
        struct Wait : StateReachedCallbackBase
        {
            explicit Wait(bool &gone) : m_gone(gone) {}
            ~Wait() override { m_gone = true; }
            void execute() override {}
            bool &m_gone;
        };
        auto workspace = makeWorkspace();
        // Held past the close, so that the destruction of the fixture cannot be what frees the
        // callback.
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        bool gone = false;
        a->registerPrefixStateReachedCallback(1000, std::make_unique<Wait>(gone));
        workspace->close(false);
        EXPECT_TRUE(a->isClosed());
        EXPECT_TRUE(gone);
    }

    // However many detachIterators calls a commit makes, the handlers run once.
    TEST_F(FixtureTest, IteratorsAreDetachedOncePerPass)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        std::vector<std::uint64_t> counters;
        // A call with no handler registered does not use up a number: the first pass below still
        // gets 1.
        EXPECT_EQ(a->detachIterators(), 0u) << "no handler";
        // Receives the number of the pass. What it returns comes back from detachIterators, as the
        // 2 below shows.
        a->addIteratorDetachHandler([&](std::uint64_t counter) {
            counters.push_back(counter);
            return std::size_t(2);
        });
        // Both calls fall into the pass of the one commit, so the handler sees a single number, 1.
        a->addFlushHandler([&] {
            a->detachIterators();
            a->detachIterators();
        });
        a->commit();
        EXPECT_EQ(counters, std::vector<std::uint64_t>{1});
        // Outside a commit or guard each call is a pass of its own, here 2 and 3.
        EXPECT_EQ(a->detachIterators(), 2u);
        EXPECT_EQ(a->detachIterators(), 2u);
        EXPECT_EQ(counters, (std::vector<std::uint64_t>{1, 2, 3}));
        {
            // The call under the two guards belongs to pass 4. Moving the inner guard and leaving
            // the block must end each guard once; then the call after the block is outside again
            // and gets 5.
            Fixture::DetachGuard outer = a->beginIteratorDetach();
            Fixture::DetachGuard inner = a->beginIteratorDetach();
            a->detachIterators();
            Fixture::DetachGuard moved = std::move(inner);
        }
        a->detachIterators();
        EXPECT_EQ(counters, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    }

    // Autocommit passes over an untouched fixture; close makes the last commit.
    TEST_F(FixtureTest, AutocommitAndCloseCommitWhatChanged)
    {
        auto workspace = makeWorkspace();
        const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        std::vector<std::string> log;
        a->addCloseHandler([&](bool for_commit) { log.push_back(for_commit ? "commit" : "close"); });
        const std::uint64_t state = committedState(*a);
        // Unlike commit(), which runs its handlers even when nothing changed, autocommit leaves
        // the untouched fixture alone: no handler, no new state.
        EXPECT_TRUE(a->onAutoCommit().empty());
        EXPECT_EQ(committedState(*a), state);
        EXPECT_TRUE(log.empty());
        addText(a, "auto");
        a->registerPrefixStateReachedCallback(state + 1, std::make_unique<Callback>(*a, log, "reached"));
        // The callbacks are returned instead of being run. That puts "commit" in the log first and
        // "reached" only once executeStateReachedCallbacks is called.
        StateReachedCallbacks callbacks = a->onAutoCommit();
        EXPECT_EQ(committedState(*a), state + 1);
        EXPECT_FALSE(a->isUpdated());
        ASSERT_EQ(callbacks.size(), 1u) << "for the caller to run";
        Fixture::executeStateReachedCallbacks(callbacks);
        EXPECT_FALSE(a->refreshIfUpdated()) << "read-write";
        // Left uncommitted for the close to write.
        addText(a, "closed");
        workspace->close(PrefixName("a"));
        // The second "commit" and the "close" come from closing the prefix: the close handler is
        // called with true for the last commit and then with false.
        EXPECT_EQ(log, (std::vector<std::string>{"commit", "reached", "commit", "close"}));
        EXPECT_TRUE(a->isClosed());
        // An update reported after the close must not set the flag, or a later autocommit would
        // work on a closed memspace.
        a->onUpdated();
        EXPECT_TRUE(a->onAutoCommit().empty());
        EXPECT_FALSE(a->isUpdated());
        auto reader = makeWorkspace();
        const swine_ptr<Fixture> again = reader->open("a", AccessType::READ_ONLY);
        EXPECT_EQ(countOf(*again, "auto"), 1u);
        EXPECT_EQ(countOf(*again, "closed"), 1u);
    }

    // The string pool's texts follow the sections they were added in: those of a cancelled
    // section go, counts included, the others are committed. Some span pages, and the
    // cancelled sections fill many pages of the pool's slab.
    TEST_F(FixtureTest, PoolTextsFollowNestedSections)
    {
        // The suffixes k and c make two texts with the same 9000 leading characters, one kept and
        // one cancelled, so undoing one must leave the other whole.
        const std::string wide(9000, 'w');
        // base is added three times and the third is cancelled, which leaves 2. kept is added
        // twice, the second time in a cancelled inner section, which leaves 1.
        std::map<std::string, std::uint32_t> expected = {{"base", 2},  {"kept", 1},      {"inner kept", 1},
                                                         {"after", 1}, {wide + "k", 1},  {"inner cancelled", 0},
                                                         {"cancelled", 0}, {wide + "c", 0}};
        for (int i = 0; i < 300; ++i) {
            expected[std::string(100, 'i') + std::to_string(i)] = 0;
        }
        const auto check = [&](Fixture &fixture) {
            for (const auto &[text, count] : expected) {
                EXPECT_EQ(countOf(fixture, text), count) << text;
                // A text with count 0 is not in the pool, so its reference is not asked for.
                if (count != 0) {
                    EXPECT_EQ(fixture.getStringPool().fetch(fixture.getStringPool().get(text)), text);
                }
            }
        };
        {
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
            addText(a, "base");
            a->commit();
            a->beginAtomic(nullptr);
            addText(a, "kept");
            addText(a, "base");
            a->beginAtomic(nullptr);
            addText(a, "inner cancelled");
            // Repeats a text of the enclosing section: the cancel must bring its count from 2 back
            // to 1 and not remove it.
            addText(a, "kept");
            for (int i = 0; i < 300; ++i) {
                addText(a, std::string(100, 'i') + std::to_string(i));
            }
            // Cancels the inner section while the outer one stays open, so the outer section's own
            // texts must remain.
            a->cancelAtomic(nullptr);
            a->beginAtomic(nullptr);
            addText(a, "inner kept");
            addText(a, wide + "k");
            // Ending the inner section hands its texts to the outer one, which ends on the next
            // line.
            a->endAtomic(nullptr);
            a->endAtomic(nullptr);
            a->beginAtomic(nullptr);
            addText(a, "cancelled");
            addText(a, wide + "c");
            // Takes the count of a committed text from 2 to 3; the cancel has to restore 2.
            addText(a, "base");
            a->cancelAtomic(nullptr);
            // Added outside any section, to show that the pool still takes texts after a cancel.
            addText(a, "after");
            // The same expectations are checked before the commit, after it and, below, in the
            // reopened file, so a failure shows at which of the three the pool went wrong.
            check(*a);
            a->commit();
            check(*a);
        }
        check(*makeWorkspace()->open("a", AccessType::READ_ONLY));
    }

    // A closed fixture lets its prefix go, also from the workspace's shared slab recycler.
    TEST_F(FixtureTest, AClosedFixtureLetsItsPrefixGo)
    {
        auto workspace = makeWorkspace();
        swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
        addText(a, std::string(5000, 't'));
        // A weak pointer, so that the test itself does not keep the prefix alive.
        const std::weak_ptr<Prefix> prefix = a->getPrefixPtr();
        workspace->close(PrefixName("a"));
        // With the workspace's hold and the test's both gone, any other holder would show as a
        // prefix that has not expired.
        a = {};
        EXPECT_TRUE(prefix.expired());
    }

    // A process that ends right after its commit returned leaves the commit behind.
    TEST_F(FixtureTest, ACommitOutlivesItsProcess)
    {
        // The child reports through its exit status, which is checked first, so a commit that
        // failed in the child is not taken for lost data.
        const int status = runForked([&] {
            auto workspace = makeWorkspace();
            const swine_ptr<Fixture> a = workspace->open("a", AccessType::READ_WRITE);
            addText(a, "durable");
            return a->commit() ? 0 : 1;
        });
        ASSERT_EQ(status, 0);
        EXPECT_EQ(countOf(*makeWorkspace()->open("a", AccessType::READ_WRITE), "durable"), 1u);
    }

}
