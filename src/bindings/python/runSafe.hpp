// runSafe and runLocked: the frame every module function, type slot and method runs its body
// in, so that no C++ exception ever crosses into the interpreter. runSafe calls the body and
// returns its result, or the error value E with a Python exception set: the one the body left
// pending (which wins over its result), else the one that stands for what the body threw
// (setPyErrorFromException). runLocked does the same under the entry point's hold of the API
// mutex (PyToolkit::lockPyApi), which it releases on every path.
// E is 0 for bodies that return an object, a pointer or an owning reference (whose reference
// runSafe hands over as a plain pointer), -1 for those that return an int or a length.
// Requires: the calling thread holds the interpreter's global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <type_traits>

#include <bindings/python/PyToolkit.hpp>
#include <bindings/python/shared_py_object.hpp>
#include <core/exception/Exceptions.hpp>

namespace hvk::python
{

    // Sets the Python exception for the exception being handled, in place of any Python error
    // pending, first match winning:
    //   PermissionException    PermissionError, its what()
    //   BadAddressException    halvek.ReferenceError, the log text (what())
    //   ClassNotFoundException halvek.ClassNotFoundError, the log text
    //   IndexException         IndexError, the log text
    //   other AbstractException RuntimeError, its message (setPyErrorFromDesc)
    //   other std::exception   RuntimeError, its what()
    //   anything else          RuntimeError "Unknown exception"
    // Requires: called inside a catch block; the global lock.
    void setPyErrorFromException() noexcept;

    // Sets type with the message of e: its description less the line break that the throw-site
    // builder ends every description with. Requires: the global lock.
    void setPyErrorFromDesc(PyObject *type, const AbstractException &e) noexcept;

    namespace detail
    {
        template <typename R> struct FrameResult
        {
            using type = R;
            static R handOver(R &result) noexcept { return result; }
            static void drop(R &result) noexcept
            {
                // by the convention of the entry points, an object returned is a new reference
                if constexpr (std::is_same_v<R, PyObject *>) {
                    Py_XDECREF(result);
                }
            }
        };

        template <typename T, bool ExtRef> struct FrameResult<basic_shared_py_object<T, ExtRef>>
        {
            using type = T;
            static T handOver(basic_shared_py_object<T, ExtRef> &result) noexcept { return result.release(); }
            static void drop(basic_shared_py_object<T, ExtRef> &result) noexcept { result.reset(); }
        };
    }

    template <int E = 0, typename Body, typename... Args> auto runSafe(Body &&body, Args &&...args) noexcept
    {
        using R = std::remove_cvref_t<std::invoke_result_t<Body, Args...>>;
        using Result = detail::FrameResult<R>;
        using Out = typename Result::type;
        static_assert(std::is_integral_v<Out> || (std::is_pointer_v<Out> && E == 0),
                      "a body returns an object, a pointer or an owning reference (E = 0), or an integer");
        constexpr Out failed = [] {
            if constexpr (std::is_pointer_v<Out>) {
                return Out(nullptr);
            } else {
                return Out(E);
            }
        }();
        try {
            R result = std::invoke(std::forward<Body>(body), std::forward<Args>(args)...);
            if (PyErr_Occurred()) {
                Result::drop(result);
                return failed;
            }
            return Result::handOver(result);
        } catch (...) {
            setPyErrorFromException();
            return failed;
        }
    }

    template <int E = 0, typename Body, typename... Args> auto runLocked(Body &&body, Args &&...args) noexcept
    {
        // Outlives runSafe, so that a result dropped on an error is dropped under the hold too.
        PyToolkit::SafeRLock lock;
        return runSafe<E>([&]() -> decltype(auto) {
            lock = PyToolkit::lockPyApi();
            return std::invoke(std::forward<Body>(body), std::forward<Args>(args)...);
        });
    }

}
