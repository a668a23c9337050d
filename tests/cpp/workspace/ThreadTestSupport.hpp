// Helpers of the tests of the workspace's background threads: a bounded wait for a condition, a
// configuration dictionary from a Python literal, and a state-reached callback that raises a flag
// and notes whether the cycle that ran it had let go of its locks.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <thread>

#include <bindings/python/PyToolkit.hpp>
#include <support/ApiMutex.hpp>
#include <workspace/Config.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/LockedContext.hpp>

namespace hvk::test
{

    // Whether the condition held within the bound, polled every millisecond.
    template <typename F> bool waitUntil(F &&condition, std::chrono::milliseconds bound = std::chrono::seconds(30))
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The configuration a Python dict literal gives.
    inline std::shared_ptr<Config> configOf(const char *literal)
    {
        python::GIL_Lock gil;
        PyObject *globals = PyDict_New();
        PyObject *dict = PyRun_String(literal, Py_eval_input, globals, globals);
        auto config = std::make_shared<Config>(dict);
        Py_XDECREF(dict);
        Py_DECREF(globals);
        return config;
    }

    // Raises its flag when the fixture reaches the state; unlocked says whether, then, another
    // thread could take the fixture's commit mutex and the locked-section mutex exclusively and
    // the running thread held no interpreter lock.
    class StateFlag : public StateReachedCallbackBase
    {
    public:
        StateFlag(Fixture &fixture) : m_fixture(fixture) {}

        // Registers a flag for the fixture's next state. Requires: the API mutex.
        static std::shared_ptr<StateFlag> next(Fixture &fixture)
        {
            auto flag = std::make_shared<StateFlag>(fixture);
            fixture.registerPrefixStateReachedCallback(fixture.getPrefix().getStateNum(true) + 1,
                                                       std::make_unique<Forward>(flag));
            return flag;
        }

        void execute() override
        {
            bool free = false;
            std::thread([&] {
                std::unique_lock commit(m_fixture.getCommitMutex(), std::try_to_lock);
                free = commit.owns_lock() && LockedContext::tryLockUnique().owns_lock();
            }).join();
            m_unlocked = free && !PyGILState_Check();
            m_reached.store(true);
        }

        bool reached() const { return m_reached.load(); }
        bool unlocked() const { return m_unlocked; }

    private:
        // The fixture owns its callbacks; the test keeps the flag.
        class Forward : public StateReachedCallbackBase
        {
        public:
            explicit Forward(std::shared_ptr<StateFlag> flag) : m_flag(std::move(flag)) {}
            void execute() override { m_flag->execute(); }

        private:
            std::shared_ptr<StateFlag> m_flag;
        };

        Fixture &m_fixture;
        std::atomic<bool> m_reached = false;
        bool m_unlocked = false;
    };

}
