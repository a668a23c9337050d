// Config: the workspace's configuration, a Python dictionary (or none) held by a strong
// reference, with typed reads of its keys (get) and the lock flags a dictionary gives.
// The reference is dropped only while the interpreter is still usable: a workspace destroyed
// during interpreter shutdown forgets it without touching the interpreter.
// Not synchronised: owned by the workspace (under the API mutex); each call takes the global lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <type_traits>

#include <bindings/python/PyToolkit.hpp>
#include <core/utils/InterProcessLock.hpp>

namespace hvk
{

    class Config
    {
    public:
        // Requires: a dict or null; the interpreter is initialised.
        explicit Config(PyObject *dict);
        ~Config();
        Config(const Config &) = delete;
        Config &operator=(const Config &) = delete;

        bool hasKey(const std::string &key) const;
        PyObject *getRawConfig() const { return m_dict; }

    private:
        PyObject *m_dict;
    };

    // The key's value read as T (long, unsigned long long, unsigned int, bool or std::string):
    // none for a null dictionary or an absent key; the toolkit's InputException for a value of
    // the wrong type.
    template <typename T> std::optional<T> get(PyObject *dict, const std::string &key)
    {
        using python::PyToolkit;
        if constexpr (std::is_same_v<T, long>) {
            return PyToolkit::getLong(dict, key);
        } else if constexpr (std::is_same_v<T, unsigned long long>) {
            return PyToolkit::getUnsignedLongLong(dict, key);
        } else if constexpr (std::is_same_v<T, unsigned int>) {
            return PyToolkit::getUnsignedInt(dict, key);
        } else if constexpr (std::is_same_v<T, bool>) {
            return PyToolkit::getBool(dict, key);
        } else {
            static_assert(std::is_same_v<T, std::string>, "no typed read for this type");
            return PyToolkit::getString(dict, key);
        }
    }

    // The keys "blocking", "timeout" (clamped to 32 bits), "relock_on_removed_lock" and
    // "force_unlock" of the lock-flags dictionary; each absent one is false or 0.
    LockFlags getLockFlags(const Config &config);

}
