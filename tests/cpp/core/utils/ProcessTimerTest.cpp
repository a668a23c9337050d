/*
 * Tests a tree of named timing tasks and the scoped timers that fill it. When a timer is
 * destroyed, it pauses and folds its task into its parent's task, where tasks of one name add up
 * to a single entry. The first tests build trees by hand from one measured unit of time and
 * compare them as text or as printed logs. The later ones run real timers, nested, on several
 * threads and with a shared log stream, and compare the folded totals with sums kept by hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <core/exception/Exceptions.hpp>
#include <core/utils/NullStream.hpp>
#include <core/utils/ProcessTimer.hpp>

namespace hvk
{

    namespace
    {
        using Task = ProcessTimer::Task;

        // Uses a stream with default settings, so that the expected text is rounded to six
        // significant digits just as in the printed log.
        std::string text(double value)
        {
            std::ostringstream os;
            os << value;
            return os.str();
        }

        // A newline at the end of the text gives no extra empty entry, so the size is the number
        // of printed lines.
        std::vector<std::string> lines(const std::string &text)
        {
            std::vector<std::string> result;
            std::istringstream is(text);
            for (std::string line; std::getline(is, line);) {
                result.push_back(line);
            }
            return result;
        }

        // Tasks whose times are exact multiples of one measured unit, so that shares and sums
        // do not depend on the speed of the machine.
        class ProcessTimerTest : public ::testing::Test
        {
        protected:
            // Waits until the clock has visibly moved, since shape() divides by the unit. The
            // meter is then paused, so that every later reading gives the same value.
            ProcessTimerTest() : m_unit(false)
            {
                while (m_unit.getSeconds() == 0.0) {
                }
                m_unit.pause();
            }

            double unit() const { return m_unit.getSeconds(); }

            // A paused task of `units` (a power of two) times the unit.
            Task task(const std::string &name, int units) const
            {
                Task result(name, true);
                result.m_meter += m_unit;
                // Doubles the meter by adding it to itself: for 4 units, n = 1 brings it to 2 and
                // n = 2 brings it to 4. Doubling is exact in floating point, which keeps the
                // ratios between tasks exact. A count of 3 would end up as 4, hence the rule about
                // powers of two.
                for (int n = 1; n < units; n *= 2) {
                    result.m_meter += result.m_meter;
                }
                return result;
            }

            // The parent is taken by value, so the caller's task stays as it was. If two subs
            // share a name, emplace keeps the first and drops the other without a merge.
            Task with(Task parent, std::initializer_list<Task> subs) const
            {
                for (const auto &sub : subs) {
                    parent.m_sub_tasks.emplace(sub.m_name, sub);
                }
                return parent;
            }

            // "name(units){sub,...}", sub-tasks in map order.
            std::string shape(const Task &task) const
            {
                // Rounding is needed because a merged sum, such as 1 + 2 units, may differ from
                // three times the unit in its last bit.
                std::string result = task.m_name + "(" + std::to_string(std::lround(task.m_meter.getSeconds() / unit()))
                    + ")";
                if (!task.m_sub_tasks.empty()) {
                    result += "{";
                    for (const auto &[name, sub] : task.m_sub_tasks) {
                        // The map key repeats the name of the task, and an insert or merge must
                        // keep the two equal.
                        EXPECT_EQ(name, sub.m_name);
                        result += shape(sub) + ",";
                    }
                    // Turns the last comma into the closing brace, so "{a(1),b(2)," becomes
                    // "{a(1),b(2)}".
                    result.back() = '}';
                }
                return result;
            }

            ChronoMeter m_unit;
        };
    }

    TEST_F(ProcessTimerTest, MergeAddsTotalsAndSubTasksByNameRecursively)
    {
        Task mine = with(task("Fixture::close", 1), {with(task("Memspace::close", 1), {task("Prefix::close", 1)})});
        const Task other = with(task("Fixture::close", 2), {task("GC0::flushAllOf", 1),
                                                            with(task("Memspace::close", 2),
                                                                 {task("PrefixCache::commit", 4),
                                                                  task("Prefix::close", 2)})});
        const std::string other_shape = shape(other);
        // Names found on both sides add up at every level: Fixture::close, Memspace::close and
        // Prefix::close each become 1 + 2 = 3. Names found only in other are taken over with their
        // own 1 and 4 units.
        mine.mergeWith(other);
        EXPECT_EQ(shape(mine),
                  "Fixture::close(3){GC0::flushAllOf(1),Memspace::close(3){Prefix::close(3),PrefixCache::commit(4)}}");
        EXPECT_EQ(shape(other), other_shape);
    }

    TEST_F(ProcessTimerTest, AddSubTaskInsertsACopyThenMergesByName)
    {
        Task root("Workspace::close", true);
        Task first = with(task("Fixture::close", 1), {task("Memspace::close", 1)});
        root.addSubTask(first);
        // Changes the source after it was added. The tree in root must still show 1 unit and the
        // sub-task, so it cannot share state with first.
        first.m_meter += m_unit;
        first.m_sub_tasks.clear();
        EXPECT_EQ(shape(root), "Workspace::close(0){Fixture::close(1){Memspace::close(1)}}");
        // This name is already there, so the times add up to 1 + 2 = 3 units and the sub-tasks
        // merge too. The next call brings a new name and gets its own entry.
        root.addSubTask(with(task("Fixture::close", 2), {task("Memspace::close", 2), task("GC0::commitAllOf", 1)}));
        root.addSubTask(task("PyWorkspace::close", 4));
        EXPECT_EQ(shape(root), "Workspace::close(0){Fixture::close(3){GC0::commitAllOf(1),Memspace::close(3)},"
                               "PyWorkspace::close(4)}");
    }

    TEST_F(ProcessTimerTest, PauseStopsTheWholeTree)
    {
        // All three tasks are made running, so one pause on the root has to reach two levels down.
        Task root("Prefix::commit", false);
        Task child("PrefixCache::commit", false);
        child.addSubTask(Task("BDevStorage::flush", false));
        root.addSubTask(child);
        root.pause();
        // Reads the copies inside root. The local child is a separate task, and the pause does not
        // stop it.
        const auto seconds = [&root] {
            const Task &cache = root.m_sub_tasks.at("PrefixCache::commit");
            return std::vector<double>{root.m_meter.getSeconds(), cache.m_meter.getSeconds(),
                                       cache.m_sub_tasks.at("BDevStorage::flush").m_meter.getSeconds()};
        };
        const auto before = seconds();
        // Lets some time pass, so that a meter still running would show a different reading.
        ChronoMeter later(false);
        while (later.getSeconds() < 1e-4) {
        }
        EXPECT_EQ(seconds(), before);
    }

    TEST_F(ProcessTimerTest, PrintLogShowsSharesAndLeavesOutSmallTasks)
    {
        // 4 units, with sub-tasks of 2 units (50%) and of 1 unit (25%).
        const Task root = with(task("Prefix::commit", 4), {with(task("Memspace::close", 2), {task("Prefix::close", 1)}),
                                                           with(task("PrefixCache::commit", 1),
                                                                {task("BDevStorage::flush", 4)})});
        // Each level adds two dashes. The first percentage is the share of the parent, and from
        // the second level down the share of the root follows. Prefix::close has 1 of its parent's
        // 2 units (50%) and 1 of the root's 4 (25%). BDevStorage::flush has 4 units under a parent
        // of 1, which gives 400% and 100%.
        const std::string all[] = {
            "Prefix::commit took " + text(4 * unit()) + " sec. (100%)\n",
            "--Memspace::close took " + text(2 * unit()) + " sec. (50%)\n",
            "----Prefix::close took " + text(unit()) + " sec. (50%, 25% of total)\n",
            "--PrefixCache::commit took " + text(unit()) + " sec. (25%)\n",
            "----BDevStorage::flush took " + text(4 * unit()) + " sec. (400%, 100% of total)\n",
        };
        struct Case
        {
            double min_fraction;
            std::string expected;
        };
        // The limit is compared with the share of the parent, and an equal share is kept. At 0.5,
        // Prefix::close stays with 50% of its parent although it is only 25% of the total.
        // PrefixCache::commit drops out with 25% and takes its sub-task along, in spite of that
        // one's 400%. At 1.5 even the root's 100% is too little, so nothing is printed.
        const Case cases[] = {
            {0.0, all[0] + all[1] + all[2] + all[3] + all[4]},
            {0.25, all[0] + all[1] + all[2] + all[3] + all[4]},
            {0.5, all[0] + all[1] + all[2]},
            {0.6, all[0]},
            {1.5, ""},
        };
        for (const auto &c : cases) {
            std::ostringstream out;
            root.printLog(out, c.min_fraction, -1.0, 0, -1.0);
            EXPECT_EQ(out.str(), c.expected) << c.min_fraction;
        }

        // Tasks of no time: every share is 100%, none of the total.
        std::ostringstream out;
        // A plain division of 0 by 0 would print nan here.
        with(Task("Memspace::close", true), {Task("Prefix::close", true)}).printLog(out, 0.0, -1.0, 0, -1.0);
        EXPECT_EQ(out.str(), "Memspace::close took 0 sec. (100%)\n--Prefix::close took 0 sec. (100%)\n");
    }

    TEST_F(ProcessTimerTest, ChildrenFoldIntoTheParentByName)
    {
        ProcessTimer root("Fixture::close");
        // These sums are added up in the same order in which the timers fold in, so the doubles
        // can be compared with EXPECT_EQ further down.
        double memspace = 0.0;
        double prefix_close = 0.0;
        double cache_commit = 0.0;
        {
            ProcessTimer child("Memspace::close", root);
            {
                ProcessTimer grandchild("Prefix::close", &child);
                EXPECT_EQ(&grandchild.getRootTaskTimer(), &root);
                // Paused before the reading, so that the value noted is the one the destructor
                // folds in. A timer still running would go on past it.
                grandchild.pause();
                prefix_close = grandchild.getTaskDuration();
            }
            EXPECT_EQ(&child.getRootTaskTimer(), &root);
            EXPECT_EQ(&root.getRootTaskTimer(), &root);
            // The child is still alive, and a parent gets a child's task only when that child is
            // destroyed.
            EXPECT_TRUE(root.getTask().m_sub_tasks.empty());
            child.pause();
            memspace = child.getTaskDuration();
        }
        {
            // A second timer of the same name has to add to the first one's entry. With
            // GC0::commitAllOf that leaves two sub-tasks in the root, although three timers ended
            // under it.
            ProcessTimer child("Memspace::close", &root);
            {
                ProcessTimer grandchild("PrefixCache::commit", child);
                grandchild.pause();
                cache_commit = grandchild.getTaskDuration();
            }
            {
                ProcessTimer grandchild("Prefix::close", child);
                grandchild.pause();
                prefix_close += grandchild.getTaskDuration();
            }
            child.pause();
            memspace += child.getTaskDuration();
        }
        // Not paused by hand: the destructor pauses it.
        { ProcessTimer child("GC0::commitAllOf", root); }

        const auto &subs = root.getTask().m_sub_tasks;
        ASSERT_EQ(subs.size(), 2u);
        const Task &folded = subs.at("Memspace::close");
        EXPECT_EQ(folded.m_meter.getSeconds(), memspace);
        ASSERT_EQ(folded.m_sub_tasks.size(), 2u);
        EXPECT_EQ(folded.m_sub_tasks.at("Prefix::close").m_meter.getSeconds(), prefix_close);
        EXPECT_EQ(folded.m_sub_tasks.at("PrefixCache::commit").m_meter.getSeconds(), cache_commit);
        EXPECT_TRUE(folded.m_sub_tasks.at("Prefix::close").m_sub_tasks.empty());

        const double gc = subs.at("GC0::commitAllOf").m_meter.getSeconds();
        EXPECT_GE(gc, 0.0);
        // If the folded task were still running, its time would change during this wait.
        ChronoMeter later(false);
        while (later.getSeconds() < 1e-4) {
        }
        EXPECT_EQ(subs.at("GC0::commitAllOf").m_meter.getSeconds(), gc);

        std::ostringstream out;
        // The root is still running and the times are real, so the patterns below check only the
        // layout of the lines and not their values.
        root.printLog(out, 0.0);
        const auto printed = lines(out.str());
        // Sub-tasks print in the order of their names, so GC0::commitAllOf comes first although it
        // ran last.
        const char *patterns[] = {"Fixture::close", "--GC0::commitAllOf", "--Memspace::close", "----Prefix::close",
                                  "----PrefixCache::commit"};
        ASSERT_EQ(printed.size(), std::size(patterns)) << out.str();
        // Also matches exponents such as 1e-06, which a stream prints for small values.
        const std::string number = "[-+0-9.e]+";
        for (std::size_t i = 0; i < printed.size(); ++i) {
            const std::regex line(std::string(patterns[i]) + " took " + number + " sec\\. \\(" + number + "%(, "
                                  + number + "% of total)?\\)");
            EXPECT_TRUE(std::regex_match(printed[i], line)) << printed[i];
        }
        // The root has no parent to be compared with, so its own share is exactly 100%.
        EXPECT_TRUE(std::regex_match(printed[0], std::regex(".* \\(100%\\)")));
    }

    TEST_F(ProcessTimerTest, PauseAndStartDriveTheOwnMeter)
    {
        // Made paused, so both readings are exactly 0 until start() is called.
        ProcessTimer idle("Prefix::close", nullptr, true);
        EXPECT_EQ(idle.getTaskDuration(), 0.0);
        EXPECT_EQ(idle.getTaskTime(), 0.0);
        idle.start();
        // Waits for the first visible tick of the clock, as a pause before it could leave the
        // total at 0.
        while (idle.getTaskDuration() == 0.0) {
        }
        idle.pause();
        const double ran = idle.getTaskDuration();
        EXPECT_GT(ran, 0.0);
        EXPECT_EQ(idle.getTaskTime(), ran);
    }

    TEST_F(ProcessTimerTest, ChildrenEndingOnManyThreadsSumUp)
    {
        ProcessTimer root("GC0::flushAllOf");
        constexpr int thread_count = 4;
        constexpr int children = 50;
        // Each thread writes only to its own slot, and the slots are read after the join, so no
        // lock is needed. The vector has its full size before the first thread starts and never
        // moves.
        std::vector<double> durations(thread_count, 0.0);
        std::atomic<int> running{thread_count};
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < children; ++i) {
                    ProcessTimer child("Fixture::tryCommit", root);
                    { ProcessTimer grandchild("Prefix::commit", child); }
                    child.pause();
                    durations[t] += child.getTaskDuration();
                }
                // Comes after the thread's last child has been destroyed, so the reading loop goes
                // on until all the children have folded in.
                --running;
            });
        }
        // Readers hold the parent's mutex shared while children fold in.
        while (running > 0) {
            EXPECT_GE(root.getTaskTime(), 0.0);
            // Walks the whole tree while entries are being added and merged, and discards the
            // text.
            root.printLog(utils::nullStream, 0.0);
        }
        for (auto &thread : threads) {
            thread.join();
        }
        double expected = 0.0;
        for (double d : durations) {
            expected += d;
        }
        const auto &subs = root.getTask().m_sub_tasks;
        // All 4 * 50 = 200 children share one name, so they must end in a single entry.
        ASSERT_EQ(subs.size(), 1u);
        const Task &folded = subs.at("Fixture::tryCommit");
        // The threads fold in an order that changes from run to run, and rounding depends on the
        // order of a sum, so the totals may differ in their last digits. The fixed 1e-15 keeps the
        // bound above 0 even for a tiny sum.
        EXPECT_NEAR(folded.m_meter.getSeconds(), expected, 1e-9 * expected + 1e-15);
        EXPECT_EQ(folded.m_sub_tasks.size(), 1u);
        EXPECT_GE(folded.m_sub_tasks.at("Prefix::commit").m_meter.getSeconds(), 0.0);
    }

    TEST_F(ProcessTimerTest, LogsAreCollectedByTheRootOnly)
    {
        ProcessTimer root("Workspace::close");
        ProcessTimer child("Fixture::close", root);
        EXPECT_EQ(&root.log(), &utils::nullStream);
        EXPECT_EQ(&child.log(), &utils::nullStream);
        root.log() << "dropped " << 1.5;
        // Both timers write to this one stream, so a discarded write must not leave it in an error
        // state.
        EXPECT_TRUE(utils::nullStream.good());

        std::ostringstream out;
        try {
            child.showLogs(out);
            FAIL() << "no exception";
        } catch (const InternalException &e) {
            EXPECT_EQ(e.getDesc(), "Logs can be collected only by the root task\n");
            EXPECT_EQ(e.getFile(), "core/utils/ProcessTimer");
        }
        // The refused call must not have changed the stream on its way to the exception.
        EXPECT_EQ(&child.log(), &utils::nullStream);

        root.showLogs(out);
        EXPECT_EQ(&root.log(), &out);
        // The child was made before showLogs was called and still gets the new stream, so it must
        // ask the root each time instead of keeping the stream it started with.
        EXPECT_EQ(&child.log(), &out);
        child.log() << "step";
        EXPECT_EQ(out.str(), "step");
    }

}
