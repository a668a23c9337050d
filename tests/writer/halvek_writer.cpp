// halvek_writer: a writer process for the tests of readers in other processes. It opens one
// prefix read-write through the module's workspace holder (autocommit off, so that only its
// commands make states) and commits one change per state, on the commands it reads from
// standard input, one a line:
//   commit                  one state: prints its number
//   run COUNT MS [SEED]     COUNT states MS ms apart (with SEED, a random 0..MS ms apart),
//                           each number printed as it is committed
//   quit, or end of input   closes the workspace and exits 0
// It prints "ready " + the last committed state number once the prefix is open. The numbers
// printed are those a reader of the prefix sees (get_state_num with finalized). A failure is
// printed to standard error and exits 1.
// Usage: halvek_writer ROOT PREFIX
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/PyWorkspace.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <workspace/Fixture.hpp>
#include <workspace/FixtureLock.hpp>

#include "support/TestPython.hpp"

namespace
{

    using namespace hvk;
    using python::PyToolkit;

    // The build's Python, so that its environment's packages (fasteners) are found.
    void startPython()
    {
        PyConfig config;
        PyConfig_InitPythonConfig(&config);
        config.install_signal_handlers = 0;
        config.parse_argv = 0;
        PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, test::testPython());
        if (!PyStatus_Exception(status)) {
            status = Py_InitializeFromConfig(&config);
        }
        PyConfig_Clear(&config);
        if (PyStatus_Exception(status)) {
            Py_ExitStatusException(status);
        }
    }

    class Writer
    {
    public:
        Writer(const std::string &root, const std::string &prefix) : m_name(prefix.c_str())
        {
            python::shared_py_object config;
            {
                const python::GIL_Lock gil;
                config = python::shared_py_object(Py_BuildValue("{s:O}", "autocommit", Py_False));
            }
            const auto api = PyToolkit::lockApi();
            PyToolkit::m_py_workspace.initWorkspace(root, config.get(), nullptr);
            m_fixture = PyToolkit::m_py_workspace.getWorkspace().open(m_name, AccessType::READ_WRITE);
        }

        ~Writer()
        {
            const auto api = PyToolkit::lockApi();
            m_fixture = {};
            PyToolkit::m_py_workspace.close();
        }

        std::uint32_t committed() const { return m_fixture->getPrefix().getStateNum(true); }

        std::uint32_t commit()
        {
            const auto api = PyToolkit::lockApi();
            {
                FixtureLock lock(m_fixture);
                lock->getStringPool().addRef("state " + std::to_string(committed() + 1));
            }
            PyToolkit::m_py_workspace.getWorkspace().commit(m_name);
            return committed();
        }

    private:
        PrefixName m_name;
        swine_ptr<Fixture> m_fixture;
    };

    void run(Writer &writer, std::istringstream &args)
    {
        int count = 0;
        int interval_ms = 0;
        args >> count >> interval_ms;
        unsigned seed = 0;
        const bool random = static_cast<bool>(args >> seed);
        std::mt19937 gen(seed);
        std::uniform_int_distribution<int> pause(0, interval_ms);
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(random ? pause(gen) : interval_ms));
            std::cout << writer.commit() << std::endl;
        }
    }

}

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::cerr << "usage: halvek_writer ROOT PREFIX\n";
        return 2;
    }
    startPython();
    PyThreadState *const main_thread = PyEval_SaveThread();
    int status = 0;
    try {
        Writer writer(argv[1], argv[2]);
        std::cout << "ready " << writer.committed() << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream args(line);
            std::string command;
            args >> command;
            if (command == "commit") {
                std::cout << writer.commit() << std::endl;
            } else if (command == "run") {
                run(writer, args);
            } else if (command == "quit") {
                break;
            } else {
                std::cerr << "unknown command: " << line << std::endl;
                status = 1;
                break;
            }
        }
    } catch (const std::exception &e) {
        std::cerr << e.what() << std::endl;
        status = 1;
    }
    PyEval_RestoreThread(main_thread);
    Py_FinalizeEx();
    return status;
}
