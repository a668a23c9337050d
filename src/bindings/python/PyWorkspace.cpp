/*
 * Starts, lends out and tears down the one Workspace that the Python module works on. Starting
 * builds the configuration and then the workspace over it, handing over an initializer that
 * prepares the fixtures opened later. The accessors throw until a start has succeeded, and close
 * returns the holder to its empty state so that it can start again. The destructor covers a
 * workspace still held at the end, and picks its way by whether the interpreter still runs.
 */
#include <bindings/python/PyWorkspace.hpp>

#include <cstdint>
#include <optional>
#include <utility>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyTypeManager.hpp>
#include <core/exception/ThrowIt.hpp>
#include <core/utils/ProcessTimer.hpp>
#include <object_model/tags/ObjectIteratorPool.hpp>
#include <object_model/ObjectModel.hpp>
#include <workspace/Fixture.hpp>

namespace hvk::python
{

    PyWorkspace PyToolkit::m_py_workspace;

    namespace
    {
        // The object model's set-up, then a head fixture's iterator pool with its handlers.
        Workspace::FixtureInitializer fixtureInitializer()
        {
            return [set_up = object_model::initializer()](swine_ptr<Fixture> &fixture, bool is_new, bool read_only,
                                                          bool is_snapshot) {
                // Snapshots get the object model's set-up too; the pool and its two handlers come
                // after it and are left out for them.
                set_up(fixture, is_new, read_only, is_snapshot);
                if (is_snapshot) {
                    return;
                }
                auto &pool = fixture->addResourceAs<object_model::ObjectIteratorPool>();
                fixture->addIteratorDetachHandler([&pool](std::uint64_t counter) { return pool.detach(counter); });
                // A close made for a commit leaves the pool open; only a close with for_commit
                // false shuts it.
                fixture->addCloseHandler([&pool](bool for_commit) {
                    if (!for_commit) {
                        pool.close();
                    }
                });
            };
        }
    }

    PyWorkspace::~PyWorkspace()
    {
        if (!m_workspace) {
            return;
        }
        if (PyToolkit::isValid()) {
            try {
                // the fixtures' maps run under the API mutex, as on every other path
                const auto api = PyToolkit::lockApi();
                m_workspace->close(false);
            } catch (...) {
            }
            return;
        }
        try {
            m_workspace->stopThreads();
        } catch (...) {
        }
        // the interpreter is gone: closing would commit, and destroying would release, through
        // Python objects, so the workspace stays to the process's end with its last commit
        static auto *const abandoned = new std::shared_ptr<Workspace>();
        *abandoned = std::move(m_workspace);
    }

    void PyWorkspace::initWorkspace(const std::string &root, PyObject *config, PyObject *lock_flags)
    {
        if (m_workspace) {
            THROWF(InternalException) << "halvek already initialized";
        }
        // The new configuration stays in a local until the Workspace constructor has returned. If
        // a step before that throws, both members are still null and a later call can start
        // afresh.
        auto new_config = std::make_shared<Config>(config);
        const std::optional<unsigned long long> cache_size = get<unsigned long long>(config, "cache_size");
        const LockFlags flags = getLockFlags(Config(lock_flags));
        m_workspace = std::make_shared<Workspace>(root, cache_size, std::nullopt, std::nullopt, std::nullopt,
                                                  fixtureInitializer(), new_config, flags);
        m_config = std::move(new_config);
    }

    void PyWorkspace::assureInitialized() const
    {
        if (!m_workspace) {
            THROWF(InternalException) << "halvek not initialized";
        }
    }

    Workspace &PyWorkspace::getWorkspace() const
    {
        assureInitialized();
        return *m_workspace;
    }

    std::shared_ptr<Workspace> PyWorkspace::getWorkspaceSharedPtr() const
    {
        assureInitialized();
        return m_workspace;
    }

    Config &PyWorkspace::getConfig() const
    {
        assureInitialized();
        return *m_config;
    }

    void PyWorkspace::stopThreads()
    {
        if (m_workspace) {
            m_workspace->stopThreads();
        }
    }

    void PyWorkspace::close(ProcessTimer *timer)
    {
        std::optional<ProcessTimer> timing;
        if (timer) {
            timing.emplace("PyWorkspace::close", timer);
            timer = &*timing;
        }
        if (m_workspace) {
            // If this throws, the reset is not reached and the holder keeps both the workspace and
            // its configuration.
            m_workspace->close(false, timer);
            m_workspace.reset();
        }
        {
            // The caller may have let the global lock go for the close above, so it is taken again
            // here for the type registry alone.
            const auto gil = PyToolkit::ensureLocked();
            PyToolkit::getTypeManager().close(timer);
        }
        m_config.reset();
    }

}
