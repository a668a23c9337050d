#include <bindings/python/PyToolkit.hpp>

namespace hvk::python
{

    constinit SafeRMutex PyToolkit::m_api_mutex;

    namespace
    {
        // Releases the global lock for its lifetime when the calling thread holds it.
        class GIL_Release
        {
        public:
            GIL_Release() noexcept
                : m_state(PyToolkit::isValid() && PyGILState_Check() ? PyEval_SaveThread() : nullptr)
            {
            }
            ~GIL_Release()
            {
                if (m_state) {
                    PyEval_RestoreThread(m_state);
                }
            }
            GIL_Release(const GIL_Release &) = delete;
            GIL_Release &operator=(const GIL_Release &) = delete;

        private:
            PyThreadState *const m_state;
        };
    }

    PyToolkit::SafeRLock PyToolkit::lockApi() { return SafeRLock(m_api_mutex); }

    PyToolkit::SafeRLock PyToolkit::lockPyApi()
    {
        GIL_Release released;
        return SafeRLock(m_api_mutex);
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
