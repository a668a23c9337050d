// EmbeddedPythonTest: a fixture for code that calls into Python. The interpreter is started
// once per process as the build's Python (so a virtual environment's packages are found) and
// left running with its global lock released, so the code under test takes the lock itself,
// from any thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <bindings/python/PyToolkit.hpp>

#include "support/TestPython.hpp"

namespace hvk::test
{

    class EmbeddedPythonTest : public ::testing::Test
    {
    public:
        static void SetUpTestSuite()
        {
            if (!Py_IsInitialized()) {
                PyConfig config;
                PyConfig_InitPythonConfig(&config);
                config.install_signal_handlers = 0;
                config.parse_argv = 0;
                PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, testPython());
                if (!PyStatus_Exception(status)) {
                    status = Py_InitializeFromConfig(&config);
                }
                PyConfig_Clear(&config);
                if (PyStatus_Exception(status)) {
                    Py_ExitStatusException(status);
                }
                PyEval_SaveThread();
            }
        }

        // Runs source in __main__; false (with the traceback printed) when it raised.
        static bool runPython(const char *source)
        {
            python::GIL_Lock gil;
            return PyRun_SimpleString(source) == 0;
        }

        static bool errorIsSet()
        {
            python::GIL_Lock gil;
            return PyErr_Occurred() != nullptr;
        }

        // Runs body (returning int) in a forked copy of this process that holds the global
        // lock, so it may finalise the interpreter. The child's exit status, or -1 when it
        // did not exit.
        template <typename Body> static int runForked(const Body &body)
        {
            const PyGILState_STATE state = PyGILState_Ensure();
            PyOS_BeforeFork();
            const pid_t pid = fork();
            if (pid == 0) {
                PyOS_AfterFork_Child();
                _exit(body());
            }
            PyOS_AfterFork_Parent();
            PyGILState_Release(state);
            int status = 0;
            if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
                return -1;
            }
            return WEXITSTATUS(status);
        }
    };

}
