/*
 * Tests a C++ lock on a file that works through Python's fasteners module, first with the real
 * module and then with fakes. For the real one, a second Python process is spawned as a rival on
 * the same path and reports over a pipe whether it got the lock. Every test gets its own temporary
 * directory, made in SetUp and removed in TearDown. The fakes are swapped into sys.modules and
 * record calls and live objects, so that error paths, passed arguments and leaked references can
 * be checked without a rival.
 */
#include "bindings/python/EmbeddedPython.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>

#include <core/exception/Exceptions.hpp>
#include <core/utils/InterProcessLock.hpp>

extern char **environ;

namespace hvk
{

    namespace
    {
        // A Python process that tries fasteners' lock on a path without waiting and keeps
        // what it got until it is destroyed.
        class OtherProcess
        {
        public:
            // Returns only once the child has printed its answer or closed its output, so
            // holdsLock() is settled from then on.
            explicit OtherProcess(const std::string &path)
            {
                int to_child[2];
                int from_child[2];
                // With O_CLOEXEC the child keeps only the two ends that dup2 copies to 0 and 1,
                // since the copies lose that flag. If the child also kept the write end of its own
                // stdin, it would never see end of file and the destructor would wait forever.
                if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
                    ADD_FAILURE() << "no pipes";
                    return;
                }
                posix_spawn_file_actions_t actions;
                posix_spawn_file_actions_init(&actions);
                posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
                posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
                // The answer is flushed because Python buffers output to a pipe. The read on stdin
                // then keeps the process, and with it the lock, alive until the parent closes its
                // end.
                const char *script = "import sys, fasteners\n"
                                     "lock = fasteners.InterProcessLock(sys.argv[1])\n"
                                     "print(lock.acquire(blocking=False), flush=True)\n"
                                     "sys.stdin.read()\n";
                const char *argv[] = {test::testPython(), "-c", script, path.c_str(), nullptr};
                if (posix_spawn(&m_pid, test::testPython(), &actions, nullptr, const_cast<char **>(argv), environ)
                    != 0) {
                    m_pid = -1;
                    ADD_FAILURE() << "cannot run " << test::testPython();
                }
                posix_spawn_file_actions_destroy(&actions);
                close(to_child[0]);
                // The parent must drop its copy of the write end before it reads. Otherwise a
                // child that dies without printing would cause no end of file, and the loop below
                // would hang.
                close(from_child[1]);
                m_stdin = to_child[1];
                char c;
                // On end of file or a read error the line stays as far as it got, perhaps empty,
                // and holdsLock() then gives false.
                while (read(from_child[0], &c, 1) == 1 && c != '\n') {
                    m_line += c;
                }
                close(from_child[0]);
            }

            ~OtherProcess()
            {
                // Closing the pipe ends the child's read, so it has to come before waitpid, which
                // would block forever otherwise. The wait ensures that the child has exited, and
                // its lock is gone, before the caller's next statement.
                close(m_stdin);
                if (m_pid > 0) {
                    waitpid(m_pid, nullptr, 0);
                }
            }

            // True is what Python prints for a successful acquire. False, or no output because the
            // import failed, counts as not held.
            bool holdsLock() const { return m_line == "True"; }

        private:
            pid_t m_pid = -1;
            int m_stdin = -1;
            std::string m_line;
        };

        // Expects make to throw an InternalException whose description is the message plus a
        // newline; other exception types pass through to the caller. The Python error indicator
        // must be clear as well, because an error left set could surface in some later, unrelated
        // Python call.
        template <typename Make> void expectFailure(const Make &make, const std::string &message)
        {
            try {
                make();
                ADD_FAILURE() << "no exception, expected " << message;
            } catch (const InternalException &e) {
                EXPECT_EQ(e.getDesc(), message + "\n");
            }
            EXPECT_FALSE(test::EmbeddedPythonTest::errorIsSet()) << "Python error left set after " << message;
        }
    }

    class InterProcessLockTest : public test::EmbeddedPythonTest
    {
    protected:
        void SetUp() override
        {
            std::string dir = ::testing::TempDir() + "iplockXXXXXX";
            // mkdtemp replaces the six X characters in place, so it needs the writable buffer of a
            // non-const string.
            ASSERT_NE(mkdtemp(dir.data()), nullptr);
            m_dir = dir;
            m_path = m_dir + "/prefix.hvk.lock";
        }

        void TearDown() override { std::filesystem::remove_all(m_dir); }

        std::string m_dir;
        std::string m_path;
    };

    TEST_F(InterProcessLockTest, HeldByAnotherProcessFailsAtOnceUntilGivenBack)
    {
        {
            OtherProcess other(m_path);
            ASSERT_TRUE(other.holdsLock());
            // The rival is still alive here. The end of this block destroys it, which frees the
            // lock for the construction that follows.
            expectFailure([&] { InterProcessLock lock(m_path, {}); }, "Failed to aquire lock of: " + m_path);
        }
        auto lock = std::make_unique<InterProcessLock>(m_path, LockFlags{});
        // The temporary rival is destroyed within this statement, so its process has ended before
        // lock.reset() runs.
        EXPECT_FALSE(OtherProcess(m_path).holdsLock()) << "another process took the lock we hold";
        lock.reset();
        EXPECT_TRUE(OtherProcess(m_path).holdsLock()) << "the destructor did not give the lock back";
    }

    TEST_F(InterProcessLockTest, ForceUnlockRemovesTheLockFileFirst)
    {
        {
            // No lock file yet.
            InterProcessLock lock(m_path, {.force_unlock = true});
            EXPECT_TRUE(lock.isLocked());
        }
        OtherProcess other(m_path);
        ASSERT_TRUE(other.holdsLock());
        // The rival still holds its lock, but on the old file. A file lock belongs to the file and
        // not to its path, so once that file is removed a new one at the same path can be locked.
        InterProcessLock lock(m_path, {.force_unlock = true});
        EXPECT_TRUE(lock.isLocked());
    }

    TEST_F(InterProcessLockTest, IsLockedReportsTheFile)
    {
        InterProcessLock lock(m_path, {});
        EXPECT_TRUE(lock.isLocked());
        // The lock object stays alive while its file is deleted, which shows that isLocked() looks
        // at the disk and not at a flag set on construction.
        ASSERT_EQ(std::remove(m_path.c_str()), 0);
        EXPECT_FALSE(lock.isLocked());
    }

    TEST_F(InterProcessLockTest, MadeQueriedAndDestroyedOnDifferentThreads)
    {
        std::unique_ptr<InterProcessLock> lock;
        bool locked = false;
        // Each step runs on a new thread that is joined before the next one starts, so lock and
        // locked need no mutex. The exception is caught inside the thread because one that leaves
        // a thread function ends the process.
        std::thread([&] {
            try {
                lock = std::make_unique<InterProcessLock>(m_path, LockFlags{});
            } catch (const std::exception &e) {
                ADD_FAILURE() << e.what();
            }
        }).join();
        ASSERT_TRUE(lock);
        std::thread([&] { locked = lock->isLocked(); }).join();
        std::thread([&] { lock.reset(); }).join();
        EXPECT_TRUE(locked);
        EXPECT_TRUE(OtherProcess(m_path).holdsLock());
    }

    TEST_F(InterProcessLockTest, DestroyedAfterFinalisationMakesNoPythonCall)
    {
        // Finalising ends the interpreter for the whole process, so it goes through runForked and
        // not straight into the test body. A destructor that still called into Python afterwards
        // could crash, and the status would then not be 0.
        const int status = runForked([this] {
            auto lock = std::make_unique<InterProcessLock>(m_path, LockFlags{});
            Py_FinalizeEx();
            lock.reset();
            return 0;
        });
        EXPECT_EQ(status, 0);
    }

    TEST_F(InterProcessLockTest, KwargsCarryBlockingAndTimeoutOnly)
    {
        constexpr auto max = std::numeric_limits<std::int32_t>::max();
        constexpr auto min = std::numeric_limits<std::int32_t>::min();
        // The limits of int32 show that the timeout reaches Python without being cut or changing
        // its sign. The last case sets three flags that must stay out of the dict, hence the size
        // of 2 for every case.
        const LockFlags cases[] = {
            {},
            {.blocking = true, .timeout = 30},
            {.blocking = true, .timeout = min},
            {.timeout = max, .relock_on_removed_lock = true, .force_unlock = true, .skip_lock = true},
        };
        python::GIL_Lock gil;
        for (const auto &flags : cases) {
            SCOPED_TRACE(flags.timeout);
            const auto kwargs = getKwargs(flags);
            ASSERT_TRUE(kwargs && PyDict_CheckExact(kwargs.get()));
            EXPECT_EQ(PyDict_Size(kwargs.get()), 2);
            // True and False are single objects in Python, so comparing pointers is enough.
            // PyDict_GetItemString returns a borrowed reference, so nothing has to be released.
            EXPECT_EQ(PyDict_GetItemString(kwargs.get(), "blocking"), flags.blocking ? Py_True : Py_False);
            PyObject *timeout = PyDict_GetItemString(kwargs.get(), "timeout");
            ASSERT_TRUE(timeout && PyLong_CheckExact(timeout));
            EXPECT_EQ(PyLong_AsLong(timeout), flags.timeout);
        }
    }

    // A stand-in fasteners module in sys.modules, the real one (if loaded) put back after.
    class FakeFastenersTest : public InterProcessLockTest
    {
    protected:
        void SetUp() override
        {
            InterProcessLockTest::SetUp();
            // Tracked counts live instances, which works as a leak check because CPython destroys
            // an object as soon as its last reference goes. Three subclasses each break one step:
            // no acquire at all, an acquire that raises and one that returns False. Recorder can
            // be acquired, but its release and exists raise. Later runPython calls use these
            // names.
            ASSERT_TRUE(runPython(R"(
import sys, types
_saved_fasteners = sys.modules.pop('fasteners', None)
calls = []
class Tracked:
    live = 0
    def __init__(self, path):
        Tracked.live += 1
        calls.append(('init', path))
    def __del__(self):
        Tracked.live -= 1
class NoAcquire(Tracked):
    pass
class AcquireRaises(Tracked):
    def acquire(self, **kwargs):
        raise OSError('held')
class AcquireRefuses(Tracked):
    def acquire(self, **kwargs):
        return False
class Recorder(Tracked):
    def acquire(self, *args, **kwargs):
        calls.append(('acquire', args, kwargs))
        return True
    def release(self):
        calls.append(('release',))
        raise RuntimeError('cannot release')
    def exists(self):
        raise OSError('no stat')
def fake(**attrs):
    module = types.ModuleType('fasteners')
    module.__dict__.update(attrs)
    return module
)"));
        }

        void TearDown() override
        {
            // If the real module had not been loaded before, the fake entry is removed, so that
            // the next import loads the real one.
            EXPECT_TRUE(runPython(R"(
if _saved_fasteners is None:
    sys.modules.pop('fasteners', None)
else:
    sys.modules['fasteners'] = _saved_fasteners
)"));
            InterProcessLockTest::TearDown();
        }

        // The text is a Python expression that is pasted into the assignment, so it can name the
        // classes and the fake() helper defined in SetUp.
        static void useModule(const std::string &module)
        {
            ASSERT_TRUE(runPython(("sys.modules['fasteners'] = " + module).c_str()));
        }
    };

    TEST_F(FakeFastenersTest, FailedConstructionLeavesNoObjectAndNoError)
    {
        // Each entry gets one step further than the last before it fails. None in sys.modules
        // makes the import itself raise, fake() lacks the class, and 1 / 0 raises when the class
        // is called. An acquire that raises and one that returns False must give the same message.
        const struct
        {
            const char *module;
            std::string message;
        } cases[] = {
            {"None", "Failed to load fasteners module"},
            {"fake()", "Failed to load InterProcessLock class"},
            {"fake(InterProcessLock=lambda path: 1 / 0)", "Failed to create InterProcessLock object"},
            {"fake(InterProcessLock=NoAcquire)", "Failed to get acquire method"},
            {"fake(InterProcessLock=AcquireRaises)", "Failed to aquire lock of: " + m_path},
            {"fake(InterProcessLock=AcquireRefuses)", "Failed to aquire lock of: " + m_path},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.module);
            useModule(c.module);
            expectFailure([&] { InterProcessLock lock(m_path, {}); }, c.message);
            // A reference kept to the half-made lock would leave the count at 1.
            EXPECT_TRUE(runPython("assert Tracked.live == 0, Tracked.live"));
        }
    }

    TEST_F(FakeFastenersTest, AcquireGetsTheFlagsAndReleaseFailureIsIgnored)
    {
        useModule("fake(InterProcessLock=Recorder)");
        {
            InterProcessLock lock(m_path, {.blocking = true, .timeout = 7, .relock_on_removed_lock = true});
            // The empty tuple shows that the flags go in by keyword only, and the exact dict shows
            // that relock_on_removed_lock is not passed on. The path must arrive as a str, not as
            // bytes or a path object.
            EXPECT_TRUE(runPython(("assert calls == [('init', '" + m_path
                                   + "'), ('acquire', (), {'blocking': True, 'timeout': 7})], calls\n"
                                     "assert type(calls[0][1]) is str")
                                      .c_str()));
            // exists() raises here, and that must become an exception instead of a plain false.
            expectFailure([&] { lock.isLocked(); }, "Failed to check if lock exists");
        }
        // The destructor has called release(), which raised. It must swallow that error and also
        // clear it.
        EXPECT_FALSE(errorIsSet());
        // The first two calls were checked above, so exactly one release may follow them.
        EXPECT_TRUE(runPython("assert calls[2:] == [('release',)], calls\n"
                              "assert Tracked.live == 0, Tracked.live"));
    }

}
