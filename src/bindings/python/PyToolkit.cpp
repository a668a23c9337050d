#include <bindings/python/PyToolkit.hpp>

namespace hvk::python
{

    constinit SafeRMutex PyToolkit::m_api_mutex;

    PyToolkit::SafeRLock PyToolkit::lockApi() { return SafeRLock(m_api_mutex); }

    void PyToolkit::waitForApi(SafeRLock &lock)
    {
        if (isValid() && PyGILState_Check()) {
            WithGIL_Unlocked unlocked;
            lock.lock();
        } else {
            lock.lock();
        }
    }

    GIL_Lock::GIL_Lock() noexcept : m_state(PyGILState_Ensure()) {}

    GIL_Lock::~GIL_Lock() { PyGILState_Release(m_state); }

    std::unique_ptr<GIL_Lock> PyToolkit::ensureLocked()
    {
        if (!Py_IsInitialized()) {
            return nullptr;
        }
        return std::make_unique<GIL_Lock>();
    }

    bool PyToolkit::isValid() noexcept
    {
#if PY_VERSION_HEX >= 0x030D0000
        return Py_IsInitialized() && !Py_IsFinalizing();
#else
        return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
    }

}
