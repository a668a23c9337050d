// The lifecycle functions as the module calls them, over the process's workspace holder.
#include "workspace/WorkspaceTestSupport.hpp"

#include "bindings/python/FrameSupport.hpp"

#include <bindings/python/PyWorkspace.hpp>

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

}
