// PyWorkspace: the holder of the process's one Workspace behind the module, with the
// configuration it was started with. Starting it hands the workspace the object model's set-up
// of every opened prefix, extended for head fixtures by the prefix's pool of live query
// iterators (detached with the fixture's iterators, closed when the fixture closes).
// The process's instance is PyToolkit::m_py_workspace.
// Thread-safety: none of its own; calls run under the API lock, except stopThreads.
// Invariant: a configuration is held exactly while a workspace is.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>

#include <workspace/Config.hpp>
#include <workspace/Workspace.hpp>

namespace hvk::python
{

    class PyWorkspace
    {
    public:
        PyWorkspace() = default;
        PyWorkspace(const PyWorkspace &) = delete;
        PyWorkspace &operator=(const PyWorkspace &) = delete;
        // A workspace still held is closed under the API mutex while the interpreter runs. Once
        // it has finished (the module's exit handler closes the workspace before that), only its
        // threads are stopped and it is abandoned, its uncommitted changes lost. Never throws.
        ~PyWorkspace();

        // The workspace over the root (empty: the current folder) with the configuration and
        // lock-flags dictionaries (either may be null), its threads started.
        // InternalException "halvek already initialized" when one is held.
        // Requires: the interpreter is initialised; dicts or null.
        void initWorkspace(const std::string &root, PyObject *config, PyObject *lock_flags);

        bool hasWorkspace() const { return m_workspace != nullptr; }
        // InternalException "halvek not initialized" without a workspace.
        Workspace &getWorkspace() const;
        std::shared_ptr<Workspace> getWorkspaceSharedPtr() const;
        Config &getConfig() const;

        // The workspace's threads stopped, their failures rethrown; nothing without one.
        void stopThreads();
        // Closes every prefix, lets the workspace go, closes the type registry and lets the
        // configuration go; initWorkspace may run again afterwards. With a timer, timed as
        // "PyWorkspace::close". Requires: the interpreter is initialised.
        void close(ProcessTimer *timer = nullptr);

    private:
        void assureInitialized() const;

        std::shared_ptr<Workspace> m_workspace;
        std::shared_ptr<Config> m_config;
    };

}
