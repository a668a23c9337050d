/*
 * Drives a PyWorkspace holder directly through its lifecycle: start, a refused second start,
 * opening prefixes, closing and starting again. One test runs that cycle twice on a single holder
 * and checks what the holder and its fixtures expose at each stage; the other destroys a holder
 * nobody closed. Both pass a Python dict as the config, and its wrapper takes the global lock
 * itself because the test bodies never do.
 */
#include "workspace/WorkspaceTestSupport.hpp"

#include "support/ApiMutex.hpp"

#include <memory>

#include <bindings/python/PyWorkspace.hpp>
#include <core/exception/Exceptions.hpp>
#include <core/utils/ProcessTimer.hpp>
#include <object_model/ClassFactory.hpp>
#include <object_model/tags/ObjectIteratorPool.hpp>
#include <object_model/tags/TagIndex.hpp>
#include <testing/ExpectError.hpp>
#include <workspace/WorkspaceView.hpp>

namespace hvk::python
{

    using testing::expectError;

    using PyWorkspaceTest = test::WorkspaceTest;

    namespace
    {
        // {"autocommit": False}, released under the global lock.
        struct ConfigWithoutAutocommit
        {
            ConfigWithoutAutocommit()
            {
                GIL_Lock gil;
                m_dict = PyDict_New();
                // The dict takes its own reference to Py_False, so there is nothing to release
                // here.
                PyDict_SetItemString(m_dict, "autocommit", Py_False);
            }
            ~ConfigWithoutAutocommit()
            {
                GIL_Lock gil;
                Py_DECREF(m_dict);
            }
            // A borrowed reference: the caller must not release it.
            PyObject *get() const { return m_dict; }

            // Owned from PyDict_New until the destructor gives it up.
            PyObject *m_dict;
        };
    }

    // The holder starts one workspace whose prefixes get the object model's resources, and a
    // head fixture its iterator pool; after close (timed when asked) it may start again.
    TEST_F(PyWorkspaceTest, StartsOneWorkspaceWithTheObjectModelSetUp)
    {
        PyWorkspace holder;
        expectError<InternalException>([&] { holder.getWorkspace(); }, "halvek not initialized");
        const ConfigWithoutAutocommit config;
        // The second round shows that a closed holder can start again, and takes the timed close.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            holder.initWorkspace(m_root, config.get(), nullptr);
            holder.stopThreads();
            ASSERT_TRUE(holder.hasWorkspace());
            // Compares pointers: the holder must keep this very dict, not an equal copy.
            EXPECT_EQ(holder.getConfig().getRawConfig(), config.get());
            // The refused start must leave the running workspace in place, as the block below goes
            // on using it.
            expectError<InternalException>([&] { holder.initWorkspace(m_root, nullptr, nullptr); },
                                           "halvek already initialized");
            {  // the fixtures go before their workspace
                Workspace &workspace = holder.getWorkspace();
                const swine_ptr<Fixture> head = workspace.open(PrefixName("p"), AccessType::READ_WRITE);
                // A missing resource comes back as null, so both presence and absence can be
                // tested.
                EXPECT_NE(head->getResourceManager().trySelect<object_model::TagIndex>(), nullptr);
                EXPECT_NE(head->getResourceManager().trySelect<object_model::ObjectIteratorPool>(), nullptr);
                EXPECT_EQ(head->detachIterators(), 0u);
                const swine_ptr<Fixture> snapshot = workspace.getWorkspaceHeadView()->getFixture(PrefixName("p"));
                EXPECT_NE(snapshot->getResourceManager().trySelect<object_model::ClassFactory>(), nullptr);
                EXPECT_EQ(snapshot->getResourceManager().trySelect<object_model::ObjectIteratorPool>(), nullptr)
                    << "a snapshot has no pool of its own";
            }
            if (round == 0) {
                holder.close();
            } else {
                ProcessTimer timer("root");
                holder.close(&timer);
                // at() throws when the close recorded no task of that name, which fails the test.
                const auto &closing = timer.getTask().m_sub_tasks.at("PyWorkspace::close").m_sub_tasks;
                // The keys are unique, so a count of 1 shows that the step was recorded, not how
                // often it ran.
                EXPECT_EQ(closing.count("Workspace::close"), 1u);
                EXPECT_EQ(closing.count("PyTypeManager::close"), 1u);
            }
            EXPECT_FALSE(holder.hasWorkspace());
            expectError<InternalException>([&] { holder.getConfig(); }, "halvek not initialized");
        }
    }

    // A holder still open when it goes (the interpreter's exit) closes its workspace under the
    // API mutex, which the closing thread does not hold: a read-write prefix's last commit maps.
    TEST_F(PyWorkspaceTest, ClosesWhatItStillHoldsUnderTheApiMutex)
    {
        // Declared before the holder and so destroyed after it, which keeps the dict alive through
        // the closing.
        const ConfigWithoutAutocommit config;
        auto holder = std::make_unique<PyWorkspace>();
        holder->initWorkspace(m_root, config.get(), nullptr);
        holder->stopThreads();
        // The returned pointer is dropped at the end of this statement, so the test holds no
        // fixture when the holder goes.
        holder->getWorkspace().open(PrefixName("p"), AccessType::READ_WRITE);
        const testing::ApiMutexReleased released;
        holder.reset();
        // A mutex taken by the destructor and not given back would show up here.
        EXPECT_FALSE(PyToolkit::m_api_mutex.heldByThisThread());
    }

}
