// The lifecycle functions as the module calls them, over the process's workspace holder: the
// page cache resized, objects kept past their workspace, and waits of a reader resolved and let
// go by a writer process's commits.
#include "workspace/WorkspaceTestSupport.hpp"

#include "bindings/python/FrameSupport.hpp"
#include "support/ApiMutex.hpp"

#include <poll.h>
#include <spawn.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <bindings/python/Module.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/Types.hpp>

extern char **environ;

namespace hvk::python
{

    using PyWorkspaceAPITest = test::WorkspaceTest;

    // set_cache_size resizes the page cache at once, a smaller size letting go of what no longer
    // fits; a size it refuses changes nothing.
    TEST_F(PyWorkspaceAPITest, SetCacheSizeResizesThePageCache)
    {
        PyWorkspace &holder = PyToolkit::m_py_workspace;
        holder.initWorkspace(m_root, nullptr, nullptr);
        holder.stopThreads();
        Workspace &workspace = holder.getWorkspace();
        {
            const swine_ptr<Fixture> a = workspace.open(PrefixName("a"), AccessType::READ_WRITE);
            for (int i = 0; i < 100; ++i) {
                addText(a, std::string(100, 'a') + std::to_string(i));
            }
            workspace.commit();
        }
        const CacheRecycler &cache = workspace.getCacheRecycler();
        const std::uint64_t cached = cache.size();
        ASSERT_GT(cached, 0u);
        {
            const GIL_Lock gil;
            struct Refused
            {
                const char *m_args;
                PyObject *m_type;
                const char *m_text;
            };
            for (const Refused &refused : {Refused{"(i)", PyExc_ValueError, "cache size must not be negative"},
                                           Refused{"(s)", PyExc_TypeError, "Invalid argument type"},
                                           Refused{"()", PyExc_TypeError, "Invalid argument type"}}) {
                SCOPED_TRACE(refused.m_args);
                const shared_py_object args(std::string(refused.m_args) == "(s)" ? Py_BuildValue("(s)", "x")
                                                                                  : Py_BuildValue(refused.m_args, -1));
                EXPECT_FALSE(test::callModuleFunction("set_cache_size", args.get()));
                const test::PyError error = test::takePyError();
                EXPECT_EQ(error.m_type, refused.m_type);
                EXPECT_EQ(error.m_text, refused.m_text);
                EXPECT_EQ(cache.getCapacity(), BaseWorkspace::c_default_cache_size);
            }
            const shared_py_object small(Py_BuildValue("(n)", Py_ssize_t(4096)));
            EXPECT_EQ(test::callModuleFunction("set_cache_size", small.get()).get(), Py_None);
            EXPECT_EQ(cache.getCapacity(), 4096u);
            EXPECT_LE(cache.size(), 4096u);
            const shared_py_object large(Py_BuildValue("(n)", Py_ssize_t(1) << 40));
            EXPECT_EQ(test::callModuleFunction("set_cache_size", large.get()).get(), Py_None);
            EXPECT_EQ(cache.getCapacity(), 1ull << 40);
        }
        holder.close();
    }

    namespace
    {
        // Memo objects of every kind (stored, cached, pending, and one pending in the read-only
        // prefix "ro"), contexts and an object id, made in __main__ over prefix "px" of the root,
        // the prefix committed; then the end of the case and every later use.
        constexpr const char *c_held_objects = R"(
import halvek
class Item:
    def __init__(self, **members):
        for name, value in members.items():
            setattr(self, name, value)
class Frozen:
    def __init__(self, x):
        self.x = x
kept = []
class Keeper:
    def __init__(self):
        kept.append(self)
Item = halvek._wrap_memo_type(Item)
Keeper = halvek._wrap_memo_type(Keeper)
Frozen = halvek._wrap_memo_type(Frozen, immutable=True)
halvek._init(ROOT, {"autocommit": False})
halvek.open("ro")
halvek.commit()
halvek.close("ro")
halvek.open("ro", "r")
# pending, its class to be made where it ends up: it holds the read-only fixture
try:
    Keeper()
except RuntimeError:
    pass
loose = kept.pop()
halvek.open("px")
stored = Item(s="x" * 5000, b=b"y" * 9000)
stored.frozen = Frozen((3, {4}))
halvek.commit()
frozen = stored.frozen
dirty = Item(n=1)
stored.n = 2
pending = Frozen({"a": (5,)})
ident = halvek.uuid(stored)
locked = halvek.begin_locked()
atomic = halvek.begin_atomic()
atomic.close()
)";

        constexpr const char *c_later_uses = R"(
def refused(call, error, text=None):
    try:
        call()
    except error as e:
        assert text is None or str(e).rstrip("\n") == text, (str(e), text)
    else:
        raise AssertionError("no error: %s" % text)
gone = "Object is no longer accessible"
refused(lambda: stored.n, RuntimeError, gone)
refused(lambda: stored.s, RuntimeError, gone)
refused(lambda: frozen.x, RuntimeError, gone)
refused(lambda: setattr(dirty, "n", 3), AttributeError, gone)
refused(lambda: pending.x, RuntimeError, gone)
refused(lambda: loose.n, halvek.ReferenceError, "Memo instance expired")
refused(lambda: halvek.uuid(stored), RuntimeError, gone)
refused(lambda: halvek.fetch(ident), RuntimeError)
refused(atomic.cancel, RuntimeError, "atomic 'cancel' failed: operation already completed")
# the section belongs to the workspace it holds
locked.close()
del stored, frozen, dirty, pending, locked, atomic, loose
)";
    }

    namespace
    {
        // What Python objects hold when the interpreter ends is never released (their
        // deallocation does nothing then): a child that runs to its exit counts no leaks.
        void ignoreLeaks()
        {
#if defined(__SANITIZE_ADDRESS__)
            __lsan_disable();
#endif
        }
    }

    // Memo objects, contexts and an object id kept past close(), past drop() of their prefix and
    // to the interpreter's exit: every later use raises, and none reaches what the workspace freed
    // (each case in a child process, which the sanitizers make fail on such a read).
    TEST_F(PyWorkspaceAPITest, ObjectsKeptPastTheirWorkspaceRaiseOnUse)
    {
        struct Case
        {
            const char *m_name;
            const char *m_end;
            bool m_uses;
        };
        const Case cases[] = {
            {"close", "halvek.close()\n", true},
            {"drop", "halvek.drop('px')\n", true},
            {"exit", "", false},
            {"close, then exit", "halvek.close()\n", false},
        };
        for (const Case &held : cases) {
            SCOPED_TRACE(held.m_name);
            const int status = runForked([&] {
                if (!held.m_uses) {
                    ignoreLeaks();
                }
                const shared_py_object module(createModule(staticTypes()));
                if (!module || PyDict_SetItemString(PyImport_GetModuleDict(), "halvek", module.get()) < 0) {
                    return 1;
                }
                const std::string source = "ROOT = '" + m_root + "'\n" + c_held_objects + held.m_end +
                                           (held.m_uses ? c_later_uses : "");
                if (PyRun_SimpleString(source.c_str()) != 0) {
                    return 2;
                }
                // the exit handlers, the interpreter's end, then the process's static objects
                std::exit(Py_FinalizeEx() == 0 ? 0 : 3);
            });
            EXPECT_EQ(status, 0);
        }
    }

    namespace
    {
        // The writer program (tests/writer), built beside the tests, as a child process: lines
        // to its standard input, lines from its standard output, each read bounded.
        class WriterProcess
        {
        public:
            WriterProcess(const std::string &root, const std::string &prefix)
            {
                const std::string program =
                    (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "halvek_writer").string();
                int in[2];
                int out[2];
                if (pipe(in) != 0 || pipe(out) != 0) {
                    return;
                }
                posix_spawn_file_actions_t actions;
                posix_spawn_file_actions_init(&actions);
                posix_spawn_file_actions_adddup2(&actions, in[0], 0);
                posix_spawn_file_actions_adddup2(&actions, out[1], 1);
                posix_spawn_file_actions_addclose(&actions, in[1]);
                posix_spawn_file_actions_addclose(&actions, out[0]);
                const char *argv[] = {program.c_str(), root.c_str(), prefix.c_str(), nullptr};
                if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, const_cast<char **>(argv), environ) != 0) {
                    m_pid = -1;
                }
                posix_spawn_file_actions_destroy(&actions);
                close(in[0]);
                close(out[1]);
                m_to = in[1];
                m_from = out[0];
            }

            // Closing its input makes it close its workspace and exit.
            ~WriterProcess()
            {
                close(m_to);
                close(m_from);
                if (m_pid > 0) {
                    int status = 0;
                    waitpid(m_pid, &status, 0);
                }
            }

            bool send(const std::string &line) const
            {
                const std::string text = line + "\n";
                return write(m_to, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            }

            // The next line, without its end; empty when none came within 60 s.
            std::string line()
            {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (m_pending.find('\n') == std::string::npos) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    pollfd ready{m_from, POLLIN, 0};
                    char buffer[256];
                    const ssize_t got = left.count() > 0 && poll(&ready, 1, static_cast<int>(left.count())) == 1
                                            ? read(m_from, buffer, sizeof(buffer))
                                            : 0;
                    if (got <= 0) {
                        return {};
                    }
                    m_pending.append(buffer, static_cast<std::size_t>(got));
                }
                const std::size_t end = m_pending.find('\n');
                std::string result = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                return result;
            }

        private:
            pid_t m_pid = -1;
            int m_to = -1;
            int m_from = -1;
            std::string m_pending;
        };
    }

    using PyWorkspaceAPIStressTest = PyWorkspaceAPITest;

    // 200 asyncio futures held by nothing but their waits: the half whose states the writer
    // commits are resolved on the loop and let go by the refresh thread, the others let go when
    // the prefix closes; none outlives its wait.
    TEST_F(PyWorkspaceAPIStressTest, AsyncWaitsAreLetGoUnderTheGlobalLock)
    {
        WriterProcess writer(m_root, "px");
        const std::string ready = writer.line();
        ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
        {
            const GIL_Lock gil;
            const shared_py_object module(createModule(staticTypes()));
            ASSERT_TRUE(module);
            ASSERT_EQ(PyDict_SetItemString(PyImport_GetModuleDict(), "halvek", module.get()), 0);
            const shared_py_object root(PyUnicode_FromString(m_root.c_str()));
            ASSERT_EQ(PyObject_SetAttrString(PyImport_AddModule("__main__"), "root", root.get()), 0);
        }
        const testing::ApiMutexReleased released;
        ASSERT_TRUE(runPython(R"(
import asyncio, gc, weakref, halvek
halvek._init(root)
halvek.open("px", "r")
state = halvek.get_state_num("px")
loop = asyncio.new_event_loop()
resolved, futures = [], []
for i in range(200):
    f = loop.create_future()
    f.add_done_callback(lambda f: resolved.append(f.result()))
    halvek._async_wait(f, "px", state + 1 + i % 20 if i % 2 == 0 else state + 1000 + i)
    futures.append(weakref.ref(f))
del f
)"));
        ASSERT_TRUE(writer.send("run 20 5"));
        for (int i = 0; i < 20; ++i) {
            ASSERT_FALSE(writer.line().empty()) << "commit " << i;
        }
        ASSERT_TRUE(runPython(R"(
import time
deadline = time.monotonic() + 60
while len(resolved) < 100 and time.monotonic() < deadline:
    loop.run_until_complete(asyncio.sleep(0.01))
halvek.close("px")
gc.collect()
assert resolved == [None] * 100, len(resolved)
assert [r for r in futures if r() is not None] == []
loop.close()
halvek.close()
)"));
        ASSERT_TRUE(writer.send("quit"));
    }

}
