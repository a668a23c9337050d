// Holds the API mutex on the main thread from the start of the test run to its end.
#include <gtest/gtest.h>

#include <bindings/python/PyToolkit.hpp>

namespace
{

    class ApiMutexEnvironment : public ::testing::Environment
    {
    public:
        void SetUp() override { hvk::python::PyToolkit::m_api_mutex.lock(); }
        void TearDown() override { hvk::python::PyToolkit::m_api_mutex.unlock(); }
    };

    // The run owns the environment.
    [[maybe_unused]] ::testing::Environment *const api_mutex_environment =
        ::testing::AddGlobalTestEnvironment(new ApiMutexEnvironment);

}
